// What each model folder holds (model_facts: architecture, parameters, data
// type or quantization, context length, sizes), and what the page makes of
// it before a start: a folder vLLM cannot load, and a --max-model-len longer
// than the model's context, which vLLM refuses at start. The fix stores the
// model's own length as the folder's launch setting, in one click.

import { $, errText, frag, html, list, safe, str } from './html.js';
import { modal, toast } from './dialogs.js';
import { invoke, render, state } from './store.js';
import { extraArgValue } from './gpu_fit.js';
import { formatBytes } from './views/downloads.js';

// By server id: { byName, triedFor (the discovery reply that last asked for
// them), loading, error }. Kept here, not in the store: only this module reads it.
const factsByServer = Object.create(null);
// By server id, then folder: the folder's stored launch settings, as read
// for the context check ({ record, problem }), or a read in flight.
const records = Object.create(null);
// Set once the core answers that it has no model_facts.
let noModelFacts = false;

const NO_CONFIG = 'The folder does not hold a complete model (config.json is missing).';
const RECORD_KEYS = ['image', 'gpus', 'tensorParallelSize', 'maxModelLen', 'gpuMemoryUtilization', 'shmSize', 'extraArgs'];

const count = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : null);
const text = (value) => (typeof value === 'string' && value !== '' ? value : null);

function asFacts(f) {
  return {
    name: str(f.name),
    hasConfig: f.hasConfig === true,
    configProblem: text(f.configProblem),
    architecture: text(f.architecture),
    modelType: text(f.modelType),
    parameters: count(f.parameters),
    parametersFrom: text(f.parametersFrom),
    dtype: text(f.dtype),
    quantization: text(f.quantization),
    quantizationBits: count(f.quantizationBits),
    contextLength: count(f.contextLength),
    weightsBytes: count(f.weightsBytes),
    diskBytes: typeof f.diskBytes === 'number' && f.diskBytes >= 0 ? f.diskBytes : null,
  };
}

// ------------------------------------------------------------------ loading

/// Reads the facts of server `id`'s folders; `forReply` is the discovery
/// reply that asked for them, if one did.
export async function loadModelFacts(id, forReply = null) {
  if (!id || noModelFacts) return;
  const entry = factsByServer[id] || (factsByServer[id] = { byName: new Map(), triedFor: null, loading: null, error: null });
  if (entry.loading) return entry.loading;
  if (forReply) entry.triedFor = forReply;
  entry.loading = (async () => {
    try {
      const reply = await invoke('model_facts', { serverId: id });
      const folders = list(reply && reply.folders).filter((f) => f && typeof f === 'object').map(asFacts);
      entry.byName = new Map(folders.map((f) => [f.name, f]));
      entry.error = null;
    } catch (e) {
      const why = errText(e);
      // A core without model_facts: the view goes on without facts.
      if (why.startsWith('Unknown command: model_facts')) noModelFacts = true;
      else entry.error = why;
    } finally {
      entry.loading = null;
    }
    render();
  })();
  return entry.loading;
}

/// The facts go with the discovery reply: a reply that lists other folders
/// than the facts (a download landed, a folder was removed, the Fleet
/// refreshed the list) reads them again, once per reply.
export function factsFollowDiscovery(id, reply) {
  if (!reply || noModelFacts) return;
  const entry = factsByServer[id];
  if (entry && (entry.loading || entry.triedFor === reply)) return;
  const names = reply.folders.map((f) => f.name);
  if (entry && !entry.error && names.length === entry.byName.size && names.every((n) => entry.byName.has(n))) return;
  if (entry) entry.triedFor = reply;
  queueMicrotask(() => loadModelFacts(id, reply));
}

/// A pending read of server `id`'s facts, so a start can wait for it.
export function factsSettled(id) {
  const entry = factsByServer[id];
  return entry && entry.loading ? entry.loading : Promise.resolve();
}

export function factsOf(id, name) {
  const entry = factsByServer[id];
  return (entry && entry.byName.get(name)) || null;
}

// ---------------------------------------------------------------- wording

/// 32768 → "32,768".
export function thousands(n) {
  return Math.round(n).toLocaleString('en-US');
}

function shortCount(n) {
  for (const [size, unit] of [[1e12, 'T'], [1e9, 'B'], [1e6, 'M'], [1e3, 'K']]) {
    if (n >= size) return Number((n / size).toPrecision(3)) + unit;
  }
  return String(n);
}

function weightsKind(f) {
  if (f.quantization) {
    const method = f.quantization === 'quantized' ? 'quantized' : f.quantization.toUpperCase();
    return f.quantizationBits ? method + ' ' + f.quantizationBits + '-bit' : method;
  }
  return f.dtype;
}

function parametersText(f, long) {
  if (!f.parameters) return null;
  const estimated = f.parametersFrom === 'size';
  if (!long) return (estimated ? '~' : '') + shortCount(f.parameters) + ' parameters';
  return (estimated ? 'about ' : '') + thousands(f.parameters) + (estimated ? " (estimated from the weights' size)" : '');
}

