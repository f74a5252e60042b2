// What the page says and shows when things are not fine: plain sentences
// beside the engine's own words (with Retry where trying again helps), the
// colours of containers that failed or never ran, of a GPU query that found
// nothing and of nearly full GPU memory, Stop on a running model's row, the
// server form's key check and Test before Save, and confirmations that name
// what they act on. The engine's answers come from the real core and the
// test engine; only GPUs and failures this machine cannot give are canned.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  startEnv, openPage, Core, Stub, Refusal, needsCore, needs, localSettings, dockerProfile, sampleSettings, nav,
  modalButton, tempDir, LOCAL_ID,
} from './harness.mjs';
import { DISCOVERY, CONTAINERS } from './fixtures.mjs';

const ENGINE = ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE', 'VANTOREL_TEST_DOCKER_NETNS'];
const TOOLKIT = 'The NVIDIA Container Toolkit is missing on the server, so the engine cannot give a container its GPUs: install it there, or clear GPUs in Settings to start without one.';
const REGISTRY = "The image registry cannot be reached from the server: check the server's network connection or proxy, then try again.";
const NO_TAG = 'The registry has no image by this name and tag: check the image in Settings or in the launch settings of the model.';
const SOCKET = "The server's user may not use the container engine: add that user to the docker group on the server and log in again, or use an account that may.";

function docker(...args) {
  return execFileSync('docker', args, { env: { ...process.env, DOCKER_HOST: process.env.VANTOREL_TEST_DOCKER_HOST }, encoding: 'utf8' });
}

function removeContainers(fragment) {
  for (const name of docker('ps', '-a', '--format', '{{.Names}}').split('\n')) {
    if (name && name.includes(fragment)) docker('rm', '-f', name);
  }
}

// A core whose local scripts reach the test engine, with HTTP clients that
// look into the engine's network namespace, where published ports listen.
function engineCore(models, vllm) {
  const bin = tempDir('vantorel-page-bin-');
  for (const client of ['wget', 'curl']) {
    writeFileSync(join(bin, client), `#!/bin/sh\nexec nsenter --net='${process.env.VANTOREL_TEST_DOCKER_NETNS}' /usr/bin/${client} "$@"\n`);
    chmodSync(join(bin, client), 0o755);
  }
  return new Core({ settings: localSettings(models, { image: process.env.VANTOREL_TEST_IMAGE, ...vllm }), profile: dockerProfile() + `export PATH='${bin}':"$PATH"\n` });
}

function modelsFolder(prefix, names) {
  const models = join(tempDir(prefix), 'models');
  for (const name of names) mkdirSync(join(models, name), { recursive: true });
  return models;
}

// Waits for a condition on the test's side (the core's call log).
async function eventually(test, timeout = 30000) {
  const end = Date.now() + timeout;
  while (!test()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + test.toString());
    await new Promise((r) => setTimeout(r, 20));
  }
}

const row = (page, model) => page.locator(`[data-model="${model}"]`);

describe('engine failures in plain words, from the real engine', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('a GPU start without the NVIDIA runtime: the toolkit sentence, no Retry, and a "Created" container', async (t) => {
    if (!needsCore(t) || !needs(t, ENGINE)) return;
    const models = modelsFolder('vantorel-page-nogpu-', ['gpu-wanted']);
    const core = engineCore(models, { gpus: 'all', portRangeStart: 18900, portRangeEnd: 18909 });
    t.after(async () => { removeContainers('gpu-wanted'); await core.close(); });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'models');
    await row(page, 'gpu-wanted').click();
    await page.click('[data-act="start-model"]');
    const box = page.locator('.start-failure[data-start-failed="gpu-wanted"]');
    await box.waitFor({ timeout: 60000 });
    // The engine's words stay; the sentence says what they mean.
    assert.match(await box.textContent(), /could not select device driver "" with capabilities: \[\[gpu\]\]/);
    assert.equal(await box.locator('.engine-hint span').textContent(), TOOLKIT);
    assert.equal(await box.locator('button', { hasText: 'Retry' }).count(), 0, 'installing comes first: no Retry');
    // create went through, start did not: the container only exists.
    await row(page, 'gpu-wanted').locator('.pill.grey', { hasText: 'Created' }).waitFor({ timeout: 30000 });
    assert.equal(await row(page, 'gpu-wanted').locator('.pill', { hasText: 'Stopped' }).count(), 0);
    await nav(page, 'containers');
    await page.locator('[data-container*="gpu-wanted"] .dot.created').waitFor({ timeout: 30000 });

    // Closing the box, or the next start, ends it.
    await nav(page, 'models');
    await box.locator('.box-close').click();
    assert.equal(await box.count(), 0);
    assert.deepEqual(errors, []);
  });

  it('a registry that cannot be reached: the sentence and a Retry that pulls again', async (t) => {
    if (!needsCore(t) || !needs(t, ENGINE)) return;
    const models = modelsFolder('vantorel-page-noreg-', ['far-model']);
    // Nothing listens on port 1: the engine's pull is refused at once.
    const core = engineCore(models, { image: '127.0.0.1:1/vantorel/absent:1.0', portRangeStart: 18910, portRangeEnd: 18919 });
    t.after(() => core.close());
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'models');
    await row(page, 'far-model').click();
    await page.click('[data-act="start-model"]');
    await row(page, 'far-model').locator('[data-pull-image="far-model"]').click({ timeout: 60000 });
    const failed = row(page, 'far-model').locator('[data-pull-state="failed"]');
    await failed.waitFor({ timeout: 60000 });
    assert.match(await failed.textContent(), /127\.0\.0\.1:1/);
    assert.equal(await failed.locator('.engine-hint span').textContent(), REGISTRY);
    const pulls = core.count('pull_image');
    await failed.locator('button', { hasText: 'Retry' }).click();
    await eventually(() => core.count('pull_image') === pulls + 1);
    await row(page, 'far-model').locator('[data-pull-state="failed"] .engine-hint').waitFor({ timeout: 60000 });
    assert.deepEqual(errors, []);
  });
});

