// The endpoint test dialog of the Models view, against the real core and a
// stand-in model server on the test Docker engine.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { startEnv, openPage, Core, needsCore, needs, localSettings, dockerProfile, nav, ROOT } from './harness.mjs';

const PORT = 18610;

// Makes the engine's published port answer on this machine's 127.0.0.1,
// where the product's curl asks.
function startRelay(port) {
  const relay = spawn('python3', [join(ROOT, 'tests/support/netns_relay.py'), process.env.VANTOREL_TEST_DOCKER_NETNS, String(port)], { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve) => relay.stdout.once('data', () => resolve(relay)));
}

describe('endpoint test dialog against the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('sends the prompt from the server and shows the reply, timings and curl command', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE', 'VANTOREL_TEST_DOCKER_NETNS'])) return;
    const dir = join(process.env.TMPDIR || '/tmp', `vantorel-page-endpoint-${process.pid}`);
    const models = join(dir, 'models');
    mkdirSync(join(models, 'echo-chat'), { recursive: true });
    mkdirSync(join(models, 'idle-chat'), { recursive: true });
    const core = new Core({
      settings: localSettings(models, { image: process.env.VANTOREL_TEST_IMAGE, extraArgs: '--chat-delay 0.3', portRangeStart: PORT, portRangeEnd: PORT + 9 }),
      profile: dockerProfile({ readinessInEngine: true }),
    });
    const docker = (...args) => execFileSync('docker', args, { env: { ...process.env, DOCKER_HOST: process.env.VANTOREL_TEST_DOCKER_HOST }, encoding: 'utf8' });
    let relay = null;
    t.after(async () => {
      if (relay) relay.kill('SIGKILL');
      for (const name of docker('ps', '-a', '--format', '{{.Names}}').split('\n')) {
        if (name.includes('echo-chat')) docker('rm', '-f', name);
      }
      await core.close();
    });
    const { page, context } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.click('[data-model="idle-chat"]');
    assert.equal(await page.locator('[data-act="test-endpoint"]').count(), 0, 'no Test without an endpoint');

    await page.click('[data-model="echo-chat"]');
    await page.click('[data-act="start-model"]');
    await page.locator('[data-model="echo-chat"] .pill.green', { hasText: 'Running' }).waitFor({ timeout: 60000 });
    // Relayed only now: a listener on the port beforehand would make the
    // start pick the next one.
    const port = Number(/127\.0\.0\.1:(\d+)\/v1/.exec(await page.locator('[data-model="echo-chat"] .meta:not(.facts-line)').textContent())[1]);
    relay = await startRelay(port);
    await page.click('[data-act="test-endpoint"]');
    assert.equal(await page.locator('#modalTitle').textContent(), 'Test echo-chat');
    assert.equal(await page.locator('#endpointPrompt').inputValue(), 'Say hello in one short sentence.');

    const prompt = 'Quote \' and "double" and $(date) — ünïcode';
    await page.fill('#endpointPrompt', prompt);
    await page.click('#endpointSend');
    assert.equal(await page.locator('#endpointSend').isDisabled(), true);
    assert.equal(await page.locator('#endpointSend .spinner').count(), 1);
    await page.waitForFunction(() => document.querySelector('#endpointMessage').textContent !== '', null, { timeout: 60000 });
    assert.match(await page.locator('#endpointMessage').textContent(), /^Answered in \d+\.\d\d s \(first token \d+\.\d\d s(, \d+(\.\d)? tokens\/s|; too short to measure tokens\/s)\)\.$/);
    const reply = await page.locator('#endpointReply').textContent();
    assert.ok(reply.startsWith('Echo: '), reply);
    assert.equal(JSON.parse(reply.slice(6)).messages[0].content, prompt);
    // The time is said once, in the message; the line below the reply adds the token count.
    assert.equal(await page.locator('#endpointTimings').textContent(), '7 tokens');
    assert.equal(await page.locator('#endpointReplyPart .part-label').textContent(), 'Reply');
    assert.equal(await page.locator('#endpointCurlRow .part-label').textContent(), 'Same request with curl');
    const curl = await page.locator('#endpointCurl').textContent();
    assert.ok(curl.startsWith(`curl -sS 'http://127.0.0.1:${port}/v1/chat/completions' -H 'Content-Type: application/json' -d '`), curl);
    assert.ok(curl.includes('Quote \'\\\'\' and'), curl);
    assert.equal(await page.locator('#endpointSend').textContent(), 'Send');
    assert.equal(await page.locator('#endpointCopy').textContent(), 'Copy');
  });
});
