// Shared set-up of the page tests: the page served from ui/ with the product's
// content security policy, headless Chromium, and a test bridge that forwards
// the page's calls either to a real vantorel-headless process (Core) or to a
// table of canned answers (Stub) for cases the real core cannot produce.

import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { createInterface } from 'node:readline';
import { chmodSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, extname, resolve, isAbsolute } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, afterEach } from 'node:test';
import { chromium } from 'playwright-core';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const UI_DIR = join(ROOT, 'ui');
// The product's own policy file, from which the window's build takes it too.
export const CSP = readFileSync(join(ROOT, 'src', 'shell', 'content_security_policy.txt'), 'utf8').trim();
export const IN_CI = process.env.CI === 'true';

// ------------------------------------------------------------------ serving

/// The build folder (VANTOREL_BUILD_DIR, default build/).
export function buildDir() {
  const dir = process.env.VANTOREL_BUILD_DIR || 'build';
  return isAbsolute(dir) ? dir : join(ROOT, dir);
}

// Each page file's Content-Type by its extension, from the table the window's
// build reads.
const TYPES = Object.fromEntries(readFileSync(join(ROOT, 'src', 'shell', 'page_content_types.txt'), 'utf8')
  .split('\n').filter((line) => line.trim() !== '').map((line) => {
    const at = line.indexOf(' ');
    return [line.slice(0, at), line.slice(at + 1).trim()];
  }));

export function contentType(path) {
  return TYPES[extname(path)] || null;
}

/// Every page file, as the window embeds it: everything under ui/ but hidden
/// files, a FILE.in standing for FILE, which the build makes in its generated
/// ui/. [{ path: '/views/logs.js', file }], sorted by path.
export function pageAssets() {
  const found = [];
  const walk = (dir, prefix) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      if (entry.name.startsWith('.')) continue;
      const name = prefix + entry.name;
      if (entry.isDirectory()) walk(join(dir, entry.name), name + '/');
      else if (name.endsWith('.in')) found.push({ path: '/' + name.slice(0, -3), file: join(buildDir(), 'generated', 'ui', name.slice(0, -3)) });
      else found.push({ path: '/' + name, file: join(dir, entry.name) });
    }
  };
  walk(UI_DIR, '');
  return found.sort((a, b) => (a.path < b.path ? -1 : 1));
}

