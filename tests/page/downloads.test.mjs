// Model downloads from the Models view. Against the real core and a
// stand-in hub (whose address reaches the local scripts through the login
// profile, as a server's own HF_ENDPOINT would): the dialog starts a job,
// its row shows bytes, rate and time left from successive polls, the end
// gives the toast and the new folder, and polling stops when nothing runs
// or the view is left; the end of each download the user started, and of
// no other, reaches the desktop. Against a stub: Retry asks again with the row's own
// repository, revision and folder; Dismiss removes the entry; the rows in
// every state, light and dark, go to test-artifacts/page/.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  ROOT, startEnv, openPage, Core, Stub, needsCore, localSettings, nav, modalButton, until, tempDir, sampleSettings,
  LOCAL_ID,
} from './harness.mjs';

const SHOTS = join(ROOT, 'test-artifacts', 'page');

/// The stand-in hub over `root` (repositories as folders); resolves to { endpoint, stop }.
function startHub(root) {
  const python = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  writeFileSync(join(root, 'token'), 'hf_page_token\n');
  const proc = spawn(python, [join(ROOT, 'tests', 'hub', 'standin_hub.py'), root, join(root, 'token'), join(root, 'requests.log')],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: proc.stdout });
    lines.once('line', (port) => resolve({ endpoint: `http://127.0.0.1:${port.trim()}`, stop: () => proc.kill('SIGKILL') }));
    proc.once('exit', (code) => reject(new Error(`the stand-in hub exited (${code})`)));
  });
}

function addRepo(root, repo, files, config) {
  for (const [name, size] of Object.entries(files)) {
    const path = join(root, repo, name);
    mkdirSync(join(path, '..'), { recursive: true });
    const bytes = Buffer.alloc(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 31 + name.length) & 0xff;
    writeFileSync(path, bytes);
  }
  if (config) writeFileSync(join(root, repo + '.json'), JSON.stringify(config));
}

const rowState = (page, folder) => page.locator(`[data-download="${folder}"]`).getAttribute('data-state');
const statusCalls = (backend) => backend.count('download_status');

describe('downloads against the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('starts from the dialog, shows progress, ends with the toast and the folder, and polls only while needed', async (t) => {
    if (!needsCore(t)) return;
    const hubRoot = tempDir('vantorel-page-hub-');
    // Bytes grow for a few seconds, then wait for the test: every poll on the
    // way sees the job part-way, however slowly the machine runs.
    addRepo(hubRoot, 'owner/Slow-1B', { 'config.json': 20, 'model.bin': 1_200_000 }, { rate: 150_000, hold_after: 900_000 });
    addRepo(hubRoot, 'owner/Other', { 'model.bin': 3_000_000 }, { rate: 100_000 });
    const hub = await startHub(hubRoot);
    t.after(() => hub.stop());
    const models = join(tempDir('vantorel-page-downloads-'), 'models');
    mkdirSync(models, { recursive: true });
    const core = new Core({
      settings: localSettings(models),
      profile: `export PATH='${process.env.PATH}'\nexport HF_ENDPOINT='${hub.endpoint}'\n`,
    });
    t.after(() => core.close());
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    assert.equal(statusCalls(core), 0, 'nothing is asked at start-up');

    await nav(page, 'models');
    await until(page, () => !!document.querySelector('[data-act="download-model"]'));
    await page.click('[data-act="download-model"]');
    await page.fill('#downloadRepo', 'owner/Slow-1B');
    await modalButton(page, 'Download').click();
    await page.locator('[data-download="Slow-1B"][data-state="running"]').waitFor();
    await until(page, () => window.__toasts.some((x) => x.text === `Downloading Slow-1B (2 files, 1.2 MB) into ${document.querySelector('.sub b').textContent}.`));
    // Rate and time left need two answers.
    await until(page, () => /\/s · \d+ (s|min) left/.test(document.querySelector('[data-download="Slow-1B"] .download-progress')?.textContent || ''));
    assert.match(await page.locator('[data-download="Slow-1B"] .download-progress').textContent(), /^[\d.]+ (B|KB|MB) of 1\.2 MB · /);
    assert.equal(await page.locator('[data-model="Slow-1B"]').count(), 0, 'no folder while it downloads');
    writeFileSync(join(hubRoot, 'owner', 'Slow-1B.release'), 'go');

    await until(page, () => window.__toasts.some((x) => x.text === 'Slow-1B is downloaded.'), null, 90000);
    await page.locator('[data-model="Slow-1B"]').waitFor();
    assert.equal(await rowState(page, 'Slow-1B'), 'done');
    const settled = statusCalls(core);
    await page.waitForTimeout(4500);
    assert.equal(statusCalls(core), settled, 'no polling once nothing runs');

    // A second job: leaving the view stops the polling, coming back resumes it.
    await page.click('[data-act="download-model"]');
    await page.fill('#downloadRepo', 'owner/Other');
    await page.fill('#downloadFolder', 'other copy');
    await modalButton(page, 'Download').click();
    await page.locator('[data-download="other copy"][data-state="running"]').waitFor();
    await nav(page, 'dashboard');
    const away = statusCalls(core);
    await page.waitForTimeout(4500);
    assert.equal(statusCalls(core), away, 'no polling while the view is not shown');
    await nav(page, 'models');
    await until(page, (n) => window.__vantorelTest !== undefined && n > 0, statusCalls(core) - away);
    await page.click('[data-download-cancel="other copy"]');
    await until(page, () => window.__toasts.some((x) => x.text === 'Cancelled the download of other copy.'));
    await until(page, () => !document.querySelector('[data-download="other copy"]'));
    assert.ok(!existsSync(join(models, '.vantorel-downloads', 'other copy')));

    await page.click('[data-download-dismiss="Slow-1B"]');
    await until(page, () => !document.querySelector('.downloads'));
    assert.ok(existsSync(join(models, 'Slow-1B', 'model.bin')), 'Dismiss keeps the model');
    assert.deepEqual(errors, []);
  });
});

