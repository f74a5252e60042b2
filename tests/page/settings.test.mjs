// The Settings view, the server form and the vLLM form, saved through the
// real core wherever it can answer.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import {
  startEnv, openPage, Core, Stub, Refusal, needsCore, sampleSettings, nav, modalButton, lastToast,
  LOCAL_ID, REMOTE_ID,
} from './harness.mjs';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const modalOpen = (page) => page.evaluate(() => !document.getElementById('modal').classList.contains('hidden'));
const formError = (page) => page.evaluate(() => {
  const box = document.querySelector('#modal .form-error');
  return box.classList.contains('hidden') ? null : box.textContent;
});
const rows = (page) => page.locator('#main .list .item').allInnerTexts();

async function openSettings(env, backend, options) {
  const opened = await openPage(env, backend, options);
  await opened.page.locator('#main h1').waitFor();
  await nav(opened.page, 'settings');
  return opened;
}

async function fill(page, fields) {
  for (const [selector, value] of Object.entries(fields)) {
    if (selector === '#srvKind') await page.selectOption(selector, value);
    else await page.fill(selector, value);
  }
}

describe('server form against the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('adds a remote server with the form defaults and a new random id', async (t) => {
    if (!needsCore(t)) return;
    const core = new Core();
    t.after(() => core.close());
    const { page, context, errors } = await openSettings(env, core);
    t.after(() => context.close());
    await page.click('[data-act="add-server"]');
    assert.equal(await page.textContent('#modalTitle'), 'Add Server');
    assert.deepEqual(
      await page.evaluate(() => ['#srvName', '#srvKind', '#srvHostname', '#srvPort', '#srvUsername', '#srvKey', '#srvModels'].map((s) => document.querySelector(s).value)),
      ['', 'remote', '', '22', '', '~/.ssh/id_ed25519', '~/models'],
    );
    assert.equal(await page.locator('#srvKind option:checked').textContent(), 'Remote computer (SSH)');
    // Enter in a field submits nothing.
    await page.press('#srvName', 'Enter');
    assert.equal(await modalOpen(page), true);
    assert.equal(core.count('save_settings'), 0);

    await fill(page, { '#srvName': '  lab  ', '#srvHostname': 'gpu.lab', '#srvUsername': 'ada' });
    await modalButton(page, 'Save').click();
    await page.waitForFunction(() => document.getElementById('modal').classList.contains('hidden'));
    assert.equal(await lastToast(page), 'Settings saved');
    assert.equal((await rows(page))[1], 'lab\nada@gpu.lab:22 · models: ~/models\nSelect\nEdit\nRemove');
    const saved = (await core.call('get_settings')).servers[1];
    assert.match(saved.id, UUID_V4);
    assert.deepEqual({ ...saved, id: null }, { id: null, name: 'lab', kind: 'remote', hostname: 'gpu.lab', port: 22, username: 'ada', sshKeyPath: '~/.ssh/id_ed25519', modelsDirectory: '~/models' });
    assert.deepEqual(await page.locator('#serverSelect option').allTextContents(), ['This Computer', 'lab']);
    assert.deepEqual(errors, []);
  });

  it('keeps the dialog open with the port check or the core refusal in its error box', async (t) => {
    if (!needsCore(t)) return;
    const core = new Core();
    t.after(() => core.close());
    const { page, context } = await openSettings(env, core);
    t.after(() => context.close());
    await page.click('[data-act="add-server"]');
    const cases = [
      [{ '#srvName': 'lab', '#srvHostname': 'h', '#srvPort': '0' }, 'SSH port must be between 1 and 65535.', false],
      [{ '#srvPort': '70000' }, 'SSH port must be between 1 and 65535.', false],
      [{ '#srvPort': '' }, 'SSH port must be between 1 and 65535.', false],
      [{ '#srvPort': '22', '#srvName': '   ' }, 'Name cannot be empty.', true],
      [{ '#srvName': 'lab', '#srvHostname': '' }, 'Hostname cannot be empty.', true],
    ];
    let saves = 0;
    for (const [fields, message, reachesCore] of cases) {
      await fill(page, fields);
      await modalButton(page, 'Save').click();
      // The core puts the server's name in front of its own messages.
      await page.waitForFunction((m) => document.querySelector('#modal .form-error').textContent.endsWith(m), message);
      if (reachesCore) saves += 1;
      assert.equal(core.count('save_settings'), saves, message);
      assert.equal(await modalOpen(page), true);
    }
    await modalButton(page, 'Cancel').click();
    assert.equal(await modalOpen(page), false);
    assert.equal((await core.call('get_settings')).servers.length, 1);
  });

  for (const [host, hint] of [
    ['linux', 'Commands run in a local shell.'],
    ['windows', 'Commands run inside WSL 2 (needs Docker with GPU support in WSL).'],
    ['macos', 'Models are served with MLX on this Mac.'],
  ]) {
    it(`switches the form to "This computer" and saves its hidden port as 0 (${host})`, async (t) => {
      if (!needsCore(t)) return;
      const core = new Core({ host });
      t.after(() => core.close());
      const { page, context } = await openSettings(env, core);
      t.after(() => context.close());
      await page.click('[data-act="add-server"]');
      const visible = () => page.evaluate(() => [...document.querySelectorAll('#modalBody .form-label, #modalBody .hint')].filter((e) => e.offsetParent).map((e) => e.textContent));
      // The core's HOME holds no key: the form says so under the key path.
      const noKey = `No file at ${join(core.home, '.ssh', 'id_ed25519')} on this computer.`;
      await page.locator('.key-status', { hasText: noKey }).waitFor();
      assert.deepEqual(await visible(), ['Name', 'Type', 'Hostname', 'SSH port', 'Username', 'SSH key path', noKey, 'Leave empty to use ssh-agent or ~/.ssh/config.', 'Model directory', 'Directory on that machine containing one folder per model.']);
      await fill(page, { '#srvHostname': 'kept', '#srvPort': '', '#srvKind': 'local' });
      assert.deepEqual(await visible(), ['Name', 'Type', hint, 'Model directory', 'Directory on that machine containing one folder per model.']);
      await fill(page, { '#srvName': 'Box' });
      await modalButton(page, 'Save').click();
      await page.waitForFunction(() => document.getElementById('modal').classList.contains('hidden'));
      const saved = (await core.call('get_settings')).servers[1];
      assert.equal(saved.kind, 'local');
      assert.equal(saved.port, 0);
      assert.equal(saved.hostname, 'kept');
      assert.equal((await rows(page))[1].split('\n')[1], 'This computer · models: ~/models');
    });
  }

  it('edits, selects and removes servers; adding to an empty list selects the new one', async (t) => {
    if (!needsCore(t)) return;
    const core = new Core({ settings: sampleSettings() });
    t.after(() => core.close());
    const { page, context } = await openSettings(env, core);
    t.after(() => context.close());

    await page.click(`[data-srv-edit="${REMOTE_ID}"]`);
    assert.equal(await page.textContent('#modalTitle'), 'Edit Server');
    assert.equal(await page.inputValue('#srvPort'), '2222');
    await fill(page, { '#srvName': 'gpu-box-2', '#srvModels': '' });
    await modalButton(page, 'Save').click();
    await page.waitForFunction(() => document.getElementById('modal').classList.contains('hidden'));
    assert.equal((await rows(page))[1].split('\n').slice(0, 2).join('\n'), 'gpu-box-2\nada@gpu.lab:2222 · models: (not set)');

    await page.click(`[data-srv-select="${REMOTE_ID}"]`);
    await page.locator(`.item:has([data-srv-edit="${REMOTE_ID}"]) .pill`).waitFor();
    assert.equal((await core.call('get_settings')).selectedServerId, REMOTE_ID);
    assert.equal(await page.inputValue('#serverSelect'), REMOTE_ID);

    await page.click(`[data-srv-remove="${REMOTE_ID}"]`);
    assert.equal(await page.textContent('#modalTitle'), 'Remove gpu-box-2?');
    assert.equal(await page.textContent('#modalBody'), 'The server is removed from Vantorel. Nothing on the machine is changed.');
    await modalButton(page, 'Cancel').click();
    assert.equal((await rows(page)).length, 2);
    await page.click(`[data-srv-remove="${REMOTE_ID}"]`);
    await modalButton(page, 'Remove').click();
    await page.waitForFunction(() => document.querySelectorAll('#main .list .item').length === 1);
    // The core chose the remaining server as the selected one.
    assert.match((await rows(page))[0], /^This Computer Selected/);
    await page.click(`[data-srv-remove="${LOCAL_ID}"]`);
    await modalButton(page, 'Remove').click();
    await page.locator('#main .list .item', { hasText: 'No servers yet' }).waitFor();
    await nav(page, 'dashboard');
    assert.equal(await page.textContent('#main h1'), 'No Server Selected');

    await nav(page, 'settings');
    await page.click('[data-act="add-server"]');
    await fill(page, { '#srvName': 'Only', '#srvKind': 'local' });
    await modalButton(page, 'Save').click();
    await page.waitForFunction(() => document.getElementById('modal').classList.contains('hidden'));
    const settings = await core.call('get_settings');
    assert.equal(settings.selectedServerId, settings.servers[0].id);
    await nav(page, 'dashboard');
    assert.equal(await page.textContent('#main h1'), 'Only');
  });
});

