// A model folder's launch settings from the Models view, against the real
// core: the form's round trip with the global values as placeholders, the
// core's validation sentences, Reset to global, an unusable file replaced
// only after the user saw why, the fit check by the folder's own GPUs and
// memory share, and Recreate giving a served folder a container with the
// new settings (checked with `docker inspect` on the test engine).

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, chmodSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  startEnv, openPage, Core, needsCore, needs, localSettings, dockerProfile, nav, modalButton, until, tempDir, lastToast,
} from './harness.mjs';

const EMPTY = { image: null, gpus: null, tensorParallelSize: null, maxModelLen: null, gpuMemoryUtilization: null, shmSize: null, extraArgs: null, publish: null, apiKey: null };
const FIELDS = {
  image: '#lsImage', gpus: '#lsGpus', tensorParallelSize: '#lsTensorParallel', maxModelLen: '#lsMaxModelLen',
  gpuMemoryUtilization: '#lsMemory', shmSize: '#lsShm', extraArgs: '#lsExtra',
};

function modelsWith(...names) {
  const models = join(tempDir('vantorel-page-launch-'), 'models');
  for (const name of names) mkdirSync(join(models, name), { recursive: true });
  return models;
}

async function openSettings(page, model) {
  await nav(page, 'models');
  await page.click(`[data-model="${model}"]`);
  await page.click('[data-act="model-settings"]');
  await page.locator('#modal:not(.hidden) #lsImage').waitFor();
}

async function fill(page, values) {
  for (const [key, value] of Object.entries(values)) await page.fill(FIELDS[key], value);
}

const formValues = (page) => page.evaluate((ids) => Object.fromEntries(Object.entries(ids).map(([k, id]) => [k, document.querySelector(id).value])), FIELDS);
const modalOpen = (page) => page.locator('#modal:not(.hidden)').count();

