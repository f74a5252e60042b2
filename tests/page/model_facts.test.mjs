// What each model folder holds, in the Models view: against the real core
// (real folders read by model_facts), the line in each row, the panel of
// the selected folder, the warning that vLLM would refuse the length in
// use and its one-click fix, in the panel and in Launch settings; with
// canned replies, what a start meets: a folder without config.json, a length
// vLLM refuses, weights larger than vLLM's share of the GPU.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startEnv, openPage, Core, Stub, needsCore, localSettings, dockerProfile, nav, modalButton, lastToast, tempDir, sampleSettings,
} from './harness.mjs';
import { DISCOVERY } from './fixtures.mjs';

const REFUSAL = 'vLLM will refuse to start: this model holds 32,768 tokens';
const NO_CONFIG = 'The folder does not hold a complete model (config.json is missing).';

// A safetensors file: the header's length (8 bytes, little endian), the header, the weights.
function safetensors(header, data) {
  const length = Buffer.alloc(8);
  length.writeBigUInt64LE(BigInt(Buffer.byteLength(header)));
  return Buffer.concat([length, Buffer.from(header), Buffer.alloc(data, 1)]);
}

function modelsTree() {
  const models = join(tempDir('vantorel-page-facts-'), 'models');
  mkdirSync(join(models, 'qwen-small'), { recursive: true });
  writeFileSync(join(models, 'qwen-small', 'config.json'), JSON.stringify({
    architectures: ['Qwen2ForCausalLM'], max_position_embeddings: 32768, model_type: 'qwen2', rope_scaling: null, torch_dtype: 'bfloat16',
  }, null, 2));
  writeFileSync(join(models, 'qwen-small', 'model.safetensors'),
    safetensors('{"a":{"dtype":"BF16","shape":[1000,1500],"data_offsets":[0,3000000]}}', 3000000));
  mkdirSync(join(models, 'no-config'), { recursive: true });
  writeFileSync(join(models, 'no-config', 'pytorch_model.bin'), Buffer.alloc(2500));
  return models;
}

const panel = (page) => page.locator('#main .facts-panel');
const contextBox = (page) => page.locator('#main [data-problem="context"]');

