// Desktop notifications from the real window, shown by a real notification
// server (dunst) on a private session bus under the test's own Xvfb: sent
// only while the window lacks the focus, and a click brings the window
// forward on the view the notification names.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Window, makeUser, requireTools, startDisplay } from './window_driver.mjs';

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

let display;
let bus;
let dunst;
let work;
let busEnv;

// One session bus and one notification server for the file, both ended by
// their process ids.
before(async () => {
  requireTools();
  for (const tool of ['/usr/bin/dunst', '/usr/bin/dunstctl', '/usr/bin/dbus-daemon', '/usr/bin/xdotool', '/usr/bin/xwininfo']) {
    if (spawnSync('test', ['-x', tool]).status !== 0) throw new Error(`${tool} is missing: run scripts/install-deps.sh`);
  }
  display = await startDisplay();
  work = mkdtempSync(join(tmpdir(), 'vantorel-notify-'));
  // A bus of its own with no service folders, so nothing is started on
  // demand: the only notification server is the one started below.
  const busConfig = join(work, 'bus.conf');
  writeFileSync(busConfig, `<busconfig><type>session</type><listen>unix:dir=${work}</listen>
    <auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`);
  bus = spawn('/usr/bin/dbus-daemon', [`--config-file=${busConfig}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await new Promise((done, fail) => {
    let text = '';
    bus.stdout.on('data', (chunk) => { text += chunk; if (text.includes('\n')) done(text.trim()); });
    bus.once('exit', (code) => fail(new Error(`dbus-daemon ended (${code})`)));
  });
  busEnv = { DBUS_SESSION_BUS_ADDRESS: address };
  // No fading, no idle handling: a notification stays until the test closes it.
  const config = join(work, 'dunstrc');
  writeFileSync(config, '[global]\n    idle_threshold = 0\n[urgency_normal]\n    timeout = 0\n');
  dunst = spawn('/usr/bin/dunst', ['-config', config], {
    env: { ...process.env, ...busEnv, DISPLAY: display.display, HOME: work }, stdio: ['ignore', 'ignore', 'pipe'],
  });
  let dunstLog = '';
  dunst.stderr.on('data', (chunk) => { dunstLog += chunk; });
  // Ready once it answers on the bus.
  for (let i = 0; ; i++) {
    if (ctl('count', 'displayed').status === 0) break;
    if (i > 200 || dunst.exitCode !== null) throw new Error(`dunst did not start: ${dunstLog}`);
    await sleep(50);
  }
});

after(async () => {
  dunst?.kill('SIGTERM');
  bus?.kill('SIGTERM');
  await display?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

function ctl(...args) {
  return spawnSync('/usr/bin/dunstctl', args, { env: { ...process.env, ...busEnv }, encoding: 'utf8' });
}

function shownCount() {
  return Number(ctl('count', 'displayed').stdout.trim()) + Number(ctl('count', 'waiting').stdout.trim());
}

// dunst's history holds a notification once it is closed.
function closeAllAndReadHistory() {
  ctl('close-all');
  const history = JSON.parse(ctl('history').stdout || '{"data":[[]]}');
  return history.data[0].map((entry) => ({ summary: entry.summary.data, body: entry.body.data, app: entry.appname.data }));
}

function xdotool(...args) {
  return spawnSync('/usr/bin/xdotool', args, { env: { ...process.env, DISPLAY: display.display }, encoding: 'utf8' });
}

async function focusApp(window) {
  const id = xdotool('search', '--sync', '--pid', String(window.appPid)).stdout.trim().split('\n')[0];
  xdotool('windowfocus', '--sync', id);
  await window.waitFor('return document.hasFocus()', { what: 'the window to have the focus' });
}

// The keyboard focus moves to the root window, as when the user clicks the
// desktop or another application.
async function focusElsewhere(window) {
  const root = spawnSync('/usr/bin/xwininfo', ['-root'], { env: { ...process.env, DISPLAY: display.display }, encoding: 'utf8' })
    .stdout.match(/Window id: (0x[0-9a-f]+)/)[1];
  xdotool('windowfocus', '--sync', String(Number(root)));
  await window.waitFor('return !document.hasFocus()', { what: 'the window to lose the focus' });
}

test('a notification is sent only while the window lacks the focus, and its click opens the view it names', async () => {
  const user = makeUser();
  const window = await Window.open(display.display, user, { env: busEnv });
  try {
    closeAllAndReadHistory();
    ctl('history-clear');
    await focusApp(window);
    const notify = (text, view) => window.asyncScript(
      'window.vantorel.notify(arguments[0]).then((r) => arguments[1](r), (e) => arguments[1]({ error: String(e) }))',
      { text, view });
    assert.deepEqual(await notify('qwen is ready.', 'models'), { shown: false });
    assert.equal(shownCount(), 0, 'no notification while the window has the focus');

    await focusElsewhere(window);
    assert.deepEqual(await notify('qwen is ready.', 'gpu'), { shown: true });
    for (let i = 0; shownCount() < 1; i++) {
      if (i > 200) throw new Error('the notification did not reach the notification server');
      await sleep(50);
    }
    assert.deepEqual(await notify('', 'gpu'), { error: 'The notification text must be a text.' });

    // The click: dunst invokes the default action, the window comes
    // forward and the page is handed the view.
    await window.script(`window.__shownViews = [];
      window.addEventListener('vantorel-show-view', (e) => window.__shownViews.push(e.detail));`);
    ctl('action', '0');
    await window.waitFor('return window.__shownViews.length > 0', { what: 'the click to reach the page' });
    assert.deepEqual(await window.script('return window.__shownViews'), ['gpu']);
    await window.waitFor("return document.querySelector('#nav button.active')?.dataset.view === 'gpu'",
      { what: 'the page to show the GPU view' });
    await window.waitFor('return document.hasFocus()', { what: 'the window to come forward' });

    const history = closeAllAndReadHistory();
    assert.equal(history.length, 1, JSON.stringify(history));
    assert.equal(history[0].summary, 'Vantorel');
    assert.equal(history[0].body, 'qwen is ready.');
  } finally {
    await window.close();
    user.remove();
  }
});
