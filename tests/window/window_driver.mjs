// Drives the real window under Xvfb through WebKitWebDriver (W3C WebDriver
// over HTTP, Node's own fetch). The test build `vantorel-automation` is the
// product with automation allowed; the driver starts it with no arguments.
//
//   node --test tests/window/          (binaries from build/, or from
//                                       $VANTOREL_BUILD_DIR when set)
//
// Each test file runs its own Xvfb; each window gets its own HOME,
// XDG_CONFIG_HOME and caches in a fresh temporary folder.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = resolve(process.env.VANTOREL_BUILD_DIR || join(repoRoot, 'build'));
export const artifactsDir = join(repoRoot, 'test-artifacts', 'window');
export const APP_URL = 'app://localhost/index.html';

const XVFB = '/usr/bin/Xvfb';
const DRIVER = '/usr/bin/WebKitWebDriver';

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
// What the app prints when it cannot listen for the driver.
const INSPECTOR_FAILED = /Failed to start remote inspector server/;

/** Fails with the way to fix it when a tool or the build is missing. */
export function requireTools() {
  const missing = [];
  if (!existsSync(XVFB)) missing.push(`${XVFB} (Debian package xvfb)`);
  if (!existsSync(DRIVER)) missing.push(`${DRIVER} (Debian package webkit2gtk-driver)`);
  if (missing.length) {
    throw new Error(`missing: ${missing.join(', ')}; run scripts/install-deps.sh`);
  }
  const binary = join(buildDir, 'vantorel-automation');
  if (!existsSync(binary)) {
    throw new Error(`${binary} is missing: build the target vantorel-automation or set VANTOREL_BUILD_DIR`);
  }
  return binary;
}

function waitForExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return Promise.race([new Promise((done) => child.once('exit', done)), sleep(ms)]);
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  await waitForExit(child, 5000);
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await waitForExit(child, 5000);
  }
}

/**
 * One X server for a test file; the display number is chosen by Xvfb.
 * `screen` is its size ("WIDTHxHEIGHTxDEPTH"), room for the largest window.
 */
export async function startDisplay({ screen = '1400x900x24' } = {}) {
  const xvfb = spawn(XVFB, ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  xvfb.stderr.on('data', (chunk) => { stderr += chunk; });
  const number = await new Promise((done, fail) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) done(text.trim());
    });
    xvfb.once('exit', (code) => fail(new Error(`Xvfb ended (${code}): ${stderr}`)));
    setTimeout(() => fail(new Error(`Xvfb did not start: ${stderr}`)), 15000);
  });
  return { display: `:${number}`, stop: () => stopChild(xvfb) };
}

// A zombie (state Z) has ended: nothing reaps orphans in this sandbox.
export function isRunning(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

function descendants(pid) {
  const found = [];
  const visit = (parent) => {
    let children = [];
    try {
      for (const task of readdirSync(`/proc/${parent}/task`)) {
        children.push(...readFileSync(`/proc/${parent}/task/${task}/children`, 'utf8').trim().split(/\s+/));
      }
    } catch { /* gone meanwhile */ }
    for (const child of children.filter(Boolean).map(Number)) {
      found.push(child);
      visit(child);
    }
  };
  visit(pid);
  return found;
}

function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

/** Fresh per-test folders: the configuration, home and cache of one user. */
export function makeUser() {
  const root = mkdtempSync(join(tmpdir(), 'vantorel-window-'));
  const user = {
    root,
    home: join(root, 'home'),
    config: join(root, 'config'),
    settingsFile: join(root, 'config', 'org.vantorel.desktop', 'servers.json'),
    // WebKit's helper processes may still be finishing their caches here.
    remove: () => rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }),
  };
  for (const dir of [user.home, user.config, join(root, 'cache'), join(root, 'data'), join(root, 'runtime')]) {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
  }
  return user;
}

