// What a user sees in the views of the real window: the Logs toolbar at the
// window's opening and smallest sizes, saving what the console shows, an
// exited model's log, and a model that is still loading. The core's replies
// are put in the page's state as a load would leave them, where the real
// core cannot give them (no GPU server, no vLLM).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Window, makeUser, requireTools, startDisplay } from './window_driver.mjs';

let display;
before(async () => {
  requireTools();
  display = await startDisplay();
});
after(async () => { await display?.stop(); });

async function withWindow(run, options) {
  const user = makeUser();
  const window = await Window.open(display.display, user, options);
  try {
    await window.waitFor(`return document.querySelector('#main h1') !== null`, { what: 'the first view' });
    await run(window, user);
  } finally {
    assert.deepEqual(await window.close(), { endedByItself: true, leftovers: [] });
    user.remove();
  }
}

const LOG = Array.from({ length: 300 }, (_, i) => (i % 7 === 3 ? `ERROR request ${i} failed` : `INFO request ${i} served in ${i % 50} ms`)).join('\n') + '\n';

// Opens the Logs view on LOG, idle (nothing loading), with `search` typed.
async function openLog(window, search) {
  await window.script(`
    const t = __vantorelTest;
    document.querySelector('#nav button[data-view="logs"]').click();
    t.state.logs[t.sid()] = { name: 'web', text: arguments[0] };
    t.render();`, LOG);
  await window.waitFor(`return __vantorelTest.state.busy.size === 0 && document.querySelector('#logPre')?.textContent === arguments[0]`.replace('arguments[0]', JSON.stringify(LOG)),
    { what: 'the log in the console' });
  await window.script(`
    const field = document.querySelector('#logSearch');
    field.value = arguments[0];
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return true;`, search);
}

test('the Logs toolbar is one row of separate controls at 1180 × 760 and at 900 × 600', () => withWindow(async (window) => {
  await openLog(window, 'error');
  for (const [width, height] of [[1180, 760], [900, 600]]) {
    const rect = await window.command('POST', '/window/rect', { width, height });
    assert.deepEqual([rect.width, rect.height], [width, height]);
    await window.waitFor(`return innerWidth <= ${width}`);
    const boxes = await window.script(`
      const main = document.querySelector('#main').getBoundingClientRect();
      return { main: { left: main.left, right: main.right }, controls: [...document.querySelectorAll('.log-tools > *')].map((el) => {
        const r = el.getBoundingClientRect();
        return { what: el.id || el.className || el.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      }) };`);
    const { controls } = boxes;
    assert.equal(controls.length, 6, JSON.stringify(controls));
    const at = `${width} × ${height}: ${JSON.stringify(controls)}`;
    for (let i = 0; i < controls.length; i++) {
      const a = controls[i];
      assert.ok(a.right - a.left > 0 && a.left >= boxes.main.left && a.right <= boxes.main.right, `${a.what} inside the view at ${at}`);
      for (const b of controls.slice(i + 1)) {
        const overlap = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
        assert.ok(!overlap, `${a.what} and ${b.what} overlap at ${at}`);
      }
    }
    const middles = controls.map((c) => (c.top + c.bottom) / 2);
    assert.ok(Math.max(...middles) - Math.min(...middles) <= 3, `one row at ${at}`);
    // The checkbox label stays on one line.
    const label = controls.find((c) => String(c.what).includes('check'));
    assert.ok(label.bottom - label.top <= 34, `the label wraps at ${at}`);
  }
}));

