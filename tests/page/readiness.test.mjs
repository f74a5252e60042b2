// Following a model start until it is ready or has failed: the stage on the
// folder row, the ready toast, the failure box with the diagnosis and the
// log tail, and a follow that ends when its server is removed. Screenshots
// of the three states go to test-artifacts/page/.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  startEnv, openPage, engineCore, Stub, Refusal, needsCore, needs, localSettings, dockerProfile, sampleSettings, nav, toasts,
  modalButton, until, ROOT, tempDir,
} from './harness.mjs';
import { DISCOVERY } from './fixtures.mjs';

const SHOTS = join(ROOT, 'test-artifacts', 'page');
const stage = (page, model) => page.locator(`[data-model="${model}"] .stage`).first();

function removeContainers(fragment) {
  const docker = (...args) => execFileSync('docker', args, { env: { ...process.env, DOCKER_HOST: process.env.VANTOREL_TEST_DOCKER_HOST }, encoding: 'utf8' });
  for (const name of docker('ps', '-a', '--format', '{{.Names}}').split('\n')) {
    if (name.includes(fragment)) docker('rm', '-f', name);
  }
}

describe('model readiness against the real core', () => {
  let env;
  before(async () => { env = await startEnv(); mkdirSync(SHOTS, { recursive: true }); });
  after(async () => { await env.close(); });

  it('follows a slow start from "Starting · …" to the ready toast, in any view', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE', 'VANTOREL_TEST_DOCKER_NETNS'])) return;
    const models = join(tempDir('vantorel-page-ready-'), 'models');
    mkdirSync(join(models, 'slow-ready'), { recursive: true });
    const core = engineCore(models, { portRangeStart: 18700, portRangeEnd: 18719, extraArgs: '--standin-load-seconds 6' });
    t.after(async () => { removeContainers('slow-ready'); await core.close(); });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    assert.equal(core.count('model_status'), 0, 'nothing is followed at start-up');

    await nav(page, 'models');
    await page.click('[data-model="slow-ready"]');
    await page.click('[data-act="start-model"]');
    await page.locator('[data-model="slow-ready"] [data-stage="starting"]').waitFor({ timeout: 60000 });
    assert.match(await stage(page, 'slow-ready').textContent(), /^Starting · (\d+s|\dm \d\ds)$/);
    await page.screenshot({ path: join(SHOTS, 'readiness-starting.png') });

    await nav(page, 'dashboard');
    const ready = 'slow-ready is ready at http://127.0.0.1:18700/v1';
    await until(page, (text) => window.__toasts.some((x) => x.text === text), ready, 60000);
    assert.deepEqual(await page.evaluate(() => window.__notifications), [{ text: ready, view: 'models' }],
      'the desktop is told with the toast\'s sentence');
    await nav(page, 'models');
    assert.equal(await stage(page, 'slow-ready').textContent(), 'Ready');
    await page.screenshot({ path: join(SHOTS, 'readiness-ready.png') });
    const polls = core.count('model_status');
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(core.count('model_status'), polls, 'the follow ends at "ready"');
    assert.deepEqual(errors, []);
  });

  it('keeps the Logs view following while a started model turns ready', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE', 'VANTOREL_TEST_DOCKER_NETNS'])) return;
    const models = join(tempDir('vantorel-page-ready-logs-'), 'models');
    mkdirSync(join(models, 'ready-while-following'), { recursive: true });
    const core = engineCore(models, { portRangeStart: 18740, portRangeEnd: 18759, extraArgs: '--standin-load-seconds 12' });
    t.after(async () => { removeContainers('ready-while-following'); await core.close(); });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());

    await nav(page, 'models');
    await page.click('[data-model="ready-while-following"]');
    await page.click('[data-act="start-model"]');
    await page.locator('[data-model="ready-while-following"] [data-stage="starting"]').waitFor({ timeout: 60000 });

    // Follow the model's own container in the Logs view while it loads.
    await nav(page, 'logs');
    const option = page.locator('#logSelect option[value*="ready-while-following"]');
    await option.waitFor({ state: 'attached', timeout: 30000 });
    await page.selectOption('#logSelect', await option.getAttribute('value'));
    await page.click('[data-act="follow-logs"]');
    const ready = 'ready-while-following is ready at http://127.0.0.1:18740/v1';
    const readyShown = () => page.evaluate((text) => window.__toasts.some((x) => x.text === text), ready);
    const polled = async (more, timeout) => {
      const target = core.count('follow_logs') + more;
      const end = Date.now() + timeout;
      while (core.count('follow_logs') < target && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      return core.count('follow_logs') >= target;
    };
    assert.ok(await polled(1, 20000), 'the follow started');
    assert.equal(await readyShown(), false, 'the follow started before the model was ready');

    await until(page, (text) => window.__toasts.some((x) => x.text === text), ready, 60000);
    // Polls come every 2 s; two more after the ready toast show the follow went on.
    assert.ok(await polled(2, 20000), 'the Logs view still polls after the model turned ready');
    assert.equal(await page.getAttribute('[data-act="follow-logs"]', 'aria-pressed'), 'true');
    assert.deepEqual(errors, []);
  });

  it('shows the stage of folders that containers already serve, asking each once', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE', 'VANTOREL_TEST_DOCKER_NETNS'])) return;
    const models = join(tempDir('vantorel-page-served-'), 'models');
    for (const name of ['served-ready', 'served-stopped', 'never-started']) mkdirSync(join(models, name), { recursive: true });
    const core = engineCore(models, { portRangeStart: 18760, portRangeEnd: 18779, extraArgs: '--standin-load-seconds 0' });
    t.after(async () => { removeContainers('served-'); await core.close(); });
    // Started before the page opened, as by an earlier session of the app.
    const serverId = localSettings(models).selectedServerId;
    for (const name of ['served-ready', 'served-stopped']) await core.call('start_model', { serverId, model: name });
    const stageNow = async (name) => (await core.call('model_status', { serverId, model: name })).stage;
    const end = Date.now() + 60000;
    while ((await stageNow('served-ready')) !== 'ready' && Date.now() < end) await new Promise((r) => setTimeout(r, 200));
    const stopped = (await core.call('model_status', { serverId, model: 'served-stopped' })).container;
    execFileSync('docker', ['stop', '-t', '1', stopped], { env: { ...process.env, DOCKER_HOST: process.env.VANTOREL_TEST_DOCKER_HOST } });
    const exitCode = (await core.call('model_status', { serverId, model: 'served-stopped' })).exitCode;
    const asked = core.count('model_status');

    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    assert.equal(core.count('model_status'), asked, 'nothing is asked at start-up');
    await nav(page, 'models');
    await page.locator('[data-model="served-ready"] [data-stage="ready"]').waitFor({ timeout: 30000 });
    await page.locator('[data-model="served-stopped"] [data-stage="exited"]').waitFor({ timeout: 30000 });
    assert.equal(await stage(page, 'served-ready').textContent(), 'Ready');
    assert.equal(await stage(page, 'served-stopped').textContent(), `Exited (code ${exitCode})`);
    assert.equal(await page.locator('[data-model="never-started"] .stage').count(), 0);
    // A container the user stopped did not fail a start of theirs.
    assert.equal(await page.locator('.readiness-failure').count(), 0);
    const pageAsked = () => core.calls.filter((c) => c.command === 'model_status').slice(asked).map((c) => c.args.model).sort();
    assert.deepEqual(pageAsked(), ['served-ready', 'served-stopped']);

    // Coming back to the view asks nothing; a list loaded again is asked again.
    await nav(page, 'dashboard');
    await nav(page, 'models');
    await page.click('[data-act="refresh-models"]');
    const until4 = Date.now() + 30000;
    while (pageAsked().length < 4 && Date.now() < until4) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(pageAsked(), ['served-ready', 'served-ready', 'served-stopped', 'served-stopped']);
    assert.deepEqual(await page.evaluate(() => window.__notifications), [], 'stages the page only observed notify nothing');
    assert.deepEqual(errors, []);
  });

  it('shows an exited start with its diagnosis and log tail under the lists', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE', 'VANTOREL_TEST_DOCKER_NETNS'])) return;
    const models = join(tempDir('vantorel-page-exit-'), 'models');
    mkdirSync(join(models, 'too-big'), { recursive: true });
    const line = 'torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 4.00 GiB';
    const core = engineCore(models, { portRangeStart: 18720, portRangeEnd: 18739, extraArgs: `--standin-load-seconds 1 --standin-fail-line '${line}' --standin-exit-code 1` });
    t.after(async () => { removeContainers('too-big'); await core.close(); });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.click('[data-model="too-big"]');
    await page.click('[data-act="start-model"]');
    const box = page.locator('.error-box.readiness-failure[data-failed-model="too-big"]');
    await box.waitFor({ timeout: 60000 });
    assert.equal(await stage(page, 'too-big').textContent(), 'Exited (code 1)');
    assert.equal(await box.locator('.diagnosis').textContent(),
      'The GPU ran out of memory while loading the model: lower --gpu-memory-utilization or --max-model-len, or free the GPU.');
    assert.match(await box.locator('pre.console').textContent(), /CUDA out of memory\. Tried to allocate 4\.00 GiB/);
    assert.deepEqual(await page.evaluate(() => window.__notifications), [{ text: 'too-big exited (code 1) while starting.', view: 'models' }]);
    await page.screenshot({ path: join(SHOTS, 'readiness-exited.png'), fullPage: true });
    assert.deepEqual(errors, []);
  });
});