describe('launch settings form against the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('shows the global values as placeholders, saves, reads back, refuses bad values, and resets to global', async (t) => {
    if (!needsCore(t)) return;
    const models = modelsWith('llama-70b');
    const core = new Core({
      settings: localSettings(models, { image: 'vllm/vllm-openai:v0.9', gpus: '', extraArgs: '--max-model-len 8192 --gpu-memory-utilization=0.85' }),
      profile: dockerProfile(),
    });
    t.after(() => core.close());
    const serverId = localSettings(models).selectedServerId;
    const stored = () => core.call('get_model_settings', { serverId, model: 'llama-70b' });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());

    await openSettings(page, 'llama-70b');
    assert.equal(await page.textContent('#modalTitle'), 'Launch settings for llama-70b');
    const placeholders = await page.evaluate((ids) => Object.fromEntries(Object.entries(ids).map(([k, id]) => [k, document.querySelector(id).placeholder])), FIELDS);
    assert.deepEqual(placeholders, {
      image: 'vllm/vllm-openai:v0.9', gpus: 'none', tensorParallelSize: '1', maxModelLen: '8192',
      gpuMemoryUtilization: '0.85', shmSize: "Docker's default", extraArgs: '--max-model-len 8192 --gpu-memory-utilization=0.85',
    });
    assert.deepEqual(await formValues(page), Object.fromEntries(Object.keys(FIELDS).map((k) => [k, ''])));
    assert.deepEqual(await page.locator('#modalActions button').allTextContents(), ['Reset to global', 'Cancel', 'Save']);

    // Each refusal is the core's sentence, shown in the form, which stays open with what was typed.
    const refusals = [
      [{ tensorParallelSize: '65' }, 'Tensor parallel size must be a whole number from 1 to 64.'],
      [{ tensorParallelSize: 'two' }, 'Tensor parallel size must be a whole number from 1 to 64.'],
      [{ tensorParallelSize: '', maxModelLen: '1.5' }, 'Maximum model length must be a whole number from 1 to 10,000,000.'],
      [{ maxModelLen: '', gpuMemoryUtilization: '0.01' }, 'GPU memory utilization must be a number from 0.05 to 1.0.'],
      [{ gpuMemoryUtilization: '', shmSize: '16 GB' }, 'Shared memory size must be a whole number, optionally followed by k, m or g (like 16g).'],
      [{ shmSize: '', maxModelLen: '4096', extraArgs: '--max-model-len=2048 --dtype half' }, '--max-model-len is set both as a field and in the extra arguments.'],
    ];
    for (const [values, sentence] of refusals) {
      await fill(page, values);
      await modalButton(page, 'Save').click();
      await page.locator('#lsMessage.error-text', { hasText: sentence }).waitFor();
      assert.equal(await modalOpen(page), 1, sentence);
    }
    assert.deepEqual(await stored(), EMPTY, 'nothing refused was stored');

    await fill(page, { image: ' vllm/vllm-openai:v0.10 ', gpus: '"device=0,1"', tensorParallelSize: '2', maxModelLen: '32,768', gpuMemoryUtilization: '0.8', shmSize: '16g', extraArgs: '--dtype half' });
    await modalButton(page, 'Save').click();
    await page.locator('#modal.hidden').waitFor({ state: 'attached' });
    assert.equal(await lastToast(page), 'Saved launch settings for llama-70b.');
    const saved = { image: 'vllm/vllm-openai:v0.10', gpus: '"device=0,1"', tensorParallelSize: 2, maxModelLen: 32768, gpuMemoryUtilization: 0.8, shmSize: '16g', extraArgs: '--dtype half' };
    assert.deepEqual(await stored(), { ...EMPTY, ...saved });
    // No container serves the folder: nothing to recreate.
    assert.equal(await modalOpen(page), 0);

    await page.click('[data-act="model-settings"]');
    await page.locator('#modal:not(.hidden) #lsImage').waitFor();
    assert.deepEqual(await formValues(page), Object.fromEntries(Object.entries(saved).map(([k, v]) => [k, String(v)])));
    // Cancel keeps the record as it was, whatever the fields say.
    await fill(page, { tensorParallelSize: '4' });
    await modalButton(page, 'Cancel').click();
    assert.deepEqual(await stored(), { ...EMPTY, ...saved });

    await page.click('[data-act="model-settings"]');
    await page.locator('#modal:not(.hidden) #lsImage').waitFor();
    await modalButton(page, 'Reset to global').click();
    await page.locator('#modal.hidden').waitFor({ state: 'attached' });
    assert.deepEqual(await stored(), EMPTY);
    assert.deepEqual(JSON.parse(readFileSync(join(core.configDir, 'model-settings.json'), 'utf8')).servers, {});
    assert.deepEqual(errors, []);
  });

  it('says what each access choice means, stores it, and makes a new key only on the second press', async (t) => {
    if (!needsCore(t)) return;
    const models = modelsWith('llama-70b');
    const core = new Core({ settings: localSettings(models), profile: dockerProfile() });
    t.after(() => core.close());
    const serverId = localSettings(models).selectedServerId;
    const stored = () => core.call('get_model_settings', { serverId, model: 'llama-70b' });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());

    await openSettings(page, 'llama-70b');
    const choice = (id) => page.evaluate((sel) => {
      const select = document.querySelector(sel);
      return {
        label: document.querySelector(`label[for="${select.id}"]`).textContent,
        value: select.value,
        options: [...select.options].map((o) => [o.value, o.textContent]),
        about: document.getElementById(select.getAttribute('aria-describedby')).textContent,
      };
    }, id);
    assert.deepEqual(await choice('#lsPublish'), {
      label: 'Reachable from', value: '',
      options: [['', 'Default: every address of the server'], ['all', 'Every address of the server'], ['server', 'The server only (127.0.0.1)']],
      about: 'Every address: anyone who can reach the server can use the model. The server only: programs on the server itself, and this computer through an SSH tunnel.',
    });
    assert.deepEqual(await choice('#lsApiKey'), {
      label: 'Require an API key', value: '',
      options: [['', 'Default: no key'], ['true', 'Yes'], ['false', 'No']],
      about: 'With a key, the model answers only requests that carry it. The key is made and kept on the server; Vantorel sends it with its own requests.',
    });
    assert.equal(await page.locator('#lsNewKey').isVisible(), false, 'no key is asked for: nothing to renew');

    await page.selectOption('#lsPublish', 'server');
    await page.selectOption('#lsApiKey', 'true');
    assert.equal(await page.locator('#lsNewKey').isVisible(), true);
    await modalButton(page, 'Save').click();
    await page.locator('#modal.hidden').waitFor({ state: 'attached' });
    assert.deepEqual(await stored(), { ...EMPTY, publish: 'server', apiKey: true });

    await page.click('[data-act="model-settings"]');
    await page.locator('#modal:not(.hidden) #lsImage').waitFor();
    assert.equal((await choice('#lsPublish')).value, 'server');
    assert.equal((await choice('#lsApiKey')).value, 'true');
    const keyFile = join(core.home, '.config', 'vantorel', 'keys', 'llama-70b.env');
    await page.click('#lsNewKey');
    assert.equal(await page.textContent('#lsNewKey'), 'Replace key');
    assert.equal(await page.textContent('#lsMessage'), 'A new key replaces the current one on the server: programs that use the current key stop working once the container is recreated. Press Replace key to go on.');
    assert.equal(core.count('new_api_key'), 0);
    await page.click('#lsNewKey');
    await page.locator('#lsMessage', { hasText: 'Made a new API key for llama-70b.' }).waitFor();
    assert.equal(await page.textContent('#lsNewKey'), 'New key');
    assert.equal(statSync(keyFile).mode & 0o777, 0o600);
    assert.match(readFileSync(keyFile, 'utf8'), /^VLLM_API_KEY=[A-Za-z0-9_-]{43}\n$/);
    // Made by the script on the server: the page never held the key.
    const key = readFileSync(keyFile, 'utf8').trim().slice('VLLM_API_KEY='.length);
    assert.equal((await page.content()).includes(key), false);
    assert.equal(JSON.stringify(core.calls).includes(key), false);

    await page.selectOption('#lsApiKey', 'false');
    assert.equal(await page.locator('#lsNewKey').isVisible(), false);
    await modalButton(page, 'Save').click();
    await page.locator('#modal.hidden').waitFor({ state: 'attached' });
    assert.deepEqual(await stored(), { ...EMPTY, publish: 'server', apiKey: false });
    assert.deepEqual(errors, []);
  });

  it('shows why the file is unusable and replaces it only on the second, named Save', async (t) => {
    if (!needsCore(t)) return;
    const models = modelsWith('qwen-7b');
    const core = new Core({ settings: localSettings(models), profile: dockerProfile() });
    t.after(() => core.close());
    const file = join(core.configDir, 'model-settings.json');
    writeFileSync(file, '{"version": 1, "servers": ');
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());

    await openSettings(page, 'qwen-7b');
    assert.match(await page.textContent('#lsMessage'), /^The model settings file could not be read: .+ Saving replaces the file, and the launch settings of other models in it are lost\.$/);
    assert.deepEqual(await page.locator('#modalActions button').allTextContents(), ['Reset to global', 'Cancel', 'Replace File and Save']);
    assert.equal(readFileSync(file, 'utf8'), '{"version": 1, "servers": ', 'opening the form wrote nothing');
    await fill(page, { maxModelLen: '4096' });
    await modalButton(page, 'Replace File and Save').click();
    await page.locator('#modal.hidden').waitFor({ state: 'attached' });
    const serverId = localSettings(models).selectedServerId;
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).servers[serverId]['qwen-7b'].maxModelLen, 4096);
    assert.deepEqual(errors, []);
  });

  it('checks the fit by the folder\'s own GPUs and memory share', async (t) => {
    if (!needsCore(t)) return;
    const models = modelsWith('mistral-24b');
    // No GPU here: a recorded nvidia-smi gives one 24 GiB GPU with 3.1 GiB free.
    const bin = tempDir('vantorel-page-smi-');
    writeFileSync(join(bin, 'nvidia-smi'), `#!/bin/sh
case "$*" in
  *--query-gpu=*) echo '0, GPU-aaaa, NVIDIA GeForce RTX 4090, 21402, 24576, 97, 71, 402.18, 450.00' ;;
esac
`);
    chmodSync(join(bin, 'nvidia-smi'), 0o755);
    // Globally no GPUs and a share that would fit, so only the record can make the check ask.
    const core = new Core({
      settings: localSettings(models, { gpus: '', extraArgs: '--gpu-memory-utilization 0.1' }),
      profile: dockerProfile() + `export PATH='${bin}':"$PATH"\n`,
    });
    t.after(() => core.close());
    const serverId = localSettings(models).selectedServerId;
    await core.call('save_model_settings', { serverId, model: 'mistral-24b', settings: { ...EMPTY, gpus: 'all', gpuMemoryUtilization: 0.95 } });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());

    await nav(page, 'models');
    await page.click('[data-model="mistral-24b"]');
    await page.click('[data-act="start-model"]');
    await page.locator('#modal:not(.hidden) .fit-text').waitFor({ timeout: 30000 });
    assert.equal(await page.textContent('#modalBody .fit-text'), 'GPU 0 has 3.1 GiB free, but vLLM will reserve 95% of 24.0 GiB (22.8 GiB). Start anyway?');
    await modalButton(page, 'Cancel').click();
    assert.equal(core.count('start_model'), 0);

    // The record's own extra arguments stand in for the global ones.
    await core.call('save_model_settings', { serverId, model: 'mistral-24b', settings: { ...EMPTY, gpus: 'all', extraArgs: '--gpu-memory-utilization=0.1' } });
    await page.click('[data-act="start-model"]');
    // Past the fit check a first start asks for its image (not on the test
    // engine: the start then waits for "Pull and start").
    const end = Date.now() + 30000;
    while (core.count('image_status') === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    assert.equal(core.count('image_status'), 1, 'a share that fits starts without asking');
    assert.equal(await page.locator('#modal:not(.hidden) .fit-text').count(), 0);
    assert.deepEqual(errors, []);
  });
});

