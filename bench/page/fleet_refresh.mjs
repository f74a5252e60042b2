// Refresh All in the Fleet view over 20 server entries on the test OpenSSH
// server, through the real core: the time until the last row is filled,
// against the slowest single server's refresh (each server refreshed alone,
// one after another); and the first load on entering the view, while the
// shared connection is still to be made. Needs the test sshd's environment
// (tests/support/sshd.sh).
//
//   node bench/page/fleet_refresh.mjs

import { startEnv, openPage, Core, sampleSettings } from '../../tests/page/harness.mjs';

const N = 20;
const ROUNDS = 3;
for (const name of ['VANTOREL_TEST_SSH_PORT', 'VANTOREL_TEST_SSH_KEY', 'VANTOREL_TEST_SSH_WRAPPER_DIR']) {
  if (!process.env[name]) throw new Error(`${name} is not set: start tests/support/sshd.sh and source its env file`);
}

const settings = sampleSettings();
settings.servers = Array.from({ length: N }, (_, i) => ({
  id: `44444444-4444-4444-8444-${String(i).padStart(12, '0')}`,
  name: `ssh-${i}`, kind: 'remote', hostname: '127.0.0.1', port: Number(process.env.VANTOREL_TEST_SSH_PORT),
  username: process.env.VANTOREL_TEST_SSH_USER || 'root', sshKeyPath: process.env.VANTOREL_TEST_SSH_KEY, modelsDirectory: '~/models',
}));
settings.selectedServerId = settings.servers[0].id;

const env = await startEnv();
const core = new Core({ settings, pathPrefix: process.env.VANTOREL_TEST_SSH_WRAPPER_DIR });
try {
  const { page, context } = await openPage(env, core);
  await page.locator('#main h1').waitFor();
  const entered = Date.now();
  await page.click('#nav button[data-view="fleet"]');
  await page.waitForFunction(() => __vantorelTest.state.busy.size === 0, null, { timeout: 300000 });
  const firstLoad = Date.now() - entered;

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const all = [];
  const slowest = [];
  for (let round = 0; round < ROUNDS; round++) {
    all.push(await page.evaluate(async () => {
      const t0 = performance.now();
      await __vantorelTest.refreshFleet(__vantorelTest.fleetServers().map((x) => x.id));
      return performance.now() - t0;
    }));
    const single = await page.evaluate(async () => {
      const times = [];
      for (const x of __vantorelTest.fleetServers()) {
        const t0 = performance.now();
        await __vantorelTest.refreshFleet([x.id]);
        times.push(performance.now() - t0);
      }
      return Math.max(...times);
    });
    slowest.push(single);
  }
  const a = median(all);
  const s = median(slowest);
  console.log(`Fleet Refresh All, ${N} servers on the test sshd: last row ${a.toFixed(0)} ms; slowest single server ${s.toFixed(0)} ms; ratio ${(a / s).toFixed(2)} (median of ${ROUNDS})`);
  console.log(`Fleet first load, ${N} servers on the test sshd, no connection made yet: ${firstLoad} ms`);
  await context.close();
} finally {
  await core.close();
  await env.close();
}