describe('model facts against the real core', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('shows a line per folder and a panel, warns of a length vLLM refuses, and stores the fix in one click', async (t) => {
    if (!needsCore(t)) return;
    const models = modelsTree();
    const settings = localSettings(models, { extraArgs: '--max-model-len 192000 --gpu-memory-utilization 0.9' });
    const core = new Core({ settings, profile: dockerProfile() });
    t.after(() => core.close());
    const serverId = settings.selectedServerId;
    const stored = () => core.call('get_model_settings', { serverId, model: 'qwen-small' });
    const { page, context, errors } = await openPage(env, core);
    t.after(() => context.close());

    await nav(page, 'models');
    const qwenLine = page.locator('[data-model="qwen-small"] .facts-line');
    await qwenLine.waitFor();
    assert.equal(await qwenLine.textContent(), 'Qwen2ForCausalLM · 1.5M parameters · bfloat16 · 32,768 tokens · 3.0 MB');
    assert.equal(await page.locator('[data-model="no-config"] .facts-line').textContent(), 'no config.json · 2.5 KB of weights');
    assert.equal(core.count('model_facts'), 1);

    await page.click('[data-model="qwen-small"]');
    await contextBox(page).waitFor();
    assert.deepEqual(await panel(page).locator('.fact').allInnerTexts(), [
      'ARCHITECTURE\nQwen2ForCausalLM (qwen2)', 'PARAMETERS\n1,500,000', 'WEIGHTS\nbfloat16 · 3.0 MB', 'CONTEXT\n32,768 tokens',
      (await panel(page).locator('.fact').last().innerText()),
    ]);
    assert.match(await panel(page).locator('.fact').last().innerText(), /^ON DISK\n\d+\.\d (KB|MB)$/);
    assert.equal(await contextBox(page).locator('b').textContent(), REFUSAL);
    assert.equal(await contextBox(page).locator('.meta').textContent(), '--max-model-len 192,000 comes from the extra vLLM arguments in Settings.');

    await contextBox(page).locator('button', { hasText: 'Use 32,768 tokens' }).click();
    await contextBox(page).waitFor({ state: 'detached' });
    assert.equal(await lastToast(page), 'Saved launch settings for qwen-small.');
    assert.equal((await stored()).maxModelLen, 32768);

    // Launch settings: the warning follows what is typed, and its button stores the fix.
    await page.click('[data-act="model-settings"]');
    await page.locator('#modal:not(.hidden) #lsMaxModelLen').waitFor();
    assert.equal(await page.locator('#lsContext').isHidden(), true);
    await page.fill('#lsMaxModelLen', '65536');
    await page.locator('#lsContext:not(.hidden)').waitFor();
    assert.equal(await page.locator('#lsContext b').textContent(), REFUSAL);
    assert.equal(await page.locator('#lsContext .meta').textContent(), "--max-model-len 65,536 comes from the folder's launch settings.");
    await page.fill('#lsMaxModelLen', '');
    await page.fill('#lsExtra', '--max-model-len=40k --dtype half');
    assert.equal(await page.locator('#lsContext .meta').textContent(), "--max-model-len 40,000 comes from the folder's own extra vLLM arguments.");
    await page.click('#lsUseContext');
    await page.locator('#lsContext.hidden').waitFor({ state: 'attached' });
    assert.equal(await page.inputValue('#lsMaxModelLen'), '32768');
    assert.equal(await page.inputValue('#lsExtra'), '--dtype half');
    assert.equal((await stored()).maxModelLen, 32768);
    await modalButton(page, 'Cancel').click();

    // A folder without config.json says so before Start.
    await page.click('[data-model="no-config"]');
    await panel(page).locator('[data-problem="no-config"]', { hasText: NO_CONFIG }).waitFor();
    assert.equal(await contextBox(page).count(), 0);
    assert.deepEqual(errors, []);
  });
});

