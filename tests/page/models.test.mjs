// The Models view: discovery, selection, Load Model / Start Container,
// removal with its confirmation, and the MLX variant.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  startEnv, openPage, Core, Stub, Refusal, gate, needsCore, needs, localSettings, dockerProfile,
  sampleSettings, nav, button, modalButton, toastText, lastToast, toasts, MAC, REMOTE_ID, tempDir,
} from './harness.mjs';
import { DISCOVERY } from './fixtures.mjs';

const listTexts = (page, i) => page.locator('#main .list').nth(i).locator('.item').allInnerTexts();
const startButton = (page) => page.locator('[data-act="start-model"]');
const removeButton = (page) => page.locator('[data-act="remove-model"]');

describe('models view against the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('discovers once, selects, and removes a folder only after "Delete Model Files"', async (t) => {
    if (!needsCore(t)) return;
    const core = new Core({ profile: dockerProfile() });
    t.after(() => core.close());
    const models = join(core.dir, 'models');
    for (const name of ['alpha', 'beta']) {
      mkdirSync(join(models, name), { recursive: true });
      writeFileSync(join(models, name, 'config.json'), '{}');
    }
    const settings = await core.call('get_settings');
    settings.servers[0].modelsDirectory = models;
    await core.call('save_settings', { settings });

    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.locator('[data-model="beta"]').waitFor();
    await nav(page, 'dashboard');
    await nav(page, 'models');
    assert.equal(core.count('discover_models'), 1);
    assert.equal(await page.textContent('#main .sub'), `Model folders in ${models} on This Computer · served with vLLM in Docker.`);

    await page.click('[data-model="beta"]');
    assert.match(await page.innerText('#main'), /Selected: beta/);
    assert.equal(await startButton(page).textContent(), 'Load Model');

    await removeButton(page).click();
    assert.equal(await page.textContent('#modalTitle'), 'Remove beta?');
    await modalButton(page, 'Cancel').click();
    assert.equal(core.count('remove_model'), 0);
    assert.equal(existsSync(join(models, 'beta')), true);

    await removeButton(page).click();
    await modalButton(page, 'Delete Model Files').click();
    await page.locator('#main', { hasText: 'Select a model below' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('[data-model="beta"]'));
    assert.equal(existsSync(join(models, 'beta')), false);
    assert.equal((await toasts(page)).length, 1);
    assert.equal(core.count('discover_models'), 2);
    assert.deepEqual(errors, []);
  });

  it('loads a model into a container, then starts its stopped container again', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE'])) return;
    const dir = join(process.env.TMPDIR || '/tmp', `vantorel-page-models-${process.pid}`);
    const models = join(dir, 'models');
    mkdirSync(join(models, 'tiny-chat'), { recursive: true });
    const core = new Core({ settings: localSettings(models, { image: process.env.VANTOREL_TEST_IMAGE, portRangeStart: 18300, portRangeEnd: 18399 }), profile: dockerProfile({ readinessInEngine: true }) });
    const docker = (...args) => execFileSync('docker', args, { env: { ...process.env, DOCKER_HOST: process.env.VANTOREL_TEST_DOCKER_HOST }, encoding: 'utf8' });
    t.after(async () => {
      for (const name of docker('ps', '-a', '--format', '{{.Names}}').split('\n')) {
        if (name.includes('tiny-chat')) docker('rm', '-f', name);
      }
      await core.close();
    });
    const { page, context } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.click('[data-model="tiny-chat"]');
    assert.equal(await startButton(page).textContent(), 'Load Model');
    await startButton(page).click();
    await page.locator('[data-model="tiny-chat"] .pill.green', { hasText: 'Running' }).waitFor({ timeout: 60000 });
    assert.match((await toasts(page)).at(-1).text, /tiny-chat/);
    assert.equal(await startButton(page).isDisabled(), true);

    // The start forgot the container list: entering Containers lists again.
    const before = core.count('list_containers');
    await nav(page, 'containers');
    await page.locator('[data-container*="tiny-chat"]').first().waitFor({ timeout: 30000 });
    assert.equal(core.count('list_containers'), before + 1);
    const name = await page.locator('[data-container*="tiny-chat"]').first().getAttribute('data-container');
    docker('stop', '-t', '1', name);

    await nav(page, 'models');
    await page.click('[data-act="refresh-models"]');
    await page.locator('[data-model="tiny-chat"] .pill', { hasText: 'Stopped' }).waitFor({ timeout: 30000 });
    assert.equal(await startButton(page).textContent(), 'Start Container');
    await startButton(page).click();
    await page.locator('[data-model="tiny-chat"] .pill.green', { hasText: 'Running' }).waitFor({ timeout: 60000 });
  });
});

