// Times the Logs view with 20,000 kept lines in headless Chromium: render()
// of the whole view, and one search keystroke (repainting the console with
// every match highlighted, and the count). Prints medians of 20 runs, alone
// and with the layout they cause, against one frame at 60 Hz (16.67 ms).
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
    // Each keystroke changes the text, as typing does: no repaint is reused.
    const words = ['e', 'er', 'err', 'erro', 'error', 'ERROR 1', 'step 1', 'tokens', '<queue>', '& "b'];
    const search = timed((i) => {
      logView.search = words[i % words.length] + (i % 2 ? '' : ' ');
      paintLogConsole(false);
    });
    logView.search = '';
    const render_ = timed(() => { logView.painted = { text: null }; render(); });
    return { search, render: render_, marks: (logView.search = 'ERROR', paintLogConsole(false), document.querySelectorAll('#logPre mark').length) };
  }, RUNS);
  console.log(`Logs view, ${N} lines: render() median ${result.render.alone.toFixed(2)} ms; with layout ${result.render.withLayout.toFixed(2)} ms (${RUNS} runs)`);
  console.log(`Logs search keystroke, ${N} lines: render() median ${result.search.alone.toFixed(2)} ms; with layout ${result.search.withLayout.toFixed(2)} ms (${RUNS} runs, ${result.marks} marks for "ERROR")`);
  await context.close();
} finally {
  await env.close();
}