/// The folder's compact line: what it is, how big, how long a context.
export function factsLine(f) {
  if (!f) return null;
  if (!f.hasConfig) return ['no config.json', f.weightsBytes && formatBytes(f.weightsBytes) + ' of weights'].filter(Boolean).join(' · ');
  if (f.configProblem) return 'config.json unreadable';
  return [
    f.architecture,
    parametersText(f, false),
    weightsKind(f),
    f.contextLength && thousands(f.contextLength) + ' tokens',
    f.weightsBytes && formatBytes(f.weightsBytes),
  ].filter(Boolean).join(' · ') || null;
}

// ---------------------------------------------------- the length in use

/// vLLM's reading of a length: "32768", "32k" (powers of 1000) or "32K"
/// (powers of 1024); null for anything else ("auto", -1: vLLM fits it).
export function parseLength(value) {
  const t = str(value).trim();
  if (/^\d+$/.test(t)) return Number(t);
  let m = /^(\d+(?:\.\d+)?)([kmg])$/.exec(t);
  if (m) return Math.floor(Number(m[1]) * { k: 1e3, m: 1e6, g: 1e9 }[m[2]]);
  m = /^(\d+)([KMG])$/.exec(t);
  if (m) return Number(m[1]) * { K: 1024, M: 1024 ** 2, G: 1024 ** 3 }[m[2]];
  return null;
}

/// The --max-model-len a new container of the folder gets, and where it
/// comes from: the folder's own field, the folder's extra arguments, or the
/// global extra arguments; null when none sets it (vLLM then takes the
/// model's own length).
export function maxModelLenInUse(vllm, record) {
  const own = record || {};
  if (typeof own.maxModelLen === 'number') return { value: own.maxModelLen, from: 'field' };
  const ownArgs = typeof own.extraArgs === 'string';
  const value = parseLength(extraArgValue(ownArgs ? own.extraArgs : vllm && vllm.extraArgs, '--max-model-len'));
  return value === null ? null : { value, from: ownArgs ? 'folder' : 'global' };
}

const FROM_WORDS = {
  field: "the folder's launch settings",
  folder: "the folder's own extra vLLM arguments",
  global: 'the extra vLLM arguments in Settings',
};

/// The sentence vLLM's refusal comes down to, or null when the length fits
/// (or either number is unknown).
export function contextProblem(f, used) {
  if (!f || !f.contextLength || !used || used.value <= f.contextLength) return null;
  return {
    sentence: 'vLLM will refuse to start: this model holds ' + thousands(f.contextLength) + ' tokens',
    why: '--max-model-len ' + thousands(used.value) + ' comes from ' + FROM_WORDS[used.from] + '.',
    fixLabel: 'Use ' + thousands(f.contextLength) + ' tokens',
  };
}

/// `--max-model-len V` and `--max-model-len=V` taken out of extra arguments.
function withoutMaxModelLen(args) {
  return str(args).replace(/(^|\s)--max-model-len(?:=\S*|\s+\S+)?(?=\s|$)/g, '$1').replace(/\s+/g, ' ').trim();
}

/// The record that stores the model's own length: the field set, the flag
/// taken out of the folder's own extra arguments (a record may not set it
/// twice).
export function recordWithContext(record, length) {
  const next = Object.fromEntries(RECORD_KEYS.map((k) => [k, record && record[k] !== undefined ? record[k] : null]));
  next.maxModelLen = length;
  if (typeof next.extraArgs === 'string') next.extraArgs = withoutMaxModelLen(next.extraArgs) || null;
  return next;
}

// --------------------------------------------------- launch records

function recordsOf(id) {
  return records[id] || (records[id] = Object.create(null));
}

/// The folder's launch settings as last read: undefined while unknown (a
/// read starts), else { record, problem }.
function knownRecord(id, name) {
  const kept = recordsOf(id)[name];
  if (kept && !(kept instanceof Promise)) return kept;
  if (!kept) {
    recordsOf(id)[name] = invoke('get_model_settings', { serverId: id, model: name })
      .then((reply) => ({ record: reply && typeof reply === 'object' ? reply : null, problem: null }))
      .catch((e) => ({ record: null, problem: errText(e) }))
      .then((read) => {
        recordsOf(id)[name] = read;
        render();
      });
  }
  return undefined;
}

/// Forgets what was read of the folder's launch settings (they were saved).
export function forgetLaunchRecord(id, name) {
  if (records[id]) delete records[id][name];
}

/// Stores the model's own length for folder `name`; true when saved.
export async function storeContextLength(id, name, record, length) {
  try {
    toast(str(await invoke('save_model_settings', { serverId: id, model: name, settings: recordWithContext(record, length) })));
    forgetLaunchRecord(id, name);
    render();
    return true;
  } catch (e) {
    toast(errText(e), true);
    return false;
  }
}

// ------------------------------------------------------------ the panel

function factRow(label, value) {
  return value && html`<div class="fact"><span class="fact-label">${label}</span><span class="fact-value">${value}</span></div>`;
}

