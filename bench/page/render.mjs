// Times render() of the Containers view with 1,000 containers and of the
// Models view with 1,000 model folders in headless Chromium; the data comes
// through the stub bridge exactly as command replies would. Prints the median
// of 20 runs, for render() alone and for render() plus the layout it causes.
//
//   node bench/page/render.mjs

import { startEnv, closeSharedEnv, openPage, Stub, nav } from '../../tests/page/harness.mjs';
import { richTable, containers, folders } from '../../tests/page/fixtures.mjs';
import { N, RUNS, measureRender, printRender } from './render_measure.mjs';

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
    printRender(label, await page.evaluate(measureRender, RUNS), RUNS);
  }
  await context.close();
} finally {
  await closeSharedEnv();
}
