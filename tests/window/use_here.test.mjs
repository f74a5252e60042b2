// "Use on this computer" in the real window, light and dark, saved for a
// look by eye: a running model's row with its button, the panel with a URL,
// a hidden key and the snippets, and the strip of open tunnels. The real
// core here has no running model, so the panel's answer is put in place by
// the test after the core's own refusal came.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Window, artifactsDir, makeUser, requireTools, startDisplay } from './window_driver.mjs';
import { portalBus } from './portal_bus.mjs';

let display;
before(async () => {
  requireTools();
  display = await startDisplay();
});
after(async () => { await display?.stop(); });

const URL = 'http://127.0.0.1:18000/v1';

for (const [scheme, name] of [[2, 'light'], [1, 'dark']]) {
  test(`the Use on this computer panel and the tunnels strip, ${name}, as screenshots`, async () => {
    const bus = await portalBus(scheme);
    const user = makeUser();
    const window = await Window.open(display.display, user, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    try {
      await window.waitFor(`return matchMedia('(prefers-color-scheme: ${name})').matches`, { what: name });
      await window.waitFor(`return document.querySelector('#main h1') !== null`, { what: 'the first view' });
      // The view's own load (a folder list the real core gives) ends first,
      // so it cannot replace the list put in place below.
      await window.script(`document.querySelector('#nav button[data-view="models"]').click(); return true;`);
      await window.waitFor(`const t = __vantorelTest; return t.state.busy.size === 0 && !!t.state.discovery[t.sid()]`,
        { what: "the Models view's own load" });
      await window.script(`
        const t = __vantorelTest;
        t.state.discovery[t.sid()] = {
          folders: [
            { name: 'Qwen3-8B', container: 'vllm-qwen3-8b', running: true, endpoint: 'http://127.0.0.1:8000/v1' },
            { name: 'gemma-3-27b-it', container: null, running: false, endpoint: null },
          ],
          running: [{ name: 'Qwen3-8B', source: 'container vllm-qwen3-8b', endpoint: 'http://127.0.0.1:8000/v1' }],
          images: [], errors: [],
        };
        t.state.tunnels = [{ serverId: t.sid(), model: 'Qwen3-8B', localPort: 18000, remotePort: 8000, url: '${URL}', state: 'open' },
                           { serverId: t.sid(), model: 'Llama-3.1-8B', localPort: 18001, remotePort: 8001, url: 'http://127.0.0.1:18001/v1', state: 'reconnecting' }];
        t.render();
        return true;`);
      await window.waitFor(`return document.querySelector('[data-act="use-here"]') !== null && document.querySelector('.tunnel-list') !== null`,
        { what: 'the button and the strip' });
      mkdirSync(artifactsDir, { recursive: true });
      await window.saveScreenshot(join(artifactsDir, `use-here-strip-${name}.png`));

      await window.script(`document.querySelector('[data-act="use-here"]').click(); return true;`);
      await window.waitFor(`return !document.querySelector('#modal').classList.contains('hidden') && document.querySelector('#useHereMessage').classList.contains('error-text')`,
        { what: "the core's refusal in the panel" });
      const refusal = await window.script(`return document.querySelector('#useHereMessage').textContent;`);
      assert.ok(refusal.length > 0);
      await window.script(`
        const part = (id) => document.getElementById(id);
        part('useHereMessage').classList.remove('error-text');
        part('useHereMessage').textContent = 'Qwen3-8B is at ${URL} on this computer.';
        part('useHereUrl').textContent = '${URL}';
        part('useHereEnv').textContent = "export OPENAI_BASE_URL='${URL}'\\nexport OPENAI_API_KEY=••••••••";
        part('useHereCurl').textContent = 'curl -H "Authorization: Bearer $OPENAI_API_KEY" \\'${URL}/models\\'';
        for (const id of ['useHereUrlPart', 'useHereKeyPart', 'useHereEnvPart', 'useHereCurlPart']) part(id).classList.remove('hidden');
        return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));`);
      await window.saveScreenshot(join(artifactsDir, `use-here-panel-${name}.png`));
    } finally {
      await window.close();
      await bus.stop();
      user.remove();
    }
  });
}
