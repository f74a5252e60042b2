// Start-up, navigation and the server picker.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import {
  startEnv, openPage, Core, Stub, Refusal, needsCore, sampleSettings, nav, lastToast, toasts, pageAssets,
  LOCAL_ID, REMOTE_ID,
} from './harness.mjs';

const LOCAL_RUNS = {
  linux: 'Commands run in a local shell.',
  windows: 'Commands run inside WSL 2 (needs Docker with GPU support in WSL).',
  macos: 'Models are served with MLX on this Mac.',
};
const HOSTILE = `<img src=x onerror="window.__pwned=1">&amp; "q" 'a'`;

describe("the page's scripts", () => {
  // A module has its own scope and refuses a second declaration of a name,
  // where a classic script lets the later function silently replace the first.
  it('are ES modules, each of which parses as one, loaded from one module entry', () => {
    const scripts = pageAssets().filter((a) => a.path.endsWith('.js'));
    assert.ok(scripts.length > 1);
    for (const { path, file } of scripts) {
      if (!existsSync(file)) continue; // made by the build (facts.js)
      const run = spawnSync(process.execPath, ['--input-type=module', '--check'], { input: readFileSync(file), encoding: 'utf8' });
      assert.equal(run.status, 0, `${path}: ${run.stderr}`);
    }
    const index = readFileSync(pageAssets().find((a) => a.path === '/index.html').file, 'utf8');
    assert.deepEqual([...index.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]), ['<script type="module" src="main.js">']);
  });
});

describe('start-up', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  for (const [host, osName] of [['linux', 'Linux'], ['windows', 'Windows'], ['macos', 'macOS']]) {
    it(`draws the dashboard of the default server from the real core (${host})`, async (t) => {
      if (!needsCore(t)) return;
      const core = new Core({ host });
      t.after(() => core.close());
      const { page, context, errors } = await openPage(env, core);
      t.after(() => context.close());
      await page.locator('#main h1').waitFor();
      assert.equal(await page.textContent('#platformNote'), `v3.1 · ${osName} · Made by the Vantorel team`);
      assert.equal(await page.textContent('#main h1'), 'This Computer');
      // The heading says "This Computer" already: the line under it says how commands run.
      assert.equal(await page.textContent('#main .sub'), LOCAL_RUNS[host]);
      assert.deepEqual(await page.locator('.card-value').allTextContents(), ['Not connected', 'Unknown', 'Unknown', 'Unknown', 'Unknown']);
      assert.equal(await page.locator('.card.ok, .card.err').count(), 0);
      assert.deepEqual(await page.locator('#serverSelect option').allTextContents(), ['This Computer']);
      // Nothing runs by itself: only the two start-up calls reached the core.
      await page.waitForTimeout(200);
      assert.deepEqual(core.calls.map((c) => c.command).sort(), ['get_settings', 'platform_info']);
      assert.deepEqual(errors, []);
    });
  }

  for (const failing of ['platform_info', 'get_settings']) {
    it(`shows only the failure box when ${failing} fails, with the error text literal`, async (t) => {
      const stub = new Stub({ [failing]: () => { throw new Refusal(HOSTILE); } });
      const { page, context, errors } = await openPage(env, stub);
      t.after(() => context.close());
      const box = page.locator('#main .error-box');
      await box.waitFor();
      assert.equal(await box.textContent(), 'Failed to start: ' + HOSTILE);
      assert.equal(await page.locator('#main > *').count(), 1);
      assert.equal(await page.locator('#main img').count(), 0);
      // Navigation leaves the failure where it is.
      await nav(page, 'models');
      assert.equal(await page.locator('#main > *').count(), 1);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(errors, []);
    });
  }
});

describe('navigation', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('marks the clicked button active and draws its view; glyph clicks count', async (t) => {
    const stub = new Stub({ discover_models: { folders: [], running: [], images: [], errors: [] }, list_containers: [], check_gpu: { name: 'A', memory: 'B', raw: 'C' } });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    const heads = { models: 'Models', containers: 'Containers', gpu: 'GPU', logs: 'Logs', settings: 'Settings', dashboard: 'This Computer' };
    for (const [view, head] of Object.entries(heads)) {
      await page.click(`#nav button[data-view="${view}"] .ico`);
      assert.equal(await page.textContent('#main h1'), head);
      assert.deepEqual(await page.locator('#nav button.active').evaluateAll((b) => b.map((x) => x.dataset.view)), [view]);
    }
    // A click beside the buttons does nothing.
    await page.click('#nav', { position: { x: 2, y: 2 } });
    assert.equal(await page.textContent('#main h1'), 'This Computer');
    assert.deepEqual(errors, []);
  });

  it('follows data-goto links of the dashboard and loads the view they open', async (t) => {
    const stub = new Stub({ discover_models: { folders: [], running: [], images: [], errors: [] }, list_containers: [] });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    for (const [link, head, command] of [['Models', 'Models', 'discover_models'], ['Containers', 'Containers', 'list_containers']]) {
      await nav(page, 'dashboard');
      await page.click(`#main a.link:text-is("${link}")`);
      assert.equal(await page.textContent('#main h1'), head);
      assert.equal(await page.getAttribute('#nav button.active', 'data-view'), link.toLowerCase());
      assert.equal(stub.count(command), 1);
    }
  });

  it('shows the missing-server text on every view but Settings when there is no server', async (t) => {
    const stub = new Stub({ get_settings: sampleSettings({ servers: [], selectedServerId: null }) });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    assert.equal(await page.locator('#serverSelect option').count(), 0);
    for (const view of ['dashboard', 'models', 'containers', 'gpu', 'logs']) {
      await nav(page, view);
      assert.equal(await page.innerText('#main'), 'No Server Selected\nAdd a server in Settings to get started.');
    }
    await nav(page, 'settings');
    assert.match(await page.innerText('#main'), /No servers yet/);
    assert.deepEqual(stub.calls.map((c) => c.command).sort(), ['get_settings', 'platform_info']);
  });
});

describe('server picker', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('saves the choice quietly through the real core and draws the new server', async (t) => {
    if (!needsCore(t)) return;
    const core = new Core({ settings: sampleSettings() });
    t.after(() => core.close());
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    await page.selectOption('#serverSelect', REMOTE_ID);
    await page.locator('#main h1', { hasText: 'gpu-box' }).waitFor();
    assert.equal(await page.textContent('#main .sub'), 'ada@gpu.lab:2222');
    assert.equal((await core.call('get_settings')).selectedServerId, REMOTE_ID);
    assert.equal(await lastToast(page), null);
    assert.deepEqual(errors, []);
  });

  it('keeps the new selection and shows an error toast when saving fails', async (t) => {
    const stub = new Stub({ save_settings: () => { throw new Refusal('Disk is full.'); } });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    await page.selectOption('#serverSelect', REMOTE_ID);
    await page.locator('#main h1', { hasText: 'gpu-box' }).waitFor();
    assert.deepEqual(await toasts(page), [{ text: 'Disk is full.', error: true }]);
    assert.equal(await page.inputValue('#serverSelect'), REMOTE_ID);
    // Switching back and forth keeps working from the held settings.
    await page.selectOption('#serverSelect', LOCAL_ID);
    await page.locator('#main h1', { hasText: 'This Computer' }).waitFor();
  });
});
