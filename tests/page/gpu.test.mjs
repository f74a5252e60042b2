// The GPU view's live figures (one row per GPU, the processes with their
// container and model, the Live toggle and its history) and the fit check
// asked before a Docker start.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startEnv, openPage, Stub, Refusal, nav, modalButton, sampleSettings, lastToast, ROOT, LOCAL_ID } from './harness.mjs';
import { DISCOVERY } from './fixtures.mjs';

// Two GPUs as a server with a vLLM container on GPU 0 reports them.
export const TWO_GPUS = {
  sampledAt: '2026-12-17T06:30:00Z',
  gpus: [
    { index: 0, uuid: 'GPU-aaaa', name: 'NVIDIA GeForce RTX 4090', memoryUsedMiB: 21402, memoryTotalMiB: 24576, utilizationPercent: 97, temperatureC: 71, powerW: 402.18, powerLimitW: 450 },
    { index: 1, uuid: 'GPU-bbbb', name: 'NVIDIA RTX 6000, Ada Generation', memoryUsedMiB: 1024, memoryTotalMiB: 49140, utilizationPercent: 0, temperatureC: 34, powerW: null, powerLimitW: null },
  ],
  processes: [
    { gpuIndex: 0, pid: 4242, name: 'VLLM::EngineCore', memoryMiB: 20480, container: 'vllm-qwen2-7b', model: 'Qwen2-7B' },
    { gpuIndex: 0, pid: 5151, name: 'python3', memoryMiB: 900, container: null, model: null },
    { gpuIndex: 1, pid: 6161, name: 'trainer', memoryMiB: 1000, container: null, model: null },
  ],
  error: null,
};

const CHECK_GPU = { name: 'NVIDIA GeForce RTX 4090, NVIDIA RTX 6000, Ada Generation', memory: '21.9 / 72.0 GiB used', raw: 'table' };

const rowTexts = (page) => page.locator('.gpu-row:not(.gpu-row-head)').evaluateAll((rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));