describe('Recreate against the test engine', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  const docker = (...args) => execFileSync('docker', args, { env: { ...process.env, DOCKER_HOST: process.env.VANTOREL_TEST_DOCKER_HOST }, encoding: 'utf8' });
  function removeContainers(fragment) {
    for (const name of docker('ps', '-a', '--format', '{{.Names}}').split('\n')) {
      if (name.includes(fragment)) docker('rm', '-f', name);
    }
  }

  it('after a save, explains that the container keeps its settings, and Recreate starts one with the new ones', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE', 'VANTOREL_TEST_DOCKER_NETNS'])) return;
    const models = modelsWith('recreate-me');
    // HTTP clients look into the engine's network namespace, where published ports listen.
    const bin = tempDir('vantorel-page-bin-');
    for (const client of ['wget', 'curl']) {
      writeFileSync(join(bin, client), `#!/bin/sh\nexec nsenter --net='${process.env.VANTOREL_TEST_DOCKER_NETNS}' /usr/bin/${client} "$@"\n`);
      chmodSync(join(bin, client), 0o755);
    }
    const settings = localSettings(models, { image: process.env.VANTOREL_TEST_IMAGE, portRangeStart: 18780, portRangeEnd: 18799, extraArgs: '--standin-load-seconds 0' });
    const core = new Core({ settings, profile: dockerProfile() + `export PATH='${bin}':"$PATH"\n` });
    t.after(async () => { removeContainers('recreate-me'); await core.close(); });
    const serverId = settings.selectedServerId;
    await core.call('start_model', { serverId, model: 'recreate-me' });
    const before = (await core.call('model_status', { serverId, model: 'recreate-me' })).container;
    const inspect = (name) => JSON.parse(docker('inspect', name))[0];
    const oldId = inspect(before).Id;
    assert.equal(inspect(before).HostConfig.ShmSize, 64 * 1024 * 1024, 'created with Docker\'s default');

    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await openSettings(page, 'recreate-me');
    await fill(page, { shmSize: '256m', maxModelLen: '2048' });
    await modalButton(page, 'Save').click();
    await page.locator('#modalActions button', { hasText: 'Recreate' }).waitFor();
    assert.equal(await page.textContent('#modalTitle'), `Recreate ${before}?`);
    const body = await page.textContent('#modalBody');
    assert.match(body, /keeps them: the new launch settings for recreate-me apply only to a new container\./);
    assert.match(body, /Recreate stops the container, removes it and starts a new one with the new settings\./);
    await modalButton(page, 'Recreate').click();

    const ready = `recreate-me is ready at http://127.0.0.1:18780/v1`;
    await until(page, (text) => window.__toasts.some((x) => x.text === text), ready, 90000);
    const after = (await core.call('model_status', { serverId, model: 'recreate-me' })).container;
    const made = inspect(after);
    assert.notEqual(made.Id, oldId, 'a new container');
    assert.equal(made.HostConfig.ShmSize, 256 * 1024 * 1024);
    const args = made.Args.join(' ');
    assert.match(args, /--model \/model --max-model-len 2048 --standin-load-seconds 0 --served-model-name recreate-me/);
    assert.deepEqual(core.calls.filter((c) => c.command === 'container_action').map((c) => c.args.action), ['stop', 'remove']);
    assert.equal(await page.locator('[data-model="recreate-me"] [data-stage="ready"]').count(), 1);
    assert.deepEqual(errors, []);
  });
});
