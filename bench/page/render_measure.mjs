// render() of a view with a long list, measured inside the page (headless
// Chromium, or the window's WebKitGTK): the median of `runs` draws, alone
// and with the style and layout each causes (what the view needs before it
// can show), and how many rows the view holds afterwards.

export const N = 1000;
export const RUNS = 20;

// Runs in the page; it must stand alone, as it is sent to the page as text.
export const measureRender = (runs) => {
  const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };
  const main = document.getElementById('main');
  const alone = [];
  const withLayout = [];
  for (let i = 0; i < 5; i++) { __vantorelTest.render(); void main.scrollHeight; } // warm-up: compiled code, settled heap
  for (let i = 0; i < runs; i++) {
    let t0 = performance.now();
    __vantorelTest.render();
    alone.push(performance.now() - t0);
    void main.scrollHeight;
    t0 = performance.now();
    __vantorelTest.render();
    void main.scrollHeight; // forces style and layout of the new content
    withLayout.push(performance.now() - t0);
  }
  return { alone: median(alone), withLayout: median(withLayout), rows: main.querySelectorAll('.item').length };
};

export function printRender(label, result, runs) {
  console.log(`${label}: render() median ${result.alone.toFixed(2)} ms; with layout ${result.withLayout.toFixed(2)} ms (${runs} runs, ${result.rows} rows)`);
}