describe('GPU view figures', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  it('shows a row per GPU and the processes with their container and model, below the cards and console', async (t) => {
    const stub = new Stub({ check_gpu: CHECK_GPU, gpu_stats: TWO_GPUS });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'gpu');
    await page.locator('.gpu-row').nth(1).waitFor();
    assert.deepEqual(await rowTexts(page), [
      ['0NVIDIA GeForce RTX 4090', '20.9 / 24.0 GiB', '97%', '71 °C', '402 W / 450 W'],
      ['1NVIDIA RTX 6000, Ada Generation', '1.0 / 48.0 GiB', '0%', '34 °C', '–'],
    ]);
    assert.equal(await page.locator('.membar-fill').first().getAttribute('style'), 'width: 87.1%');
    const cells = await page.locator('.gpu-procs tbody tr').evaluateAll((rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
    assert.deepEqual(cells, [
      ['0', '4242', 'VLLM::EngineCore', '20.0 GiB', 'vllm-qwen2-7b', 'Qwen2-7B'],
      ['0', '5151', 'python3', '0.9 GiB', '–', '–'],
      ['1', '6161', 'trainer', '1.0 GiB', '–', '–'],
    ]);
    // The existing cards and console stay, in front of the new part.
    const order = await page.evaluate(() => [...document.querySelectorAll('#main .cards, #main .console, #main .gpu-rows')].map((e) => e.className));
    assert.deepEqual(order.map((c) => c.split(' ')[0]), ['cards', 'console', 'gpu-rows']);
    assert.equal(stub.count('gpu_stats'), 1);
    assert.deepEqual(stub.calls.find((c) => c.command === 'gpu_stats').args, { serverId: LOCAL_ID });
    assert.deepEqual(errors, []);
  });

  it('says once that the server has no GPU tool, and shows any other failure as it came', async (t) => {
    const SHELL_WORDS = 'sh: 1: nvidia-smi: not found';
    const failed = (error) => ({ sampledAt: null, gpus: [], processes: [], error });
    for (const [error, box, text] of [
      ['GPU query failed: ' + SHELL_WORDS, '.gpu-none', 'No NVIDIA GPU tool on this server.'],
      ['GPU query failed: nvidia-smi: No such file or directory', '.gpu-none', 'No NVIDIA GPU tool on this server.'],
      ['ssh: connect to host gpu1 port 22: Connection refused', '.gpu-error', 'ssh: connect to host gpu1 port 22: Connection refused'],
    ]) {
      const stub = new Stub({ check_gpu: { name: 'Unknown', memory: 'GPU query failed', raw: SHELL_WORDS }, gpu_stats: failed(error) });
      const { page, context } = await openPage(env, stub);
      t.after(() => context.close());
      await nav(page, 'gpu');
      await page.locator(box).waitFor();
      assert.equal(await page.textContent(box), text);
      assert.equal(await page.locator('.gpu-row').count(), 0);
      // The shell's own words are in the console, and only there.
      const main = await page.innerText('#main');
      assert.equal(main.split(SHELL_WORDS).length - 1, 1, main);
      // The Live button stands clear of the box below it, level with the heading.
      const [live, heading, below] = await page.evaluate((sel) => [
        document.querySelector('[data-act="gpu-live"]'), document.querySelector('.gpu-stats-head h2'), document.querySelector(sel),
      ].map((e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, mid: (r.top + r.bottom) / 2 }; }), box);
      assert.ok(below.top - live.bottom >= 6, JSON.stringify({ live, below }));
      assert.ok(Math.abs(live.mid - heading.mid) <= 2, JSON.stringify({ live, heading }));
    }
  });

  it('Live samples every 2 s while the GPU view is shown, draws the history, and stops when the view is left', async (t) => {
    let n = 0;
    const stub = new Stub({
      check_gpu: CHECK_GPU,
      gpu_stats: () => {
        n += 1;
        const reply = structuredClone(TWO_GPUS);
        reply.gpus[0].utilizationPercent = (n * 37) % 100;
        return reply;
      },
    });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'gpu');
    await page.locator('.gpu-row').first().waitFor();
    assert.equal(stub.count('gpu_stats'), 1);
    // Counted from before the click: under load the click's own round trip
    // may outlast the page's first timer.
    const started = Date.now();
    await page.click('[data-act="gpu-live"]');
    assert.equal(await page.getAttribute('[data-act="gpu-live"]', 'aria-pressed'), 'true');
    await page.waitForFunction(() => document.querySelectorAll('.gpu-spark').length === 2);
    while (stub.count('gpu_stats') < 4) await new Promise((r) => setTimeout(r, 50));
    // The first Live sample is immediate, the next two at 2 s intervals.
    assert.ok(Date.now() - started >= 3800, `4 samples took ${Date.now() - started} ms`);
    const points = await page.locator('.gpu-spark').first().locator('polyline.spark-util').getAttribute('points');
    assert.ok(points.split(' ').length >= 3, points);

    await nav(page, 'dashboard');
    const count = stub.count('gpu_stats');
    await new Promise((r) => setTimeout(r, 4500));
    assert.equal(stub.count('gpu_stats'), count);
    // Back on the view, Live is off until asked again.
    await nav(page, 'gpu');
    assert.equal(await page.getAttribute('[data-act="gpu-live"]', 'aria-pressed'), 'false');
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(stub.count('gpu_stats'), count);
    assert.deepEqual(errors, []);
  });

  it('draws the history over the time sampled, with its scale, legend and column headings, and the cards follow the latest sample', async (t) => {
    let n = 0;
    const stub = new Stub({
      check_gpu: { ...CHECK_GPU, name: 'NVIDIA A100-SXM4-80GB' },
      gpu_stats: () => {
        n += 1;
        const reply = structuredClone(TWO_GPUS);
        reply.gpus[0].name = 'NVIDIA A100-SXM4-80GB';
        reply.gpus[0].memoryUsedMiB = 1024 * n;
        return reply;
      },
    });
    const { page, context, errors } = await openPage(env, stub, { width: 900, height: 600 });
    t.after(() => context.close());
    await nav(page, 'gpu');
    await page.locator('.gpu-row[data-gpu="0"]').waitFor();
    for (const [ago, span] of [[2 * 60 * 1000, 'last 2 min'], [10 * 60 * 1000, 'last 5 min'], [4000, 'last 10 s']]) {
      const shape = await page.evaluate((ago) => {
        const { state, sid, recordGpuHistory, render } = __vantorelTest;
        const id = sid();
        const now = state.gpuStats[id].at;
        delete state.gpuHistory[id];
        for (let at = now - ago; at <= now; at += ago / 4) recordGpuHistory(id, state.gpuStats[id], at);
        render();
        const row = document.querySelector('.gpu-row[data-gpu="0"]');
        const xs = row.querySelector('polyline.spark-util').getAttribute('points').split(' ').map((p) => Number(p.split(',')[0]));
        const name = row.querySelector('.gpu-name');
        return {
          xs,
          span: row.querySelector('.spark-span').textContent,
          scale: row.querySelector('.spark-scale').textContent,
          head: [...document.querySelector('.gpu-row-head').children].map((c) => c.textContent),
          nameCut: name.scrollWidth > name.clientWidth + 1,
        };
      }, ago);
      assert.equal(shape.span, span);
      assert.equal(shape.scale, '100%0%');
      assert.equal(shape.xs.at(-1), 240);
      // Fewer than five minutes of data start at the left edge; older points fall off it.
      if (ago <= 5 * 60 * 1000) assert.ok(Math.abs(shape.xs[0] - (ago < 10000 ? 240 * (1 - ago / 10000) : 0)) < 1, String(shape.xs));
      else assert.ok(shape.xs[0] >= 0, String(shape.xs));
      assert.deepEqual(shape.head, ['GPU', 'Memory', 'Util.', 'Temp.', 'Power', 'UtilizationMemory']);
      // A long name wraps beside the history rather than being cut.
      assert.equal(shape.nameCut, false);
    }
    // check_gpu said 21.9 GiB; a later sample (Live) has 2.0 + 1.0 of 72.0 and the card says so.
    const card = () => page.locator('.card', { hasText: 'GPU Memory' }).locator('.card-value').textContent();
    await page.click('[data-act="gpu-live"]');
    await page.waitForFunction(() => document.querySelector('.gpu-row[data-gpu="0"] .gpu-mem .value').textContent.startsWith('2.0 '));
    assert.equal(await card(), '3.0 / 72.0 GiB used');
    await page.click('[data-act="gpu-live"]');
    assert.deepEqual(errors, []);
  });

  it('Live turned off stops sampling', async (t) => {
    const stub = new Stub({ check_gpu: CHECK_GPU, gpu_stats: TWO_GPUS });
    const { page, context } = await openPage(env, stub);
    t.after(() => context.close());
    await nav(page, 'gpu');
    await page.locator('.gpu-row').first().waitFor();
    await page.click('[data-act="gpu-live"]');
    while (stub.count('gpu_stats') < 2) await new Promise((r) => setTimeout(r, 50));
    await page.click('[data-act="gpu-live"]');
    const count = stub.count('gpu_stats');
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(stub.count('gpu_stats'), count);
  });
});