describe('models view states', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('shows "Checking…" in both lists while discovery runs, then the reply', async (t) => {
    const held = gate();
    const stub = new Stub({ discover_models: async () => { await held; return DISCOVERY; } });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    assert.deepEqual(await listTexts(page, 0), ['Checking…']);
    assert.deepEqual(await listTexts(page, 1), ['Checking…']);
    assert.equal(await page.locator('[data-act="refresh-models"]').isDisabled(), true);
    held.open();
    await page.locator('[data-model]').first().waitFor();
    assert.equal(await page.locator('.list').count(), 3);
    assert.deepEqual(await page.locator('.list').nth(2).locator('.item').allInnerTexts(), DISCOVERY.images.map((i) => `${i}\nDocker image`));
    assert.equal(await page.locator('[data-act="stop-local"]').count(), 0);
  });

  it('a view entered while the settings are still on their way loads once they arrive', async (t) => {
    const settingsHeld = gate();
    const stub = new Stub({ get_settings: async () => { await settingsHeld; return sampleSettings(); }, discover_models: DISCOVERY });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    assert.equal(stub.count('discover_models'), 0, 'no server is known yet');
    settingsHeld.open();
    await page.locator('[data-model="gemma-3-27b-it"]').waitFor();
    assert.equal(stub.count('discover_models'), 1);
    assert.equal(await page.locator('#nav button.active').getAttribute('data-view'), 'models');
    assert.deepEqual(errors, []);
  });

  it('labels, pills and the start button follow the selected folder', async (t) => {
    const { page, context } = await openPage(env, new Stub({ discover_models: DISCOVERY }));
    t.after(() => context.close());
    await nav(page, 'models');
    await page.locator('[data-model]').first().waitFor();
    assert.equal(await startButton(page).isDisabled(), true);
    assert.equal(await removeButton(page).isDisabled(), true);
    assert.match(await page.innerText('#main'), /Select a model below/);
    const cases = [
      // folder, pill, start label, start disabled
      ['Qwen3-30B-A3B-Instruct', 'Running', 'Start Container', true],
      ['Llama-3.1-8B-Instruct', 'Stopped', 'Start Container', false],
      ['gemma-3-27b-it', null, 'Load Model', false],
    ];
    for (const [name, pill, label, disabled] of cases) {
      const row = page.locator(`[data-model="${name}"]`);
      await row.click();
      assert.equal(await row.getAttribute('class'), 'item selectable selected');
      assert.equal(await row.locator('.pill').count(), pill ? 1 : 0);
      if (pill) assert.equal(await row.locator('.pill').textContent(), pill);
      assert.equal(await startButton(page).textContent(), label, name);
      assert.equal(await startButton(page).isDisabled(), disabled, name);
      assert.equal(await removeButton(page).isEnabled(), true);
    }
    assert.equal(await page.locator('.item.selected').count(), 1);
  });

  it('start: toast, rediscovery, and the container list is reloaded on the next entry', async (t) => {
    const held = gate();
    const stub = new Stub({
      discover_models: DISCOVERY,
      list_containers: [],
      start_model: async ({ model }) => { await held; return `Started ${model}.`; },
    });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'containers');
    await nav(page, 'models');
    await page.click('[data-model="gemma-3-27b-it"]');
    await startButton(page).click();
    assert.equal(await startButton(page).isDisabled(), true);
    assert.equal(await startButton(page).locator('.spinner').count(), 1);
    // Other actions stay usable while a start runs.
    assert.equal(await removeButton(page).isEnabled(), true);
    held.open();
    await page.waitForFunction(() => document.querySelector('[data-act="start-model"]').textContent === 'Load Model');
    assert.equal(await lastToast(page), 'Started gemma-3-27b-it.');
    assert.deepEqual(stub.calls.find((c) => c.command === 'start_model').args, { serverId: sampleSettings().selectedServerId, model: 'gemma-3-27b-it' });
    await page.waitForFunction(() => __vantorelTest.state.containers[__vantorelTest.sid()] === null);
    assert.equal(stub.count('discover_models'), 2);
    await nav(page, 'containers');
    assert.equal(stub.count('list_containers'), 2);
  });

  it('a failed start or removal shows an error toast, keeps the selection and refreshes', async (t) => {
    const stub = new Stub({
      discover_models: DISCOVERY,
      start_model: () => { throw new Refusal('No free port in 8000-8100.'); },
      remove_model: () => { throw new Refusal('gemma-3-27b-it is being served; stop it first.'); },
    });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.click('[data-model="gemma-3-27b-it"]');
    await startButton(page).click();
    await page.waitForFunction(() => window.__toasts.some((x) => x.error));
    assert.equal(await lastToast(page), 'No free port in 8000-8100.');
    await removeButton(page).click();
    await modalButton(page, 'Delete Model Files').click();
    await page.waitForFunction(() => window.__toasts.some((x) => x.text.includes('being served')));
    await page.waitForFunction(() => !document.querySelector('[data-act="remove-model"]').disabled);
    assert.match(await page.innerText('#main'), /Selected: gemma-3-27b-it/);
    await page.waitForFunction(() => !document.querySelector('[data-act="refresh-models"]').disabled);
    assert.equal(stub.count('discover_models'), 3);
  });

  it('shows discovery errors and the empty-list texts; a failed call is an error box', async (t) => {
    const settings = sampleSettings();
    settings.servers[1].modelsDirectory = '';
    let reply = () => ({ folders: [], running: [], images: [], errors: ['Models directory /srv/models does not exist.', 'Docker is not available.'] });
    const stub = new Stub({ get_settings: settings, discover_models: () => reply() });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.locator('.error-box').first().waitFor();
    assert.deepEqual(await page.locator('.error-box').allTextContents(), ['Models directory /srv/models does not exist.', 'Docker is not available.']);
    assert.deepEqual(await listTexts(page, 0), ['No models currently running']);
    assert.deepEqual(await listTexts(page, 1), ['No model folders found in ~/models']);

    reply = () => { throw new Refusal('Server not found.'); };
    await page.selectOption('#serverSelect', REMOTE_ID);
    await page.locator('.error-box', { hasText: 'Server not found.' }).waitFor();
    assert.match(await page.textContent('#main .sub'), /^Model folders in \(not set\) on gpu-box/);
    assert.deepEqual(await listTexts(page, 1), ['No model folders found in the model directory']);
    assert.equal(await page.locator('h2', { hasText: 'Docker Images' }).count(), 0);
  });

  it('on a Mac the local server loads with MLX and offers Stop Local Model', async (t) => {
    const stub = new Stub({ platform_info: MAC, discover_models: DISCOVERY, stop_local_model: 'Stopped the MLX server.' });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.click('[data-model="Llama-3.1-8B-Instruct"]');
    assert.match(await page.textContent('#main .sub'), / · served locally with MLX\.$/);
    assert.equal(await startButton(page).textContent(), 'Load Model');
    await page.click('[data-act="stop-local"]');
    await page.waitForFunction(() => window.__toasts.some((x) => x.text === 'Stopped the MLX server.'));
    assert.deepEqual(stub.calls.find((c) => c.command === 'stop_local_model').args, {});
    await page.waitForFunction(() => !document.querySelector('[data-act="refresh-models"]').disabled);
    assert.equal(stub.count('discover_models'), 2);
    // The remote server of the same Mac is served with Docker.
    await page.selectOption('#serverSelect', REMOTE_ID);
    await page.locator('#main .sub', { hasText: 'served with vLLM in Docker' }).waitFor();
    assert.equal(await page.locator('[data-act="stop-local"]').count(), 0);
  });
});