describe('engine failures in plain words, each known text', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  // Texts as Docker and Podman print them (the socket one cannot happen to root here).
  const cases = [
    ['Error response from daemon: could not select device driver "" with capabilities: [[gpu]]', TOOLKIT, false],
    ['Error: setting up CDI devices: unresolvable CDI devices nvidia.com/gpu=all', TOOLKIT, false],
    ['Cannot list containers: permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock: Get "http://%2Fvar%2Frun%2Fdocker.sock/v1.24/containers/json": dial unix /var/run/docker.sock: connect: permission denied', SOCKET, false],
    ['Error response from daemon: manifest for vllm/vllm-openai:v9.9 not found: manifest unknown: manifest unknown', NO_TAG, false],
    ['Error: initializing source docker://vllm/vllm-openai:v9.9: reading manifest v9.9 in docker.io/vllm/vllm-openai: manifest unknown', NO_TAG, false],
    ['Error response from daemon: Get "https://registry-1.docker.io/v2/": dial tcp: lookup registry-1.docker.io on 127.0.0.53:53: no such host', REGISTRY, true],
    ['Error: initializing source docker://quay.io/x/y:1: pinging container registry quay.io: Get "https://quay.io/v2/": dial tcp 1.2.3.4:443: i/o timeout', REGISTRY, true],
    ['ssh: connect to host gpu.lab port 22: Connection refused', null, false],
  ];

  it('puts the sentence under each known text, and Retry only where retrying helps', async (t) => {
    const stub = new Stub({ discover_models: { folders: [], running: [], images: [], errors: cases.map(([text]) => text) } });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    const boxes = page.locator('#main .error-box');
    await boxes.first().waitFor();
    assert.equal(await boxes.count(), cases.length);
    for (let i = 0; i < cases.length; i++) {
      const [text, sentence] = cases[i];
      const box = boxes.nth(i);
      assert.ok((await box.textContent()).startsWith(text), text);
      assert.equal(await box.locator('.engine-hint').count() ? await box.locator('.engine-hint span').textContent() : null, sentence, text);
      // Discovery has no attempt to repeat: a Retry needs one.
      assert.equal(await box.locator('button').count(), 0);
    }
    assert.deepEqual(errors, []);
  });

  it('says it on the Dashboard and the Containers view too, once', async (t) => {
    const denied = cases[2][0];
    const stub = new Stub({
      check_docker: { ok: false, message: denied },
      test_connection: { ok: true, message: 'Connected to this computer' },
      check_model: () => { throw new Refusal(denied); },
      check_gpu: { name: 'Unknown', memory: 'GPU query failed', raw: 'sh: 1: nvidia-smi: not found' },
      list_containers: () => { throw new Refusal(denied); },
    });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await page.click('[data-act="diag-all"]');
    await page.locator('.note-box.engine-hint').waitFor();
    assert.deepEqual(await page.locator('.note-box.engine-hint').allTextContents(), [SOCKET]);
    await nav(page, 'containers');
    await page.locator('.error-box .engine-hint').waitFor();
    assert.equal(await page.locator('.error-box .engine-hint span').textContent(), SOCKET);
    assert.deepEqual(errors, []);
  });
});