describe('model readiness follow', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('still shows the ready toast when the bridge has no desktop notifications', async (t) => {
    const model = DISCOVERY.folders[2].name;
    const stub = new Stub({
      discover_models: DISCOVERY,
      start_model: 'Starting container x on port 8000.',
      model_status: { stage: 'ready', container: 'x', endpoint: 'http://127.0.0.1:8000/v1', upSeconds: 3, exitCode: null, diagnosis: null, logTail: '' },
    });
    // As in a shell that predates notifications.
    const { page, context, errors } = await openPage(env, stub, { beforeLoad: (p) => p.addInitScript(() => { delete window.vantorel.notify; }) });
    t.after(() => context.close());
    await nav(page, 'models');
    await page.click(`[data-model="${model}"]`);
    await page.click('[data-act="start-model"]');
    await until(page, (text) => window.__toasts.some((x) => x.text === text), `${model} is ready at http://127.0.0.1:8000/v1`, 10000);
    assert.deepEqual(await page.evaluate(() => window.__notifications), []);
    assert.deepEqual(errors, []);
  });

  it('shows an unreachable server and goes on, and stops when the server is removed', async (t) => {
    const settings = sampleSettings();
    const model = DISCOVERY.folders[2].name;
    let followed = 0;
    const stub = new Stub({
      get_settings: settings,
      discover_models: DISCOVERY,
      start_model: 'Starting container x on port 8000.',
      model_status: (args) => {
        if (args.model === model && ++followed === 2) throw new Refusal('ssh: connect to host gpu.lab port 22: Connection refused');
        return { stage: 'starting', container: 'x', endpoint: null, upSeconds: 65, exitCode: null, diagnosis: null, logTail: 'loading' };
      },
    });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.click(`[data-model="${model}"]`);
    await page.click('[data-act="start-model"]');
    await page.locator(`[data-model="${model}"] [data-stage="starting"]`, { hasText: 'Starting · 1m 05s' }).waitFor();
    await page.locator(`[data-model="${model}"] .stage-error`, { hasText: 'Connection refused' }).waitFor({ timeout: 10000 });
    await page.waitForFunction(() => !document.querySelector('.stage-error'), null, { timeout: 10000 });

    await nav(page, 'settings');
    await page.click(`[data-srv-remove="${settings.selectedServerId}"]`);
    await modalButton(page, 'Remove').click();
    await new Promise((r) => setTimeout(r, 2500));
    const after = stub.count('model_status');
    await new Promise((r) => setTimeout(r, 4500));
    assert.equal(stub.count('model_status'), after, 'no polls after the server was removed');
    assert.deepEqual(errors, []);
  });
});
