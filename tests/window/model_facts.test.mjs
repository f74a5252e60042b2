// The Models view of the real window with what each folder holds, read by
// the real core from folders in the user's models directory: the line in
// each row, the selected folder's panel and the length warning, at 1024 and
// 1920 wide, light and dark, saved for a look by eye.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Window, artifactsDir, makeUser, requireTools, startDisplay } from './window_driver.mjs';
import { portalBus } from './portal_bus.mjs';

let display;
before(async () => {
  requireTools();
  display = await startDisplay();
});
after(async () => { await display?.stop(); });

function safetensors(header, data) {
  const length = Buffer.alloc(8);
  length.writeBigUInt64LE(BigInt(Buffer.byteLength(header)));
  return Buffer.concat([length, Buffer.from(header), Buffer.alloc(data, 1)]);
}

// ~/models as a user has it: a plain model, a quantized one, a multimodal
// one, and a folder whose download left no config.json.
function fillModels(home) {
  const models = join(home, 'models');
  const folder = (name, config, files = {}) => {
    mkdirSync(join(models, name), { recursive: true });
    if (config) writeFileSync(join(models, name, 'config.json'), JSON.stringify(config, null, 2));
    for (const [file, bytes] of Object.entries(files)) writeFileSync(join(models, name, file), bytes);
  };
  folder('Qwen2.5-7B-Instruct', { architectures: ['Qwen2ForCausalLM'], model_type: 'qwen2', max_position_embeddings: 32768, torch_dtype: 'bfloat16' }, {
    'model.safetensors.index.json': JSON.stringify({ metadata: { total_size: 15231233024 }, weight_map: {} }, null, 2),
  });
  folder('Qwen2.5-7B-Instruct-AWQ', {
    architectures: ['Qwen2ForCausalLM'], model_type: 'qwen2', max_position_embeddings: 32768, torch_dtype: 'float16',
    quantization_config: { bits: 4, group_size: 128, quant_method: 'awq', version: 'gemm', zero_point: true },
  }, { 'model.safetensors': safetensors('{"a":{"dtype":"I32","shape":[64,64],"data_offsets":[0,16384]}}', 16384) });
  folder('gemma-3-4b-it', {
    architectures: ['Gemma3ForConditionalGeneration'], model_type: 'gemma3', torch_dtype: 'bfloat16',
    text_config: { max_position_embeddings: 131072, model_type: 'gemma3_text', rope_scaling: { factor: 8.0, rope_type: 'linear' } },
  }, { 'model.safetensors': safetensors('{"a":{"dtype":"BF16","shape":[2048,1024],"data_offsets":[0,4194304]}}', 4194304) });
  folder('half-downloaded', null, { 'model-00001-of-00002.safetensors': Buffer.alloc(4096) });
}

for (const [scheme, name] of [[2, 'light'], [1, 'dark']]) {
  test(`the Models view with what each folder holds, ${name}, as screenshots`, async () => {
    const bus = await portalBus(scheme);
    const user = makeUser();
    fillModels(user.home);
    const window = await Window.open(display.display, user, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    try {
      await window.waitFor(`return matchMedia('(prefers-color-scheme: ${name})').matches`, { what: name });
      await window.waitFor(`return document.querySelector('#main h1') !== null`, { what: 'the first view' });
      await window.script(`document.querySelector('#nav button[data-view="models"]').click(); return true;`);
      await window.waitFor(`return document.querySelectorAll('#main .facts-line').length === 4`, { what: 'the facts lines' });
      await window.script(`document.querySelector('[data-model="Qwen2.5-7B-Instruct"]').click(); return true;`);
      await window.waitFor(`return document.querySelector('[data-problem="context"]') !== null`, { what: 'the length warning' });
      const warning = await window.script(`return document.querySelector('[data-problem="context"] b').textContent`);
      assert.equal(warning, 'vLLM will refuse to start: this model holds 32,768 tokens');
      const line = await window.script(`return document.querySelector('[data-model="Qwen2.5-7B-Instruct-AWQ"] .facts-line').textContent`);
      assert.equal(line, 'Qwen2ForCausalLM · AWQ 4-bit · 32,768 tokens · 16.5 KB');
      mkdirSync(artifactsDir, { recursive: true });
      for (const [width, height] of [[1024, 700], [1920, 1080]]) {
        await window.command('POST', '/window/rect', { width, height });
        await window.waitFor(`return innerWidth <= ${width}`);
        // Nothing in the panel or the rows may be wider than the view.
        const overflow = await window.script(`
          const main = document.querySelector('#main');
          return [...main.querySelectorAll('.facts-panel, .facts-line, .item')].filter((el) => el.scrollWidth > el.clientWidth + 1).length;`);
        assert.equal(overflow, 0);
        await window.script(`return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));`);
        await window.saveScreenshot(join(artifactsDir, `model-facts-${name}-${width}x${height}.png`));
      }
    } finally {
      await window.close();
      await bus.stop();
      user.remove();
    }
  });
}
