// Times the Logs view with 20,000 kept lines in headless Chromium: render()
// of the whole view, and one search keystroke from the field's input event
// until the console shows the marks on screen and the count (with all lines,
// and with only the matching ones). Prints medians of 20 runs, alone and
// with the style and layout they cause, against one frame at 60 Hz
// (16.67 ms), and fails when a keystroke leaves the view showing a wrong
// count or unmarked matches on screen.
//
//   node bench/page/logs.mjs

import { startEnv, openPage, Stub, nav } from '../../tests/page/harness.mjs';
import { richTable } from '../../tests/page/fixtures.mjs';

const RUNS = 20;
const N = 20000;

function logLines(n) {
  const levels = ['INFO', 'INFO', 'INFO', 'WARNING', 'ERROR'];
  let text = '';
  for (let i = 1; i <= n; i++) {
    text += `${levels[i % 5]} 12-17 06:${String(i % 60).padStart(2, '0')}:00 engine.py:${100 + (i % 900)}] step ${i}: ` +
      `throughput ${(i % 97) * 3.1} tokens/s <queue> & "batch" ${i % 64}\n`;
  }
  return text;
}

const env = await startEnv();
try {
  const lines = logLines(N);
  const stub = new Stub(richTable({ follow_logs: { lines, cursor: 'c', running: false } }));
  const { page, context } = await openPage(env, stub);
  await page.locator('#main h1').waitFor();
  await nav(page, 'logs');
  await page.waitForFunction(() => state.busy.size === 0);
  await page.selectOption('#logSelect', { index: 0 });
  await page.waitForFunction(() => state.busy.size === 0);
  await page.click('[data-act="follow-logs"]');
  await page.waitForFunction((n) => (document.getElementById('logPre').textContent.match(/\n/g) || []).length === n, N);

  const result = await page.evaluate((runs) => {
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
    const render_ = timed(() => { logView.scan = null; logView.shown = null; render(); });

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
  }, RUNS);
  if (result.count !== `${N / 5} matches` || result.marks === 0 || result.unmarked !== 0) throw new Error(`after a keystroke the view shows "${result.count}" and ${result.marks} marks on screen, ${result.unmarked} matches there unmarked`);
  console.log(`Logs view, ${N} lines: render() median ${result.render.alone.toFixed(2)} ms; with layout ${result.render.withLayout.toFixed(2)} ms (${RUNS} runs)`);
  console.log(`Logs search keystroke, ${N} lines: render() median ${result.search.alone.toFixed(2)} ms; with layout ${result.search.withLayout.toFixed(2)} ms (${RUNS} runs; "ERROR": ${result.count}, ${result.marks} marks on screen)`);
  console.log(`Logs search keystroke, only matching lines, ${N} lines: render() median ${result.only.alone.toFixed(2)} ms; with layout ${result.only.withLayout.toFixed(2)} ms (${RUNS} runs)`);
  await context.close();
} finally {
  await env.close();
}