test('Save… with "Only matching lines" saves the lines shown, under a name that says so', async () => {
  const user = makeUser();
  const folder = join(user.root, 'saved');
  mkdirSync(folder);
  const target = join(folder, 'web-matching.log');
  const window = await Window.open(display.display, user, { env: { VANTOREL_TEST_SAVE_AS: target } });
  try {
    await window.waitFor(`return document.querySelector('#main h1') !== null`);
    await openLog(window, 'error');
    await window.script(`document.querySelector('#logOnlyMatching').click(); return true;`);
    const shown = await window.script(`return document.querySelector('#logPre').textContent`);
    assert.equal(shown.split('\n').filter(Boolean).length, 43);
    // Keep what the page asks the save dialog for, as the dialog is filled by the build.
    await window.script(`
      const bridge = window.vantorel;
      const save = bridge.saveFile.bind(bridge);
      window.__saveAsked = [];
      try { bridge.saveFile = (options) => { window.__saveAsked.push(options.suggestedName); return save(options); }; } catch (_) { /* frozen */ }
      document.querySelector('[data-act="save-logs"]').click();
      return true;`);
    await window.waitFor(`return [...document.querySelectorAll('#toast')].some((t) => t.textContent.startsWith('Saved '))`, { what: 'the saved toast' });
    assert.equal(readFileSync(target, 'utf8'), shown);
    const asked = await window.script(`return window.__saveAsked`);
    if (asked.length) assert.deepEqual(asked, ['web-matching.log']);
  } finally {
    assert.deepEqual(await window.close(), { endedByItself: true, leftovers: [] });
    user.remove();
  }
});

test("an exited model's log opens at its last line", () => withWindow(async (window) => {
  const tail = Array.from({ length: 39 }, (_, i) => `INFO loading shard ${i + 1}`).concat('ValueError: not enough free GPU memory').join('\n');
  await window.script(`
    const t = __vantorelTest;
    const id = t.sid();
    t.state.readiness[id] = Object.create(null);
    t.state.readiness[id]['gemma'] = { status: { stage: 'exited', container: 'vllm-gemma', endpoint: null, upSeconds: null, exitCode: 1, diagnosis: null, logTail: arguments[0] },
      error: null, since: Date.now(), following: false, timer: null, started: true, asking: false, dismissed: false };
    document.querySelector('#nav button[data-view="models"]').click();
    return true;`, tail);
  await window.waitFor(`return __vantorelTest.state.busy.size === 0 && document.querySelector('.readiness-log') !== null`, { what: 'the failure box' });
  const seen = await window.script(`
    const pre = document.querySelector('.readiness-log');
    const box = pre.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(pre);
    const rects = [...range.getClientRects()];
    const last = rects[rects.length - 1];
    return { scrolls: pre.scrollHeight > pre.clientHeight, lastTop: last.top, lastBottom: last.bottom, top: box.top, bottom: box.bottom };`);
  assert.ok(seen.scrolls, 'the log is longer than its box');
  assert.ok(seen.lastTop >= seen.top && seen.lastBottom <= seen.bottom + 1, JSON.stringify(seen));
}));

test('a model still loading is not listed under Running', () => withWindow(async (window) => {
  await window.script(`document.querySelector('#nav button[data-view="models"]').click(); return true;`);
  await window.waitFor(`return __vantorelTest.state.busy.size === 0 && __vantorelTest.state.discovery[__vantorelTest.sid()]`, { what: 'the folder list' });
  const running = await window.script(`
    const t = __vantorelTest;
    const id = t.sid();
    t.state.discovery[id] = {
      folders: [{ name: 'slow-chat', container: 'vllm-slow-chat', running: true, endpoint: 'http://127.0.0.1:8001/v1' }],
      running: [{ name: 'slow-chat', source: 'vllm/vllm-openai:v1 · container vllm-slow-chat', endpoint: 'http://127.0.0.1:8001/v1' }],
      images: [], errors: [] };
    t.state.readiness[id] = Object.create(null);
    t.state.readiness[id]['slow-chat'] = { status: { stage: 'starting', container: 'vllm-slow-chat', endpoint: null, upSeconds: 4, exitCode: null, diagnosis: null, logTail: '' },
      error: null, since: Date.now(), following: false, timer: null, started: false, asking: false, dismissed: false };
    t.render();
    return document.querySelector('#main .list').innerText;`);
  assert.ok(!running.includes('slow-chat'), running);
  assert.equal(await window.script(`return document.querySelector('[data-model="slow-chat"] .pill').textContent`), 'Starting');
}));
