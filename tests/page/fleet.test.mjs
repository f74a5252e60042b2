// The Fleet view: every server's connection, GPUs and running models in one
// table, filled by the real core over the test OpenSSH server, with servers
// that cannot be reached beside those that can.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startEnv, openPage, Core, Stub, gate, closedPort, needsCore, needs, nav, sampleSettings, LOCAL_ID, REMOTE_ID } from './harness.mjs';

const SSH_ENV = ['VANTOREL_TEST_SSH_PORT', 'VANTOREL_TEST_SSH_KEY', 'VANTOREL_TEST_SSH_WRAPPER_DIR', 'VANTOREL_TEST_SSH_REMOTE_HOME'];
// HTML without blanks or "@", which a saved hostname may not hold.
const HOSTILE_HOST = `<img/src=x/onerror=window.__pwned=1>&amp;"q'`;

const uuid = (n) => `33333333-3333-4333-8333-${String(n).padStart(12, '0')}`;
// A row's details open in a table row of their own, under it.
const detailsOf = (page, id) => page.locator(`tr[data-fleet-details-of="${id}"] .fleet-details`);
const rowCells = (page) => page.locator('#main tr[data-fleet-server]').evaluateAll((rows) =>
  rows.map((r) => ({ id: r.dataset.fleetServer, cells: [...r.children].map((td) => td.innerText) })));
const idle = (page) => page.waitForFunction(() => __vantorelTest.state.busy.size === 0, null, { timeout: 120000 });

describe('fleet against the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('fills every row from its own replies, keeps failures in their rows and shares the caches', async (t) => {
    if (!needsCore(t) || !needs(t, SSH_ENV)) return;
    const user = process.env.VANTOREL_TEST_SSH_USER || 'root';
    const folder = `page-fleet-${process.pid}`;
    mkdirSync(join(process.env.VANTOREL_TEST_SSH_REMOTE_HOME, folder, 'fleet-model'), { recursive: true });
    const remote = (n, fields) => ({
      id: uuid(n), name: `ssh-${n}`, kind: 'remote', hostname: '127.0.0.1', port: Number(process.env.VANTOREL_TEST_SSH_PORT),
      username: user, sshKeyPath: process.env.VANTOREL_TEST_SSH_KEY, modelsDirectory: `~/${folder}`, ...fields,
    });
    const settings = sampleSettings();
    settings.servers = [
      { ...settings.servers[0], modelsDirectory: join(process.env.VANTOREL_TEST_SSH_REMOTE_HOME, folder) },
      ...[1, 2, 3, 4, 5].map((n) => remote(n)),
      remote(6, { name: 'closed', port: await closedPort() }),
      remote(7, { name: 'hostile', hostname: HOSTILE_HOST }),
    ];
    const core = new Core({ settings, pathPrefix: process.env.VANTOREL_TEST_SSH_WRAPPER_DIR });
    t.after(() => core.close());
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    assert.deepEqual(core.calls.map((c) => c.command).sort(), ['get_settings', 'platform_info'], 'nothing runs at start-up');

    await nav(page, 'fleet');
    assert.equal(await page.textContent('#main h1'), 'Fleet');
    await idle(page);
    const rows = await rowCells(page);
    assert.deepEqual(rows.map((r) => r.id), settings.servers.map((s) => s.id), 'one row per server in settings order');
    assert.deepEqual(core.calls.filter((c) => c.command === 'fleet_status').map((c) => c.args.serverId).sort(),
      settings.servers.map((s) => s.id).sort(), 'one fleet_status per server');
    for (const command of ['test_connection', 'gpu_stats', 'discover_models']) {
      assert.equal(core.calls.filter((c) => c.command === command).length, 0, `${command} is part of fleet_status`);
    }

    // Each row states what the core answers for its own server, in a few words.
    for (const [i, s] of settings.servers.entries()) {
      const reply = (await core.request('fleet_status', { serverId: s.id })).ok;
      assert.equal(rows[i].cells[0], `${s.name}\n${s.kind === 'local' ? 'This computer' : `${user}@${s.hostname}:${s.port}`}`);
      const words = rows[i].cells[1].split('\n')[0];
      assert.equal(words, reply.condition.words, s.name);
      // Other suites start and stop containers on the same engine while this
      // runs, so the running part is checked for its form.
      const running = rows[i].cells[3];
      if (running !== 'No models running' && running !== '' && running !== '—') {
        for (const line of running.split('\n')) assert.match(line, /^\S.*?( http:\/\/127\.0\.0\.1:\d+\/v1)?$/, s.name);
      }
      if (i <= 5) {
        assert.equal(reply.connection.ok, true, `${s.name}: ${reply.connection.message}`);
        assert.notEqual(words, 'Unreachable', s.name);
      } else {
        assert.equal(words, 'Unreachable', s.name);
        // The ssh error is said once in the whole row, and only behind the toggle.
        const row = page.locator(`tr[data-fleet-server="${s.id}"]`);
        assert.equal(await detailsOf(page, s.id).count(), 0, s.name);
        await row.locator('[data-fleet-details]').click();
        assert.equal(await detailsOf(page, s.id).textContent(), reply.connection.message, s.name);
        const text = (await row.innerText()) + '\n' + (await page.locator(`tr[data-fleet-details-of="${s.id}"]`).innerText());
        assert.equal(text.split(reply.connection.message).length, 2, `${s.name}: ${text}`);
        assert.equal(await page.getAttribute('#nav button.active', 'data-view'), 'fleet', 'the toggle opens no Dashboard');
        await row.locator('[data-fleet-details]').click();
        assert.equal(await detailsOf(page, s.id).count(), 0, s.name);
      }
      assert.notEqual(rows[i].cells[4], '—', `${s.name} was stamped`);
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#main img').count(), 0);

    // The row's results are the Dashboard's and the Models view's: no new query.
    const before = core.calls.length;
    await page.click(`tr[data-fleet-server="${uuid(2)}"]`);
    await page.waitForFunction((id) => __vantorelTest.state.settings.selectedServerId === id, uuid(2));
    assert.equal(await page.getAttribute('#nav button.active', 'data-view'), 'dashboard');
    assert.equal(await page.textContent('#main h1'), 'ssh-2');
    assert.equal(await page.getAttribute('.card >> nth=0', 'class'), 'card ok');
    await nav(page, 'models');
    await page.locator('[data-model="fleet-model"]').waitFor();
    // The GPU view's rows show the Fleet's gpu_stats sample; only its cards
    // and console, which are check_gpu's report, are asked for.
    await nav(page, 'gpu');
    assert.equal(await page.locator('.gpu-rows, .gpu-error, .gpu-none').count(), 1, "the Fleet's sample");
    assert.notEqual(await page.textContent('.console'), 'Press Refresh');
    await nav(page, 'fleet');
    await idle(page);
    // The Models view asks once for the server's downloads and what its
    // folders hold, which the Fleet does not survey.
    assert.deepEqual(core.calls.slice(before).map((c) => c.command), ['save_settings', 'download_status', 'model_facts', 'check_gpu'],
                     'nothing else asked again');
    assert.equal((await core.call('get_settings')).selectedServerId, uuid(2));
    assert.deepEqual(errors, []);
  });
});

