// The Logs view's follow, search, line count and save, with the real core
// and the real engine.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  startEnv, openPage, Core, needsCore, needs, localSettings, dockerProfile, nav, until, lastToast,
} from './harness.mjs';

const docker = (...args) => execFileSync('docker', args, { env: { ...process.env, DOCKER_HOST: process.env.VANTOREL_TEST_DOCKER_HOST }, encoding: 'utf8' });

// A container named `name` running `script` on the test engine, and a real
// core beside it; both go when the test ends (the container may be gone
// already).
function loggingContainer(t, name, script) {
  docker('run', '-d', '--name', name, '--entrypoint', '/bin/sh', process.env.VANTOREL_TEST_IMAGE, '-c', script);
  const core = new Core({ settings: localSettings('/tmp'), profile: dockerProfile() });
  t.after(async () => {
    try { docker('rm', '-f', name); } catch { /* already gone */ }
    await core.close();
  });
  return core;
}

describe('logs view with the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('follows, searches, filters, changes the line count and saves', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE'])) return;
    const name = `pl-follow-${process.pid}`;
    // Numbered lines with characters that mean something in HTML, one every 50 ms.
    const core = loggingContainer(t, name,
      'i=1; while [ $i -le 400 ]; do echo "<b>line $i</b> & \\"q\\""; i=$((i+1)); sleep 0.05; done; sleep 600');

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
    // (On every line, so the lines drawn at the end have matches whatever
    // line the container has reached.)
    await page.fill('#logSearch', '<b>line');
    const marks = await page.locator('#logPre mark').allTextContents();
    assert.ok(marks.length > 0 && marks.every((m) => m === '<b>line'), JSON.stringify(marks));
    // The count is of the whole log; the marks are in the lines drawn (read
    // at once, as a poll may add lines).
    const seen = await page.evaluate(() => ({
      count: Number(document.querySelector('#logMatchCount').textContent.split(' ')[0]),
      inLog: document.querySelector('#logPre').textContent.split('<b>line').length - 1,
      drawn: [...document.querySelectorAll('#logPre > .log-chunk:not(.off)')].map((el) => el.textContent).join('').split('<b>line').length - 1,
      marks: document.querySelectorAll('#logPre mark').length,
    }));
    assert.ok(seen.count === seen.inLog && seen.marks === seen.drawn && seen.marks > 0, JSON.stringify(seen));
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

  it('keeps a long log whole, marks what is on screen, and follows only from the end', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE'])) return;
    const name = `pl-long-${process.pid}`;
    // 5,000 lines at once, then one more every 100 ms.
    const core = loggingContainer(t, name,
      'i=1; while [ $i -le 5000 ]; do echo "<b>line $i</b> & x"; i=$((i+1)); done; ' +
      'while :; do echo "<b>line $i</b> & x"; i=$((i+1)); sleep 0.1; done');
    const saved = [];
    const { page, context, errors } = await openPage(env, core, { saveFile: (options) => { saved.push(options); return '/tmp/where/x.log'; } });
    t.after(() => context.close());
    await nav(page, 'logs');
    await page.locator(`#logSelect option[value="${name}"]`).waitFor({ state: 'attached', timeout: 30000 });
    await page.selectOption('#logSelect', name);
    await until(page, () => /line \d+/.test(document.querySelector('#logPre').textContent));
    await page.selectOption('#logLines', '5000');
    await until(page, () => (document.querySelector('#logPre').textContent.match(/\n/g) || []).length === 5000);

    const atEnd = () => page.$eval('#logPre', (pre) => pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 8);
    // Matches and marks in the parts of the console on screen.
    const onScreen = (needle) => page.$eval('#logPre', (pre, needle) => {
      const box = pre.getBoundingClientRect();
      const top = box.top + pre.clientTop;
      let matches = 0;
      let marks = 0;
      for (const part of pre.children) {
        const r = part.getBoundingClientRect();
        if (r.bottom <= top || r.top >= top + pre.clientHeight) continue;
        matches += part.textContent.split(needle).length - 1;
        marks += [...part.querySelectorAll('mark')].filter((m) => m.textContent === needle).length;
      }
      return { matches, marks };
    }, needle);
    assert.ok(await atEnd());

    // The count covers the whole log; every match on screen is marked, at
    // the end and after scrolling to the top.
    const text = await page.textContent('#logPre');
    const expected = text.split('7</b>').length - 1;
    await page.fill('#logSearch', '7</b>');
    assert.equal(await page.textContent('#logMatchCount'), `${expected} matches`);
    const end = await onScreen('7</b>');
    assert.ok(end.matches > 0 && end.marks === end.matches, JSON.stringify(end));
    await page.$eval('#logPre', (pre) => { pre.scrollTop = 0; });
    await until(page, () => document.querySelector('#logPre mark') !== null &&
      document.querySelector('#logPre').firstElementChild.querySelector('mark') !== null);
    const top = await onScreen('7</b>');
    assert.ok(top.matches > 0 && top.marks === top.matches, JSON.stringify(top));
    assert.equal(await page.textContent('#logPre'), text);

    // Only matching lines, and back.
    await page.check('#logOnlyMatching');
    const shown = (await page.textContent('#logPre')).split('\n').filter(Boolean);
    assert.equal(shown.length, expected);
    assert.ok(shown.every((l) => l.endsWith('7</b> & x')), JSON.stringify(shown.slice(0, 3)));
    await page.uncheck('#logOnlyMatching');
    await page.fill('#logSearch', '');
    assert.equal(await page.textContent('#logPre'), text);
    assert.equal(await page.locator('#logPre mark').count(), 0);

    // Save… writes the whole log, not what is on screen.
    await page.click('[data-act="save-logs"]');
    await until(page, () => window.__toasts.length > 0);
    assert.equal(saved.length, 1);
    assert.equal(saved[0].text, text);

    // Following: the view stays where the user scrolled to, and keeps to the
    // end while the user is there.
    const lastLine = () => page.$eval('#logPre', (pre) => Number([...pre.textContent.matchAll(/line (\d+)/g)].at(-1)[1]));
    const grows = async () => {
      const from = await lastLine();
      const polls = core.count('follow_logs');
      await until(page, (n) => Number([...document.querySelector('#logPre').textContent.matchAll(/line (\d+)/g)].at(-1)[1]) > n, from, 20000);
      while (core.count('follow_logs') < polls + 1) await new Promise((r) => setTimeout(r, 50));
    };
    await page.click('[data-act="follow-logs"]');
    await grows();
    assert.ok(await atEnd());
    await page.$eval('#logPre', (pre) => { pre.scrollTop = 0; });
    // A selection in the lines on screen outlives the polls.
    const selected = await page.$eval('#logPre', (pre) => {
      const range = document.createRange();
      range.setStart(pre.firstElementChild.firstChild, 3);
      range.setEnd(pre.firstElementChild.firstChild, 40);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      return getSelection().toString();
    });
    await grows();
    await grows();
    assert.equal(await page.$eval('#logPre', (pre) => pre.scrollTop), 0);
    assert.equal(await page.evaluate(() => getSelection().toString()), selected);
    await page.$eval('#logPre', (pre) => { pre.scrollTop = pre.scrollHeight; });
    await grows();
    await grows();
    assert.ok(await atEnd());
    await page.click('[data-act="follow-logs"]');
    assert.deepEqual(errors, []);
  });

  it('keeps the last 20,000 lines while following, from the end', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE'])) return;
    const name = `pl-cap-${process.pid}`;
    // 150 lines (a block and a half), then 24,850 more at once when the test
    // says so: the last block fills up, and the cap cuts into the first.
    const core = loggingContainer(t, name,
      'i=1; while [ $i -le 150 ]; do echo "line $i"; i=$((i+1)); done; while [ ! -e /tmp/go ]; do sleep 0.1; done; ' +
      'while [ $i -le 25000 ]; do echo "line $i"; i=$((i+1)); done; sleep 600');
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'logs');
    await page.locator(`#logSelect option[value="${name}"]`).waitFor({ state: 'attached', timeout: 30000 });
    await page.selectOption('#logSelect', name);
    await until(page, () => document.querySelector('#logPre').textContent.includes('line 150\n'));
    await page.click('[data-act="follow-logs"]');
    await until(page, () => document.querySelector('[data-act="follow-logs"]').getAttribute('aria-pressed') === 'true');
    while (core.count('follow_logs') < 2) await new Promise((r) => setTimeout(r, 50));
    docker('exec', name, '/bin/sh', '-c', ': > /tmp/go');
    await until(page, () => document.querySelector('#logPre').textContent.endsWith('line 25000\n'), null, 30000);
    const numbers = await page.$eval('#logPre', (pre) => pre.textContent.split('\n').filter(Boolean).map((l) => Number(l.slice(5))));
    assert.equal(numbers.length, 20000);
    assert.equal(numbers[0], 5001);
    assert.ok(numbers.every((n, i) => n === 5001 + i));
    assert.ok(await page.$eval('#logPre', (pre) => pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 8));
    await page.click('[data-act="follow-logs"]');
    assert.deepEqual(errors, []);
  });

  it('stops following a removed container with Docker\'s text', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE'])) return;
    const name = `pl-gone-${process.pid}`;
    const core = loggingContainer(t, name, 'echo hello; sleep 600');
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
