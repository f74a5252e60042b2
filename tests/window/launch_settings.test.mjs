// The launch settings form in the real window, light and dark (the desktop's
// settings portal, stood in for on a private session bus, picks the
// scheme): the Models view with the form open over it, saved as
// screenshots for a look by eye.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';

import { Window, artifactsDir, makeUser, requireTools, startDisplay } from './window_driver.mjs';
import { portalBus } from './portal_bus.mjs';

let display;
before(async () => {
  requireTools();
  display = await startDisplay();
});
after(async () => { await display?.stop(); });

// One local server whose model folders are in the user's home; with the
// test engine, local scripts reach it through the login profile.
function prepareUser(user) {
  const models = join(user.home, 'models');
  for (const name of ['Llama-3.3-70B-Instruct', 'Qwen3-8B', 'gemma-3-27b-it']) mkdirSync(join(models, name), { recursive: true });
  const engine = process.env.VANTOREL_TEST_DOCKER_HOST;
  writeFileSync(join(user.home, '.profile'), `export PATH='${process.env.PATH}'\n${engine ? `export DOCKER_HOST='${engine}'\n` : ''}`);
  mkdirSync(dirname(user.settingsFile), { recursive: true });
  writeFileSync(user.settingsFile, JSON.stringify({
    servers: [{ id: '11111111-1111-4111-8111-111111111111', name: 'This Computer', kind: 'local', hostname: '', port: 22, username: '', sshKeyPath: '', modelsDirectory: models }],
    selectedServerId: '11111111-1111-4111-8111-111111111111',
    vllm: { image: 'vllm/vllm-openai:v0.10.1', extraArgs: '--max-model-len 8192 --gpu-memory-utilization 0.9', portRangeStart: 8000, portRangeEnd: 8100, gpus: 'all' },
    mlx: { pythonPath: '~/mlx-env/bin/python', port: 8080 },
  }, null, 2));
}

for (const [scheme, name] of [[2, 'light'], [1, 'dark']]) {
  test(`the Models view with the launch settings form, ${name}`, async () => {
    const bus = await portalBus(scheme);
    const user = makeUser();
    prepareUser(user);
    const window = await Window.open(display.display, user, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    try {
      await window.waitFor(`return matchMedia('(prefers-color-scheme: ${name})').matches`, { what: name });
      await window.script(`document.querySelector('#nav button[data-view="models"]').click()`);
      await window.waitFor(`return document.querySelector('[data-model="Qwen3-8B"]')`, { timeout: 60000, what: 'the folder list' });
      await window.script(`document.querySelector('[data-model="Qwen3-8B"]').click()`);
      await window.waitFor(`return !document.querySelector('[data-act="model-settings"]').disabled`);
      await window.script(`document.querySelector('[data-act="model-settings"]').click()`);
      await window.waitFor(`return !document.querySelector('#modal').classList.contains('hidden') && document.querySelector('#lsImage')`,
        { what: 'the form' });
      // What a user sets for a model that needs two GPUs and a shorter context.
      await window.script(`for (const [id, value] of [['lsGpus', '"device=0,1"'], ['lsTensorParallel', '2'], ['lsMaxModelLen', '4096'], ['lsShm', '16g']]) {
        document.getElementById(id).value = value;
      }
      // Kept to the server and locked with a key: "New key" shows.
      document.getElementById('lsPublish').value = 'server';
      const key = document.getElementById('lsApiKey');
      key.value = 'true';
      key.dispatchEvent(new Event('change'));`);
      const placeholders = await window.script(`return ['lsImage', 'lsMaxModelLen', 'lsMemory'].map((id) => document.getElementById(id).placeholder)`);
      assert.deepEqual(placeholders, ['vllm/vllm-openai:v0.10.1', '8192', '0.9']);
      // The form fits the window: nothing of it is cut off.
      const fits = await window.script(`const card = document.querySelector('.modal-card');
        return card.scrollHeight <= card.clientHeight && card.scrollWidth <= card.clientWidth`);
      assert.equal(fits, true);
      mkdirSync(artifactsDir, { recursive: true });
      await window.saveScreenshot(join(artifactsDir, `models-launch-settings-${name}.png`));
    } finally {
      await window.close();
      await bus.stop();
      user.remove();
    }
  });
}