describe('how the Models view looks to a user', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  const STARTED = {
    folders: [
      { name: 'slow-chat', container: 'vllm-slow-chat', running: true, endpoint: 'http://127.0.0.1:8001/v1' },
      { name: 'ready-chat', container: 'vllm-ready-chat', running: true, endpoint: 'http://127.0.0.1:8000/v1' },
    ],
    running: [
      { name: 'slow-chat', source: 'vllm/vllm-openai:v1 · container vllm-slow-chat', endpoint: 'http://127.0.0.1:8001/v1' },
      { name: 'ready-chat', source: 'vllm/vllm-openai:v1 · container vllm-ready-chat', endpoint: 'http://127.0.0.1:8000/v1' },
    ],
    images: [],
    errors: [],
  };
  const status = (model, stage) => ({ stage, container: 'vllm-' + model, endpoint: stage === 'ready' ? 'http://127.0.0.1:8000/v1' : null, upSeconds: 3, exitCode: null, diagnosis: null, logTail: '' });

  it('a model still loading is amber and "Starting", not under Running, and offers no Test until it is ready', async (t) => {
    const stages = { 'slow-chat': 'starting', 'ready-chat': 'ready' };
    const stub = new Stub({ discover_models: STARTED, model_status: (args) => status(args.model, stages[args.model]) });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.locator('[data-model="slow-chat"] [data-stage="starting"]').waitFor();
    await page.locator('[data-model="ready-chat"] [data-stage="ready"]').waitFor();
    assert.deepEqual(await listTexts(page, 0).then((rows) => rows.map((r) => r.split('\n')[0])), ['ready-chat']);
    const look = (model) => page.evaluate((m) => {
      const row = document.querySelector(`[data-model="${m}"]`);
      const color = (sel) => getComputedStyle(row.querySelector(sel)).color;
      return { state: row.dataset.state, pill: row.querySelector('.pill').textContent, dot: getComputedStyle(row.querySelector('.dot')).backgroundColor, stage: color('.stage'), weight: getComputedStyle(row.querySelector('.stage')).fontWeight };
    }, model);
    const slow = await look('slow-chat');
    const ready = await look('ready-chat');
    assert.deepEqual([slow.state, slow.pill, ready.state, ready.pill], ['starting', 'Starting', 'running', 'Running']);
    assert.notEqual(slow.dot, ready.dot);
    assert.notEqual(slow.stage, ready.stage);
    assert.equal(slow.weight, ready.weight, 'both stages are drawn with the same weight');

    await page.click('[data-model="slow-chat"]');
    assert.equal(await page.locator('[data-act="test-endpoint"]').count(), 0);
    await page.click('[data-model="ready-chat"]');
    assert.equal(await page.locator('[data-act="test-endpoint"]').count(), 1);
    assert.deepEqual(errors, []);
  });

  it('a new user without a models folder is told what to do beneath the sentence, with the way to Settings; other sentences are shown once', async (t) => {
    const missing = 'Model directory not found: ~/models';
    const noDocker = 'Docker is not available on this machine.';
    const stub = new Stub({ discover_models: { folders: [], running: [], images: [], errors: [missing, noDocker, noDocker] } });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.locator('.first-step').waitFor();
    assert.equal(await page.locator('.first-step span').textContent(), 'Create ~/models on this computer, or set the folder in Settings.');
    // The command's sentence stays as it is, the step to take beneath it.
    assert.deepEqual(await page.locator('#main .error-box').evaluateAll((boxes) => boxes.map((b) => b.firstChild.textContent)),
      [missing, noDocker]);
    const text = await page.innerText('#main');
    assert.ok(!text.includes('__STATUS__'), text);
    assert.equal(text.split(noDocker).length, 2, text);
    await page.locator('.first-step').getByRole('button', { name: 'Open Settings' }).click();
    await page.locator('#nav button[data-view="settings"].active').waitFor();
    assert.deepEqual(errors, []);
  });

  it('an exited start opens its log at the end and its box can be closed', async (t) => {
    const tail = Array.from({ length: 40 }, (_, i) => `line ${i + 1}`).concat('ValueError: not enough memory').join('\n');
    const stub = new Stub({
      discover_models: DISCOVERY,
      start_model: 'Started vllm-gemma-3-27b-it on port 8001: http://127.0.0.1:8001/v1.',
      gpu_stats: { sampledAt: null, gpus: [], processes: [], error: 'GPU query failed: x' },
      model_status: { stage: 'exited', container: 'vllm-gemma-3-27b-it', endpoint: null, upSeconds: null, exitCode: 1, diagnosis: 'The GPU has too little free memory.', logTail: tail },
    });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.click('[data-model="gemma-3-27b-it"]');
    await page.click('[data-act="start-model"]');
    const log = page.locator('[data-failed-model="gemma-3-27b-it"] .readiness-log');
    await log.waitFor();
    const shows = () => log.evaluate((pre) => pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 1 && pre.scrollHeight > pre.clientHeight);
    assert.ok(await shows(), 'the last line is in view');
    // A redraw (another answer) keeps where the user scrolled to.
    await log.evaluate((pre) => { pre.scrollTop = 0; });
    await page.evaluate(() => __vantorelTest.render());
    assert.equal(await log.evaluate((pre) => pre.scrollTop), 0);

    await page.click('[data-dismiss-failure="gemma-3-27b-it"]');
    assert.equal(await page.locator('.readiness-failure').count(), 0);
    assert.deepEqual(errors, []);
  });

  it('the endpoint test gives the time once, and labels the reply and the curl command', async (t) => {
    const stub = new Stub({
      discover_models: DISCOVERY,
      model_status: status('Qwen3-30B-A3B-Instruct', 'ready'),
      test_endpoint: { ok: true, message: 'Answered in 0.12 s (first token 0.05 s, 58.3 tokens/s).', reply: 'Hello there.', firstTokenMs: 52, totalMs: 126, completionTokens: 7, tokensPerSecond: 58.3, curl: "curl -sS 'http://127.0.0.1:8000/v1/chat/completions'" },
    });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.click('[data-model="Qwen3-30B-A3B-Instruct"]');
    await page.click('[data-act="test-endpoint"]');
    await page.click('#endpointSend');
    await page.locator('#endpointCurlRow:not(.hidden)').waitFor();
    const body = await page.innerText('#modalBody');
    assert.equal(body.match(/0\.1\d s/g).length, 1, body);
    assert.deepEqual(await page.locator('#modalBody .part-label').allTextContents(), ['Reply', 'Same request with curl']);
    const panel = await page.evaluate(() => ['#endpointReply', '#endpointCurl'].map((s) => getComputedStyle(document.querySelector(s)).backgroundColor));
    const card = await page.evaluate(() => getComputedStyle(document.querySelector('.modal-card')).backgroundColor);
    for (const bg of panel) assert.notEqual(bg, card);
    assert.deepEqual(errors, []);
  });
});

describe('models view with the Docker daemon down, against the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('says that Docker is down once, without the scripts\' markers', async (t) => {
    if (!needsCore(t)) return;
    const dir = tempDir('vantorel-page-nodaemon-');
    const models = join(dir, 'models');
    mkdirSync(join(models, 'alpha'), { recursive: true });
    // A client with no daemon behind its socket.
    const core = new Core({ settings: localSettings(models), profile: `export DOCKER_HOST='unix://${join(dir, 'no-daemon.sock')}'\nexport PATH='${process.env.PATH}'\n` });
    t.after(() => core.close());
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.locator('[data-model="alpha"]').waitFor({ timeout: 60000 });
    const boxes = await page.locator('#main .error-box').allTextContents();
    assert.ok(boxes.length > 0 && boxes.length === new Set(boxes).size, JSON.stringify(boxes));
    const text = await page.innerText('#main');
    assert.ok(!/__[A-Z_]+__/.test(text), text);
    assert.deepEqual(errors, []);
  });
});