describe('the end of a download against the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('is told to the desktop for the user\'s own downloads, done, failed or cancelled, and for no other', async (t) => {
    if (!needsCore(t)) return;
    const hubRoot = tempDir('vantorel-page-hub-');
    addRepo(hubRoot, 'owner/Theirs', { 'model.bin': 200_000 }, { hold_after: 100_000 });
    addRepo(hubRoot, 'owner/Mine-bad', { 'model.bin': 50_000 }, { corrupt: true });
    addRepo(hubRoot, 'owner/Mine-cut', { 'model.bin': 200_000 }, { hold_after: 100_000 });
    addRepo(hubRoot, 'owner/Mine-ok', { 'config.json': 20 });
    const hub = await startHub(hubRoot);
    t.after(() => hub.stop());
    const models = join(tempDir('vantorel-page-downloads-'), 'models');
    mkdirSync(models, { recursive: true });
    const core = new Core({
      settings: localSettings(models),
      profile: `export PATH='${process.env.PATH}'\nexport HF_ENDPOINT='${hub.endpoint}'\n`,
    });
    t.after(() => core.close());
    // Started elsewhere (another window, the headless tool): the page sees
    // it run and end, and tells the desktop nothing.
    await core.call('download_model', { serverId: LOCAL_ID, repo: 'owner/Theirs' });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.locator('[data-download="Theirs"][data-state="running"]').waitFor();
    writeFileSync(join(hubRoot, 'owner', 'Theirs.release'), 'go');
    await until(page, () => window.__toasts.some((x) => x.text === 'Theirs is downloaded.'), null, 90000);

    const download = async (repo) => {
      await page.click('[data-act="download-model"]');
      await page.fill('#downloadRepo', repo);
      await modalButton(page, 'Download').click();
    };
    const told = (text) => until(page, (x) => window.__notifications.some((n) => n.text === x), text, 90000);
    await download('owner/Mine-bad');
    const bad = 'The download of Mine-bad failed: The file model.bin does not match its SHA-256 checksum on the hub.';
    await told(bad);
    await download('owner/Mine-cut');
    await page.locator('[data-download="Mine-cut"][data-state="running"]').waitFor();
    // Stopped on the server (the job's whole process group), not from here;
    // its pid is written before download_model answers.
    const job = join(models, '.vantorel-downloads', 'Mine-cut');
    process.kill(-Number(readFileSync(join(job, 'pid'), 'utf8').trim()), 'SIGTERM');
    await told('The download of Mine-cut was cancelled.');
    await download('owner/Mine-ok');
    await told('Mine-ok is downloaded.');
    await page.locator('[data-model="Mine-ok"]').waitFor();

    assert.deepEqual(await page.evaluate(() => window.__notifications), [
      { text: bad, view: 'models' },
      { text: 'The download of Mine-cut was cancelled.', view: 'models' },
      { text: 'Mine-ok is downloaded.', view: 'models' },
    ]);
    const toasts = await page.evaluate(() => window.__toasts);
    assert.ok(toasts.some((x) => x.text === bad && x.error), 'a failure is an error toast');
    assert.ok(toasts.some((x) => x.text === 'The download of Mine-cut was cancelled.' && !x.error));
    assert.deepEqual(errors, []);
  });
});

