// The Logs view's figures, measured inside the page (headless Chromium, or
// the window's WebKitGTK) with N lines kept: render() of the whole view, and
// one search keystroke from the field's input event until the console shows
// the marks on screen and the count (with all lines, and with only the
// matching ones). Medians of `runs`, alone and with the style and layout
// they cause, against one frame at 60 Hz (16.67 ms). A keystroke that
// leaves the view with a wrong count or unmarked matches on screen fails
// the benchmark.

export const N = 20000;
export const RUNS = 20;

export function logLines(n) {
  const levels = ['INFO', 'INFO', 'INFO', 'WARNING', 'ERROR'];
  let text = '';
  for (let i = 1; i <= n; i++) {
    text += `${levels[i % 5]} 12-17 06:${String(i % 60).padStart(2, '0')}:00 engine.py:${100 + (i % 900)}] step ${i}: ` +
      `throughput ${(i % 97) * 3.1} tokens/s <queue> & "batch" ${i % 64}\n`;
  }
  return text;
}

// Runs in the page, with the log shown and scrolled to its end; it must
// stand alone, as it is sent to the page as text.
export const measureLogView = (runs) => {
  const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };
  const main = document.getElementById('main');
  const timed = (step) => {
    const alone = [];
    const withLayout = [];
    for (let i = 0; i < runs + 5; i++) {
      let t0 = performance.now();
      step(i);
      const a = performance.now() - t0;
      void main.scrollHeight; // style and layout of the new content
      const b = performance.now() - t0;
      if (i >= 5) { alone.push(a); withLayout.push(b); }
    }
    return { alone: median(alone), withLayout: median(withLayout) };
  };
  // A keystroke is an input event on the field, as typing makes, and each
  // one changes the text, so no earlier search is reused.
  const type = (text) => {
    const field = document.getElementById('logSearch');
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const words = ['e', 'er', 'err', 'erro', 'error', 'ERROR 1', 'step 1', 'tokens', '<queue>', '& "b'];
  const search = timed((i) => type(words[i % words.length] + (i % 2 ? '' : ' ')));
  const onlyBox = document.getElementById('logOnlyMatching');
  onlyBox.click();
  const only = timed((i) => type(words[i % words.length] + (i % 2 ? '' : ' ')));
  onlyBox.click();
  type('');
  // A full draw: the search, the blocks of lines and their layout all anew.
  const render_ = timed(() => { __vantorelTest.logView.scan = null; __vantorelTest.logView.shown = null; __vantorelTest.render(); });

  // What the view shows after a keystroke, read at once: the count of the
  // whole log, and marks on every matching line on screen.
  type('ERROR');
  const pre = document.getElementById('logPre');
  const top = pre.getBoundingClientRect().top + pre.clientTop;
  const onScreen = (el) => { const r = el.getBoundingClientRect(); return r.bottom > top && r.top < top + pre.clientHeight; };
  let marks = 0;
  let unmarked = 0;
  for (const chunk of pre.children) {
    if (!onScreen(chunk)) continue;
    const shown = chunk.querySelectorAll('mark').length;
    marks += shown;
    unmarked += (chunk.textContent.match(/ERROR/gi) || []).length - shown;
  }
  return { search, only, render: render_, marks, unmarked, count: document.getElementById('logMatchCount').textContent };
};

// `where` names the engine in the figures' labels.
export function printLogFigures(result, where) {
  if (result.count !== `${N / 5} matches` || result.marks === 0 || result.unmarked !== 0) {
    throw new Error(`after a keystroke the view shows "${result.count}" and ${result.marks} marks on screen, ${result.unmarked} matches there unmarked`);
  }
  const figure = (label, r, note) => console.log(`${label}, ${N} lines: render() median ${r.alone.toFixed(2)} ms; with layout ${r.withLayout.toFixed(2)} ms (${RUNS} runs${note})`);
  figure(`Logs view${where}`, result.render, '');
  figure(`Logs search keystroke${where}`, result.search, `; "ERROR": ${result.count}, ${result.marks} marks in the blocks on screen`);
  figure(`Logs search keystroke${where}, only matching lines`, result.only, '');
}
