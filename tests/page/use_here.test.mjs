// "Use on this computer": the panel a running model's row opens (URL, key
// hidden until shown, snippets, copy) and the strip of open tunnels with
// Close, against a stub core; and the real core on This Computer, where the
// model's own endpoint is the answer.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  startEnv, openPage, Core, Stub, Refusal, gate, needsCore, needs, localSettings, dockerProfile,
  nav, lastToast, REMOTE_ID, sampleSettings,
} from './harness.mjs';
import { DISCOVERY } from './fixtures.mjs';

const MODEL = 'Qwen3-30B-A3B-Instruct';
const URL = 'http://127.0.0.1:18000/v1';
const KEY = 'k3y-With_Specials-0123456789abcdefghijklmnopqrs';

// A stub core holding open tunnels as the real one would.
function tunnelStub({ apiKey, openReply = null } = {}) {
  const tunnels = [];
  const settings = sampleSettings();
  settings.selectedServerId = REMOTE_ID;
  return new Stub({
    get_settings: settings,
    discover_models: DISCOVERY,
    model_status: { stage: 'ready', container: null, endpoint: null, upSeconds: 5, exitCode: null, diagnosis: null, logTail: '' },
    get_model_settings: { image: null, apiKey: apiKey ?? null },
    get_api_key: { apiKey: apiKey ? KEY : null },
    open_tunnel: async (args) => {
      if (openReply) return openReply(args);
      if (!tunnels.some((t) => t.model === args.model)) {
        tunnels.push({ serverId: args.serverId, model: args.model, localPort: 18000, remotePort: 8000, url: URL, state: 'open' });
      }
      return { localPort: 18000, url: URL, message: `${args.model} is at ${URL} on this computer.` };
    },
    list_tunnels: () => ({ tunnels }),
    close_tunnel: (args) => {
      const at = tunnels.findIndex((t) => t.model === args.model);
      if (at < 0) throw new Refusal(`No tunnel to ${args.model} is open.`);
      tunnels.splice(at, 1);
      return `Closed the tunnel to ${args.model}.`;
    },
  });
}

async function openPanel(page) {
  await nav(page, 'models');
  const button = page.locator(`[data-model="${MODEL}"] [data-act="use-here"]`);
  await button.waitFor();
  await button.click();
  await page.locator('#useHereMessage', { hasText: 'on this computer.' }).or(page.locator('#useHereMessage.error-text')).waitFor();
}