const ROWS = [
  { folder: 'Qwen2.5-0.5B', repo: 'Qwen/Qwen2.5-0.5B', revision: 'main', state: 'running', doneBytes: 412_000_000, totalBytes: 988_100_000, message: '' },
  { folder: 'Llama-3.1-8B', repo: 'meta-llama/Llama-3.1-8B', revision: 'v1.1', state: 'failed', doneBytes: 3_100_000_000, totalBytes: 16_100_000_000, message: 'curl: (18) transfer closed with 1048576 bytes remaining to read' },
  { folder: 'gemma-3-1b', repo: 'google/gemma-3-1b-it', revision: 'main', state: 'done', doneBytes: 2_000_000_000, totalBytes: 2_000_000_000, message: '' },
  { folder: 'phi-4', repo: 'microsoft/phi-4', revision: 'main', state: 'cancelled', doneBytes: 120_000_000, totalBytes: 29_000_000_000, message: '' },
];

describe('download rows with a stub', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('retries with the row\'s own names, dismisses, and shows every state light and dark', async () => {
    let rows = ROWS.filter((r) => r.state !== 'running');
    const stub = new Stub({
      discover_models: { folders: [], running: [], images: [], errors: [] },
      download_status: () => ({ downloads: rows }),
      download_model: (args) => ({ folder: args.folder, files: 3, totalBytes: 16_100_000_000, message: 'Downloading Llama-3.1-8B (3 files, 16.1 GB) into /srv/models.' }),
      cancel_download: (args) => { rows = rows.filter((r) => r.folder !== args.folder); return `Removed ${args.folder} from the list.`; },
    });
    const { page, context, errors } = await openPage(env, stub);
    await nav(page, 'models');
    await page.locator('[data-download="Llama-3.1-8B"]').waitFor();
    await page.click('[data-download-retry="Llama-3.1-8B"]');
    await until(page, () => window.__toasts.some((x) => x.text.startsWith('Downloading Llama-3.1-8B')));
    assert.deepEqual(stub.calls.find((c) => c.command === 'download_model').args,
      { serverId: LOCAL_ID, repo: 'meta-llama/Llama-3.1-8B', revision: 'v1.1', folder: 'Llama-3.1-8B' });
    await page.click('[data-download-dismiss="phi-4"]');
    await until(page, () => !document.querySelector('[data-download="phi-4"]'));
    assert.equal(await page.locator('[data-download="Llama-3.1-8B"] .download-message').textContent(), ROWS[1].message);
    assert.deepEqual(errors, []);
    await context.close();

    mkdirSync(SHOTS, { recursive: true });
    for (const colorScheme of ['light', 'dark']) {
      let polls = 0;
      const shots = new Stub({
        get_settings: sampleSettings(),
        discover_models: { folders: [{ name: 'gemma-3-1b', container: null, running: false, endpoint: null }], running: [], images: [], errors: [] },
        // Two answers a few seconds apart give the running row its rate.
        download_status: () => {
          polls += 1;
          return { downloads: ROWS.map((r) => (r.state === 'running' && polls > 1 ? { ...r, doneBytes: r.doneBytes + 24_000_000 } : r)) };
        },
      });
      const opened = await openPage(env, shots, { colorScheme });
      await nav(opened.page, 'models');
      await until(opened.page, () => /left/.test(document.querySelector('[data-download="Qwen2.5-0.5B"] .download-progress')?.textContent || ''), null, 15000);
      await opened.page.screenshot({ path: join(SHOTS, `downloads-${colorScheme}.png`), fullPage: true, animations: 'disabled' });
      assert.deepEqual(opened.errors, []);
      await opened.context.close();
    }
  });
});
