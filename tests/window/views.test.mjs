// What a user sees in the views of the real window: the Logs toolbar at the
// window's opening and smallest sizes, saving what the console shows, an
// exited model's log, and a model that is still loading. The core's replies
// are put in the page's state as a load would leave them, where the real
// core cannot give them (no GPU server, no vLLM).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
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

// A long log, of which only the lines near the screen are drawn: every line
// can still be reached by scrolling, selected, copied, searched and saved.
const LONG = Array.from({ length: 20000 }, (_, i) =>
  `${i % 9 === 4 ? 'ERROR' : 'INFO'} line ${i + 1} ${'x'.repeat(i % 3 === 0 ? 230 : 20)}`).join('\n') + '\n';

// The numbers of the lines whose text is drawn inside the console's box.
const LINES_ON_SCREEN = `
  const pre = document.querySelector('#logPre');
  const box = pre.getBoundingClientRect();
  const seen = [];
  for (const block of pre.children) {
    const range = document.createRange();
    range.selectNodeContents(block);
    if (!range.getClientRects().length) continue;
    for (const m of block.textContent.matchAll(/line (\\d+) /g)) {
      const at = document.createRange();
      const walker = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
      let offset = m.index;
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (offset < node.length) { at.setStart(node, offset); at.setEnd(node, offset + 1); break; }
        offset -= node.length;
      }
      const r = at.getBoundingClientRect();
      if (r.height > 0 && r.top >= box.top && r.bottom <= box.bottom + 1) seen.push(Number(m[1]));
    }
  }
  return seen;`;

test('a 20,000-line log scrolls to every line, and selecting, copying, searching and saving see all of it', async () => {
  const user = makeUser();
  const target = join(user.root, 'web-matching.log');
  const window = await Window.open(display.display, user, { env: { VANTOREL_TEST_SAVE_AS: target } });
  try {
    await window.waitFor(`return document.querySelector('#main h1') !== null`);
    await window.command('POST', '/window/rect', { width: 1180, height: 760 });
    await window.script(`
      const t = __vantorelTest;
      document.querySelector('#nav button[data-view="logs"]').click();
      t.state.logs[t.sid()] = { name: 'web', text: arguments[0] };
      t.render();
      const pre = document.querySelector('#logPre');
      pre.scrollTop = pre.scrollHeight;
      return true;`, LONG);
    await window.waitFor(`return __vantorelTest.state.busy.size === 0 && document.querySelector('#logPre').textContent.length === ${LONG.length}`, { what: 'the log in the console' });

    // Scrolling there shows the last line, the first, and one in the middle.
    const scrollTo = (where) => window.script(`
      const pre = document.querySelector('#logPre');
      pre.scrollTop = ${where};
      return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));`);
    await scrollTo('pre.scrollHeight');
    let seen = await window.script(LINES_ON_SCREEN);
    assert.ok(seen.includes(20000) && seen.length > 5, `at the end: ${seen}`);
    await scrollTo('0');
    seen = await window.script(LINES_ON_SCREEN);
    assert.ok(seen.includes(1) && seen.length > 5, `at the top: ${seen}`);
    await scrollTo('pre.scrollHeight / 2');
    seen = await window.script(LINES_ON_SCREEN);
    assert.ok(seen.length > 5 && seen.every((n, i) => i === 0 || n === seen[i - 1] + 1), `in the middle: ${seen}`);
    // The end again: scrolled there by the user, the last line is in view.
    await scrollTo('pre.scrollHeight');
    await scrollTo('pre.scrollHeight');
    seen = await window.script(LINES_ON_SCREEN);
    assert.ok(seen.includes(20000), `back at the end: ${seen}`);

    // A selection from the top to the end, over lines never drawn, copies them all.
    const copied = await window.script(`
      const pre = document.querySelector('#logPre');
      const texts = [];
      const walker = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node);
      const range = document.createRange();
      range.setStart(texts[0], 0);
      range.setEnd(texts.at(-1), texts.at(-1).length);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      const event = new ClipboardEvent('copy', { bubbles: true, cancelable: true, clipboardData: new DataTransfer() });
      texts.at(-1).parentNode.dispatchEvent(event);
      getSelection().removeAllRanges();
      return event.clipboardData.getData('text/plain');`);
    assert.equal(copied, LONG);

    // Only the matching lines: shown, scrollable to their last, and saved as shown.
    const matching = LONG.split('\n').filter((l) => l.toLowerCase().includes('error')).map((l) => l + '\n').join('');
    await window.script(`
      const field = document.querySelector('#logSearch');
      field.value = 'error';
      field.dispatchEvent(new Event('input', { bubbles: true }));
      document.querySelector('#logOnlyMatching').click();
      return true;`);
    assert.equal(await window.script(`return document.querySelector('#logPre').textContent`), matching);
    await scrollTo('pre.scrollHeight');
    seen = await window.script(LINES_ON_SCREEN);
    const lastMatching = Number(matching.trimEnd().split('\n').at(-1).split(' ')[2]);
    assert.ok(seen.includes(lastMatching), `the last matching line, ${lastMatching}: ${seen}`);
    const marked = await window.script(`return [...document.querySelectorAll('#logPre mark')].filter((m) => m.getClientRects().length > 0).length`);
    assert.ok(marked >= seen.length, `${marked} marks for ${seen.length} lines on screen`);
    await window.script(`document.querySelector('[data-act="save-logs"]').click(); return true;`);
    await window.waitFor(`return document.querySelector('#toast').textContent.startsWith('Saved ')`, { what: 'the saved toast' });
    assert.equal(readFileSync(target, 'utf8'), matching);
  } finally {
    assert.deepEqual(await window.close(), { endedByItself: true, leftovers: [] });
    user.remove();
  }
});

// The Logs view at the window's opening and smallest sizes, light and dark
// (1 dark, 2 light from the stand-in portal), saved for a look by eye.
for (const [scheme, name] of [[2, 'light'], [1, 'dark']]) {
  test(`the Logs view, ${name}, as screenshots`, async () => {
    const bus = await portalBus(scheme);
    const user = makeUser();
    const window = await Window.open(display.display, user, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    try {
      await window.waitFor(`return matchMedia('(prefers-color-scheme: ${name})').matches`, { what: name });
      await window.waitFor(`return document.querySelector('#main h1') !== null`, { what: 'the first view' });
      await openLog(window, 'error');
      mkdirSync(artifactsDir, { recursive: true });
      for (const [width, height] of [[1180, 760], [900, 600]]) {
        await window.command('POST', '/window/rect', { width, height });
        await window.waitFor(`return innerWidth <= ${width}`);
        await window.script(`const pre = document.querySelector('#logPre'); pre.scrollTop = pre.scrollHeight;
          return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));`);
        await window.saveScreenshot(join(artifactsDir, `logs-${name}-${width}x${height}.png`));
      }
    } finally {
      await window.close();
      await bus.stop();
      user.remove();
    }
  });
}