describe('colours that say what happened', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('a model whose container exited with an error is red, not "Stopped"; Stop on a running row asks first', async (t) => {
    if (!needsCore(t) || !needs(t, ENGINE)) return;
    const models = modelsFolder('vantorel-page-colours-', ['breaks-down', 'serves-well']);
    const core = engineCore(models, { portRangeStart: 18920, portRangeEnd: 18939, extraArgs: '' });
    t.after(async () => { removeContainers('breaks-down'); removeContainers('serves-well'); await core.close(); });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'models');

    // Launch settings of its own make one folder fail at start.
    await core.call('save_model_settings', { serverId: LOCAL_ID, model: 'breaks-down', settings: { extraArgs: "--standin-fail-line 'RuntimeError: engine died' --standin-exit-code 3" } });
    await page.click('[data-act="refresh-models"]');
    await row(page, 'breaks-down').locator('.own-settings').waitFor();
    assert.equal(await row(page, 'serves-well').locator('.own-settings').count(), 0, 'only the folder with a record is marked');

    await row(page, 'breaks-down').click();
    await page.click('[data-act="start-model"]');
    await row(page, 'breaks-down').locator('.pill.red', { hasText: 'Exited' }).waitFor({ timeout: 60000 });
    assert.equal(await row(page, 'breaks-down').locator('.dot.failed').count(), 1);
    await nav(page, 'containers');
    await page.locator('[data-container*="breaks-down"] .dot.failed').waitFor({ timeout: 30000 });

    await nav(page, 'models');
    await row(page, 'serves-well').click();
    await page.click('[data-act="start-model"]');
    const stop = row(page, 'serves-well').locator('[data-stop-model="serves-well"]');
    await stop.waitFor({ timeout: 60000 });
    await row(page, 'serves-well').locator('.pill.green', { hasText: 'Running' }).waitFor({ timeout: 60000 });
    const container = (await row(page, 'serves-well').locator('.meta:not(.facts-line)').textContent()).match(/container (\S+)/)[1];
    await stop.click();
    assert.equal(await page.textContent('#modalTitle'), 'Stop serves-well?');
    assert.match(await page.textContent('#modalBody .confirm-detail'), new RegExp(`^Container ${container} · serving at http://127\\.0\\.0\\.1:\\d+/v1$`));
    await modalButton(page, 'Cancel').click();
    assert.equal(core.calls.filter((c) => c.command === 'container_action').length, 0, 'cancelled: nothing stopped');
    await stop.click();
    await modalButton(page, 'Stop Model').click();
    // Stopped by the user: exit code 0, so the blue "Stopped" it is.
    await row(page, 'serves-well').locator('.pill', { hasText: 'Stopped' }).waitFor({ timeout: 60000 });
    assert.deepEqual(core.calls.filter((c) => c.command === 'container_action').map((c) => c.args), [{ serverId: LOCAL_ID, name: container, action: 'stop' }]);
    assert.equal(await row(page, 'serves-well').locator('.pill.red').count(), 0);
    assert.deepEqual(errors, []);
  });

  it('GPU cards lose their green when the query found no GPU (this machine has none)', async (t) => {
    if (!needsCore(t)) return;
    const core = new Core();
    t.after(() => core.close());
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await page.click('[data-act="diag-gpu"]');
    await page.locator('.card.err').nth(1).waitFor({ timeout: 30000 });
    const cards = await page.locator('.card').evaluateAll((cs) => cs.map((c) => [c.querySelector('.card-title').textContent, c.className, c.style.getPropertyValue('--tint').trim()]));
    assert.deepEqual(cards.slice(3), [['GPU', 'card err', 'var(--muted)'], ['GPU Memory', 'card err', 'var(--muted)']]);
    assert.deepEqual(errors, []);
  });

  it('counts equal GPUs on the card, and the memory bar turns amber from 80 % and red from 95 %', async (t) => {
    const gpu = (index, used) => ({ index, uuid: 'GPU-' + index, name: 'NVIDIA A100 80GB', memoryUsedMiB: used, memoryTotalMiB: 1000, utilizationPercent: 5, temperatureC: 40, powerW: 60, powerLimitW: 300 });
    const stub = new Stub({
      check_gpu: { name: 'NVIDIA A100 80GB, NVIDIA A100 80GB, NVIDIA A100 80GB, NVIDIA A100 80GB, NVIDIA H100', memory: '4.0 / 4.9 GiB used', raw: 'table' },
      gpu_stats: { sampledAt: '2026-12-18T10:00:00Z', gpus: [gpu(0, 799), gpu(1, 800), gpu(2, 949), gpu(3, 950), { ...gpu(4, null), memoryUsedMiB: null }], processes: [], error: null },
    });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'gpu');
    await page.locator('.gpu-row[data-gpu="4"]').waitFor();
    assert.equal(await page.locator('.card-value').first().textContent(), '4 × NVIDIA A100 80GB, NVIDIA H100');
    assert.deepEqual(await page.locator('.gpu-row[data-gpu] .membar').evaluateAll((bars) => bars.map((b) => b.className)),
      ['membar', 'membar high', 'membar high', 'membar full', 'membar unknown']);
    assert.deepEqual(errors, []);
  });
});

