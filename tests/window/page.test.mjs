// The window and its page: assets served under the policy, the window's
// size, and a web view that cannot be taken anywhere else.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { APP_URL, Window, buildDir, repoRoot, makeUser, requireTools, startDisplay } from './window_driver.mjs';
import { contentType, pageAssets } from '../page/harness.mjs';

// The file the build embeds into the window.
const POLICY = readFileSync(join(repoRoot, 'src', 'shell', 'content_security_policy.txt'), 'utf8').trim();

let display;
before(async () => {
  requireTools();
  display = await startDisplay();
});
after(async () => { await display?.stop(); });

async function withWindow(run) {
  const user = makeUser();
  const window = await Window.open(display.display, user);
  try {
    await run(window, user);
  } finally {
    await window.close();
    user.remove();
  }
}

test('the page is served from memory under the content security policy', () => withWindow(async (window) => {
  assert.equal(await window.command('GET', '/url'), APP_URL);

  // Every page file, each module of the page included, with its type.
  const assets = pageAssets().map((a) => a.path);
  assert.ok(assets.includes('/main.js') && assets.some((path) => path.startsWith('/views/')), assets.join(' '));
  const served = await window.asyncScript(`
    const done = arguments[arguments.length - 1];
    const paths = arguments[0];
    Promise.all(paths.map((path) => fetch(path).then((r) => ({
      path, status: r.status,
      type: r.headers.get('content-type'),
      policy: r.headers.get('content-security-policy'),
    })))).then(done, (e) => done(String(e)));`, [...assets, '/', '/missing.js', '/views/missing.js', '/../etc/passwd']);
  const byPath = Object.fromEntries(served.map((r) => [r.path, r]));
  for (const path of [...assets, '/']) {
    const type = contentType(path === '/' ? '/index.html' : path);
    assert.equal(byPath[path].status, 200, path);
    assert.equal(byPath[path].type, type, path);
    assert.equal(byPath[path].policy, POLICY, path);
  }
  assert.equal(byPath['/missing.js'].status, 404);
  assert.equal(byPath['/views/missing.js'].status, 404);
  assert.equal(byPath['/../etc/passwd'].status, 404);

  // The stylesheet and the script were accepted with those types.
  const loaded = await window.script(`return {
    rules: [...document.styleSheets].reduce((n, sheet) => n + sheet.cssRules.length, 0),
    footer: document.querySelector('#platformNote').textContent,
  }`);
  assert.ok(loaded.rules > 0, 'styles.css applied');
  assert.notEqual(loaded.footer, '', "the page's modules ran");

  // An inline script added to the document is refused and reported.
  const inline = await window.asyncScript(`
    const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      violations.push({ directive: e.effectiveDirective, policy: e.originalPolicy });
    });
    const script = document.createElement('script');
    script.textContent = 'window.inlineScriptRan = true;';
    document.body.append(script);
    const image = new Image();
    image.onerror = () => setTimeout(() => done({ ran: window.inlineScriptRan === true, violations, remoteImage: 'refused' }), 200);
    image.onload = () => done({ ran: window.inlineScriptRan === true, violations, remoteImage: 'loaded' });
    image.src = 'http://127.0.0.1:9/pixel.png';`);
  assert.equal(inline.ran, false, 'the inline script must not run');
  assert.deepEqual(inline.violations.map((v) => v.directive).sort(), ['img-src', 'script-src-elem']);
  assert.ok(inline.violations.every((v) => v.policy === POLICY));
  assert.equal(inline.remoteImage, 'refused');
}));

test('the window opens at 1180 × 760 and cannot be made smaller than 900 × 600', () => withWindow(async (window) => {
  const opened = await window.command('GET', '/window/rect');
  assert.deepEqual([opened.width, opened.height], [1180, 760]);
  const shrunk = await window.command('POST', '/window/rect', { width: 500, height: 400 });
  assert.ok(shrunk.width >= 900 && shrunk.height >= 600, JSON.stringify(shrunk));
}));

test('navigation away from the app and new windows are refused', async () => {
  let requests = 0;
  const server = createServer((request, response) => { requests += 1; response.end('<p>elsewhere</p>'); });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const elsewhere = `http://127.0.0.1:${server.address().port}/`;
  try {
    await withWindow(async (window) => {
      await window.command('POST', '/timeouts', { pageLoad: 3000 });
      await window.command('POST', '/url', { url: elsewhere }).catch(() => { /* refused loads may time out */ });
      await window.script(`location.href = arguments[0]; return true;`, `${elsewhere}page`);
      const opened = await window.script(`return window.open(arguments[0]) === null;`, `${elsewhere}popup`);
      await window.script(`
        const link = document.createElement('a');
        link.href = arguments[0]; link.target = '_blank'; link.textContent = 'x';
        document.body.append(link); link.click(); link.remove(); return true;`, `${elsewhere}link`);
      await new Promise((done) => setTimeout(done, 1000));

      assert.equal(await window.command('GET', '/url'), APP_URL);
      assert.equal(opened, true, 'window.open gives no window');
      assert.equal((await window.command('GET', '/window/handles')).length, 1);
      assert.equal(requests, 0, 'nothing was fetched from the other origin');
      assert.ok('value' in (await window.invoke('get_settings', {})), 'the page still works');
    });
  } finally {
    server.close();
  }
});

test('without a display the product stops with the building error, whatever its arguments', () => {
  const product = join(buildDir, 'vantorel');
  assert.ok(existsSync(product), `${product} is missing: build the target vantorel`);
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  for (const args of [[], ['--help'], ['--display=:0', 'extra']]) {
    const run = spawnSync(product, args, { env, encoding: 'utf8', timeout: 30000 });
    assert.equal(run.status, 1, JSON.stringify(args));
    assert.equal(run.stderr.trim(), 'error while building Vantorel: no display could be opened', JSON.stringify(args));
  }
});