describe('vLLM form against the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('on a Mac saves an empty MLX port as 8080 and shows the core refusal of an empty range end', async (t) => {
    if (!needsCore(t)) return;
    const core = new Core({ host: 'macos' });
    t.after(() => core.close());
    const { page, context } = await openSettings(env, core);
    t.after(() => context.close());
    await page.fill('#extraArgs', '  --a 1\n--b 2  ');
    await page.fill('#gpus', ' ');
    await page.fill('#mlxPython', ' /opt/mlx/bin/python ');
    await page.fill('#mlxPort', '');
    await page.click('#vllmForm button[type="submit"]');
    await page.waitForFunction(() => window.__toasts.some((x) => x.text === 'Settings saved'));
    const saved = await core.call('get_settings');
    assert.deepEqual(saved.mlx, { pythonPath: '/opt/mlx/bin/python', port: 8080 });
    assert.equal(saved.vllm.extraArgs, '--a 1\n--b 2');
    assert.equal(saved.vllm.gpus, '');

    await page.fill('#portRangeEnd', '');
    await page.fill('#image', 'kept-until-next-render');
    await page.click('#vllmForm button[type="submit"]');
    await page.waitForFunction(() => window.__toasts.some((x) => x.error));
    assert.equal(await lastToast(page), 'Port range is invalid.');
    assert.equal(core.calls.at(-1).args.settings.vllm.portRangeEnd, 0);
    assert.equal(await page.inputValue('#image'), 'kept-until-next-render');
    assert.equal((await core.call('get_settings')).vllm.portRangeEnd, 8100);
  });

  it('without MLX has no MLX rows and leaves the MLX settings as they were', async (t) => {
    if (!needsCore(t)) return;
    const core = new Core({ settings: sampleSettings({ mlx: { pythonPath: '/keep/python', port: 9999 } }) });
    t.after(() => core.close());
    const { page, context } = await openSettings(env, core);
    t.after(() => context.close());
    assert.equal(await page.locator('#mlxPython, #mlxPort').count(), 0);
    await page.fill('#portRangeStart', '9000');
    await page.fill('#portRangeEnd', '9010');
    await page.click('#vllmForm button[type="submit"]');
    await page.waitForFunction(() => window.__toasts.some((x) => x.text === 'Settings saved'));
    const saved = await core.call('get_settings');
    assert.deepEqual(saved.mlx, { pythonPath: '/keep/python', port: 9999 });
    assert.deepEqual([saved.vllm.portRangeStart, saved.vllm.portRangeEnd], [9000, 9010]);
  });

  it('lets the browser refuse a port outside 1 to 65535 before anything is sent', async (t) => {
    if (!needsCore(t)) return;
    const core = new Core();
    t.after(() => core.close());
    const { page, context } = await openSettings(env, core);
    t.after(() => context.close());
    for (const value of ['0', '70000', '80.5']) {
      await page.fill('#portRangeStart', value);
      await page.click('#vllmForm button[type="submit"]');
    }
    assert.equal(core.count('save_settings'), 0);
  });
});