describe('use on this computer, with a stub core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('is offered on running models only, and shows the URL and snippets without a key', async (t) => {
    const stub = tunnelStub();
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await openPanel(page);
    assert.equal(await page.locator('[data-act="use-here"]').count(), 1, 'only the running folder offers it');
    assert.equal(await page.locator('#modalTitle').textContent(), `Use ${MODEL} on this computer`);
    assert.equal(await page.locator('#useHereMessage').textContent(), `${MODEL} is at ${URL} on this computer.`);
    assert.equal(await page.locator('#useHereUrl').textContent(), URL);
    assert.equal(await page.locator('#useHereKeyPart').isHidden(), true, 'a model without a key shows no key');
    assert.equal(await page.locator('#useHereEnv').textContent(), `export OPENAI_BASE_URL='${URL}'\nexport OPENAI_API_KEY='EMPTY'`);
    assert.equal(await page.locator('#useHereCurl').textContent(), `curl '${URL}/models'`);
    assert.equal(stub.count('get_api_key'), 0);
    assert.deepEqual(stub.calls.find((c) => c.command === 'open_tunnel').args, { serverId: REMOTE_ID, model: MODEL });

    // Closed panel: the strip lists the tunnel; Close ends it.
    await page.locator('#modalActions button', { hasText: 'Close' }).click();
    const row = page.locator(`.tunnel-list [data-tunnel-model="${MODEL}"]`);
    await row.waitFor();
    assert.match(await row.innerText(), new RegExp(`${URL.replace(/[./]/g, '\\$&')} · gpu-box port 8000`));
    await row.locator('[data-close-tunnel]').click();
    await page.locator('.tunnel-list').waitFor({ state: 'detached' });
    assert.equal(await lastToast(page), `Closed the tunnel to ${MODEL}.`);
    assert.deepEqual(stub.calls.find((c) => c.command === 'close_tunnel').args, { serverId: REMOTE_ID, model: MODEL });
    assert.deepEqual(errors, []);
  });

  it('keeps the key hidden until Show or Copy asks for it', async (t) => {
    const stub = tunnelStub({ apiKey: true });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']).catch(() => {});
    await openPanel(page);
    assert.equal(await page.locator('#useHereKeyPart').isVisible(), true);
    assert.equal(await page.locator('#useHereKey').textContent(), '••••••••');
    assert.ok(!(await page.locator('#modalBody').innerText()).includes(KEY), 'the key is on screen before it was asked for');
    assert.equal(await page.locator('#useHereCurl').textContent(), `curl -H "Authorization: Bearer $OPENAI_API_KEY" '${URL}/models'`);
    assert.equal(stub.count('get_api_key'), 0, 'the key was fetched before the user asked');

    await page.click('#useHereCopyKey');
    await page.waitForFunction(() => window.__toasts.some((x) => x.text === 'Copied.'));
    assert.equal(stub.count('get_api_key'), 1);
    assert.equal(await page.locator('#useHereKey').textContent(), '••••••••', 'Copy does not show it');

    await page.click('#useHereShowKey');
    await page.locator('#useHereKey', { hasText: KEY }).waitFor();
    assert.equal(await page.locator('#useHereEnv').textContent(), `export OPENAI_BASE_URL='${URL}'\nexport OPENAI_API_KEY='${KEY}'`);
    assert.deepEqual(errors, []);
  });

  it('shows a refusal in the panel and opens no strip', async (t) => {
    const held = gate();
    const stub = tunnelStub({
      openReply: async () => {
        await held;
        throw new Refusal('Port 18000 on this computer is in use.');
      },
    });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.locator(`[data-model="${MODEL}"] [data-act="use-here"]`).click();
    assert.equal((await page.locator('#useHereMessage').textContent()).trim(), 'Opening a tunnel…');
    assert.equal(await page.locator('#useHereMessage .spinner').count(), 1);
    held.open();
    await page.locator('#useHereMessage.error-text').waitFor();
    assert.equal(await page.locator('#useHereMessage').textContent(), 'Port 18000 on this computer is in use.');
    assert.equal(await page.locator('#useHereUrlPart').isHidden(), true);
    await page.locator('#modalActions button', { hasText: 'Close' }).click();
    assert.equal(await page.locator('.tunnel-list').count(), 0);
    assert.deepEqual(errors, []);
  });
});

describe('use on this computer, against the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('gives a model on This Computer its own endpoint', async (t) => {
    if (!needsCore(t) || !needs(t, ['VANTOREL_TEST_DOCKER_HOST', 'VANTOREL_TEST_IMAGE'])) return;
    const PORT = 18640;
    const dir = join(process.env.TMPDIR || '/tmp', `vantorel-page-usehere-${process.pid}`);
    const models = join(dir, 'models');
    mkdirSync(join(models, 'here-chat'), { recursive: true });
    const core = new Core({
      settings: localSettings(models, { image: process.env.VANTOREL_TEST_IMAGE, portRangeStart: PORT, portRangeEnd: PORT + 9 }),
      profile: dockerProfile({ readinessInEngine: true }),
    });
    const docker = (...args) => execFileSync('docker', args, { env: { ...process.env, DOCKER_HOST: process.env.VANTOREL_TEST_DOCKER_HOST }, encoding: 'utf8' });
    t.after(async () => {
      for (const name of docker('ps', '-a', '--format', '{{.Names}}').split('\n')) {
        if (name.includes('here-chat')) docker('rm', '-f', name);
      }
      await core.close();
    });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.click('[data-model="here-chat"]');
    await page.click('[data-act="start-model"]');
    await page.locator('[data-model="here-chat"] .pill.green', { hasText: 'Running' }).waitFor({ timeout: 60000 });
    const port = Number(/127\.0\.0\.1:(\d+)\/v1/.exec(await page.locator('[data-model="here-chat"] .meta:not(.facts-line)').textContent())[1]);
    await page.locator('[data-model="here-chat"] [data-act="use-here"]').click();
    const url = `http://127.0.0.1:${port}/v1`;
    await page.locator('#useHereMessage', { hasText: 'on this computer.' }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#useHereMessage').textContent(), `here-chat is at ${url} on this computer.`);
    assert.equal(await page.locator('#useHereUrl').textContent(), url);
    assert.equal((await core.call('list_tunnels')).tunnels.length, 0, 'This Computer needs no tunnel');
    assert.deepEqual(errors, []);
  });
});