/// The selected folder's panel. `creates`: a start would create a
/// container (the launch settings then apply); `mlx`: served by MLX.
export function factsPanel(id, folderName, { creates, mlx }) {
  const entry = factsByServer[id];
  const f = factsOf(id, folderName);
  if (!f) {
    if (!entry || noModelFacts) return '';
    const why = entry.loading ? 'Reading what this folder holds…' : entry.error ? 'What this folder holds could not be read: ' + entry.error : null;
    return why ? html`<div class="facts-panel" data-facts="${folderName}"><div class="meta">${why}</div></div>` : '';
  }
  const boxes = [];
  if (!f.hasConfig) boxes.push(html`<div class="error-box facts-problem" data-problem="no-config">${NO_CONFIG}</div>`);
  else if (f.configProblem) boxes.push(html`<div class="error-box facts-problem" data-problem="config">${f.configProblem}</div>`);
  if (creates && !mlx && f.contextLength) {
    const read = knownRecord(id, folderName);
    const vllm = state.settings && state.settings.vllm;
    const problem = read && !read.problem ? contextProblem(f, maxModelLenInUse(vllm, read.record)) : null;
    if (problem) {
      boxes.push(html`<div class="note-box warn-box facts-problem" data-problem="context"><span><b>${problem.sentence}</b><br><span class="meta">${problem.why}</span></span>${
        safe(`<button class="btn small primary" data-act="use-model-context">`)}${problem.fixLabel}</button></div>`);
    }
  }
  const kind = weightsKind(f);
  const rows = [
    factRow('Architecture', f.architecture && (f.modelType ? f.architecture + ' (' + f.modelType + ')' : f.architecture)),
    factRow('Parameters', parametersText(f, true)),
    factRow('Weights', [kind, f.weightsBytes && formatBytes(f.weightsBytes)].filter(Boolean).join(' · ')),
    factRow('Context', f.contextLength && thousands(f.contextLength) + ' tokens'),
    factRow('On disk', f.diskBytes !== null && formatBytes(f.diskBytes)),
  ];
  return html`<div class="facts-panel" data-facts="${folderName}">${frag(boxes)}<div class="facts-grid">${rows}</div></div>`;
}

/// "Use N tokens" in the panel.
export async function useModelContext(id, name) {
  const f = factsOf(id, name);
  const read = recordsOf(id)[name];
  if (!f || !f.contextLength || !read || read instanceof Promise || read.problem) return;
  await storeContextLength(id, name, read.record, f.contextLength);
}

// ------------------------------------------------------- before a start

/// Asks before a start that creates a container with a length vLLM
/// refuses; the fix stores the model's own and lets the start go on. (A
/// folder without config.json is named in its panel: a stand-in server may
/// need none.) True when the start may go ahead.
export async function factsAllowStart(id, name, record) {
  await factsSettled(id);
  const f = factsOf(id, name);
  if (!f) return true;
  const problem = contextProblem(f, maxModelLenInUse(state.settings && state.settings.vllm, record));
  if (!problem) return true;
  const choice = await modal({
    title: 'Context too long for ' + name,
    body: html`<p class="context-sentence"><b>${problem.sentence}</b></p><p>${problem.why}</p>`,
    actions: [
      { label: 'Cancel', value: 'cancel' },
      { label: 'Start anyway', value: 'start', class: 'danger' },
      { label: problem.fixLabel + ' and start', value: 'fix', class: 'primary' },
    ],
  });
  if (choice === 'fix') return storeContextLength(id, name, record, f.contextLength);
  return choice === 'start';
}

// --------------------------------------------------- the launch settings

/// The context check inside the launch settings form: it follows what the
/// user types and stores the model's own length with one click. `form` is
/// the form element, `stored` the record as read, `read` gives the form's
/// record as it would be saved.
export function attachContextCheck(form, id, name, stored, read) {
  const f = factsOf(id, name);
  const box = $('#lsContext', form);
  if (!box || !f || !f.contextLength) return;
  const update = () => {
    const problem = contextProblem(f, maxModelLenInUse(state.settings && state.settings.vllm, read()));
    box.classList.toggle('hidden', !problem);
    if (!problem) {
      box.replaceChildren();
      return;
    }
    // An unusable file is the form's own business: it says so, and replaces
    // the file only when asked.
    box.innerHTML = String(html`<span><b>${problem.sentence}</b><br><span class="meta">${problem.why}</span></span>${
      stored && html`<button type="button" class="btn small primary" id="lsUseContext">${problem.fixLabel}</button>`}`);
    const fix = $('#lsUseContext', box);
    if (!fix) return;
    fix.addEventListener('click', async () => {
      if (!(await storeContextLength(id, name, stored, f.contextLength))) return;
      Object.assign(stored, recordWithContext(stored, f.contextLength));
      $('#lsMaxModelLen', form).value = String(f.contextLength);
      $('#lsExtra', form).value = withoutMaxModelLen($('#lsExtra', form).value);
      update();
    });
  };
  form.addEventListener('input', update);
  update();
}
