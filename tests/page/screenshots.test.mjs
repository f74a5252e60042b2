// Screenshots of every view (and the two dialogs) in light and dark at the
// window's default and minimum sizes, written to test-artifacts/page/ for a
// person to look at. The only assertions are that nothing broke on the way.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startEnv, openPage, Stub, nav, ROOT, button, REMOTE_ID } from './harness.mjs';
import { DISCOVERY, richTable } from './fixtures.mjs';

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
        condition: { words: '2 models running', tone: 'ok', details: '' },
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
  'first-screen': richTable({
    discover_models: { folders: [], running: [], images: [], errors: ['Model directory not found: ~/models', 'Docker is not available on this machine.'] },
  }),
  // One model loading, one whose start failed, one ready.
  'model-states': richTable({
    discover_models: {
      ...DISCOVERY,
      folders: DISCOVERY.folders.map((f) => (f.name === 'gemma-3-27b-it' ? { ...f, container: 'vllm-gemma-3-27b-it', running: true, endpoint: 'http://127.0.0.1:8001/v1' } : f)),
      running: [...DISCOVERY.running, { name: 'gemma-3-27b-it', source: 'vllm/vllm-openai:cu130-nightly · container vllm-gemma-3-27b-it', endpoint: 'http://127.0.0.1:8001/v1' }],
    },
    gpu_stats: { sampledAt: null, gpus: [], processes: [], error: 'GPU query failed: sh: 1: nvidia-smi: not found' },
    model_status: ({ model }) => ({
      'gemma-3-27b-it': { stage: 'starting', container: 'vllm-gemma-3-27b-it', endpoint: null, upSeconds: 42, exitCode: null, diagnosis: null, logTail: '' },
      'Qwen3-30B-A3B-Instruct': { stage: 'ready', container: 'vllm-qwen3-30b-a3b-instruct', endpoint: 'http://127.0.0.1:8000/v1', upSeconds: 900, exitCode: null, diagnosis: null, logTail: '' },
      'Llama-3.1-8B-Instruct': { stage: 'exited', container: 'vllm-llama-3-1-8b-instruct', endpoint: null, upSeconds: null, exitCode: 1, diagnosis: 'The GPU has too little free memory for this model.', logTail: Array.from({ length: 39 }, (_, i) => `INFO loading shard ${i + 1} of 39`).concat('ValueError: No available memory for the cache blocks.').join('\n') },
    })[model],
    start_model: 'Started vllm-llama-3-1-8b-instruct on port 8002: http://127.0.0.1:8002/v1.',
    test_endpoint: { ok: true, message: 'Answered in 0.12 s (first token 0.05 s, 58.3 tokens/s).', reply: 'Hello! How can I help you today?', firstTokenMs: 52, totalMs: 126, completionTokens: 9, tokensPerSecond: 58.3, curl: `curl -sS 'http://127.0.0.1:8000/v1/chat/completions' -H 'Content-Type: application/json' -d '{"model":"Qwen3-30B-A3B-Instruct","messages":[{"role":"user","content":"Say hello in one short sentence."}]}'` },
  }),
  'gpu-none': richTable({
    check_gpu: { name: 'Unknown', memory: 'GPU query failed', raw: 'sh: 1: nvidia-smi: not found' },
    gpu_stats: { sampledAt: null, gpus: [], processes: [], error: 'GPU query failed: sh: 1: nvidia-smi: not found' },
  }),
  'gpu-live': richTable({
    gpu_stats: {
      sampledAt: '2026-12-17T06:00:00Z',
      gpus: [0, 1].map((index) => ({ index, uuid: `GPU-${index}`, name: 'NVIDIA A100-SXM4-80GB', memoryUsedMiB: index ? 1024 : 61440, memoryTotalMiB: 81920, utilizationPercent: index ? 0 : 87, temperatureC: 47, powerW: 192, powerLimitW: 400 })),
      processes: [{ gpuIndex: 0, pid: 4242, name: 'VLLM::EngineCore', memoryMiB: 60416, container: 'vllm-qwen3-30b-a3b-instruct', model: 'Qwen3-30B-A3B-Instruct' }],
      error: null,
    },
  }),
};
TABLES['endpoint-test'] = TABLES['model-states'];
TABLES['exited-model'] = TABLES['model-states'];
TABLES['fit-check'] = richTable({
  gpu_stats: {
    sampledAt: '2026-12-17T06:00:00Z',
    gpus: [{ index: 0, uuid: 'GPU-0', name: 'NVIDIA RTX 4090', memoryUsedMiB: 21402, memoryTotalMiB: 24576, utilizationPercent: 97, temperatureC: 71, powerW: 402, powerLimitW: 450 }],
    processes: [{ gpuIndex: 0, pid: 4242, name: 'VLLM::EngineCore', memoryMiB: 20480, container: 'vllm-qwen2-7b', model: 'Qwen2-7B' }, { gpuIndex: 0, pid: 5151, name: 'python3', memoryMiB: 900, container: null, model: null }],
    error: null,
  },
});

const SHOTS = {
  'first-screen': async (page) => {
    await nav(page, 'models');
    await page.locator('.first-step').waitFor();
  },
  'model-states': async (page) => {
    await nav(page, 'models');
    await page.locator('[data-stage="starting"]').waitFor();
    await page.click('[data-model="gemma-3-27b-it"]');
  },
  'exited-model': async (page) => {
    await nav(page, 'models');
    await page.click('[data-model="Llama-3.1-8B-Instruct"]');
    await page.click('[data-act="start-model"]');
    await page.locator('.readiness-failure').waitFor();
    await page.locator('.readiness-failure').scrollIntoViewIfNeeded();
  },
  'endpoint-test': async (page) => {
    await nav(page, 'models');
    await page.locator('[data-stage="ready"]').waitFor();
    await page.click('[data-model="Qwen3-30B-A3B-Instruct"]');
    await page.click('[data-act="test-endpoint"]');
    await page.click('#endpointSend');
    await page.locator('#endpointCurlRow:not(.hidden)').waitFor();
  },
  'fit-check': async (page) => {
    await nav(page, 'models');
    await page.click('[data-model="gemma-3-27b-it"]');
    await page.click('[data-act="start-model"]');
    await page.locator('#modal:not(.hidden) .fit-holders').waitFor();
  },
  'gpu-none': async (page) => {
    await nav(page, 'gpu');
    await page.locator('.gpu-none').waitFor();
  },
  'gpu-live': async (page) => {
    await nav(page, 'gpu');
    await page.locator('.gpu-row[data-gpu="1"]').waitFor();
    await page.evaluate(() => {
      const { state, sid, recordGpuHistory, render } = __vantorelTest;
      const id = sid();
      const now = state.gpuStats[id].at;
      for (let i = 40; i >= 0; i--) {
        const sample = structuredClone(state.gpuStats[id]);
        sample.gpus[0].utilizationPercent = 50 + 40 * Math.sin(i / 4);
        sample.gpus[1].utilizationPercent = 10 + 10 * Math.cos(i / 3);
        recordGpuHistory(id, sample, now - i * 2000);
      }
      render();
    });
  },
  'logs-matching': async (page) => {
    await nav(page, 'containers');
    await page.click('[data-container="vllm-qwen3-30b-a3b-instruct"]');
    await page.click('[data-act="view-logs"]');
    await page.locator('#logPre', { hasText: 'INFO' }).waitFor();
    await page.fill('#logSearch', 'engine.py:31');
    await page.check('#logOnlyMatching');
  },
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
