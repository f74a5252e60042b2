// Times render() of the Containers view with 1,000 containers and of the
// Models view with 1,000 model folders in headless Chromium; the data comes
// through the stub bridge exactly as command replies would. Prints the median
// of 20 runs, for render() alone and for render() plus the layout it causes.
//
//   node bench/page/render.mjs

import { startEnv, openPage, Stub, nav } from '../../tests/page/harness.mjs';
import { richTable, containers, folders } from '../../tests/page/fixtures.mjs';

const RUNS = 20;
const N = 1000;

const env = await startEnv();
try {
  const stub = new Stub(richTable({
    list_containers: containers(N),
    discover_models: { folders: folders(N), running: [], images: [], errors: [] },
  }));
  const { page, context } = await openPage(env, stub);
  await page.locator('#main h1').waitFor();
  const cases = [
    ['containers', `Containers view, ${N} containers`, '[data-container="vllm-model-500"]'],
    ['models', `Models view, ${N} folders`, '[data-model="model-0500-Instruct"]'],
  ];
  for (const [view, label, row] of cases) {
    await nav(page, view);
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    await page.click(row);
    const result = await page.evaluate((runs) => {
      const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };
      const main = document.getElementById('main');
      const alone = [];
      const withLayout = [];
      for (let i = 0; i < 5; i++) __vantorelTest.render(); // warm-up: compiled code, settled heap
      for (let i = 0; i < runs; i++) {
        let t0 = performance.now();
        __vantorelTest.render();
        alone.push(performance.now() - t0);
        t0 = performance.now();
        __vantorelTest.render();
        void main.scrollHeight; // forces style and layout of the new content
        withLayout.push(performance.now() - t0);
      }
      return { alone: median(alone), withLayout: median(withLayout), rows: main.querySelectorAll('.item').length };
    }, RUNS);
    console.log(`${label}: render() median ${result.alone.toFixed(2)} ms; with layout ${result.withLayout.toFixed(2)} ms (${RUNS} runs, ${result.rows} rows)`);
  }
  await context.close();
} finally {
  await env.close();
}
