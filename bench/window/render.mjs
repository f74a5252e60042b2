// The render figures of bench/page/render.mjs in the product's own engine:
// the real window under Xvfb, driven as the window tests drive it. The
// replies are put in the page's state as a load would leave them.
//
//   node bench/window/render.mjs        (needs a built tree: scripts/build.sh)

import { Window, makeUser, requireTools, startDisplay } from '../../tests/window/window_driver.mjs';
import { containers, folders } from '../../tests/page/fixtures.mjs';
import { N, RUNS, measureRender, printRender } from '../page/render_measure.mjs';

requireTools();
const display = await startDisplay();
const user = makeUser();
try {
  const window = await Window.open(display.display, user);
  try {
    await window.waitFor(`return document.querySelector('#main h1') !== null`, { what: 'the first view' });
    const cases = [
      ['containers', `Containers view, ${N} containers in the window (WebKitGTK)`,
        `t.state.containers[id] = { list: arguments[0], error: null }; t.state.selectedContainer[id] = 'vllm-model-500';`, containers(N)],
      ['models', `Models view, ${N} folders in the window (WebKitGTK)`,
        `t.state.discovery[id] = { folders: arguments[0], running: [], images: [], errors: [] }; t.state.selectedModel[id] = 'model-0500-Instruct';`, folders(N)],
    ];
    for (const [view, label, fill, data] of cases) {
      // The view loads its own list first (from the real core); the long
      // one replaces it once that is done.
      await window.script(`document.querySelector('#nav button[data-view="${view}"]').click(); return true;`);
      await window.waitFor(`return __vantorelTest.state.busy.size === 0`, { what: `the ${view} view idle` });
      await window.script(`const t = __vantorelTest; const id = t.sid(); ${fill} t.render(); return true;`, data);
      printRender(label, await window.script(`return (${measureRender})(arguments[0]);`, RUNS), RUNS);
    }
  } finally {
    await window.close();
  }
} finally {
  await display.stop();
  user.remove();
}
