// Screenshots of every view (and the two dialogs) in light and dark at the
// window's default and minimum sizes, written to test-artifacts/page/ for a
// person to look at. The only assertions are that nothing broke on the way.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startEnv, openPage, Stub, nav, ROOT, button, REMOTE_ID } from './harness.mjs';
import { richTable } from './fixtures.mjs';

const OUT = join(ROOT, 'test-artifacts', 'page');

const LONG = 'a-model-folder-with-a-name-that-goes-on-and-on-'.repeat(4);

// Views whose replies differ from the healthy defaults.
const TABLES = {
  'long-texts': richTable({
    test_connection: { ok: false, message: 'ssh: connect to host gpu.lab port 22: ' + 'Connection timed out after many retries; '.repeat(6) },
    discover_models: { folders: [{ name: LONG, container: 'vllm-' + LONG, running: true, endpoint: 'http://127.0.0.1:8000/v1' }], running: [], images: [], errors: ['find: ' + LONG + ': Permission denied'] },
  }),
  // One healthy server with two GPUs beside one that cannot be reached.
  // The same two servers as one fleet_status each: condition words, and
  // the ssh error behind the toggle.
  'fleet-conditions': richTable({
    fleet_status: ({ serverId }) => (serverId === REMOTE_ID
      ? {
        connection: { ok: false, message: 'ssh: connect to host gpu.lab port 2222: Connection refused' },
        gpuStats: { sampledAt: null, gpus: [], processes: [], error: 'GPU query failed: ssh: connect to host gpu.lab port 2222: Connection refused' },
        models: { folders: [], running: [], images: [], errors: ['Failed to discover models: ssh: connect to host gpu.lab port 2222: Connection refused'] },
        condition: { words: 'Unreachable', tone: 'error', details: 'ssh: connect to host gpu.lab port 2222: Connection refused' },
      }
      : {
        connection: { ok: true, message: 'Connected' },
        gpuStats: { sampledAt: '2026-12-17T06:00:00Z', gpus: [0, 1].map((index) => ({ index, uuid: `GPU-${index}`, name: 'NVIDIA RTX 6000 Ada Generation', memoryUsedMiB: index ? 1024 : 33562, memoryTotalMiB: 49140, utilizationPercent: index ? 0 : 12, temperatureC: 47, powerW: 92, powerLimitW: 300 })), processes: [], error: null },
        models: { folders: [], running: [{ name: 'Qwen3-8B', source: 'vllm/vllm-openai:latest · container vllm-qwen3', endpoint: 'http://127.0.0.1:8000/v1' }, { name: 'Llama-3.1-8B', source: 'vllm/vllm-openai:latest · container vllm-llama', endpoint: 'http://127.0.0.1:8001/v1' }], images: [], errors: [] },
        condition: { words: '2 models ready', tone: 'ok', details: '' },
      }),
  }),
  fleet: richTable({
    test_connection: ({ serverId }) => (serverId === REMOTE_ID
      ? { ok: false, message: 'ssh: connect to host gpu.lab port 2222: Connection refused' }
      : { ok: true, message: 'Connected' }),
    gpu_stats: ({ serverId }) => (serverId === REMOTE_ID
      ? { sampledAt: null, gpus: [], processes: [], error: 'GPU query failed: ssh: connect to host gpu.lab port 2222: Connection refused' }
      : {
        sampledAt: '2026-12-17T06:00:00Z',
        gpus: [0, 1].map((index) => ({ index, uuid: `GPU-${index}`, name: 'NVIDIA RTX 6000 Ada Generation', memoryUsedMiB: index ? 1024 : 33562, memoryTotalMiB: 49140, utilizationPercent: index ? 0 : 12, temperatureC: 47, powerW: 92, powerLimitW: 300 })),
        processes: [],
        error: null,
      }),
  }),
};

const SHOTS = {
  dashboard: async (page) => {
    await page.click('[data-act="diag-all"]');
    await page.locator('.card.ok').nth(2).waitFor();
  },
  models: async (page) => {
    await nav(page, 'models');
    await page.click('[data-model="Llama-3.1-8B-Instruct"]');
  },
  containers: async (page) => {
    await nav(page, 'containers');
    await page.click('[data-container="vllm-qwen3-30b-a3b-instruct"]');
  },
  gpu: async (page) => {
    await nav(page, 'gpu');
    await page.locator('.console', { hasText: 'NVIDIA-SMI' }).waitFor();
  },
  logs: async (page) => {
    await nav(page, 'containers');
    await page.click('[data-container="vllm-qwen3-30b-a3b-instruct"]');
    await page.click('[data-act="view-logs"]');
    await page.locator('#logPre', { hasText: 'INFO' }).waitFor();
  },
  settings: async (page) => { await nav(page, 'settings'); },
  fleet: async (page) => {
    await nav(page, 'fleet');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0 && Object.keys(__vantorelTest.state.refreshedAt).length === 2);
  },
  'fleet-conditions': async (page) => {
    await nav(page, 'fleet');
    await page.waitForFunction(() => __vantorelTest.state.busy.size === 0 && Object.keys(__vantorelTest.state.fleetCondition).length === 2);
    await page.click('[data-fleet-details]');
  },
  'server-form': async (page) => {
    await nav(page, 'settings');
    await page.click('[data-act="add-server"]');
    await page.fill('#srvPort', '70000');
    await page.click('#modalActions button:text-is("Save")');
    await page.locator('.form-error:not(.hidden)').waitFor();
  },
  'long-texts': async (page) => {
    await page.click('[data-act="diag-connection"]');
    await page.locator('.card.err').waitFor();
    await nav(page, 'models');
    await page.locator('[data-model]').first().click();
  },
  'confirm-remove': async (page) => {
    await nav(page, 'models');
    await page.click('[data-model="gemma-3-27b-it"]');
    await button(page, 'Remove Model').click();
    await page.locator('#modal:not(.hidden)').waitFor();
  },
};

describe('screenshots', () => {
  let env;
  before(async () => { env = await startEnv(); mkdirSync(OUT, { recursive: true }); });
  after(async () => { await env.close(); });

  for (const colorScheme of ['light', 'dark']) {
    for (const [width, height] of [[1180, 760], [900, 600]]) {
      it(`every view, ${colorScheme}, ${width}x${height}`, async (t) => {
        for (const [name, prepare] of Object.entries(SHOTS)) {
          const { page, context, errors } = await openPage(env, new Stub(TABLES[name] || richTable()), { width, height, colorScheme });
          await page.emulateMedia({ colorScheme });
          await page.locator('#main h1').waitFor();
          await prepare(page);
          await page.evaluate(() => document.fonts.ready);
          await page.screenshot({ path: join(OUT, `${name}-${colorScheme}-${width}x${height}.png`), animations: 'disabled' });
          assert.deepEqual(errors, [], name);
          await context.close();
        }
      });
    }
  }
});