describe('fleet states', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  const GPUS = {
    sampledAt: '2026-12-17T06:00:00Z',
    gpus: [
      { index: 0, uuid: 'GPU-a', name: 'NVIDIA H100', memoryUsedMiB: 40960, memoryTotalMiB: 81920, utilizationPercent: 50, temperatureC: 60, powerW: 300, powerLimitW: 700 },
      { index: 1, uuid: 'GPU-b', name: 'NVIDIA H100', memoryUsedMiB: 0, memoryTotalMiB: 81920, utilizationPercent: null, temperatureC: 40, powerW: 80, powerLimitW: 700 },
    ],
    processes: [],
    error: null,
  };

  it('fills rows as replies come, ignores a second Refresh All for busy servers, and shows gpu_stats', async (t) => {
    const held = gate();
    const slow = (value) => async ({ serverId }) => { if (serverId === REMOTE_ID) await held; return value; };
    const stub = new Stub({
      test_connection: slow({ ok: true, message: 'Connected' }),
      gpu_stats: slow(GPUS),
      discover_models: slow({ folders: [], running: [{ name: 'Qwen3', source: 'container vllm-qwen3', endpoint: 'http://127.0.0.1:8000/v1' }], images: [], errors: [] }),
    });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    await nav(page, 'fleet');
    const local = page.locator(`tr[data-fleet-server="${LOCAL_ID}"]`);
    const remote = page.locator(`tr[data-fleet-server="${REMOTE_ID}"]`);
    await local.locator('td >> nth=3', { hasText: 'Qwen3' }).waitFor();
    assert.deepEqual((await rowCells(page))[0].cells.slice(1, 4), ['Connected', '2 GPUs · NVIDIA H100\n40.0 / 160.0 GiB · 50% busy', 'Qwen3\nhttp://127.0.0.1:8000/v1']);
    assert.deepEqual((await rowCells(page))[1].cells.slice(1, 4), ['Checking…', 'Checking…', 'Checking…']);

    const counts = () => ['test_connection', 'gpu_stats', 'discover_models'].map((c) => stub.count(c));
    assert.deepEqual(counts(), [2, 2, 2]);
    await page.click('[data-act="fleet-refresh"]');
    await local.locator('td >> nth=1', { hasText: 'Connected' }).waitFor();
    assert.deepEqual(counts(), [3, 3, 3], 'only the idle server is asked again');
    assert.deepEqual(stub.calls.slice(-3).map((c) => c.args.serverId), [LOCAL_ID, LOCAL_ID, LOCAL_ID]);

    held.open();
    await remote.locator('td >> nth=1', { hasText: 'Connected' }).waitFor();
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    // Entering again loads nothing: every server has results.
    await nav(page, 'dashboard');
    await nav(page, 'fleet');
    assert.deepEqual(counts(), [3, 3, 3]);
    assert.deepEqual(errors, []);
  });

  it('draws the view once for all the queries Refresh All starts', async (t) => {
    let held = gate();
    const later = (value) => async () => { await held; return value; };
    const settings = sampleSettings();
    settings.servers = Array.from({ length: 20 }, (_, n) => ({ ...settings.servers[1], id: uuid(n), name: `box-${n}` }));
    settings.selectedServerId = uuid(0);
    const stub = new Stub({
      get_settings: settings,
      test_connection: later({ ok: true, message: 'Connected' }),
      gpu_stats: later(GPUS),
      discover_models: later({ folders: [], running: [], images: [], errors: [] }),
    });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    await nav(page, 'fleet');
    held.open();
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    held = gate();
    await page.evaluate(() => {
      window.__draws = 0;
      new MutationObserver((records) => { window.__draws += records.length; }).observe(document.getElementById('main'), { childList: true });
    });
    const sent = stub.calls.length;
    await page.click('[data-act="fleet-refresh"]');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 60);
    // The draw comes with the next frame; two frames later no other came.
    await page.waitForFunction(() => window.__draws >= 1);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal(await page.evaluate(() => window.__draws), 1);
    held.open();
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    assert.equal(stub.calls.length - sent, 60);
    assert.deepEqual(errors, []);
  });

  it('falls back to check_gpu once the core answers that it has no gpu_stats', async (t) => {
    const stub = new Stub({
      test_connection: { ok: false, message: 'ssh: connect to host gpu.lab port 2222: Connection refused' },
      check_gpu: { name: 'NVIDIA RTX 6000', memory: '33562 MiB / 49140 MiB', raw: 'R' },
      discover_models: { folders: [], running: [], images: [], errors: [] },
    });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    await nav(page, 'fleet');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0 && Object.keys(__vantorelTest.state.gpu).length === 2);
    const rows = await rowCells(page);
    assert.deepEqual(rows.map((r) => r.cells.slice(1, 3)), Array(2).fill(['ssh: connect to host gpu.lab port 2222: Connection refused', 'NVIDIA RTX 6000\n33562 MiB / 49140 MiB']));
    await page.click('[data-act="fleet-refresh"]');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    assert.deepEqual([stub.count('gpu_stats'), stub.count('check_gpu')], [2, 4]);
    assert.deepEqual(errors, []);
  });

  it('shows each row its own condition; a failed call fills only its own row', async (t) => {
    const settings = sampleSettings();
    const conditions = [
      { words: '2 models running', tone: 'ok', details: '' },
      { words: 'Docker is not running · No GPU tool', tone: 'error', details: 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\nGPU query failed: sh: 1: nvidia-smi: not found' },
      { words: 'No GPU tool · 1 model running', tone: 'warn', details: 'GPU query failed: sh: 1: nvidia-smi: not found' },
      { words: 'No models running', tone: 'ok', details: '' },
      null,
    ];
    settings.servers = conditions.map((_, n) => ({ ...settings.servers[1], id: uuid(n), name: `box-${n}` }));
    settings.selectedServerId = uuid(0);
    const stub = new Stub({
      get_settings: settings,
      fleet_status: ({ serverId }) => {
        const c = conditions[Number(serverId.slice(-1))];
        if (!c) throw new Error('Server not found');
        return {
          connection: { ok: true, message: 'Connected' },
          gpuStats: { ...GPUS, error: c.tone === 'ok' ? null : 'GPU query failed: sh: 1: nvidia-smi: not found', gpus: c.tone === 'ok' ? GPUS.gpus : [] },
          models: { folders: [], running: [], images: [], errors: [] },
          condition: c,
        };
      },
    });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    await nav(page, 'fleet');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    for (const [n, c] of conditions.entries()) {
      const row = page.locator(`tr[data-fleet-server="${uuid(n)}"]`);
      const words = row.locator('.fleet-condition');
      assert.equal(await words.textContent(), c ? c.words : 'Refresh failed', `row ${n}`);
      assert.equal(await words.getAttribute('class'), `fleet-condition fleet-tone-${c ? c.tone : 'error'}`, `row ${n}`);
      const details = c ? c.details : 'Server not found';
      assert.equal(await row.locator('[data-fleet-details]').count(), details ? 1 : 0, `row ${n}: a toggle only with details`);
      if (details) {
        await row.locator('[data-fleet-details]').click();
        assert.equal(await detailsOf(page, uuid(n)).textContent(), details, `row ${n}`);
      }
    }
    // The failed row touched no other row's caches, and each row took one call.
    assert.equal(stub.count('fleet_status'), conditions.length);
    assert.equal(await page.evaluate((id) => id in __vantorelTest.state.discovery, uuid(4)), false);
    assert.equal(await page.evaluate((id) => __vantorelTest.state.discovery[id].errors.length, uuid(0)), 0);
    // Details stay open across a redraw.
    await page.click('[data-act="fleet-refresh"]');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    assert.equal(await page.locator('.fleet-details').count(), 3);
    assert.deepEqual(errors, []);
  });
});