describe('model facts before a start (canned replies)', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  const facts = (name, extra = {}) => ({
    name, hasConfig: true, configProblem: null, architecture: 'Gemma3ForConditionalGeneration', modelType: 'gemma3',
    parameters: 27432406640, parametersFrom: 'index', dtype: 'bfloat16', quantization: null, quantizationBits: null,
    contextLength: 32768, weightsBytes: 54864813280, diskBytes: 54900000000, ...extra,
  });

  function startStub({ record = {}, gpus = null, table = {} } = {}) {
    let saved = { image: null, gpus: null, tensorParallelSize: null, maxModelLen: null, gpuMemoryUtilization: null, shmSize: null, extraArgs: null, ...record };
    const base = sampleSettings();
    base.vllm = { ...base.vllm, extraArgs: '--max-model-len 192000' };
    return new Stub({
      get_settings: base,
      discover_models: DISCOVERY,
      model_facts: { folders: [facts('gemma-3-27b-it'), facts('Mistral-Small-3.2-24B-Instruct-2506', { hasConfig: false, architecture: null, contextLength: null })] },
      get_model_settings: () => saved,
      save_model_settings: ({ model, settings }) => { saved = settings; return `Saved launch settings for ${model}.`; },
      gpu_stats: gpus || { sampledAt: null, gpus: [], processes: [], error: 'GPU query failed: nvidia-smi: not found' },
      image_status: { image: 'vllm/vllm-openai:latest', present: true, pulling: false, layersDone: null, layersTotal: null, doneBytes: null, totalBytes: null, message: '' },
      start_model: ({ model }) => `Started ${model}.`,
      model_status: { stage: 'ready', container: 'c', endpoint: null, upSeconds: 1, exitCode: null, diagnosis: null, logTail: '' },
      ...table,
    });
  }

  it('asks before starting with a length vLLM refuses; the fix stores the model\'s own and starts', async (t) => {
    const stub = startStub();
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    await page.click('[data-model="gemma-3-27b-it"]');
    await contextBox(page).waitFor();

    await page.click('[data-act="start-model"]');
    await page.locator('#modal:not(.hidden)').waitFor();
    assert.equal(await page.textContent('#modalTitle'), 'Context too long for gemma-3-27b-it');
    assert.equal(await page.textContent('#modalBody .context-sentence'), REFUSAL);
    assert.deepEqual(await page.locator('#modalActions button').allTextContents(), ['Cancel', 'Start anyway', 'Use 32,768 tokens and start']);
    await modalButton(page, 'Cancel').click();
    assert.equal(stub.count('start_model'), 0);

    await page.click('[data-act="start-model"]');
    await modalButton(page, 'Use 32,768 tokens and start').click();
    await page.waitForFunction(() => window.__toasts.some((x) => x.text === 'Started gemma-3-27b-it.'));
    assert.equal(stub.calls.find((c) => c.command === 'save_model_settings').args.settings.maxModelLen, 32768);
    assert.equal(stub.count('start_model'), 1);
    await contextBox(page).waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
  });

  it('a folder without config.json says so in its panel before Start', async (t) => {
    const stub = startStub();
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'models');
    const name = 'Mistral-Small-3.2-24B-Instruct-2506';
    await page.click(`[data-model="${name}"]`);
    assert.equal(await panel(page).locator('[data-problem="no-config"]').textContent(), NO_CONFIG);
    assert.equal(await contextBox(page).count(), 0);
    await page.click('[data-act="start-model"]');
    await page.waitForFunction((n) => window.__toasts.some((x) => x.text === `Started ${n}.`), name);
  });

  it('the fit check weighs the model\'s weights against vLLM\'s share of each GPU', async (t) => {
    const gpu = (index, totalMiB) => ({ index, uuid: `GPU-${index}`, name: 'NVIDIA L4', memoryUsedMiB: 0, memoryTotalMiB: totalMiB, utilizationPercent: 0, temperatureC: 30, powerW: 20, powerLimitW: 72 });
    const sample = (...gpus) => ({ sampledAt: '2026-12-18T10:00:00Z', gpus, processes: [], error: null });
    const cases = [
      // 54.9 GB of weights on one 24 GiB GPU, 90 % of it vLLM's.
      [{}, sample(gpu(0, 24576)), 'The weights (51.1 GiB) do not fit in the 21.6 GiB that vLLM reserves on GPU 0 (90% of 24.0 GiB). Start anyway?'],
      // Split over four 24 GiB GPUs: 12.8 GiB each fits.
      [{ tensorParallelSize: 4, gpus: 'all' }, sample(gpu(0, 24576), gpu(1, 24576), gpu(2, 24576), gpu(3, 24576)), null],
      // Split over two: 25.5 GiB each does not, on either.
      [{ tensorParallelSize: 2, gpus: 'all' }, sample(gpu(0, 24576), gpu(1, 24576)),
        'The weights take 25.5 GiB on each of 2 GPUs, more than the 21.6 GiB that vLLM reserves on GPU 0 (90% of 24.0 GiB). Start anyway?'],
    ];
    for (const [record, gpus, text] of cases) {
      const stub = startStub({ record: { maxModelLen: 32768, ...record }, gpus });
      stub.table.get_settings.vllm.gpus = 'all';
      const { page, context } = await openPage(env, stub);
      await nav(page, 'models');
      await page.click('[data-model="gemma-3-27b-it"]');
      await panel(page).locator('.fact').first().waitFor();
      await page.click('[data-act="start-model"]');
      if (text === null) {
        await page.waitForFunction(() => window.__toasts.some((x) => x.text === 'Started gemma-3-27b-it.'));
      } else {
        await page.locator('#modal:not(.hidden)').waitFor();
        assert.equal(await page.textContent('#modalTitle'), 'Not enough GPU memory');
        assert.equal(await page.locator('#modalBody .fit-text').first().textContent(), text);
        await modalButton(page, 'Cancel').click();
        assert.equal(stub.count('start_model'), 0);
      }
      await context.close();
    }
  });
});