describe('fit check before a Docker start', () => {
  let env;
  before(async () => { env = await startEnv(); });
  after(async () => { await env.close(); });

  const QUESTION = 'GPU 0 has 3.1 GiB free, but vLLM will reserve 90% of 24.0 GiB (21.6 GiB). Start anyway?';

  async function startFolder(page) {
    await nav(page, 'models');
    await page.click('[data-model="gemma-3-27b-it"]');
    await page.click('[data-act="start-model"]');
  }

  it('asks when GPU 0 cannot give vLLM its share, names the holders; Cancel starts nothing, "Start anyway" starts', async (t) => {
    const settings = sampleSettings({ vllm: { ...sampleSettings().vllm, extraArgs: '--max-model-len 8192 --gpu-memory-utilization=0.9', gpus: '"device=0"' } });
    const stub = new Stub({ get_settings: settings, discover_models: DISCOVERY, list_containers: [], gpu_stats: TWO_GPUS, start_model: ({ model }) => `Started ${model}.` });
    const { page, context, errors } = await openPage(env, stub);
    t.after(() => context.close());
    await startFolder(page);
    await page.locator('#modal:not(.hidden)').waitFor();
    assert.equal(await page.textContent('#modalBody .fit-text'), QUESTION);
    assert.deepEqual(await page.locator('.fit-holders li').allTextContents(), [
      'VLLM::EngineCore (4242) · 20.0 GiB · vllm-qwen2-7b · Qwen2-7B',
      'python3 (5151) · 0.9 GiB',
    ]);
    assert.deepEqual(await page.locator('#modalActions button').allTextContents(), ['Cancel', 'Start anyway']);
    // The holders are a part of their own, set apart from the question.
    const gap = await page.evaluate(() => document.querySelector('.fit-holders-head').getBoundingClientRect().top
      - document.querySelector('#modalBody .fit-text').getBoundingClientRect().bottom);
    assert.ok(gap >= 8, `${gap} px between the question and "Memory is held by:"`);
    await modalButton(page, 'Cancel').click();
    await page.locator('#modal.hidden').waitFor({ state: 'attached' });
    assert.equal(stub.count('start_model'), 0);

    // A second try within 30 s reuses the sample.
    await page.click('[data-act="start-model"]');
    await page.locator('#modal:not(.hidden)').waitFor();
    assert.equal(stub.count('gpu_stats'), 1);
    await modalButton(page, 'Start anyway').click();
    await page.waitForFunction(() => window.__toasts.some((x) => x.text === 'Started gemma-3-27b-it.'));
    assert.equal(stub.count('start_model'), 1);
    assert.deepEqual(errors, []);
  });

  it('reads the share in both forms and honours the GPUs setting', async (t) => {
    const cases = [
      // [extraArgs, gpus, asks]
      ['--gpu-memory-utilization 0.9', 'all', true],
      ['--gpu-memory-utilization 0.10', 'all', false], // 2.4 GiB of 24 fits in 3.1 free
      ['--gpu-memory-utilization=0.1 --gpu-memory-utilization=0.95', 'all', true],
      ['', 'device=1', false], // GPU 1 has 47 GiB free
      ['', '"device=0,1"', true],
      ['', '', false], // no GPUs requested
    ];
    for (const [extraArgs, gpus, asks] of cases) {
      const settings = sampleSettings({ vllm: { ...sampleSettings().vllm, extraArgs, gpus } });
      const stub = new Stub({ get_settings: settings, discover_models: DISCOVERY, list_containers: [], gpu_stats: TWO_GPUS, start_model: 'Started.' });
      const { page, context } = await openPage(env, stub);
      await startFolder(page);
      if (asks) {
        await page.locator('#modal:not(.hidden)').waitFor();
        if (extraArgs.endsWith('0.95')) {
          assert.equal(await page.textContent('#modalBody .fit-text'), 'GPU 0 has 3.1 GiB free, but vLLM will reserve 95% of 24.0 GiB (22.8 GiB). Start anyway?');
        }
        assert.equal(stub.count('start_model'), 0, `${extraArgs} / ${gpus}`);
      } else {
        while (stub.count('start_model') === 0) await new Promise((r) => setTimeout(r, 20));
        assert.equal(await page.locator('#modal.hidden').count(), 1, `${extraArgs} / ${gpus}`);
      }
      await context.close();
    }
  });

  it('asks nothing when there is no sample', async (t) => {
    for (const gpuStats of [
      () => { throw new Refusal('Unknown command: gpu_stats.'); },
      { sampledAt: null, gpus: [], processes: [], error: 'GPU query failed: ssh: connect to host gpu.lab port 22: Connection refused' },
    ]) {
      const stub = new Stub({ discover_models: DISCOVERY, list_containers: [], gpu_stats: gpuStats, start_model: 'Started.' });
      const { page, context } = await openPage(env, stub);
      await startFolder(page);
      while (stub.count('start_model') === 0) await new Promise((r) => setTimeout(r, 20));
      assert.equal(await page.locator('#modal.hidden').count(), 1);
      assert.equal(await lastToast(page), 'Started.');
      await context.close();
    }
  });
});