export function serveUi() {
  const assets = new Map(pageAssets().map((a) => [a.path, a.file]));
  return new Promise((resolveServer) => {
    const server = createServer((req, res) => {
      const path = new URL(req.url, 'http://x').pathname;
      if (path === '/favicon.ico') { res.writeHead(204); res.end(); return; }
      const file = assets.get(path === '/' ? '/index.html' : path);
      if (!file || !existsSync(file)) {
        res.writeHead(404, { 'Content-Security-Policy': CSP });
        res.end('not found');
        return;
      }
      res.writeHead(200, { 'Content-Type': contentType(file) || 'application/octet-stream', 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' });
      res.end(readFileSync(file));
    });
    server.listen(0, '127.0.0.1', () => resolveServer({ url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) }));
  });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

// ----------------------------------------------------------------- the core

/// The headless tool with the tests' own streaming commands.
export function streamingHeadlessPath() {
  return join(buildDir(), 'vantorel-headless-streaming');
}

export function headlessPath() {
  return join(buildDir(), 'vantorel-headless');
}

export function haveCore() {
  return existsSync(headlessPath());
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

/// A running vantorel-headless with its own config dir and HOME; `calls` logs every request.
export class Core {
  /// `program`: another build of the tool (the tests' streaming one).
  constructor({ host = 'linux', settings = null, profile = '', pathPrefix = null, program = headlessPath() } = {}) {
    this.dir = tempDir('vantorel-page-');
    this.configDir = join(this.dir, 'config');
    this.home = join(this.dir, 'home');
    mkdirSync(this.configDir, { recursive: true });
    mkdirSync(this.home, { recursive: true });
    if (settings) writeFileSync(join(this.configDir, 'servers.json'), JSON.stringify(settings, null, 2));
    // Local scripts run through `sh -lc`, which reads $HOME/.profile: the
    // test's own PATH and Docker socket reach the scripts through it.
    writeFileSync(join(this.home, '.profile'), podmanProfile() + profile);
    this.calls = [];
    this.pending = new Map();
    this.nextId = 1;
    this.proc = spawn(program, ['--config-dir', this.configDir, '--host', host], {
      env: { ...process.env, HOME: this.home, ...(pathPrefix ? { PATH: `${pathPrefix}:${process.env.PATH}` } : {}) },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.exited = new Promise((r) => this.proc.on('exit', r));
    // A core that died mid-write answers through its exit below.
    this.proc.stdin.on('error', () => {});
    this.streams = new Map();
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let reply;
      try { reply = JSON.parse(line); } catch { return; }
      if ('event' in reply) {
        const stream = this.streams.get(reply.id);
        if (stream) {
          stream.events.push(reply.event);
          this.wakeStream(reply.id);
        }
        return;
      }
      const waiter = this.pending.get(reply.id);
      if (!waiter) return;
      this.pending.delete(reply.id);
      waiter(reply);
    });
    this.proc.on('exit', () => {
      for (const waiter of this.pending.values()) waiter({ error: 'vantorel-headless exited' });
      this.pending.clear();
    });
  }

  /// Resolves to { ok } or { error } exactly as the core answered.
  request(command, args = {}) {
    const id = this.nextId++;
    const call = { command, args };
    this.calls.push(call);
    // A page still polling while its test closes the core gets the answer
    // a real window gets from a core that has gone.
    if (this.closing || this.proc.exitCode !== null || this.proc.signalCode !== null) {
      return Promise.resolve({ error: 'vantorel-headless exited' });
    }
    return new Promise((r) => {
      this.pending.set(id, (reply) => { call.reply = reply; r(reply); });
      this.proc.stdin.write(JSON.stringify({ id, command, args }) + '\n');
    });
  }

  /// Starts a streaming call under the page's own id; its events and final
  /// reply come in batches, read as the window's bridge gives them.
  startStream(command, args, callId) {
    const call = { command, args };
    this.calls.push(call);
    const stream = { events: [], final: null, waiter: null };
    this.streams.set(callId, stream);
    if (this.closing || this.proc.exitCode !== null || this.proc.signalCode !== null) {
      stream.final = { error: 'vantorel-headless exited' };
    } else {
      this.pending.set(callId, (reply) => {
        call.reply = reply;
        stream.final = reply;
        this.wakeStream(callId);
      });
      this.proc.stdin.write(JSON.stringify({ id: callId, command, args }) + '\n');
    }
    return this.readStream(callId);
  }

  /// Resolves to { ok: { events, done, ok | error } } once there is something.
  readStream(callId) {
    const stream = this.streams.get(callId);
    if (!stream) return Promise.resolve({ error: 'No call with this id is running.' });
    if (stream.waiter) return Promise.resolve({ error: 'The events of this call are already being read.' });
    return new Promise((resolve) => {
      stream.waiter = resolve;
      this.wakeStream(callId);
    });
  }

  wakeStream(callId) {
    const stream = this.streams.get(callId);
    if (!stream || !stream.waiter || (!stream.events.length && !stream.final)) return;
    const batch = { events: stream.events.splice(0), done: Boolean(stream.final) };
    if (stream.final) {
      if ('error' in stream.final) batch.error = stream.final.error;
      else batch.ok = stream.final.ok;
      this.streams.delete(callId);
    }
    const waiter = stream.waiter;
    stream.waiter = null;
    waiter({ ok: batch });
  }

  async call(command, args = {}) {
    const reply = await this.request(command, args);
    if ('error' in reply) throw new Error(reply.error);
    return reply.ok;
  }

  count(command) {
    return this.calls.filter((c) => c.command === command).length;
  }

  async close() {
    this.closing = true;
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 20000);
    await this.exited;
    clearTimeout(timer);
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// ----------------------------------------------------------------- the stub

export const LINUX = { os: 'linux', configPath: '/home/ada/.config/org.vantorel.desktop/servers.json', localUsesMlx: false, localUsesWsl: false };
export const MAC = { os: 'macos', configPath: '/Users/ada/Library/Application Support/org.vantorel.desktop/servers.json', localUsesMlx: true, localUsesWsl: false };

export const LOCAL_ID = '11111111-1111-4111-8111-111111111111';
export const REMOTE_ID = '22222222-2222-4222-8222-222222222222';

export function sampleSettings(overrides = {}) {
  return {
    servers: [
      { id: LOCAL_ID, name: 'This Computer', kind: 'local', hostname: '', port: 22, username: '', sshKeyPath: '', modelsDirectory: '~/models' },
      { id: REMOTE_ID, name: 'gpu-box', kind: 'remote', hostname: 'gpu.lab', port: 2222, username: 'ada', sshKeyPath: '~/.ssh/id_ed25519', modelsDirectory: '/srv/models' },
    ],
    selectedServerId: LOCAL_ID,
    vllm: { image: 'vllm/vllm-openai:cu130-nightly', extraArgs: '--max-model-len 8192', portRangeStart: 8000, portRangeEnd: 8100, gpus: 'all' },
    mlx: { pythonPath: '~/mlx-env/bin/python', port: 8080 },
    ...overrides,
  };
}

/// Thrown by a stub handler to make the page's call reject with `text`.
export class Refusal {
  constructor(text) { this.text = text; }
}

/// A promise that a test opens when it wants a held call to finish.
export function gate() {
  let open;
  const p = new Promise((r) => { open = r; });
  p.open = open;
  return p;
}

/// Answers from a table: command → value, or function(args, stub) → value |
/// Promise | throws Refusal. Unlisted commands fail like the real core would.
export class Stub {
  constructor(table = {}) {
    this.table = { platform_info: LINUX, get_settings: sampleSettings(), save_settings: (args) => args.settings, ...table };
    this.calls = [];
  }

  async request(command, args = {}) {
    const call = { command, args };
    this.calls.push(call);
    const entry = this.table[command];
    try {
      if (entry === undefined) throw new Refusal(`Unknown command: ${command}.`);
      const value = typeof entry === 'function' ? await entry(args, this) : entry;
      call.reply = { ok: JSON.parse(JSON.stringify(value ?? null)) };
    } catch (e) {
      if (!(e instanceof Refusal)) throw e;
      call.reply = { error: e.text };
    }
    return call.reply;
  }

  count(command) {
    return this.calls.filter((c) => c.command === command).length;
  }
}

// ----------------------------------------------------------------- the page

/**
 * Opens the page with a test bridge in front of `backend` (a Core or a Stub).
 * `openFile` answers the file dialog (value, or function → value / throws);
 * `saveFile` answers the save dialog the same way (the page's options,
 * text included, are kept in `page.saveFileCalls`).
 * Returns { page, context, errors } where errors collects page errors and CSP
 * violations; tests assert it stays empty. `context.close()` ends the page.
 *
 * A browser context with its renderer costs seconds of CPU to make here
 * (most of the page suite's CPU when every test made one), while loading
 * the page again in one costs a tenth of that. So a closed page goes back to
 * its env's pool, on about:blank with its bridge cut, and the next open loads
 * the page afresh in it: a new document, viewport and colour scheme as asked,
 * nothing of the last test's page left (the page keeps no storage). A test
 * that changes the browser beyond one document (`beforeLoad`: init scripts,
 * a fake clock) gets a context of its own, closed for good.
 */
const ACTION_TIMEOUT = 90000;

async function newTab(env, { width, height, colorScheme }) {
  const context = await env.browser.newContext({ viewport: { width, height }, colorScheme });
  // Beyond the core's own script limits (30 s), so a server slow on a loaded
  // machine ends in the app's own message, never in a wait of the test's.
  context.setDefaultTimeout(ACTION_TIMEOUT);
  const page = await context.newPage();
  // What the open page of this tab answers to; null between tests.
  const tab = { context, page, user: null };
  const user = () => tab.user;
  // What the page said and which of its requests failed, kept for the
  // report of a failed test (errors also go to the test's own list).
  const note = (line) => user()?.log.push(`${((Date.now() - user().openedAt) / 1000).toFixed(1)}s ${line}`);
  page.on('pageerror', (e) => { user()?.errors.push(String(e)); note(`page error: ${e.stack || e}`); });
  page.on('console', (m) => {
    if (m.type() === 'error') user()?.errors.push(m.text());
    const at = m.location();
    note(`console.${m.type()}: ${m.text()}${at.url ? ` (${at.url}:${at.lineNumber})` : ''}`);
  });
  page.on('request', (r) => user()?.pending.add(r));
  page.on('requestfinished', async (r) => {
    user()?.pending.delete(r);
    const response = await r.response().catch(() => null);
    if (response && response.status() >= 400) note(`request answered ${response.status()}: ${r.method()} ${r.url()}`);
  });
  page.on('requestfailed', (r) => { user()?.pending.delete(r); note(`request failed: ${r.method()} ${r.url()} (${r.failure()?.errorText})`); });
  page.on('crash', () => note('the page crashed'));
  page.on('domcontentloaded', () => note('DOMContentLoaded'));
  page.on('load', () => note('load'));
  const closed = { error: 'the test has closed this page' };
  await page.exposeFunction('__vantorelRelay', (command, args) => (user() ? user().backend.request(command, args) : closed));
  await page.exposeFunction('__vantorelStreamStart', (command, args, callId) => (user() ? user().backend.startStream(command, args, callId) : closed));
  await page.exposeFunction('__vantorelStreamRead', (callId) => (user() ? user().backend.readStream(callId) : closed));
  await page.exposeFunction('__vantorelOpenFile', async (options) => {
    const now = user();
    if (!now) return closed;
    page.lastOpenFileOptions = options;
    try {
      return { ok: typeof now.openFile === 'function' ? await now.openFile(options) : now.openFile };
    } catch (e) {
      return { error: e instanceof Refusal ? e.text : String(e) };
    }
  });
  await page.exposeFunction('__vantorelSaveFile', async (options) => {
    const now = user();
    if (!now) return closed;
    page.saveFileCalls.push(options);
    try {
      return { ok: typeof now.saveFile === 'function' ? await now.saveFile(options) : now.saveFile };
    } catch (e) {
      return { error: e instanceof Refusal ? e.text : String(e) };
    }
  });
  await page.addInitScript(() => {
    const unwrap = (reply) => ('error' in reply ? Promise.reject(reply.error) : reply.ok);
    window.vantorel = {
      invoke: (command, args) => window.__vantorelRelay(command, args).then(unwrap),
      // As the window's bridge: batches of events, the last with the reply.
      stream: (command, args, onEvent) => {
        window.__streamCount = (window.__streamCount || 0) + 1;
        const callId = `page-${Date.now().toString(36)}-${window.__streamCount}`;
        const follow = async () => {
          let batch = await window.__vantorelStreamStart(command, args === undefined ? {} : args, callId).then(unwrap);
          for (;;) {
            for (const event of batch.events) {
              try { if (onEvent) onEvent(event); } catch (error) { setTimeout(() => { throw error; }); }
            }
            if (batch.done) return 'error' in batch ? Promise.reject(batch.error) : batch.ok;
            batch = await window.__vantorelStreamRead(callId).then(unwrap);
          }
        };
        return Object.freeze({
          done: follow(),
          cancel: () => window.__vantorelRelay('cancel_call', { callId }).then(unwrap),
        });
      },
      openFile: (options) => window.__vantorelOpenFile(options).then(unwrap),
      saveFile: (options) => window.__vantorelSaveFile(options).then(unwrap),
      // Desktop notifications are only recorded: the window test shows them.
      notify: (options) => {
        window.__notifications.push(options);
        return Promise.resolve({ shown: true });
      },
    };
    window.__notifications = [];
    // Every toast shown, in order, so tests need not catch it on screen.
    window.__toasts = [];
    document.addEventListener('DOMContentLoaded', () => {
      const el = document.getElementById('toast');
      new MutationObserver(() => {
        if (!el.classList.contains('hidden')) window.__toasts.push({ text: el.textContent, error: el.classList.contains('err') });
      }).observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
    });
  });
  return tab;
}

export async function openPage(env, backend, { width = 1180, height = 760, colorScheme = 'light', openFile = null, saveFile = null, beforeLoad = null } = {}) {
  const pooled = !beforeLoad;
  const tab = (pooled && env.idleTabs.pop()) || await newTab(env, { width, height, colorScheme });
  const { page } = tab;
  const errors = [];
  tab.user = { backend, openFile, saveFile, errors, log: [], pending: new Set(), openedAt: Date.now() };
  openTabs.add(tab);
  page.saveFileCalls = [];
  delete page.lastOpenFileOptions;
  const size = page.viewportSize();
  if (size.width !== width || size.height !== height) await page.setViewportSize({ width, height });
  await page.emulateMedia({ colorScheme });
  if (beforeLoad) await beforeLoad(page);
  let closing = null;
  const context = {
    close: () => {
      openTabs.delete(tab);
      closing ??= pooled ? release(env, tab) : tab.context.close();
      return closing;
    },
  };
  await page.goto(env.url);
  return { page, context, errors };
}

// The pages in tests' hands. When a test fails, what each of them shows and
// the last calls it made are printed, so a wait that timed out says what the
// page showed instead (hooks of each test run before its own t.after, which
// closes the page).
const openTabs = new Set();

afterEach(async (t) => {
  if (t.passed) return;
  for (const tab of openTabs) {
    let report;
    try {
      report = await describeTab(tab);
    } catch (e) {
      report = `could not read the page: ${e.message}`;
    }
    for (const line of report.split('\n')) console.log(`page shown: ${line}`);
  }
});

const cut = (text, size) => (text.length > size ? text.slice(0, size) + ` … (${text.length - size} more characters)` : text);

async function describeTab(tab) {
  // A page whose renderer is stuck never answers: what the test side saw
  // is printed all the same.
  let timer;
  const stuck = new Promise((r) => { timer = setTimeout(() => r(null), 10000); });
  const read = tab.page.evaluate(() => ({
    url: location.href,
    ready: document.readyState,
    view: document.querySelector('#nav button.active')?.dataset.view ?? '(none)',
    main: document.querySelector('#main')?.innerText ?? '(no #main)',
    modal: document.querySelector('#modal:not(.hidden)')?.innerText ?? null,
    toasts: (window.__toasts || []).map((x) => (x.error ? 'error: ' : '') + x.text),
  })).catch((e) => ({ failed: e.message }));
  const shown = await Promise.race([read, stuck]);
  clearTimeout(timer);
  const user = tab.user || { log: [], pending: new Set() };
  const calls = (user.backend?.calls || []).slice(-15).map((c) => `${c.command} ${cut(JSON.stringify(c.args), 200)} -> ${c.reply ? cut(JSON.stringify(c.reply), 400) : '(no reply yet)'}`);
  const page = !shown ? ['could not read the page: no answer in 10 s']
    : shown.failed ? [`could not read the page: ${shown.failed}`]
      : [
        `${shown.url} (${shown.ready}), view ${shown.view}; main:`, cut(shown.main, 3000),
        ...(shown.modal !== null ? ['dialog:', cut(shown.modal, 1500)] : []),
        `toasts: ${JSON.stringify(shown.toasts)}`,
      ];
  return [
    ...page,
    `opened ${((Date.now() - user.openedAt) / 1000).toFixed(1)}s ago; console and requests:`,
    ...user.log.slice(-40).map((line) => cut(line, 600)),
    ...[...user.pending].map((r) => `request without an answer: ${r.method()} ${cut(r.url(), 300)}`),
    'last calls:', ...calls,
  ].join('\n');
}

// Cuts the page off from its test and parks it for the next one; a page that
// cannot be parked (crashed, browser gone) is closed instead.
async function release(env, tab) {
  tab.user = null;
  try {
    await tab.page.goto('about:blank');
    await tab.page.mouse.move(0, 0);
    env.idleTabs.push(tab);
  } catch {
    await tab.context.close().catch(() => {});
  }
}

/// Browser + server of this test file; `await env.close()` in after().
/// Every describe of a file shares one browser, its pool of tabs and the
/// page server (a browser costs seconds of CPU to start); the file's last
/// hook closes them. A script run outside the test runner (a benchmark)
/// has no such hook and calls closeSharedEnv() itself: until then the
/// browser keeps node running.
let shared = null;

export function startEnv() {
  shared ??= (async () => {
    const served = await serveUi();
    const browser = await launchBrowser();
    return { url: served.url, browser, idleTabs: [], served, close: async () => {} };
  })();
  return shared;
}

export async function closeSharedEnv() {
  if (!shared) return;
  const { browser, served } = await shared;
  shared = null;
  await browser.close();
  await served.close();
}

after(closeSharedEnv);

// --------------------------------------------------------------- page helpers

export async function nav(page, view) {
  await page.click(`#nav button[data-view="${view}"]`);
}

// Rows skipped by content-visibility have no rendered text until the next
// frame has laid them out, so wait for one before reading.
export async function mainText(page) {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  return page.locator('#main').innerText();
}

/// The visible text of the toast, or null when it is hidden.
export async function toastText(page) {
  return page.evaluate(() => {
    const t = document.getElementById('toast');
    return t.classList.contains('hidden') ? null : t.textContent;
  });
}

/// Every toast the page has shown so far: [{ text, error }].
export function toasts(page) {
  return page.evaluate(() => window.__toasts);
}

/// The text of the last toast shown, or null when there was none.
export async function lastToast(page) {
  const all = await toasts(page);
  return all.length ? all.at(-1).text : null;
}

/// Polls from the test side (page timers may be on a paused fake clock).
export async function until(page, fn, arg, timeout = ACTION_TIMEOUT) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + fn.toString());
    await new Promise((r) => setTimeout(r, 20));
  }
}

export function button(page, text) {
  return page.locator('#main button', { hasText: text });
}

export function modalButton(page, text) {
  return page.locator('#modalActions button', { hasText: text });
}

/// Skips (or, under CI=true, fails) a test whose external service is absent.
export function needs(t, names) {
  const missing = names.filter((n) => !process.env[n]);
  if (missing.length === 0) return true;
  const message = `needs ${missing.join(', ')} (exported by the test command with the test services)`;
  if (IN_CI) throw new Error(message);
  t.skip(message);
  return false;
}

export function needsCore(t) {
  if (haveCore()) return true;
  const message = `vantorel-headless not found at ${headlessPath()} (set VANTOREL_BUILD_DIR)`;
  if (IN_CI) throw new Error(message);
  t.skip(message);
  return false;
}

/// Settings file content for a real core: one local server with the given
/// models directory (and, with a Docker engine, the test image and no GPUs).
export function localSettings(modelsDirectory, vllm = {}) {
  const s = sampleSettings();
  s.servers = [{ ...s.servers[0], modelsDirectory }];
  s.vllm = { ...s.vllm, gpus: '', extraArgs: '', ...vllm };
  return s;
}

// A local script that looks for engines also asks Podman. Without this it
// would ask the machine's own Podman, whose storage anything else on the
// machine may be using: its `podman info` took over 20 s on a busy machine
// (past the engine inventory's limit, so a removal was refused), and what
// it lists is not the test's. With the test services, Podman is the test's own.
function podmanProfile() {
  const host = process.env.VANTOREL_TEST_PODMAN_HOST;
  return host ? `export CONTAINER_HOST='${host}'\n` : '';
}

/// The .profile that gives local scripts the test Docker engine.
export function dockerProfile({ readinessInEngine = false } = {}) {
  const host = process.env.VANTOREL_TEST_DOCKER_HOST;
  const profile = host ? `export DOCKER_HOST='${host}'\nexport PATH='${process.env.PATH}'\n` : `export PATH='${process.env.PATH}'\n`;
  if (!readinessInEngine || !process.env.VANTOREL_TEST_DOCKER_NETNS) return profile;
  // Published ports listen in the engine's network namespace: the readiness
  // probe's wget looks there, so a started model can turn ready.
  const bin = tempDir('vantorel-page-probe-');
  writeFileSync(join(bin, 'wget'), `#!/bin/sh\nexec nsenter --net='${process.env.VANTOREL_TEST_DOCKER_NETNS}' /usr/bin/wget "$@"\n`, { mode: 0o755 });
  return profile + `export PATH='${bin}':"$PATH"\n`;
}

/// A core whose local scripts reach the test engine, with HTTP clients that
/// look into the engine's network namespace where published ports listen.
export function engineCore(models, vllm = {}) {
  const bin = tempDir('vantorel-page-bin-');
  for (const client of ['wget', 'curl']) {
    writeFileSync(join(bin, client),
      `#!/bin/sh\nexec nsenter --net='${process.env.VANTOREL_TEST_DOCKER_NETNS}' /usr/bin/${client} "$@"\n`);
    chmodSync(join(bin, client), 0o755);
  }
  const profile = dockerProfile() + `export PATH='${bin}':"$PATH"\n`;
  return new Core({ settings: localSettings(models, { image: process.env.VANTOREL_TEST_IMAGE, ...vllm }), profile });
}

/// A loopback port that nothing listens on (bound, then released).
export function closedPort() {
  return new Promise((resolve) => {
    const probe = createNetServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}
