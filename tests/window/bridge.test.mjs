// The bridge between page and native code in the real window: the setup
// step's settings, saving, concurrent pool commands and rejections.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Window, artifactsDir, makeUser, requireTools, startDisplay } from './window_driver.mjs';

let display;
before(async () => {
  requireTools();
  display = await startDisplay();
});
after(async () => { await display?.stop(); });

async function waitForFile(path, timeout = 20000) {
  const deadline = Date.now() + timeout;
  while (!existsSync(path)) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${path}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

test('the first start writes the default settings and the page shows "This Computer"', async () => {
  const user = makeUser();
  assert.equal(existsSync(user.settingsFile), false);
  const window = await Window.open(display.display, user);
  try {
    const names = await window.waitFor(`
      const names = [...document.querySelectorAll('#serverSelect option')].map((o) => o.textContent);
      return names.length > 0 && names;`, { what: 'the server picker to fill' });
    assert.deepEqual(names, ['This Computer']);

    const written = JSON.parse(readFileSync(user.settingsFile, 'utf8'));
    assert.equal(written.servers.length, 1);
    assert.equal(written.servers[0].name, 'This Computer');
    assert.equal(written.servers[0].kind, 'local');
    assert.deepEqual((await window.invoke('get_settings')).value, written);

    mkdirSync(artifactsDir, { recursive: true });
    await window.saveScreenshot(join(artifactsDir, 'vantorel.png'));
  } finally {
    assert.deepEqual(await window.close(), { endedByItself: true, leftovers: [] },
      'closing the window ends the app and all its processes');
    user.remove();
  }
});

test('settings saved through the page survive a restart', async () => {
  const user = makeUser();
  try {
    let window = await Window.open(display.display, user);
    let saved;
    try {
      const settings = (await window.invoke('get_settings')).value;
      settings.vllm.image = 'example/model-server:test';
      settings.vllm.portRangeStart = 9100;
      settings.vllm.portRangeEnd = 9110;
      const reply = await window.invoke('save_settings', { settings });
      assert.ok('value' in reply, JSON.stringify(reply));
      saved = reply.value;
      assert.equal(saved.vllm.image, 'example/model-server:test');
    } finally {
      await window.close();
    }
    window = await Window.open(display.display, user);
    try {
      assert.deepEqual((await window.invoke('get_settings')).value, saved);
      assert.deepEqual(JSON.parse(readFileSync(user.settingsFile, 'utf8')), saved);
    } finally {
      await window.close();
    }
  } finally {
    user.remove();
  }
});

// A docker first on the PATH of the local login shell that holds its run
// open until the test creates $HOME/release-docker.
function holdDocker(user) {
  const bin = join(user.home, 'bin');
  mkdirSync(bin);
  writeFileSync(join(user.home, '.profile'), `PATH="$HOME/bin:$PATH"; export PATH\n`);
  writeFileSync(join(bin, 'docker'), [
    '#!/bin/sh',
    'echo $$ > "$HOME/docker-pid.tmp" && mv "$HOME/docker-pid.tmp" "$HOME/docker-pid"',
    'i=0',
    'while [ ! -e "$HOME/release-docker" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done',
    'exit 0',
  ].join('\n'), { mode: 0o755 });
  return {
    started: async () => {
      await waitForFile(join(user.home, 'docker-pid'));
      return Number(readFileSync(join(user.home, 'docker-pid'), 'utf8'));
    },
    release: () => writeFileSync(join(user.home, 'release-docker'), ''),
  };
}

const startHeldCall = `
  window.heldCall = { settled: false };
  window.vantorel.invoke('list_containers', { serverId: arguments[0] })
    .then((value) => ({ value }), (reason) => ({ reason }))
    .then((reply) => { window.heldCall = { settled: true, reply }; });
  return true;`;

test('a pool command answers while another one is still running', async () => {
  const user = makeUser();
  const docker = holdDocker(user);
  const window = await Window.open(display.display, user);
  try {
    const serverId = (await window.invoke('get_settings')).value.servers[0].id;
    await window.script(startHeldCall, serverId);
    await docker.started();

    const fast = await window.invoke('check_gpu', { serverId });
    assert.ok('value' in fast || typeof fast.rejected === 'string', JSON.stringify(fast));
    assert.equal(await window.script('return window.heldCall.settled'), false,
      'the first command is still running when the second answers');

    docker.release();
    const held = await window.waitFor('return window.heldCall.settled && window.heldCall.reply',
      { what: 'the held command to finish' });
    assert.deepEqual(held, { value: [] });
  } finally {
    await window.close();
    user.remove();
  }
});

test('closing the window ends the processes of commands still running', async () => {
  const user = makeUser();
  const docker = holdDocker(user);
  const window = await Window.open(display.display, user);
  try {
    const serverId = (await window.invoke('get_settings')).value.servers[0].id;
    await window.script(startHeldCall, serverId);
    const pid = await docker.started();
    const closed = await window.close();
    assert.equal(closed.endedByItself, true);
    assert.ok(!closed.leftovers.includes(pid), 'the command\'s process ended with the app');
    assert.deepEqual(closed.leftovers, []);
  } finally {
    docker.release();
    await window.close();
    user.remove();
  }
});

test('a rejected call reaches the page as a plain string and the app keeps running', async () => {
  const user = makeUser();
  const window = await Window.open(display.display, user);
  try {
    const calls = [
      ['no_such_command', {}, /./],
      ['check_gpu', {}, /serverId/],
      ['check_gpu', { serverId: 5 }, /serverId/],
      ['get_settings', 5, /JSON object/],
      ['get_settings', null, /JSON object/],
      ['check_gpu', { serverId: 'not-a-uuid' }, /./],
    ];
    for (const [command, args, text] of calls) {
      const reply = await window.invoke(command, args);
      assert.equal(reply.type, 'string', `${command} ${JSON.stringify(args)}: ${JSON.stringify(reply)}`);
      assert.equal(reply.isError, false);
      assert.match(reply.rejected, text);
    }

    const dialog = await window.asyncScript(`
      const done = arguments[arguments.length - 1];
      window.vantorel.openFile({ multiple: true, directory: false, title: 'x' })
        .then((value) => done({ value }), (reason) => done({ type: typeof reason, reason }));`);
    assert.deepEqual(dialog, { type: 'string', reason: 'The file dialog chooses one file only.' });

    // A message posted past the bridge object is checked just the same.
    const raw = await window.asyncScript(`
      const done = arguments[arguments.length - 1];
      window.webkit.messageHandlers.vantorel.postMessage({ kind: 'invoke', command: 'get_settings', args: 'x' })
        .then((value) => done({ value }), (reason) => done({ message: reason.message }));`);
    assert.match(raw.message, /must be a JSON object/);

    assert.ok('value' in (await window.invoke('platform_info', {})));
  } finally {
    await window.close();
    user.remove();
  }
});

test('the file dialog opens one at a time and the window still closes cleanly over it', async () => {
  const user = makeUser();
  const window = await Window.open(display.display, user);
  try {
    await window.script(`
      window.firstDialog = 'pending';
      window.vantorel.openFile({ multiple: false, directory: false, title: 'Choose SSH private key' })
        .then((path) => { window.firstDialog = { path }; }, (reason) => { window.firstDialog = { reason }; });
      return true;`);
    const second = await window.asyncScript(`
      const done = arguments[arguments.length - 1];
      window.vantorel.openFile({ title: 'Again' }).then((path) => done({ path }), (reason) => done({ reason }));`);
    assert.deepEqual(second, { reason: 'A file dialog is already open.' });
    assert.equal(await window.script('return window.firstDialog'), 'pending');
  } finally {
    assert.deepEqual(await window.close(), { endedByItself: true, leftovers: [] });
    user.remove();
  }
});
