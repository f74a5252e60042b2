// The Logs view's figures (see logs_measure.mjs) in headless Chromium, the
// log arriving as a follow reply.
//
//   node bench/page/logs.mjs

import { startEnv, closeSharedEnv, openPage, Stub, nav } from '../../tests/page/harness.mjs';
import { richTable } from '../../tests/page/fixtures.mjs';
import { N, RUNS, logLines, measureLogView, printLogFigures } from './logs_measure.mjs';

const env = await startEnv();
try {
  const lines = logLines(N);
  const stub = new Stub(richTable({ follow_logs: { lines, cursor: 'c', running: false } }));
  const { page, context } = await openPage(env, stub);
  await page.locator('#main h1').waitFor();
  await nav(page, 'logs');
  await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
  await page.selectOption('#logSelect', { index: 0 });
  await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
  await page.click('[data-act="follow-logs"]');
  await page.waitForFunction((n) => (document.getElementById('logPre').textContent.match(/\n/g) || []).length === n, N);
  printLogFigures(await page.evaluate(measureLogView, RUNS), '');
  await context.close();
} finally {
  await closeSharedEnv();
}