describe('server form details', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('Browse… fills the key path, leaves it on cancel and shows a failure as an error toast', async (t) => {
    let answer = () => '/home/ada/.ssh/lab_key';
    const { page, context } = await openSettings(env, new Stub(), { openFile: () => answer() });
    t.after(() => context.close());
    await page.click(`[data-srv-edit="${REMOTE_ID}"]`);
    await page.click('#modal button:text-is("Browse…")');
    await page.waitForFunction(() => document.getElementById('srvKey').value === '/home/ada/.ssh/lab_key');
    assert.deepEqual(page.lastOpenFileOptions, { multiple: false, directory: false, title: 'Choose SSH private key' });
    answer = () => null;
    await page.click('#modal button:text-is("Browse…")');
    await page.waitForTimeout(100);
    assert.equal(await page.inputValue('#srvKey'), '/home/ada/.ssh/lab_key');
    answer = () => { throw new Refusal('The dialog could not be opened.'); };
    await page.click('#modal button:text-is("Browse…")');
    await page.waitForFunction(() => window.__toasts.some((x) => x.error));
    assert.equal(await lastToast(page), 'The dialog could not be opened.');
    assert.equal(await modalOpen(page), true);
  });

  it('saving a server forgets only that server\'s dashboard, models, containers, GPU and log', async (t) => {
    const stub = new Stub({
      test_connection: ({ serverId }) => ({ ok: true, message: `ok ${serverId.slice(0, 4)}` }),
      check_gpu: { name: 'G', memory: 'M', raw: 'R' },
      discover_models: { folders: [], running: [], images: [], errors: [] },
      list_containers: [{ name: 'c', running: true, image: 'i', status: 's', hostPorts: [], servedModelName: null }],
      container_logs: 'log text',
    });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    for (const id of [LOCAL_ID, REMOTE_ID]) {
      await page.selectOption('#serverSelect', id);
      await page.click('[data-act="diag-connection"]');
      await page.click('[data-act="diag-gpu"]');
      await nav(page, 'models');
      await nav(page, 'logs');
      await page.waitForFunction(() => __vantorelTest.state.busy.size === 0 && __vantorelTest.state.containers[__vantorelTest.sid()]);
      await page.selectOption('#logSelect', 'c');
      await page.waitForFunction(() => __vantorelTest.state.busy.size === 0 && __vantorelTest.state.logs[__vantorelTest.sid()]);
      const row = page.locator('#main [data-container]');
      if (await row.count()) await row.first().click();
      await nav(page, 'dashboard');
    }
    await page.evaluate((id) => { __vantorelTest.state.selectedModel[id] = 'kept'; }, LOCAL_ID);
    const cached = (id) => page.evaluate((x) => ['dash', 'discovery', 'containers', 'gpu', 'logs'].map((k) => x in __vantorelTest.state[k]), id);
    assert.deepEqual(await cached(LOCAL_ID), [true, true, true, true, true]);

    await nav(page, 'settings');
    await page.click(`[data-srv-edit="${LOCAL_ID}"]`);
    await modalButton(page, 'Save').click();
    await page.waitForFunction(() => document.getElementById('modal').classList.contains('hidden'));
    assert.deepEqual(await cached(LOCAL_ID), [false, false, false, false, false]);
    assert.deepEqual(await cached(REMOTE_ID), [true, true, true, true, true]);
    assert.equal(await page.evaluate((id) => __vantorelTest.state.selectedModel[id], LOCAL_ID), 'kept');
    await page.selectOption('#serverSelect', LOCAL_ID);
    await nav(page, 'dashboard');
    assert.deepEqual(await page.locator('.card-value').allTextContents(), ['Not connected', 'Unknown', 'Unknown', 'Unknown', 'Unknown']);
  });

  it('makes version 4 ids also where the web view offers no randomUUID', async (t) => {
    const { page, context } = await openPage(env, new Stub());
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    const ids = await page.evaluate(() => {
      const made = [__vantorelTest.newServerId()];
      Object.defineProperty(Crypto.prototype, 'randomUUID', { value: undefined, configurable: true });
      for (let i = 0; i < 50; i++) made.push(__vantorelTest.newServerId());
      return made;
    });
    for (const id of ids) assert.match(id, UUID_V4);
    assert.equal(new Set(ids).size, ids.length);
  });

  it('shows a refusal of a removal or a selection as an error toast', async (t) => {
    const stub = new Stub({ save_settings: () => { throw new Refusal('Could not write servers.json: Permission denied.'); } });
    const { page, context } = await openSettings(env, stub);
    t.after(() => context.close());
    await page.click(`[data-srv-remove="${REMOTE_ID}"]`);
    await modalButton(page, 'Remove').click();
    await page.waitForFunction(() => window.__toasts.some((x) => x.error));
    assert.equal(await lastToast(page), 'Could not write servers.json: Permission denied.');
    assert.equal((await rows(page)).length, 2);
  });
});
