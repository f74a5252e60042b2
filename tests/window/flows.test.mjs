// What a user does first, in the real window: the start-up screen, Test
// Connection on "This Computer", and adding a server through the form,
// with real clicks and typing through WebDriver.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Window, artifactsDir, makeUser, requireTools, startDisplay } from './window_driver.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

let display;
before(async () => {
  requireTools();
  display = await startDisplay();
});
after(async () => { await display?.stop(); });

async function find(window, selector) {
  const found = await window.command('POST', '/element', { using: 'css selector', value: selector });
  if (!found[ELEMENT]) throw new Error(`no element for ${selector}: ${JSON.stringify(found)}`);
  return found[ELEMENT];
}

async function click(window, selector) {
  await window.command('POST', `/element/${await find(window, selector)}/click`, {});
}

async function type(window, selector, text) {
  const element = await find(window, selector);
  await window.command('POST', `/element/${element}/clear`, {});
  await window.command('POST', `/element/${element}/value`, { text });
}

const mainText = 'return document.querySelector("#main").innerText';

test('start-up, Test Connection on "This Computer", and adding a server', async () => {
  const user = makeUser();
  const window = await Window.open(display.display, user);
  try {
    // Start-up: the dashboard of the default server, nothing checked yet.
    await window.waitFor(`return document.querySelector('#main h1')?.textContent === 'This Computer'`,
      { what: 'the dashboard of "This Computer"' });
    const start = await window.script(`return {
      picker: [...document.querySelectorAll('#serverSelect option')].map((o) => o.textContent),
      footer: document.querySelector('#platformNote').textContent,
      text: document.querySelector('#main').innerText }`);
    assert.deepEqual(start.picker, ['This Computer']);
    assert.ok(start.footer.startsWith('v3.1 · Linux · '), start.footer);
    assert.match(start.text, /Not connected/);

    // Test Connection runs a real local shell.
    await click(window, '[data-act="diag-connection"]');
    await window.waitFor(`return document.querySelector('#main').innerText.includes('Connected to this computer')`,
      { what: 'the connection card' });
    assert.ok(await window.script(`return !document.querySelector('[data-act="diag-connection"]').disabled`));

    // Add a server through the form.
    await click(window, '#nav button[data-view="settings"]');
    await click(window, '[data-act="add-server"]');
    await window.waitFor(`return document.querySelector('#modalTitle').textContent === 'Add Server'`);
    await type(window, '#srvName', 'GPU box');
    await type(window, '#srvHostname', 'gpu1.example');
    await window.script(`
      const save = [...document.querySelectorAll('#modalActions button')].find((b) => b.textContent === 'Save');
      save.setAttribute('data-test-save', '');
      return true;`);
    await click(window, '[data-test-save]');
    await window.waitFor(`return document.querySelector('#modal').classList.contains('hidden')`,
      { what: 'the form to close' });
    await window.waitFor(`${mainText}.includes('GPU box')`, { what: 'the new server in the list' });
    const listed = await window.script(mainText);
    assert.match(listed, /gpu1\.example:22/);

    const saved = JSON.parse(readFileSync(user.settingsFile, 'utf8'));
    assert.deepEqual(saved.servers.map((s) => s.name), ['This Computer', 'GPU box']);
    assert.equal(saved.servers[1].sshKeyPath, '~/.ssh/id_ed25519');
    assert.equal(saved.selectedServerId, saved.servers[0].id);
    mkdirSync(artifactsDir, { recursive: true });
    await window.saveScreenshot(join(artifactsDir, 'settings-after-add.png'));
  } finally {
    await window.close();
    user.remove();
  }
});

test('Fleet: the row of "This Computer" fills, and a click on it opens its Dashboard with the result', async () => {
  const user = makeUser();
  const window = await Window.open(display.display, user);
  try {
    await window.waitFor(`return document.querySelector('#main h1')?.textContent === 'This Computer'`,
      { what: 'the dashboard of "This Computer"' });
    await click(window, '#nav button[data-view="fleet"]');
    await window.waitFor(`return document.querySelector('#main h1')?.textContent === 'Fleet'`, { what: 'the Fleet view' });
    await window.waitFor(`return __vantorelTest.state.busy.size === 0 && !!document.querySelector('tr[data-fleet-server] .fleet-condition') && Object.values(__vantorelTest.state.dash)[0]?.connection?.message === 'Connected to this computer'`,
      { timeout: 60000, what: 'the row of "This Computer"' });
    mkdirSync(artifactsDir, { recursive: true });
    await window.saveScreenshot(join(artifactsDir, 'fleet.png'));

    await click(window, 'tr[data-fleet-server] td');
    await window.waitFor(`return document.querySelector('#nav button.active')?.dataset.view === 'dashboard'`,
      { what: 'the Dashboard' });
    const shown = await window.script(`return {
      head: document.querySelector('#main h1').textContent,
      card: document.querySelector('.card').className,
      text: document.querySelector('.card-value').textContent }`);
    assert.deepEqual(shown, { head: 'This Computer', card: 'card ok', text: 'Connected to this computer' });
  } finally {
    await window.close();
    user.remove();
  }
});
