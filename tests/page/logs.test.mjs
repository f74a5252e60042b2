// The Logs view's follow, search, line count and save, with the real core
// and the real engine.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  startEnv, openPage, Core, needsCore, needs, localSettings, dockerProfile, nav, until, lastToast,
} from './harness.mjs';

const docker = (...args) => execFileSync('docker', args, { env: { ...process.env, DOCKER_HOST: process.env.VANTOREL_TEST_DOCKER_HOST }, encoding: 'utf8' });

describe('logs view with the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('follows, searches, filters, changes the line count and saves', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE'])) return;
    const name = `pl-follow-${process.pid}`;
    // Numbered lines with characters that mean something in HTML, one every 50 ms.
    docker('run', '-d', '--name', name, '--entrypoint', '/bin/sh', process.env.VANTOREL_TEST_IMAGE, '-c',
      'i=1; while [ $i -le 400 ]; do echo "<b>line $i</b> & \\"q\\""; i=$((i+1)); sleep 0.05; done; sleep 600');
    const core = new Core({ settings: localSettings('/tmp'), profile: dockerProfile() });
    t.after(async () => {
      docker('rm', '-f', name);
      await core.close();
    });

    const saved = [];
    const { page, context, errors } = await openPage(env, core, { saveFile: (options) => { saved.push(options); return '/tmp/where/' + options.suggestedName; } });
    t.after(() => context.close());
    await nav(page, 'logs');
    await page.locator(`#logSelect option[value="${name}"]`).waitFor({ state: 'attached', timeout: 30000 });
    await page.selectOption('#logSelect', name);
    await until(page, () => /line \d+/.test(document.querySelector('#logPre').textContent));
    assert.equal(core.count('container_logs'), 1);
    assert.equal(core.calls.find((c) => c.command === 'container_logs').args.tail, 200);

    // Follow: the log grows without repeats, every 2 s.
    await page.click('[data-act="follow-logs"]');
    assert.equal(await page.getAttribute('[data-act="follow-logs"]', 'aria-pressed'), 'true');
    const lineNumbers = () => page.evaluate(() => [...document.querySelector('#logPre').textContent.matchAll(/line (\d+)/g)].map((m) => Number(m[1])));
    const before = (await lineNumbers()).at(-1);
    await until(page, (n) => [...document.querySelector('#logPre').textContent.matchAll(/line (\d+)/g)].length > 0 &&
      Number([...document.querySelector('#logPre').textContent.matchAll(/line (\d+)/g)].at(-1)[1]) > n + 40, before, 20000);
    const numbers = await lineNumbers();
    assert.deepEqual(numbers, Array.from({ length: numbers.length }, (_, i) => numbers[0] + i));
    const follows = core.calls.filter((c) => c.command === 'follow_logs');
    assert.equal(follows[0].args.since, null);
    assert.ok(follows.slice(1).every((c) => typeof c.args.since === 'string'));

    // Search: literal text, highlighted and escaped, with a count.
    await page.fill('#logSearch', '<b>line 1');
    const marks = await page.locator('#logPre mark').allTextContents();
    assert.ok(marks.length > 0 && marks.every((m) => m === '<b>line 1'), JSON.stringify(marks));
    const count = Number((await page.textContent('#logMatchCount')).split(' ')[0]);
    assert.equal(count, marks.length);
    assert.equal(await page.locator('#logPre b').count(), 0);
    await page.fill('#logSearch', '.*');
    assert.match(await page.textContent('#logMatchCount'), /^0 matches$/);

    // Only matching lines.
    await page.fill('#logSearch', 'line 12');
    await page.check('#logOnlyMatching');
    const shown = (await page.textContent('#logPre')).split('\n').filter(Boolean);
    assert.ok(shown.length > 0 && shown.every((l) => l.includes('line 12')), JSON.stringify(shown));
    await page.uncheck('#logOnlyMatching');
    await page.fill('#logSearch', '');

    // Follow off: no more polls.
    await page.click('[data-act="follow-logs"]');
    assert.equal(await page.getAttribute('[data-act="follow-logs"]', 'aria-pressed'), 'false');
    const polls = core.count('follow_logs');
    await new Promise((r) => setTimeout(r, 2600));
    assert.equal(core.count('follow_logs'), polls);

    // Line count: the next load asks for that many lines.
    await page.selectOption('#logLines', '1000');
    await until(page, () => document.querySelector('.sub').textContent.startsWith('Last 1000 lines'));
    await until(page, () => !document.querySelector('[data-act="load-logs"] .spinner'));
    assert.equal(core.calls.filter((c) => c.command === 'container_logs').at(-1).args.tail, 1000);

    // Save…: the log text through the bridge's save dialog.
    await page.click('[data-act="save-logs"]');
    await until(page, () => window.__toasts.length > 0);
    assert.equal(saved.length, 1);
    assert.equal(saved[0].suggestedName, name + '.log');
    assert.equal(saved[0].text, await page.textContent('#logPre'));
    assert.equal(await lastToast(page), `Saved /tmp/where/${name}.log`);

    // Leaving the view stops following.
    await page.click('[data-act="follow-logs"]');
    await nav(page, 'dashboard');
    const afterLeave = core.count('follow_logs');
    await new Promise((r) => setTimeout(r, 2600));
    assert.equal(core.count('follow_logs'), afterLeave);
    assert.deepEqual(errors, []);
  });

  it('stops following a removed container with Docker\'s text', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE'])) return;
    const name = `pl-gone-${process.pid}`;
    docker('run', '-d', '--name', name, '--entrypoint', '/bin/sh', process.env.VANTOREL_TEST_IMAGE, '-c', 'echo hello; sleep 600');
    const core = new Core({ settings: localSettings('/tmp'), profile: dockerProfile() });
    t.after(async () => {
      try { docker('rm', '-f', name); } catch { /* already gone */ }
      await core.close();
    });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'logs');
    await page.locator(`#logSelect option[value="${name}"]`).waitFor({ state: 'attached', timeout: 30000 });
    await page.selectOption('#logSelect', name);
    await until(page, () => document.querySelector('#logPre').textContent.includes('hello'));
    await page.click('[data-act="follow-logs"]');
    await until(page, () => document.querySelector('[data-act="follow-logs"]').getAttribute('aria-pressed') === 'true');
    docker('rm', '-f', name);
    await until(page, () => window.__toasts.some((x) => x.error), null, 20000);
    // Docker's own words, which depend on how far the removal had gone.
    assert.match(await lastToast(page), /^Failed to load logs\. Error response from daemon: /);
    assert.equal(await page.getAttribute('[data-act="follow-logs"]', 'aria-pressed'), 'false');
    assert.match(await page.textContent('#logPre'), /hello/);
    assert.deepEqual(errors, []);
  });
});
