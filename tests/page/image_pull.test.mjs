// "Pull and start": a folder's first start on a server without the model
// server's image. Against the real core and the test Docker engine, with a
// private registry behind a slow relay: the offer, the pull's progress in
// the folder's row, and the start that follows once the image is there.
// With stub replies: a failed pull keeps Start, and the screenshots of the
// offer and the progress, light and dark, go to test-artifacts/page/.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';
import {
  startEnv, openPage, Core, Stub, needsCore, needs, localSettings, dockerProfile, nav, until, ROOT, tempDir,
} from './harness.mjs';
import { richTable } from './fixtures.mjs';

const SHOTS = join(ROOT, 'test-artifacts', 'page');
const ENGINE_VARS = ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE', 'VANTOREL_TEST_DOCKER_NETNS'];

const docker = (...args) => execFileSync('docker', args, {
  env: { ...process.env, DOCKER_HOST: process.env.VANTOREL_TEST_DOCKER_HOST }, encoding: 'utf8',
});

function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Debian's docker-registry on a free port here, and the slow relay to it
// inside the engine's namespace; `stop` ends both by their pids.
async function startRegistry(dir, rate) {
  const registryPort = await freePort();
  writeFileSync(join(dir, 'config.yml'), `version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: ${join(dir, 'data')}\nhttp:\n  addr: 127.0.0.1:${registryPort}\n`);
  const registry = spawn('docker-registry', ['serve', join(dir, 'config.yml')], { stdio: 'ignore' });
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${registryPort}/v2/`)).ok) break;
    } catch { /* not up yet */ }
    if (i > 200) throw new Error('the registry did not come up');
    await new Promise((r) => setTimeout(r, 100));
  }
  const relayPort = await freePort();
  const relay = spawn('python3', [join(ROOT, 'tests/support/throttle_relay.py'), process.env.VANTOREL_TEST_DOCKER_NETNS,
    String(relayPort), String(registryPort), String(rate)], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    createInterface({ input: relay.stdout }).once('line', (line) => (line === 'ready' ? resolve() : reject(new Error(line))));
    relay.once('exit', () => reject(new Error('the relay ended')));
  });
  return {
    address: `127.0.0.1:${relayPort}`,
    stop() { relay.kill('SIGKILL'); registry.kill('SIGKILL'); },
  };
}

// The stand-in image with one layer of `megabytes` random MB, pushed as
// `reference` and removed from the engine, so a pull must fetch it.
function pushImage(dir, reference, megabytes) {
  const file = join(dir, 'layer.bin');
  execFileSync('sh', ['-c', `head -c ${megabytes}000000 /dev/urandom > '${file}'`]);
  const container = 'vt-page-layer-' + process.pid;
  docker('create', '--name', container, process.env.VANTOREL_TEST_IMAGE);
  docker('cp', file, container + ':/layer.bin');
  docker('commit', container, reference);
  docker('rm', container);
  docker('push', reference);
  docker('rmi', reference);
}

function removeContainers(fragment) {
  for (const name of docker('ps', '-a', '--format', '{{.Names}}').split('\n')) {
    if (name.includes(fragment)) docker('rm', '-f', name);
  }
}

describe('Pull and start', () => {
  let env;
  before(async () => { env = await startEnv(); mkdirSync(SHOTS, { recursive: true }); });
  after(async () => { await env.close(); });

  it('pulls a missing image with its progress in the row, then starts the model', async (t) => {
    if (!needsCore(t) || !needs(t, ENGINE_VARS)) return;
    const dir = tempDir('vantorel-page-pull-');
    const registry = await startRegistry(dir, 4_000_000);
    const image = `${registry.address}/page-pull-${process.pid}:1`;
    t.after(() => {
      removeContainers('pull-first');
      try { docker('rmi', '-f', image); } catch { /* never pulled */ }
      registry.stop();
    });
    pushImage(dir, image, 24);

    const models = join(dir, 'models');
    mkdirSync(join(models, 'pull-first'), { recursive: true });
    // Readiness probes look into the engine's namespace, where ports are published.
    const bin = join(dir, 'bin');
    mkdirSync(bin);
    for (const client of ['wget', 'curl']) {
      writeFileSync(join(bin, client), `#!/bin/sh\nexec nsenter --net='${process.env.VANTOREL_TEST_DOCKER_NETNS}' /usr/bin/${client} "$@"\n`);
      chmodSync(join(bin, client), 0o755);
    }
    const core = new Core({
      settings: localSettings(models, { image, portRangeStart: 18780, portRangeEnd: 18789 }),
      profile: dockerProfile() + `export PATH='${bin}':"$PATH"\n`,
    });
    t.after(() => core.close());
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    assert.equal(core.count('image_status'), 0, 'nothing is asked at start-up');

    await nav(page, 'models');
    await page.click('[data-model="pull-first"]');
    await page.click('[data-act="start-model"]');
    const offer = page.locator('[data-model="pull-first"] [data-pull-state="missing"]');
    await offer.waitFor({ timeout: 30000 });
    assert.equal(await offer.locator('span').textContent(), `The image ${image} is not on this server yet (about 10 GB).`);
    assert.equal(core.count('start_model'), 0, 'no start while the image is missing');

    await offer.locator('button', { hasText: 'Pull and start' }).click();
    const bar = page.locator('[data-model="pull-first"] [data-pull-state="pulling"]');
    await bar.waitFor({ timeout: 30000 });
    await until(page, () => /· \d+ of \d+ layers$/.test(document.querySelector('[data-pull-state="pulling"] .pull-words')?.textContent || ''), null, 30000);
    assert.equal(core.count('pull_image'), 1);

    // The image arrives, the start follows by itself, and readiness with it.
    const ready = 'pull-first is ready at http://127.0.0.1:18780/v1';
    await until(page, (text) => window.__toasts.some((x) => x.text === text), ready, 120000);
    assert.equal(core.count('start_model'), 1);
    assert.equal(await page.locator('[data-pull-state]').count(), 0, 'the pull leaves the row');
    assert.deepEqual(await page.evaluate(() => window.__notifications), [
      { text: `The image ${image} is on this server now.`, view: 'models' },
      { text: ready, view: 'models' },
    ], 'the end of the pull and the start it led to reach the desktop');
    assert.match(docker('ps', '--filter', 'name=pull-first', '--format', '{{.Image}} {{.Status}}'), new RegExp(`^${image.replace(/[.]/g, '\\.')} Up`));
    const polls = core.count('image_status');
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(core.count('image_status'), polls, 'the polls end with the pull');
    assert.deepEqual(errors, []);
  });

  it('shows a failed pull and keeps Start; draws the offer and the progress, light and dark', async () => {
    const IMAGE = 'vllm/vllm-openai:v0.10.1';
    let phase = 'missing';
    const status = (over) => ({ image: IMAGE, present: false, pulling: false, layersDone: null, layersTotal: null, doneBytes: null, totalBytes: null, message: '', ...over });
    const table = richTable({
      image_status: () => (phase === 'missing' ? status({})
        : phase === 'pulling' ? status({ pulling: true, layersDone: 7, layersTotal: 18 })
          : status({ message: 'Error response from daemon: manifest for vllm/vllm-openai:v0.10.1 not found: manifest unknown: manifest unknown' })),
      pull_image: () => { phase = 'pulling'; return `Pulling ${IMAGE}.`; },
    });
    for (const colorScheme of ['light', 'dark']) {
      phase = 'missing';
      const stub = new Stub(table);
      const { page, context, errors } = await openPage(env, stub, { colorScheme });
      await nav(page, 'models');
      await page.click('[data-model="gemma-3-27b-it"]');
      await page.click('[data-act="start-model"]');
      await page.locator('[data-pull-state="missing"]').waitFor();
      await page.screenshot({ path: join(SHOTS, `image-pull-offer-${colorScheme}.png`) });
      await page.click('[data-pull-image="gemma-3-27b-it"]');
      await page.locator('[data-pull-state="pulling"]').waitFor();
      await until(page, () => document.querySelector('.pull-words')?.textContent.endsWith('7 of 18 layers'));
      await page.screenshot({ path: join(SHOTS, `image-pull-progress-${colorScheme}.png`) });
      phase = 'failed';
      const failed = page.locator('[data-pull-state="failed"]');
      await failed.waitFor({ timeout: 10000 });
      assert.match(await failed.textContent(), /manifest unknown/);
      const told = `The pull of ${IMAGE} failed: Error response from daemon: manifest for ${IMAGE} not found: manifest unknown: manifest unknown`;
      assert.deepEqual(await page.evaluate(() => window.__notifications), [{ text: told, view: 'models' }]);
      assert.ok(await page.evaluate((text) => window.__toasts.some((x) => x.text === text && x.error), told));
      assert.equal(await page.locator('[data-act="start-model"]').isDisabled(), false, 'Start stays');
      assert.equal(stub.count('start_model'), 0);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });
});
