// What the views show when something is off, against the real core and the
// test engine: a Logs picker that shows what it acts on, failures that go
// with the attempt that made them, a server that cannot be reached said so
// once, a Fleet row filled on first entry, container statuses that say when
// they were read, and a loading container told apart from a serving one.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  startEnv, openPage, Core, engineCore, closedPort, needsCore, needs, localSettings, dockerProfile, sampleSettings, nav,
  mainText, modalButton, until, tempDir,
} from './harness.mjs';

const ENGINE = ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE', 'VANTOREL_TEST_DOCKER_NETNS'];
const docker = (...args) => execFileSync('docker', args, {
  env: { ...process.env, DOCKER_HOST: process.env.VANTOREL_TEST_DOCKER_HOST }, encoding: 'utf8',
});
const idle = (page) => page.waitForFunction(() => __vantorelTest.state.busy.size === 0, null, { timeout: 120000 });

function removeContainers(fragment) {
  for (const name of docker('ps', '-a', '--format', '{{.Names}}').split('\n')) {
    if (name && name.includes(fragment)) docker('rm', '-f', name);
  }
}

function modelsFolder(prefix, ...names) {
  const models = join(tempDir(prefix), 'models');
  for (const name of names) mkdirSync(join(models, name), { recursive: true });
  return models;
}

