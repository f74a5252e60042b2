// Light and dark follow the desktop's settings portal: a stand-in portal on
// a private session bus switches color-scheme and the page's
// prefers-color-scheme follows, at start and on each change.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Window, makeUser, repoRoot, requireTools, startDisplay } from './window_driver.mjs';

const DARK = `return matchMedia('(prefers-color-scheme: dark)').matches`;
const LIGHT = `return matchMedia('(prefers-color-scheme: light)').matches`;

let display;
before(async () => {
  requireTools();
  display = await startDisplay();
});
after(async () => { await display?.stop(); });

// A child whose standard output is read line by line; waits for a line.
function withLines(child) {
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const waiter of waiters.splice(0)) waiter();
  });
  child.nextLine = (match, ms = 20000) => new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`no "${match}" line (got ${JSON.stringify(lines)})`)), ms);
    const look = () => {
      const index = lines.findIndex((line) => line.startsWith(match));
      if (index < 0) { waiters.push(look); return; }
      lines.splice(0, index + 1);
      clearTimeout(timer);
      done();
    };
    look();
  });
  return child;
}

/** A private session bus (no activation) and, with `scheme`, the stand-in portal on it. */
async function startBus(scheme) {
  const dir = mkdtempSync(join(tmpdir(), 'vantorel-bus-'));
  const config = join(dir, 'bus.conf');
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${dir}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const bus = withLines(spawn('/usr/bin/dbus-daemon', ['--config-file', config, '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'] }));
  await bus.nextLine('unix:');
  const address = `unix:path=${dir}/bus`;
  const children = [bus];
  let portal = null;
  if (scheme !== undefined) {
    portal = withLines(spawn('/usr/bin/python3', [join(repoRoot, 'tests/window/settings_portal.py'), address, String(scheme)],
      { stdio: ['pipe', 'pipe', 'inherit'] }));
    children.unshift(portal);
    await portal.nextLine('ready');
  }
  return {
    address,
    async set(value) {
      portal.stdin.write(`${value}\n`);
      await portal.nextLine(`set ${value}`);
    },
    async stop() {
      for (const child of children) {
        if (child.exitCode === null && child.signalCode === null) {
          const ended = new Promise((done) => child.once('exit', done));
          child.kill('SIGTERM');
          await ended;
        }
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

test('the page follows the portal\'s color-scheme at start and on every change', async () => {
  const bus = await startBus(1);
  const user = makeUser();
  const window = await Window.open(display.display, user, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  try {
    await window.waitFor(DARK, { what: 'dark at start' });
    await bus.set(2);
    await window.waitFor(LIGHT, { what: 'light after the switch' });
    await bus.set(1);
    await window.waitFor(DARK, { what: 'dark again' });
    // "No preference" goes back to what the GTK theme says: light here.
    await bus.set(0);
    await window.waitFor(LIGHT, { what: 'the theme\'s own light' });
  } finally {
    await window.close();
    await bus.stop();
    user.remove();
  }
});

test('without a portal on the bus, or without a bus, the page keeps the theme\'s light', async () => {
  const bus = await startBus();
  const users = [makeUser(), makeUser()];
  try {
    for (const [user, env] of [[users[0], { DBUS_SESSION_BUS_ADDRESS: bus.address }], [users[1], {}]]) {
      const window = await Window.open(display.display, user, { env });
      try {
        await window.waitFor(`return document.getElementById('platformNote').textContent !== ''`);
        assert.equal(await window.script(DARK), false);
        assert.equal(await window.script(LIGHT), true);
      } finally {
        await window.close();
      }
    }
  } finally {
    await bus.stop();
    for (const user of users) user.remove();
  }
});
