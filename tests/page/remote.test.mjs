// A remote server reached over the test OpenSSH server: added through the
// server form, then checked and browsed like any other server.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startEnv, openPage, Core, needsCore, needs, nav, modalButton } from './harness.mjs';

describe('remote server over SSH', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('is added in the form, then passes the connection check and lists its model folders', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_SSH_PORT', 'VANTOREL_TEST_SSH_USER', 'VANTOREL_TEST_SSH_KEY', 'VANTOREL_TEST_SSH_WRAPPER_DIR', 'VANTOREL_TEST_SSH_REMOTE_HOME'])) return;
    const folder = `page-remote-${process.pid}`;
    const models = join(process.env.VANTOREL_TEST_SSH_REMOTE_HOME, folder);
    mkdirSync(join(models, 'remote-model'), { recursive: true });
    t.after(() => rmSync(models, { recursive: true, force: true }));
    const core = new Core({ pathPrefix: process.env.VANTOREL_TEST_SSH_WRAPPER_DIR });
    t.after(() => core.close());
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();

    await nav(page, 'settings');
    await page.click('[data-act="add-server"]');
    await page.fill('#srvName', 'Test SSH');
    await page.fill('#srvHostname', '127.0.0.1');
    await page.fill('#srvPort', process.env.VANTOREL_TEST_SSH_PORT);
    await page.fill('#srvUsername', process.env.VANTOREL_TEST_SSH_USER);
    await page.fill('#srvKey', process.env.VANTOREL_TEST_SSH_KEY);
    await page.fill('#srvModels', `~/${folder}`);
    await modalButton(page, 'Save').click();
    await page.waitForFunction(() => document.getElementById('modal').classList.contains('hidden'));
    const id = (await core.call('get_settings')).servers[1].id;
    await page.click(`[data-srv-select="${id}"]`);
    await page.waitForFunction((x) => __vantorelTest.state.settings.selectedServerId === x, id);

    await nav(page, 'dashboard');
    assert.equal(await page.textContent('#main .sub'), `${process.env.VANTOREL_TEST_SSH_USER}@127.0.0.1:${process.env.VANTOREL_TEST_SSH_PORT}`);
    await page.click('[data-act="diag-connection"]');
    await page.locator('.card').first().and(page.locator('.card.ok, .card.err')).waitFor({ timeout: 60000 });
    assert.equal(await page.getAttribute('.card >> nth=0', 'class'), 'card ok', await page.textContent('.card-value >> nth=0'));

    await nav(page, 'models');
    await page.locator('[data-model="remote-model"]').waitFor({ timeout: 60000 });
    assert.equal(core.calls.filter((c) => c.command === 'discover_models').every((c) => c.args.serverId === id), true);
    assert.deepEqual(errors, []);
  });
});
