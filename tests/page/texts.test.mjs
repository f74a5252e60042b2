// Texts from settings, replies and errors are shown literally everywhere, and
// the toast's replacement and timing (on the browser's fake clock).

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, openPage, Stub, Refusal, sampleSettings, nav, modalButton, toastText, lastToast, toasts, until, REMOTE_ID, mainText } from './harness.mjs';

const EVIL = `<img src=x onerror="window.__pwned=1">&lt;b&gt; "dq" 'sq' </pre></div>`;

describe('hostile texts', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('shows HTML and quotes from every source as plain text and runs none of it', async (t) => {
    const settings = sampleSettings();
    settings.servers[0].name = `Box ${EVIL}`;
    settings.servers[0].modelsDirectory = `/m/${EVIL}`;
    const fail = () => { throw new Refusal(`E ${EVIL}`); };
    const stub = new Stub({
      get_settings: settings,
      test_connection: fail,
      check_docker: { ok: true, message: `D ${EVIL}` },
      check_gpu: fail,
      discover_models: { folders: [{ name: `F ${EVIL}`, container: `C ${EVIL}`, running: false, endpoint: `http://x/${EVIL}` }], running: [{ name: `R ${EVIL}`, source: `S ${EVIL}`, endpoint: null }], images: [`I ${EVIL}`], errors: [`X ${EVIL}`] },
      list_containers: [{ name: `K ${EVIL}`, running: false, image: `img ${EVIL}`, status: `st ${EVIL}`, hostPorts: [8001], servedModelName: `N ${EVIL}` }],
      container_logs: `L ${EVIL}`,
      start_model: `T ${EVIL}`,
      save_settings: fail,
    });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    const text = (selector) => page.locator(selector).first().textContent();

    assert.equal(await text('#main h1'), `Box ${EVIL}`);
    assert.equal(await text('#serverSelect option'), `Box ${EVIL}`);
    await page.click('[data-act="diag-all"]');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    assert.deepEqual((await page.locator('.card-value').allTextContents()).slice(0, 2), [`E ${EVIL}`, `D ${EVIL}`]);
    assert.equal(await page.locator('.card-value').nth(4).textContent(), `E ${EVIL}`);

    await nav(page, 'gpu');
    assert.equal(await text('.console'), `E ${EVIL}`);

    await nav(page, 'models');
    await page.locator('.error-box').waitFor();
    assert.equal(await text('.error-box'), `X ${EVIL}`);
    assert.match(await text('#main .sub'), new RegExp(`^Model folders in /m/${EVIL.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
    await page.click('[data-model]');
    assert.equal(await page.evaluate(() => __vantorelTest.state.selectedModel[__vantorelTest.sid()]), `F ${EVIL}`);
    assert.equal(await text('.item.selected .item-title'), `F ${EVIL}`);
    assert.equal(await text('.item.selected .meta'), `container C ${EVIL} · http://x/${EVIL}`);
    await page.click('[data-act="start-model"]');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    await page.click('[data-act="remove-model"]');
    assert.equal(await text('#modalTitle'), `Remove F ${EVIL}?`);
    await modalButton(page, 'Cancel').click();

    await nav(page, 'containers');
    await page.locator('[data-container]').waitFor();
    await page.click('[data-container]');
    assert.equal(await page.evaluate(() => __vantorelTest.state.selectedContainer[__vantorelTest.sid()]), `K ${EVIL}`);
    assert.equal(await text('.item.selected .pill'), `N ${EVIL}`);
    assert.equal(await text('.item.selected .meta'), `img ${EVIL} · st ${EVIL} · http://127.0.0.1:8001/v1`);
    await page.click('[data-act="view-logs"]');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    assert.equal(await text('#logPre'), `L ${EVIL}`);
    assert.equal(await text('#logSelect option'), `K ${EVIL} (stopped)`);

    await nav(page, 'settings');
    await page.click('[data-srv-edit]');
    await modalButton(page, 'Save').click();
    await page.waitForFunction(() => !document.querySelector('#modal .form-error').classList.contains('hidden'));
    assert.equal(await text('#modal .form-error'), `E ${EVIL}`);
    await modalButton(page, 'Cancel').click();
    await page.click(`[data-srv-select="${REMOTE_ID}"]`);
    await page.waitForFunction(() => window.__toasts.some((x) => x.error));
    assert.equal(await lastToast(page), `E ${EVIL}`);

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img').count(), 1, 'only the brand icon is an image');
    assert.deepEqual(errors, []);
  });

  it('survives replies of unexpected shapes without breaking a view or leaving a button disabled', async (t) => {
    const stub = new Stub({
      test_connection: null,
      check_docker: 'Docker 27',
      check_gpu: [],
      discover_models: { folders: 'nope', running: [null, 5], images: null },
      list_containers: { not: 'a list' },
      container_logs: { lines: 3 },
    });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    await page.click('[data-act="diag-all"]');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    assert.equal(await page.locator('button:disabled').count(), 0);
    assert.deepEqual(await page.locator('.card').evaluateAll((cs) => cs.map((c) => c.className)), ['card err', 'card err', 'card err', 'card', 'card']);
    await nav(page, 'models');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    assert.match(await mainText(page), /No model folders found in ~\/models/);
    await nav(page, 'containers');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0);
    assert.match(await page.textContent('.error-box'), /^Unexpected reply: /);
    assert.equal(await page.locator('[data-act="refresh-containers"]').isEnabled(), true);
    assert.deepEqual(errors, []);
  });
});

describe('toast', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('replaces the last toast at once, gives each its own time, errors 8 s', async (t) => {
    let saves = 0;
    const stub = new Stub({ save_settings: (args) => { saves += 1; if (saves === 3) throw new Refusal('Port range is invalid.'); return args.settings; } });
    const { page, context } = await openPage(env, stub, { beforeLoad: (p) => p.clock.install({ time: 0 }) });
    t.after(() => context.close());
    await page.locator('#main h1').waitFor();
    await nav(page, 'settings');
    await page.clock.pauseAt(10000);
    const save = async () => {
      const shown = (await toasts(page)).length;
      await page.click('#vllmForm button[type="submit"]');
      await until(page, (n) => window.__toasts.length > n, shown);
    };

    await save();
    assert.equal(await toastText(page), 'Settings saved');
    await page.clock.runFor(4000);
    await save();
    // The first toast's time is over; the second keeps its own full 4.5 s.
    await page.clock.runFor(4000);
    assert.equal(await toastText(page), 'Settings saved');
    await page.clock.runFor(600);
    assert.equal(await toastText(page), null);

    await save();
    assert.equal(await toastText(page), 'Port range is invalid.');
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast err');
    await page.clock.runFor(7900);
    assert.equal(await toastText(page), 'Port range is invalid.');
    await page.clock.runFor(200);
    assert.equal(await toastText(page), null);
    assert.deepEqual(await toasts(page), [
      { text: 'Settings saved', error: false },
      { text: 'Settings saved', error: false },
      { text: 'Port range is invalid.', error: true },
    ]);
  });
});