describe('the server form before Save', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('says when the key file is not on this computer, and tests the values as typed without saving them', async (t) => {
    if (!needsCore(t)) return;
    const core = new Core();
    t.after(() => core.close());
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'settings');
    await page.click('[data-act="add-server"]');
    // The default stays; the form says that nothing is there (the core's HOME is empty).
    assert.equal(await page.inputValue('#srvKey'), '~/.ssh/id_ed25519');
    const status = page.locator('.key-status');
    await page.waitForFunction(() => document.querySelector('.key-status').textContent !== '');
    assert.equal(await status.textContent(), `No file at ${join(core.home, '.ssh/id_ed25519')} on this computer.`);

    const key = join(core.home, 'lab_key');
    writeFileSync(key, 'not really a key');
    await page.fill('#srvKey', key);
    await page.waitForFunction(() => document.querySelector('.key-status').textContent === '');
    await page.fill('#srvKey', '');
    await page.fill('#srvKey', '~/lab_key');
    await page.waitForTimeout(600);
    assert.equal(await status.textContent(), '');

    // Nothing listens on port 1: ssh's own words, in red, and the dialog stays.
    await page.fill('#srvName', 'Lab');
    await page.fill('#srvHostname', '127.0.0.1');
    await page.fill('#srvPort', '1');
    await modalButton(page, 'Test Connection').click();
    const result = page.locator('.test-result.err');
    await result.waitFor({ timeout: 30000 });
    assert.match(await result.textContent(), /refused/i);
    await page.fill('#srvPort', '0');
    await modalButton(page, 'Test Connection').click();
    await page.locator('.test-result.err', { hasText: 'SSH port must be between 1 and 65535.' }).waitFor();

    await page.selectOption('#srvKind', 'local');
    await modalButton(page, 'Test Connection').click();
    await page.locator('.test-result.ok', { hasText: 'Connected to this computer' }).waitFor({ timeout: 30000 });
    assert.equal(core.count('save_settings'), 0, 'testing saves nothing');
    assert.deepEqual(core.calls.filter((c) => c.command === 'test_server').map((c) => c.args.server.hostname), ['127.0.0.1', '127.0.0.1']);
    await modalButton(page, 'Cancel').click();
    assert.equal((await core.call('get_settings')).servers.length, 1);
    assert.deepEqual(errors, []);
  });
});

describe('what the page names and how it words it', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('the Dashboard of "This Computer" does not say it twice', async (t) => {
    const settings = sampleSettings();
    settings.servers.push({ ...settings.servers[0], id: '33333333-3333-4333-8333-333333333333', name: 'Workstation' });
    const { page, context, errors } = await openPage(env, new Stub({ get_settings: settings }));
    t.after(() => context.close());
    assert.equal(await page.textContent('#main h1'), 'This Computer');
    assert.equal(await page.textContent('#main .sub'), 'Commands run in a local shell.');
    await page.selectOption('#serverSelect', '33333333-3333-4333-8333-333333333333');
    await page.locator('#main h1', { hasText: 'Workstation' }).waitFor();
    assert.equal(await page.textContent('#main .sub'), 'This computer');
    assert.deepEqual(errors, []);
  });

  it('confirmations name the container, and the model folder with its place', async (t) => {
    const stub = new Stub({ discover_models: DISCOVERY, list_containers: CONTAINERS, container_action: 'Done.' });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'containers');
    const c = CONTAINERS.find((x) => x.running && x.servedModelName);
    await page.click(`[data-container="${c.name}"]`);
    await page.click('[data-cact="remove"]');
    assert.equal(await page.textContent('#modalTitle'), 'Remove Container?');
    assert.equal(await page.textContent('#modalBody p.confirm-detail'), `Container ${c.name} · ${c.image} · serves ${c.servedModelName}`);
    await modalButton(page, 'Cancel').click();
    // A container that serves a model is asked about before it stops.
    await page.click('[data-cact="stop"]');
    assert.equal(await page.textContent('#modalTitle'), `Stop ${c.name}?`);
    await modalButton(page, 'Cancel').click();
    assert.equal(stub.count('container_action'), 0);

    await nav(page, 'models');
    const folder = DISCOVERY.folders[0].name;
    await page.click(`[data-model="${folder}"]`);
    await page.click('[data-act="remove-model"]');
    assert.equal(await page.textContent('#modalBody p.confirm-detail'), `Folder ~/models/${folder}`);
    await modalButton(page, 'Cancel').click();
    assert.equal(stub.count('remove_model'), 0);
    assert.deepEqual(errors, []);
  });
});