describe('views that tell the truth, against the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('Logs: the picker shows no container until one is picked, and the one container can be opened', async (t) => {
    if (!needsCore(t) || !needs(t, ENGINE)) return;
    const name = `pl-only-${process.pid}`;
    docker('run', '-d', '--name', name, '--entrypoint', '/bin/sh', process.env.VANTOREL_TEST_IMAGE, '-c', 'echo only-line; sleep 600');
    const core = new Core({ settings: localSettings('/tmp'), profile: dockerProfile() });
    t.after(async () => { removeContainers(name); await core.close(); });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());

    await nav(page, 'logs');
    await page.locator(`#logSelect option[value="${name}"]`).waitFor({ state: 'attached', timeout: 30000 });
    // Nothing is chosen on a fresh start: the picker says so, and every
    // button that would act on a container waits for one.
    assert.equal(await page.inputValue('#logSelect'), '');
    assert.equal(await page.locator('#logSelect option:checked').textContent(), 'Choose a container…');
    for (const act of ['load-logs', 'follow-logs', 'save-logs']) {
      assert.equal(await page.locator(`[data-act="${act}"]`).isDisabled(), true, act);
    }
    assert.equal(await page.textContent('#logPre'), 'No container selected');

    await page.selectOption('#logSelect', name);
    await page.locator('#logPre', { hasText: 'only-line' }).waitFor({ timeout: 30000 });
    assert.equal(await page.inputValue('#logSelect'), name);
    assert.equal(await page.locator('#logSelect option[value=""]').count(), 0, 'the placeholder goes once a container is chosen');
    for (const act of ['load-logs', 'follow-logs', 'save-logs']) {
      assert.equal(await page.locator(`[data-act="${act}"]`).isEnabled(), true, act);
    }
    await page.click('[data-act="load-logs"]');
    await idle(page);
    assert.deepEqual(core.calls.filter((c) => c.command === 'container_logs').map((c) => c.args.name), [name, name]);
    assert.deepEqual(errors, []);
  });

  it('a server that cannot be reached is said once, with no empty lists, in Models, Containers and Logs', async (t) => {
    if (!needsCore(t)) return;
    const settings = sampleSettings();
    const remote = settings.servers.find((x) => x.kind === 'remote');
    Object.assign(remote, { name: 'far-away', hostname: '127.0.0.1', port: await closedPort(), modelsDirectory: '/srv/models' });
    settings.servers = [remote];
    settings.selectedServerId = remote.id;
    const core = new Core({ settings });
    t.after(() => core.close());
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());

    const saidOnce = async (view, empties) => {
      await nav(page, view);
      await page.locator('#main .unreachable').waitFor({ timeout: 60000 });
      await idle(page);
      const text = await mainText(page);
      assert.equal(await page.locator('#main .unreachable').count(), 1, view);
      assert.match(text, /far-away cannot be reached\./, view);
      assert.equal(text.split('Connection refused').length - 1, 1, `${view} gives ssh's reason once:\n${text}`);
      for (const empty of empties) assert.ok(!text.includes(empty), `${view} claims "${empty}" for a list never read`);
    };
    await saidOnce('models', ['No model folders found', 'No models currently running', 'Press Refresh']);
    await saidOnce('containers', ['No containers on this machine', 'No containers loaded']);
    await saidOnce('logs', ['No container selected']);
    // The connection test that told is the Dashboard's too.
    assert.equal(core.count('test_connection') >= 1, true);
    await nav(page, 'dashboard');
    assert.equal(await page.locator('.card.err').first().isVisible(), true);
    assert.deepEqual(errors, []);
  });

  it('Fleet fills a row on first entry even when the Dashboard tested the connection first', async (t) => {
    if (!needsCore(t) || !needs(t, ENGINE)) return;
    const name = `pl-fleet-serving-${process.pid}`;
    docker('run', '-d', '--name', name, '--entrypoint', '/bin/sh', process.env.VANTOREL_TEST_IMAGE, '-c', 'sleep 600');
    const core = new Core({ settings: localSettings('/tmp'), profile: dockerProfile() });
    t.after(async () => { removeContainers(name); await core.close(); });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());

    await page.click('[data-act="diag-connection"]');
    await idle(page);
    await nav(page, 'fleet');
    await idle(page);
    assert.equal(core.count('fleet_status'), 1);
    const models = await page.locator('#main tr[data-fleet-server] td').nth(3).innerText();
    assert.ok(models.includes(process.env.VANTOREL_TEST_IMAGE), `the running container is listed: ${models}`);
    // A second entry finds the row filled and asks nothing.
    await nav(page, 'dashboard');
    await nav(page, 'fleet');
    await idle(page);
    assert.equal(core.count('fleet_status'), 1);
    assert.deepEqual(errors, []);
  });

  it('Containers: statuses say when they were read, and a loading model gets no serving green', async (t) => {
    if (!needsCore(t) || !needs(t, ENGINE)) return;
    const models = modelsFolder('vantorel-page-loading-', 'slow-loader');
    const core = engineCore(models, { portRangeStart: 18900, portRangeEnd: 18909, extraArgs: '--standin-load-seconds 600' });
    t.after(async () => { removeContainers('slow-loader'); await core.close(); });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());

    await nav(page, 'models');
    await page.click('[data-model="slow-loader"]');
    await page.click('[data-act="start-model"]');
    await page.locator('[data-model="slow-loader"] [data-stage="starting"]').waitFor({ timeout: 60000 });
    // The start is over (its end drops the container list) before the view is entered.
    await idle(page);

    await nav(page, 'containers');
    const row = page.locator('#main [data-container*="slow-loader"]');
    await row.waitFor({ timeout: 30000 });
    await row.locator('.dot.starting').waitFor({ timeout: 30000 });
    assert.equal(await row.locator('.dot.on').count(), 0);
    assert.match(await row.locator('.meta:not(.facts-line)').textContent(), /loading its model/);
    assert.match(await page.textContent('#main .sub'), /Listed at \d/);

    // Back later: the old reading says how old it is.
    await page.evaluate(() => {
      const entry = __vantorelTest.state.containers[__vantorelTest.sid()];
      entry.at = new Date(entry.at.getTime() - 5 * 60 * 1000);
    });
    await nav(page, 'dashboard');
    await nav(page, 'containers');
    assert.match(await page.textContent('#main .sub'), /\(5 minutes ago\): statuses are as of then\./);
    assert.deepEqual(errors, []);
  });

  it('failures go with their attempt: an exited start with its container, a failed pull with its image', async (t) => {
    if (!needsCore(t) || !needs(t, ENGINE)) return;
    const models = modelsFolder('vantorel-page-attempts-', 'quits-early', 'needs-pull');
    const core = engineCore(models, {
      portRangeStart: 18910, portRangeEnd: 18919, extraArgs: '--standin-load-seconds 1 --standin-fail-line boom --standin-exit-code 1',
    });
    t.after(async () => { removeContainers('quits-early'); removeContainers('needs-pull'); await core.close(); });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    const row = (model) => page.locator(`#main [data-model="${model}"]`);

    // A start that exits: the row and the box say so while its container is there.
    await nav(page, 'models');
    await page.click('[data-model="quits-early"]');
    await page.click('[data-act="start-model"]');
    await row('quits-early').locator('[data-stage="exited"]').waitFor({ timeout: 60000 });
    await page.locator('#main [data-failed-model="quits-early"]').waitFor();

    // The container removed: its exit is of the past.
    await nav(page, 'containers');
    await page.locator('#main [data-container*="quits-early"]').click();
    await page.click('[data-cact="remove"]');
    await modalButton(page, 'Remove Container').click();
    await idle(page);
    await nav(page, 'models');
    await idle(page);
    await until(page, () => /no container yet/.test(document.querySelector('[data-model="quits-early"] .meta').textContent));
    assert.equal(await row('quits-early').locator('.meta:not(.facts-line)').textContent(), 'no container yet');
    assert.equal(await page.locator('#main [data-failed-model]').count(), 0);

    // A pull of an image no registry serves fails under the row…
    await page.click('[data-model="needs-pull"]');
    await page.click('[data-act="model-settings"]');
    await page.fill('#lsImage', '127.0.0.1:1/nowhere:none');
    await modalButton(page, 'Save').click();
    await page.locator('#modal').waitFor({ state: 'hidden' });
    await page.click('[data-act="start-model"]');
    await row('needs-pull').locator('[data-pull-state="missing"]').waitFor({ timeout: 30000 });
    await row('needs-pull').locator('[data-pull-image]').click();
    await row('needs-pull').locator('[data-pull-state="failed"]').waitFor({ timeout: 60000 });

    // …and goes when the image it was about is no longer the one to use.
    await page.click('[data-act="model-settings"]');
    await page.fill('#lsImage', '');
    await modalButton(page, 'Save').click();
    await page.locator('#modal').waitFor({ state: 'hidden' });
    assert.equal(await row('needs-pull').locator('.image-pull').count(), 0);

    // A failure left behind is gone when the view comes back.
    await page.click('[data-act="model-settings"]');
    await page.fill('#lsImage', '127.0.0.1:1/nowhere:none');
    await modalButton(page, 'Save').click();
    await page.locator('#modal').waitFor({ state: 'hidden' });
    await page.click('[data-act="start-model"]');
    await row('needs-pull').locator('[data-pull-image]').click();
    await row('needs-pull').locator('[data-pull-state="failed"]').waitFor({ timeout: 60000 });
    await nav(page, 'dashboard');
    await nav(page, 'models');
    await idle(page);
    assert.equal(await row('needs-pull').locator('.image-pull').count(), 0);
    assert.deepEqual(errors, []);
  });
});