describe('GPU view screenshots', () => {
  let env;
  const OUT = join(ROOT, 'test-artifacts', 'gpu');
  before(async () => { env = await startEnv(); mkdirSync(OUT, { recursive: true }); });
  after(async () => { await env.close(); });

  for (const colorScheme of ['light', 'dark']) {
    it(`two recorded GPUs with history, ${colorScheme}`, async () => {
      const { page, context, errors } = await openPage(env, new Stub({ check_gpu: CHECK_GPU, gpu_stats: TWO_GPUS }), { colorScheme, height: 900 });
      await page.emulateMedia({ colorScheme });
      await nav(page, 'gpu');
      await page.locator('.gpu-row').nth(1).waitFor();
      // Five minutes of recorded history, drawn as the Live loop would.
      await page.evaluate((reply) => {
        const now = Date.now();
        for (let i = 0; i < 150; i++) {
          const sample = structuredClone(reply);
          sample.gpus[0].utilizationPercent = 60 + 35 * Math.sin(i / 9);
          sample.gpus[0].memoryUsedMiB = 18000 + 30 * i;
          sample.gpus[1].utilizationPercent = i > 100 ? 40 + (i % 7) * 5 : 0;
          __vantorelTest.recordGpuHistory(__vantorelTest.sid(), sample, now - (150 - i) * 2000);
        }
        __vantorelTest.render();
      }, TWO_GPUS);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(OUT, `gpu-view-two-gpus-${colorScheme}.png`), fullPage: true, animations: 'disabled' });
      assert.equal(await page.locator('.gpu-spark').count(), 2);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