/** A WebDriver session on a freshly started window. */
export class Window {
  /**
   * `env` adds variables to the window's environment. The window gets no
   * session bus unless given one: a desktop's settings portal would
   * otherwise steer its colours.
   */
  static async open(display, user, options = {}) {
    // The driver chooses the port of the app's inspector server by taking a
    // free one from the system and letting it go again. Should another
    // process take it before the app listens, the app cannot serve
    // automation and the driver waits for it for ever. The app says so
    // ("Failed to start remote inspector server"): that attempt ends at
    // once and a fresh driver tries again; anything else fails the open.
    for (let attempt = 1; ; attempt++) {
      try {
        return await Window.#openOnce(display, user, options);
      } catch (error) {
        if (!error.inspectorPortTaken || attempt === 3) throw error;
      }
    }
  }

  static async #openOnce(display, user, { env: extra = {} }) {
    const binary = requireTools();
    const port = await freePort();
    const env = {
      ...process.env,
      DISPLAY: display,
      HOME: user.home,
      XDG_CONFIG_HOME: user.config,
      XDG_CACHE_HOME: join(user.root, 'cache'),
      XDG_DATA_HOME: join(user.root, 'data'),
      XDG_RUNTIME_DIR: join(user.root, 'runtime'),
      NO_AT_BRIDGE: '1',
    };
    delete env.WAYLAND_DISPLAY;
    delete env.DBUS_SESSION_BUS_ADDRESS;
    Object.assign(env, extra);
    // The app inherits the driver's output: one log holds both.
    const driver = spawn(DRIVER, [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    driver.stdout.on('data', (chunk) => { log += chunk; });
    driver.stderr.on('data', (chunk) => { log += chunk; });
    const window = new Window(`http://127.0.0.1:${port}`, driver, () => log);
    window.display = display;
    window.binary = binary;
    const inspectorFailed = () => INSPECTOR_FAILED.test(log);
    // The driver also waits for ever when the app ends before it listens:
    // its start is watched from the first sight of it.
    let started = null;
    const appEnded = () => {
      started ??= window.#findApp(binary);
      return started !== null && !isRunning(started);
    };
    try {
      await window.#waitForDriver();
      const created = await window.#request('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
      }, { giveUpWhen: () => inspectorFailed() || appEnded() || driver.exitCode !== null });
      window.session = created.sessionId;
      window.appPid = window.#findApp(binary);
      await window.command('POST', '/timeouts', { script: 60000, pageLoad: 30000 });
      await window.waitFor(`return document.readyState === 'complete' && typeof window.vantorel === 'object'`);
    } catch (error) {
      await window.close();
      // A timed-out fetch throws a DOMException, whose message cannot be
      // changed: the output goes into a new error that keeps the original.
      const failure = new Error(`${error.message}\n--- driver and app output ---\n${log}`, { cause: error });
      failure.inspectorPortTaken = inspectorFailed();
      throw failure;
    }
    return window;
  }

  constructor(base, driver, log) {
    this.base = base;
    this.driver = driver;
    this.log = log;
    this.session = null;
    this.appPid = null;
  }

  // The driver starts the app as its child; its pid lets close() make sure
  // the app has ended even if the driver did not end it.
  #findApp(binary) {
    try {
      const children = readFileSync(`/proc/${this.driver.pid}/task/${this.driver.pid}/children`, 'utf8');
      for (const pid of children.trim().split(/\s+/).filter(Boolean).map(Number)) {
        const argv0 = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
        if (argv0 === binary) return pid;
      }
    } catch { /* the driver has ended */ }
    return null;
  }

  async #waitForAppExit(ms) {
    const deadline = Date.now() + ms;
    while (this.appPid && Date.now() < deadline) {
      if (!isRunning(this.appPid)) return true;
      await sleep(50);
    }
    return !this.appPid || !isRunning(this.appPid);
  }

  async #waitForDriver() {
    for (let i = 0; i < 100; i++) {
      try {
        const status = await this.#request('GET', '/status');
        if (status.ready !== false) return;
      } catch { /* not listening yet */ }
      if (this.driver.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${this.log()}`);
      await sleep(100);
    }
    throw new Error(`WebKitWebDriver did not answer: ${this.log()}`);
  }

  /**
   * Gives up after 90 s, or as soon as `giveUpWhen` (polled while waiting)
   * is true. One controller and plain timers: a signal combined from a
   * time-out signal can lose the time-out to garbage collection.
   */
  async #request(method, path, body, { giveUpWhen } = {}) {
    const giveUp = new AbortController();
    const what = `WebDriver ${method} ${path}`;
    const limit = setTimeout(() => giveUp.abort(new Error(`${what}: no answer in 90 s`)), 90000);
    const watch = giveUpWhen && setInterval(() => {
      if (giveUpWhen()) giveUp.abort(new Error(`${what}: abandoned, the driver or the app failed`));
    }, 50);
    let response;
    let reply;
    try {
      response = await fetch(this.base + path, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: giveUp.signal,
      });
      reply = await response.json();
    } finally {
      clearTimeout(limit);
      clearInterval(watch);
    }
    if (!response.ok) {
      const problem = reply.value || {};
      const error = new Error(`WebDriver ${method} ${path}: ${problem.error}: ${problem.message}`);
      error.webdriver = problem.error;
      throw error;
    }
    return reply.value;
  }

  command(method, path, body) {
    return this.#request(method, `/session/${this.session}${path}`, body);
  }

  /** Runs a function body in the page and returns its result. */
  script(body, ...args) {
    return this.command('POST', '/execute/sync', { script: body, args });
  }

  /** Runs a function body whose last argument is the callback to settle with. */
  asyncScript(body, ...args) {
    return this.command('POST', '/execute/async', { script: body, args });
  }

  /** Calls a native command through the page's bridge: {value} or {rejected, type}. */
  invoke(command, ...args) {
    return this.asyncScript(`
      const done = arguments[arguments.length - 1];
      const [command, ...args] = [...arguments].slice(0, -1);
      window.vantorel.invoke(command, ...args).then(
        (value) => done({ value }),
        (reason) => done({ rejected: reason, type: typeof reason, isError: reason instanceof Error }));`,
    command, ...args);
  }

  /** Polls a script until it returns something truthy; returns that. */
  async waitFor(body, { timeout = 20000, what = body } = {}) {
    const deadline = Date.now() + timeout;
    let last;
    while (Date.now() < deadline) {
      try {
        last = await this.script(body);
        if (last) return last;
      } catch (error) {
        last = error.message;
      }
      await sleep(100);
    }
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
  }

  /** Saves the window as it appears on the X screen. */
  async saveScreenshot(path) {
    const rect = await this.command('GET', '/window/rect');
    const capture = spawnSync('/usr/bin/python3',
      [join(repoRoot, 'tests/window/capture_window.py'), path, rect.x, rect.y, rect.width, rect.height]
        .map(String), { env: { ...process.env, DISPLAY: this.display }, encoding: 'utf8' });
    if (capture.status !== 0) throw new Error(`screen capture failed: ${capture.stderr}`);
  }

  /**
   * Ends the session, which closes the window. Returns whether the app ended
   * by itself and which of its processes were still running 10 s later
   * (those are then killed).
   */
  async close() {
    // A session that never came up leaves the app the driver started: it
    // is found the same way, so it ends here and not with the test run.
    if (!this.appPid && this.binary) this.appPid = this.#findApp(this.binary);
    // WebKit's web and network processes end shortly after the app; wait
    // for them so nothing writes into the user's folders once they go.
    const helpers = this.appPid ? descendants(this.appPid) : [];
    try {
      if (this.session) await this.#request('DELETE', `/session/${this.session}`);
    } catch { /* the window may already be gone */ }
    this.session = null;
    const endedByItself = await this.#waitForAppExit(10000);
    await stopChild(this.driver);
    if (this.appPid && isRunning(this.appPid)) {
      process.kill(this.appPid, 'SIGTERM');
      if (!(await this.#waitForAppExit(5000))) process.kill(this.appPid, 'SIGKILL');
    }
    const deadline = Date.now() + 10000;
    while (helpers.some(isRunning) && Date.now() < deadline) await sleep(50);
    const leftovers = helpers.filter(isRunning);
    for (const pid of leftovers) process.kill(pid, 'SIGKILL');
    return { endedByItself, leftovers };
  }
}
