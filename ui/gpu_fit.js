// Before a container start: whether the GPUs it would get have the memory
// vLLM will reserve, from a recent gpu_stats sample; when they do not, the
// user is shown what holds the memory and chooses.

import { frag, gib, html, list, str } from './html.js';
import { modal } from './dialogs.js';
import { sampleGpuStats, state, withBusyFor } from './store.js';

const GPU_FIT_REUSE_MS = 30 * 1000;
const VLLM_DEFAULT_MEMORY_SHARE = 0.9;

/// The value of `flag` in extra arguments, as vLLM's own parser reads it:
/// "--flag V" or "--flag=V", the last one winning; null when absent.
export function extraArgValue(extraArgs, flag) {
  const words = str(extraArgs).trim().split(/\s+/);
  let found = null;
  for (let i = 0; i < words.length; i++) {
    let value = null;
    if (words[i] === flag) value = words[i + 1];
    else if (words[i].startsWith(flag + '=')) value = words[i].slice(flag.length + 1);
    if (value === null || value === undefined || value === '') continue;
    found = value.replace(/^['"]|['"]$/g, '');
  }
  return found;
}

// vLLM's share of each GPU's memory from the extra arguments.
function vllmMemoryShare(extraArgs) {
  const value = extraArgValue(extraArgs, '--gpu-memory-utilization');
  const n = Number(value);
  return value !== null && value !== '' && Number.isFinite(n) && n > 0 && n <= 1 ? n : VLLM_DEFAULT_MEMORY_SHARE;
}

/// The GPUs setting and memory share a container of this folder would be
/// created with: the folder's launch settings where they set them, else the
/// global ones. `record` may be null (no launch settings known).
export function launchFit(vllm, record) {
  const own = record || {};
  const extraArgs = typeof own.extraArgs === 'string' ? own.extraArgs : vllm && vllm.extraArgs;
  const tp = Number(extraArgValue(extraArgs, '--tensor-parallel-size') ?? extraArgValue(extraArgs, '-tp'));
  return {
    gpus: typeof own.gpus === 'string' ? own.gpus : vllm && vllm.gpus,
    share: typeof own.gpuMemoryUtilization === 'number' ? own.gpuMemoryUtilization : vllmMemoryShare(extraArgs),
    tensorParallel: typeof own.tensorParallelSize === 'number' ? own.tensorParallelSize : Number.isInteger(tp) && tp > 0 ? tp : 1,
  };
}

// The GPUs a container would get from the GPUs setting: null for all,
// [] for none, else a predicate over a GPU.
function requestedGpus(setting) {
  const text = str(setting).trim().replace(/^['"]+|['"]+$/g, '');
  if (text === '') return [];
  if (text === 'all') return null;
  if (/^\d+$/.test(text)) {
    const count = Number(text);
    return (g, i) => i < count;
  }
  const m = /(?:^|,)\s*device=(.*)$/.exec(text);
  if (!m) return null;
  const wanted = m[1].split(',').map((d) => d.trim().replace(/^['"]+|['"]+$/g, '')).filter((d) => d !== '');
  return (g) => wanted.includes(String(g.index)) || (g.uuid !== null && wanted.includes(g.uuid));
}

// A sample no older than 30 s, or a fresh one; nothing when the server has
// no GPU tool (or the call failed).
async function gpuSampleForFit(id) {
  const kept = state.gpuStats[id];
  if (kept && !kept.error && Date.now() - kept.at < GPU_FIT_REUSE_MS) return kept;
  const fresh = await withBusyFor(id, 'start', () => sampleGpuStats(id));
  return fresh && !fresh.error ? fresh : null;
}

// The GPUs that cannot hold the model's weights (`weightsBytes`, split over
// the tensor-parallel GPUs) in the share vLLM reserves: the model cannot
// load there however free they are.
function weightShortfalls(gpus, { share, tensorParallel }, weightsBytes) {
  if (typeof weightsBytes !== 'number' || !(weightsBytes > 0)) return [];
  const perGpuMiB = weightsBytes / tensorParallel / (1024 * 1024);
  const weights = tensorParallel > 1
    ? 'The weights take ' + gib(perGpuMiB) + ' GiB on each of ' + tensorParallel + ' GPUs, more than'
    : 'The weights (' + gib(perGpuMiB) + ' GiB) do not fit in';
  return gpus
    .slice(0, tensorParallel)
    .filter((g) => typeof g.memoryTotalMiB === 'number' && g.memoryTotalMiB > 0 && perGpuMiB >= share * g.memoryTotalMiB)
    .map((g) => ({
      gpu: g,
      text: weights + ' the ' + gib(share * g.memoryTotalMiB) + ' GiB that vLLM reserves on GPU ' + g.index + ' (' +
        Math.round(share * 100) + '% of ' + gib(g.memoryTotalMiB) + ' GiB). Start anyway?',
      holders: [],
    }));
}

// The GPUs that cannot give vLLM its share, with what holds their memory,
// and those too small for the weights.
function gpuShortfalls(reply, fit, weightsBytes) {
  const { gpus: setting, share } = fit;
  const pick = requestedGpus(setting);
  if (Array.isArray(pick)) return [];
  const gpus = list(reply.gpus).slice().sort((a, b) => a.index - b.index).filter((g, i) => (pick ? pick(g, i) : true));
  return weightShortfalls(gpus, fit, weightsBytes).concat(gpus
    .filter((g) => typeof g.memoryUsedMiB === 'number' && typeof g.memoryTotalMiB === 'number' && g.memoryTotalMiB > 0)
    .filter((g) => g.memoryTotalMiB - g.memoryUsedMiB < share * g.memoryTotalMiB)
    .map((g) => ({
      gpu: g,
      text:
        'GPU ' + g.index + ' has ' + gib(Math.max(0, g.memoryTotalMiB - g.memoryUsedMiB)) + ' GiB free, but vLLM will reserve ' +
        Math.round(share * 100) + '% of ' + gib(g.memoryTotalMiB) + ' GiB (' + gib(share * g.memoryTotalMiB) + ' GiB). Start anyway?',
      holders: list(reply.processes).filter((p) => p.gpuIndex === g.index),
    })));
}

// True when the start may go ahead: the numbers say it fits, there are no
// numbers, or the user chose "Start anyway". `record` is the folder's launch
// settings (null for none); `weightsBytes` the size of the model's weights
// (null when unknown).
export async function gpuFitAllows(id, record = null, weightsBytes = null) {
  const reply = await gpuSampleForFit(id);
  if (!reply) return true;
  const short = gpuShortfalls(reply, launchFit(state.settings && state.settings.vllm, record), weightsBytes);
  if (!short.length) return true;
  const holders = short.flatMap((s) => s.holders);
  const holderItem = (p) => html`<li><span class="value">${p.name}${p.pid !== null && ' (' + p.pid + ')'}</span>${
    p.memoryMiB !== null && ' · ' + gib(p.memoryMiB) + ' GiB'}${p.container && ' · ' + p.container}${p.model && ' · ' + p.model}</li>`;
  const body = frag(
    short.map((s) => html`<p class="fit-text">${s.text}</p>`),
    holders.length > 0 && html`<p class="fit-holders-head">Memory is held by:</p><ul class="fit-holders">${holders.map(holderItem)}</ul>`,
  );
  return modal({
    title: 'Not enough GPU memory',
    body,
    actions: [
      { label: 'Cancel', value: false },
      { label: 'Start anyway', value: true, class: 'danger' },
    ],
  });
}
