// The Containers and Logs views.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  startEnv, openPage, Core, Stub, Refusal, gate, needsCore, needs, localSettings, dockerProfile,
  nav, modalButton, toastText, lastToast, toasts, REMOTE_ID,
} from './harness.mjs';
import { CONTAINERS, DISCOVERY, LOG } from './fixtures.mjs';

const cact = (page, action) => page.locator(`[data-cact="${action}"]`);
const viewLogs = (page) => page.locator('[data-act="view-logs"]');

async function buttonStates(page) {
  const names = ['start', 'stop', 'restart', 'view-logs', 'remove'];
  const states = await Promise.all(names.map((n) => (n === 'view-logs' ? viewLogs(page) : cact(page, n)).isEnabled()));
  return Object.fromEntries(names.map((n, i) => [n, states[i]]));
}

describe('containers against the real engine', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('stops, removes and shows logs of real containers', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE'])) return;
    const dir = join(process.env.TMPDIR || '/tmp', `vantorel-page-containers-${process.pid}`);
    const models = join(dir, 'models');
    for (const name of ['pc-one', 'pc-two']) mkdirSync(join(models, name), { recursive: true });
    const core = new Core({ settings: localSettings(models, { image: process.env.VANTOREL_TEST_IMAGE, portRangeStart: 18400, portRangeEnd: 18499 }), profile: dockerProfile() });
    const docker = (...args) => execFileSync('docker', args, { env: { ...process.env, DOCKER_HOST: process.env.VANTOREL_TEST_DOCKER_HOST }, encoding: 'utf8' });
    const ours = () => docker('ps', '-a', '--format', '{{.Names}}').split('\n').filter((n) => n.includes('pc-'));
    t.after(async () => {
      for (const name of ours()) docker('rm', '-f', name);
      await core.close();
    });
    const serverId = (await core.call('get_settings')).servers[0].id;
    await core.call('start_model', { serverId, model: 'pc-one' });
    await core.call('start_model', { serverId, model: 'pc-two' });
    const [one, two] = ours().sort();

    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'containers');
    await page.locator(`[data-container="${one}"]`).waitFor({ timeout: 30000 });
    assert.match(await page.locator(`[data-container="${one}"] .meta`).textContent(), /· http:\/\/127\.0\.0\.1:184\d\d\/v1$/);

    await page.click(`[data-container="${two}"]`);
    assert.deepEqual(await buttonStates(page), { start: false, stop: true, restart: true, 'view-logs': true, remove: true });
    await cact(page, 'stop').click();
    // It serves a model: asked first, naming the container.
    assert.equal(await page.textContent('#modalTitle'), `Stop ${two}?`);
    assert.match(await page.textContent('#modalBody .confirm-detail'), new RegExp(`^Container ${two} · `));
    await modalButton(page, 'Stop Container').click();
    await page.locator(`[data-container="${two}"] .dot:not(.on):not(.starting)`).waitFor({ timeout: 30000 });
    assert.deepEqual(await buttonStates(page), { start: true, stop: false, restart: true, 'view-logs': true, remove: true });
    assert.equal((await toasts(page)).length, 1);

    await cact(page, 'remove').click();
    assert.equal(await page.textContent('#modalTitle'), 'Remove Container?');
    await modalButton(page, 'Cancel').click();
    assert.equal(core.calls.filter((c) => c.command === 'container_action' && c.args.action === 'remove').length, 0);
    await cact(page, 'remove').click();
    await modalButton(page, 'Remove Container').click();
    await page.waitForFunction((n) => !document.querySelector(`[data-container="${n}"]`) && document.querySelectorAll('[data-container]').length > 0, two, { timeout: 30000 });
    assert.deepEqual(await buttonStates(page), { start: false, stop: false, restart: false, 'view-logs': false, remove: false });
    assert.deepEqual(ours(), [one]);

    await page.click(`[data-container="${one}"]`);
    await viewLogs(page).click();
    assert.equal(await page.getAttribute('#nav button.active', 'data-view'), 'logs');
    assert.equal(await page.inputValue('#logSelect'), one);
    await page.waitForFunction(() => !document.querySelector('[data-act="load-logs"]').disabled);
    assert.notEqual(await page.textContent('#logPre'), 'No container selected');
    assert.deepEqual(errors, []);
  });
});

