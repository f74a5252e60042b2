// Dashboard checks, Check All and the GPU view.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startEnv, openPage, Core, Stub, Refusal, gate, needsCore, sampleSettings, nav, button,
  LOCAL_ID, REMOTE_ID,
} from './harness.mjs';

const CHECKS = [
  { act: 'diag-connection', command: 'test_connection', label: 'Test Connection', card: 0 },
  { act: 'diag-docker', command: 'check_docker', label: 'Check Docker', card: 1 },
  { act: 'diag-model', command: 'check_model', label: 'Check Model', card: 2 },
];

const cardValue = (page, i) => page.locator('.card-value').nth(i).textContent();
const cardClass = (page, i) => page.locator('.card').nth(i).getAttribute('class');

describe('dashboard', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('runs Test Connection on "This Computer" through the real core', async (t) => {
    if (!needsCore(t)) return;
    const core = new Core();
    t.after(() => core.close());
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await button(page, 'Test Connection').click();
    await page.locator('.card.ok').first().waitFor();
    assert.notEqual(await cardValue(page, 0), 'Checking…');
    assert.equal(await button(page, 'Test Connection').isEnabled(), true);
    assert.deepEqual(errors, []);
  });

  for (const check of CHECKS) {
    it(`${check.label}: spins while it runs, shows a failure in red, then success in green`, async (t) => {
      let held = gate();
      let answer = () => { throw new Refusal('ssh: connect to host gpu.lab port 22: Connection refused'); };
      const stub = new Stub({ [check.command]: async () => { await held; return answer(); } });
      const { page, context } = await openPage(env, stub);
      t.after(() => context.close());
      const btn = page.locator(`[data-act="${check.act}"]`);
      await btn.click();
      assert.equal(await btn.isDisabled(), true);
      assert.equal(await btn.locator('.spinner').count(), 1);
      assert.equal(await cardValue(page, check.card), 'Checking…');
      assert.equal(await page.locator('[data-act="diag-all"]').isEnabled(), true);
      held.open();
      await page.locator('.card.err').waitFor();
      assert.equal(await cardValue(page, check.card), 'ssh: connect to host gpu.lab port 22: Connection refused');
      assert.equal(await btn.textContent(), check.label);
      assert.equal(await btn.isEnabled(), true);
      assert.equal(stub.calls.at(-1).args.serverId, LOCAL_ID);

      answer = () => ({ ok: true, message: 'All good' });
      held = gate();
      await btn.click();
      // While the new check runs, the card keeps the colour of the last result.
      assert.match(await cardClass(page, check.card), /\berr\b/);
      held.open();
      await page.locator('.card.ok').waitFor();
      assert.equal(await cardValue(page, check.card), 'All good');
    });
  }

  it('Check All starts all four checks at once and stays clickable', async (t) => {
    const held = gate();
    const hold = (value) => async () => { await held; return value; };
    const stub = new Stub({
      test_connection: hold({ ok: true, message: 'Connected' }),
      check_docker: hold({ ok: false, message: 'Docker is not installed' }),
      check_model: hold({ ok: true, message: 'No model is running' }),
      check_gpu: hold({ name: 'RTX 4090', memory: '1 MiB / 24564 MiB', raw: 'raw' }),
    });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await page.click('[data-act="diag-all"]');
    await page.waitForFunction(() => document.querySelectorAll('.card-value').length === 5);
    assert.deepEqual(await page.locator('.card-value').allTextContents(), Array(5).fill('Checking…'));
    assert.deepEqual(stub.calls.slice(2).map((c) => c.command).sort(), ['check_docker', 'check_gpu', 'check_model', 'test_connection']);
    assert.equal(await page.locator('button.tint:disabled').count(), 4);
    assert.equal(await page.locator('[data-act="diag-all"]').isEnabled(), true);
    held.open();
    await page.waitForFunction(() => document.querySelectorAll('button.tint:disabled').length === 0);
    assert.deepEqual(await page.locator('.card-value').allTextContents(), ['Connected', 'Docker is not installed', 'No model is running', 'RTX 4090', '1 MiB / 24564 MiB']);
    assert.deepEqual(await page.locator('.card').evaluateAll((cs) => cs.map((c) => c.className)), ['card ok', 'card err', 'card ok', 'card', 'card']);
  });

  it('writes the "where" line from the server record', async (t) => {
    const settings = sampleSettings();
    settings.servers.push({ ...settings.servers[1], id: '33333333-3333-4333-8333-333333333333', name: 'alias', username: '', hostname: 'box', port: 22 });
    const { page, context } = await openPage(env, new Stub({ get_settings: settings }));
    t.after(() => context.close());
    for (const [id, where] of [[LOCAL_ID, 'Commands run in a local shell.'], [REMOTE_ID, 'ada@gpu.lab:2222'], ['33333333-3333-4333-8333-333333333333', 'box:22']]) {
      await page.selectOption('#serverSelect', id);
      await page.locator('#main .sub', { hasText: where }).waitFor();
      assert.equal(await page.textContent('#main .sub'), where);
    }
  });
});

describe('GPU view', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('checks once per server on entry and shows the same report as the dashboard', async (t) => {
    const held = gate();
    const stub = new Stub({
      check_gpu: async ({ serverId }) => { await held; return { name: `GPU of ${serverId.slice(0, 4)}`, memory: '10 MiB / 80 GiB', raw: `table ${serverId}` }; },
    });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'gpu');
    assert.equal(await page.textContent('.console'), 'Querying…');
    assert.equal(await page.locator('[data-act="diag-gpu"]').isDisabled(), true);
    held.open();
    await page.locator('.console', { hasText: 'table' }).waitFor();
    assert.equal(await page.textContent('.console'), `table ${LOCAL_ID}`);
    await nav(page, 'dashboard');
    assert.equal(await cardValue(page, 3), 'GPU of 1111');
    await nav(page, 'gpu');
    assert.equal(stub.count('check_gpu'), 1);

    await page.selectOption('#serverSelect', REMOTE_ID);
    await page.locator('.console', { hasText: REMOTE_ID }).waitFor();
    await page.selectOption('#serverSelect', LOCAL_ID);
    await page.locator('.console', { hasText: LOCAL_ID }).waitFor();
    assert.equal(stub.count('check_gpu'), 2);
  });

  it('shows a failed check as "Unknown" with the error in the memory card and the console', async (t) => {
    const stub = new Stub({ check_gpu: () => { throw new Refusal('nvidia-smi: command not found'); } });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'gpu');
    await page.locator('.console', { hasText: 'nvidia-smi' }).waitFor();
    assert.deepEqual(await page.locator('.card-value').allTextContents(), ['Unknown', 'nvidia-smi: command not found']);
    // Not the green of a GPU found: the values in red, as a failed check.
    assert.deepEqual(await page.locator('.card').evaluateAll((cs) => cs.map((c) => [c.className, c.style.getPropertyValue('--tint').trim()])),
      [['card err', 'var(--muted)'], ['card err', 'var(--muted)']]);
    assert.equal(await page.textContent('.console'), 'nvidia-smi: command not found');
  });

  it('says "Press Refresh" when a server has no report and nothing runs', async (t) => {
    const stub = new Stub({ check_gpu: () => ({ name: 'x', memory: 'y', raw: 'z' }) });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    // Drawn before start-up's entry load: show the GPU view without entering it.
    await page.evaluate(() => { __vantorelTest.state.view = 'gpu'; __vantorelTest.render(); });
    assert.equal(await page.textContent('.console'), 'Press Refresh');
  });
});
