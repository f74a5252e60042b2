// The Logs view's figures (see bench/page/logs_measure.mjs) in the product's
// own engine: the real window under Xvfb, driven as the window tests drive
// it. The log is put in the page's state, as a load would leave it.
//
//   node bench/window/logs.mjs        (needs a built tree: scripts/build.sh)

import { Window, makeUser, requireTools, startDisplay } from '../../tests/window/window_driver.mjs';
import { N, RUNS, logLines, measureLogView, printLogFigures } from '../page/logs_measure.mjs';

requireTools();
const display = await startDisplay();
const user = makeUser();
try {
  const window = await Window.open(display.display, user);
  try {
    await window.waitFor(`return document.querySelector('#main h1') !== null`, { what: 'the first view' });
    await window.script(`
      __vantorelTest.state.logs[__vantorelTest.sid()] = { name: 'bench', text: (${logLines})(arguments[0]) };
      document.querySelector('#nav button[data-view="logs"]').click();
      const pre = document.getElementById('logPre');
      pre.scrollTop = pre.scrollHeight;`, N);
    await window.waitFor(`return (document.getElementById('logPre')?.textContent.match(/\\n/g) || []).length === ${N}`,
      { what: 'the log in the console' });
    printLogFigures(await window.script(`return (${measureLogView})(arguments[0]);`, RUNS), ' in the window (WebKitGTK)');
  } finally {
    await window.close();
  }
} finally {
  await display.stop();
  user.remove();
}