describe('containers view states', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('enables actions by the selected container state and blocks them while one runs', async (t) => {
    let held = gate();
    const stub = new Stub({
      list_containers: CONTAINERS,
      discover_models: DISCOVERY,
      container_action: async ({ name, action }) => { await held; return `${action} ${name} done.`; },
    });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    await nav(page, 'containers');
    await page.locator('[data-container]').first().waitFor();
    assert.deepEqual(await buttonStates(page), { start: false, stop: false, restart: false, 'view-logs': false, remove: false });

    await page.click('[data-container="vllm-llama-3-1-8b-instruct"]');
    assert.deepEqual(await buttonStates(page), { start: true, stop: false, restart: true, 'view-logs': true, remove: true });
    await page.click('[data-container="open-webui"]');
    assert.deepEqual(await buttonStates(page), { start: false, stop: true, restart: true, 'view-logs': true, remove: true });

    await cact(page, 'restart').click();
    assert.deepEqual(await buttonStates(page), { start: false, stop: false, restart: false, 'view-logs': true, remove: false });
    assert.equal(await page.locator('.toolbar > .spinner').count(), 1);
    assert.equal(await cact(page, 'restart').textContent(), 'Restart');
    held.open();
    await page.waitForFunction(() => !document.querySelector('.toolbar > .spinner') && !document.querySelector('[data-act="refresh-containers"]').disabled);
    assert.equal(await lastToast(page), 'restart open-webui done.');
    assert.deepEqual(stub.calls.find((c) => c.command === 'container_action').args, { serverId: stub.table.get_settings.selectedServerId, name: 'open-webui', action: 'restart' });
    assert.equal(stub.count('list_containers'), 2);
    // The action forgot the model list: entering Models discovers again.
    await nav(page, 'models');
    assert.equal(stub.count('discover_models'), 2);

    await nav(page, 'containers');
    held = gate();
    held.open();
    await cact(page, 'remove').click();
    assert.equal(await page.textContent('#modalBody p'), 'This will permanently remove the selected Docker container. The model files will not be deleted.');
    await modalButton(page, 'Cancel').click();
    assert.equal(stub.count('container_action'), 1);
    await cact(page, 'remove').click();
    await modalButton(page, 'Remove Container').click();
    await page.waitForFunction(() => window.__toasts.some((x) => x.text.startsWith('remove')));
    await page.waitForFunction(() => !document.querySelector('.item.selected'));
    assert.deepEqual(await buttonStates(page), { start: false, stop: false, restart: false, 'view-logs': false, remove: false });
  });

  it('writes endpoints with the endpoint host and the first port only', async (t) => {
    const list = [
      { name: 'multi', running: true, image: 'img', status: 'Up 1 minute', hostPorts: [8001, 8002], servedModelName: 'm' },
      { name: 'bare', running: false, image: 'img', status: 'Created', hostPorts: [], servedModelName: null },
    ];
    const { page, context } = await openPage(env, new Stub({ list_containers: list }));
    t.after(() => context.close());
    for (const [server, host] of [[null, '127.0.0.1'], [REMOTE_ID, 'gpu.lab']]) {
      if (server) await page.selectOption('#serverSelect', server);
      else await nav(page, 'containers');
      await page.locator('[data-container="multi"]').waitFor();
      assert.equal(await page.locator('[data-container="multi"] .meta').textContent(), `img · Up 1 minute · http://${host}:8001/v1`);
      assert.equal(await page.locator('[data-container="bare"] .meta').textContent(), 'img · Created');
      assert.equal(await page.locator('[data-container="bare"] .pill').count(), 0);
    }
  });

  it('shows "Checking…", then a failed listing as an error box over an empty list', async (t) => {
    const held = gate();
    const stub = new Stub({ list_containers: async () => { await held; throw new Refusal('Docker is not installed on gpu-box.'); } });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'containers');
    assert.equal(await page.locator('.list .item').textContent(), 'Checking…');
    held.open();
    await page.locator('.error-box').waitFor();
    assert.equal(await page.textContent('.error-box'), 'Docker is not installed on gpu-box.');
    assert.equal(await page.locator('.list .item').textContent(), 'No containers on this machine');
  });
});

describe('logs view', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('lists containers first, loads on pick, keeps the console scroll across re-renders', async (t) => {
    let listHeld = gate();
    listHeld.open();
    const stub = new Stub({
      list_containers: async () => { await listHeld; return CONTAINERS; },
      container_logs: ({ name }) => (name === 'open-webui' ? (() => { throw new Refusal('Error: No such container: open-webui'); })() : LOG),
    });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'logs');
    await page.locator('#logSelect option').nth(3).waitFor({ state: 'attached' });
    assert.equal(stub.count('list_containers'), 1);
    assert.deepEqual(await page.locator('#logSelect option').allTextContents(), ['Choose a container…', 'vllm-qwen3-30b-a3b-instruct', 'vllm-llama-3-1-8b-instruct (stopped)', 'open-webui']);
    assert.equal(await page.inputValue('#logSelect'), '');
    assert.equal(await page.textContent('#logPre'), 'No container selected');
    assert.equal(await page.locator('[data-act="load-logs"]').isDisabled(), true);

    await page.selectOption('#logSelect', 'vllm-llama-3-1-8b-instruct');
    await page.locator('#logPre', { hasText: 'INFO' }).waitFor();
    assert.deepEqual(stub.calls.find((c) => c.command === 'container_logs').args, { serverId: stub.table.get_settings.selectedServerId, name: 'vllm-llama-3-1-8b-instruct', tail: 200 });
    const atEnd = await page.$eval('#logPre', (el) => el.scrollHeight - el.clientHeight - el.scrollTop);
    assert.ok(atEnd < 2, `console scrolled to its end (${atEnd} px left)`);

    await page.$eval('#logPre', (el) => { el.scrollTop = 120; });
    listHeld = gate();
    await page.click('[data-act="refresh-containers"]');
    assert.equal(await page.$eval('#logPre', (el) => el.scrollTop), 120);
    listHeld.open();
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    assert.equal(await page.$eval('#logPre', (el) => el.scrollTop), 120);
    assert.equal(await page.inputValue('#logSelect'), 'vllm-llama-3-1-8b-instruct');

    await page.selectOption('#logSelect', 'open-webui');
    await page.locator('#logPre', { hasText: 'No such container' }).waitFor();
    assert.equal(await page.textContent('#logPre'), 'Error: No such container: open-webui');
    await page.click('[data-act="load-logs"]');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    assert.equal(stub.calls.at(-1).args.name, 'open-webui');
  });

  it('offers only "No containers loaded" when the server has none', async (t) => {
    const { page, context } = await openPage(env, new Stub({ list_containers: [] }));
    t.after(() => context.close());
    await nav(page, 'logs');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0 && __vantorelTest.state.containers[__vantorelTest.sid()]);
    assert.deepEqual(await page.locator('#logSelect option').allTextContents(), ['No containers loaded']);
    assert.equal(await page.locator('[data-act="load-logs"]').isDisabled(), true);
    assert.equal(await page.locator('[data-act="refresh-containers"]').isEnabled(), true);
  });
});
