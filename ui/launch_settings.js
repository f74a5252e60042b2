// A model folder's own launch settings: the form that edits them, and
// Recreate, which gives a folder's container the settings saved after it
// was created (a container keeps the ones it was created with).

import { $, errText, html, str } from './html.js';
import { modal, toast } from './dialogs.js';
import { invoke, sid, state } from './store.js';
import { extraArgValue } from './gpu_fit.js';
import { attachContextCheck } from './model_facts.js';

const UNREADABLE = 'The model settings file could not be read: ';

// Form field id, record key, label, and how the global value is found.
// `flag` fields show the value the global extra arguments give, else vLLM's
// own default.
const FIELDS = [
  { id: 'lsImage', key: 'image', label: 'Image', global: (v) => str(v.image) },
  { id: 'lsGpus', key: 'gpus', label: 'GPUs', global: (v) => str(v.gpus) || 'none' },
  { id: 'lsTensorParallel', key: 'tensorParallelSize', label: 'Tensor parallel size', number: true, flag: '--tensor-parallel-size', fallback: '1' },
  { id: 'lsMaxModelLen', key: 'maxModelLen', label: 'Max model length', number: true, flag: '--max-model-len', fallback: "the model's own" },
  { id: 'lsMemory', key: 'gpuMemoryUtilization', label: 'GPU memory utilization', number: true, flag: '--gpu-memory-utilization', fallback: '0.9' },
  { id: 'lsShm', key: 'shmSize', label: 'Shared memory size', global: () => "Docker's default" },
  { id: 'lsExtra', key: 'extraArgs', label: 'Extra vLLM arguments', wide: true, global: (v) => str(v.extraArgs) || 'none' },
];

// Who may use the model: choices rather than text. '' is "as today".
const CHOICES = [
  {
    id: 'lsPublish', key: 'publish', label: 'Reachable from',
    options: [['', 'Default: every address of the server'], ['all', 'Every address of the server'], ['server', 'The server only (127.0.0.1)']],
    read: (v) => v || null,
    about: 'Every address: anyone who can reach the server can use the model. The server only: programs on the server itself, and this computer through an SSH tunnel.',
  },
  {
    id: 'lsApiKey', key: 'apiKey', label: 'Require an API key',
    options: [['', 'Default: no key'], ['true', 'Yes'], ['false', 'No']],
    read: (v) => (v === '' ? null : v === 'true'),
    about: "With a key, the model answers only requests that carry it. The key is made and kept on the server; Vantorel sends it with its own requests.",
  },
];

export const EMPTY_RECORD = Object.freeze(Object.fromEntries([...FIELDS, ...CHOICES].map((f) => [f.key, null])));

function globalValue(field) {
  const vllm = (state.settings && state.settings.vllm) || {};
  if (!field.flag) return field.global(vllm);
  const value = extraArgValue(vllm.extraArgs, field.flag);
  return value !== null ? value : field.fallback;
}

/// The folder's stored record, or null with the reason it cannot be read.
export async function readLaunchSettings(serverId, model) {
  try {
    const reply = await invoke('get_model_settings', { serverId, model });
    return { record: reply && typeof reply === 'object' ? reply : { ...EMPTY_RECORD }, problem: null };
  } catch (e) {
    return { record: null, problem: errText(e) };
  }
}

// An empty field is "use the global value". A number field sends what the
// user typed as a number when it is one, else as typed, so the core's own
// sentence names the field.
function fieldValue(field, text) {
  const t = text.trim();
  if (t === '') return null;
  if (!field.number) return t;
  const n = Number(t.replace(/,/g, ''));
  return Number.isFinite(n) ? n : t;
}

function shown(value) {
  return value === null || value === undefined ? '' : String(value);
}

/// The form for folder `model` of the selected server. Resolves true when
/// a record was saved or cleared, or a new API key was made.
export async function launchSettingsDialog(model) {
  const id = sid();
  if (!id || model === null || model === undefined) return false;
  const { record, problem } = await readLaunchSettings(id, model);
  const body = document.createElement('form');
  body.className = 'launch-settings';
  body.noValidate = true;
  body.innerHTML = String(html`<p class="meta launch-hint">Empty fields use the global settings or vLLM's defaults, shown in grey.</p>
    <div class="launch-grid">${FIELDS.map((f) => html`<label class="field${f.wide ? ' wide' : ''}"><span>${f.label}</span><input type="text" id="${f.id}" spellcheck="false" autocomplete="off" placeholder="${globalValue(f)}"></label>`)}</div>
    <div class="note-box warn-box hidden" id="lsContext"></div>
    <div class="launch-access">${CHOICES.map((c) => html`<div class="field choice"><label for="${c.id}">${c.label}</label><div class="choice-row"><select id="${c.id}" aria-describedby="${c.id}About">${c.options.map(([value, text]) => html`<option value="${value}">${text}</option>`)}</select>${c.key === 'apiKey' ? html`<button type="button" class="btn" id="lsNewKey">New key</button>` : ''}</div><p class="meta choice-about" id="${c.id}About">${c.about}</p></div>`)}</div>
    <div class="launch-message" id="lsMessage" role="alert"></div>`);
  body.addEventListener('submit', (event) => event.preventDefault());
  for (const f of FIELDS) $('#' + f.id, body).value = shown(record && record[f.key]);
  for (const c of CHOICES) $('#' + c.id, body).value = shown(record && record[c.key]);
  const message = $('#lsMessage', body);
  const say = (text, isError) => {
    message.textContent = text;
    message.classList.toggle('error-text', !!isError);
  };

  // An unusable file is replaced only after the user has read why and
  // pressed Save again: it may hold other folders' records.
  let overwrite = false;
  let saveButton = null;
  const armOverwrite = (reason) => {
    overwrite = true;
    say(reason + ' Saving replaces the file, and the launch settings of other models in it are lost.', true);
    if (saveButton) saveButton.textContent = 'Replace File and Save';
  };
  if (problem !== null) {
    if (problem.startsWith(UNREADABLE)) armOverwrite(problem);
    else say(problem, true);
  }

  const save = async (settings) => {
    try {
      const args = { serverId: id, model, settings };
      if (overwrite) args.overwrite = true;
      toast(str(await invoke('save_model_settings', args)));
      return true;
    } catch (e) {
      const text = errText(e);
      if (text.startsWith(UNREADABLE)) armOverwrite(text);
      else say(text, true);
      return false;
    }
  };
  const formRecord = () => ({
    ...Object.fromEntries(FIELDS.map((f) => [f.key, fieldValue(f, $('#' + f.id, body).value)])),
    ...Object.fromEntries(CHOICES.map((c) => [c.key, c.read($('#' + c.id, body).value)])),
  });
  attachContextCheck(body, id, model, record, formRecord);

  // A new key replaces the old one on the server at once; clients that use
  // the old one stop working when the container is made again. So the first
  // press only says so.
  const keyChoice = $('#lsApiKey', body);
  const newKey = $('#lsNewKey', body);
  let keyArmed = false;
  let keyMade = false;
  const showNewKey = () => { newKey.hidden = keyChoice.value !== 'true'; };
  showNewKey();
  keyChoice.addEventListener('change', () => {
    showNewKey();
    keyArmed = false;
    newKey.textContent = 'New key';
  });
  newKey.addEventListener('click', async () => {
    if (!keyArmed) {
      keyArmed = true;
      newKey.textContent = 'Replace key';
      say('A new key replaces the current one on the server: programs that use the current key stop working once the container is recreated. Press Replace key to go on.', false);
      return;
    }
    keyArmed = false;
    newKey.textContent = 'New key';
    newKey.disabled = true;
    try {
      say(str(await invoke('new_api_key', { serverId: id, model })), false);
      keyMade = true;
    } catch (e) {
      say(errText(e), true);
    } finally {
      newKey.disabled = false;
    }
  });

  const closed = modal({
    title: 'Launch settings for ' + model,
    body,
    actions: [
      { label: 'Reset to global', value: true, class: 'reset-global', onClick: () => save({ ...EMPTY_RECORD }) },
      { label: 'Cancel', value: false },
      { label: overwrite ? 'Replace File and Save' : 'Save', value: true, class: 'primary', onClick: () => save(formRecord()) },
    ],
  });
  saveButton = $('#modalActions button:last-child');
  const first = $('#' + FIELDS[0].id, body);
  if (first) first.focus();
  return (await closed) || keyMade;
}

/// After a save: a folder a container serves keeps its old settings until
/// the container is made again. Resolves true when the user chose Recreate.
export function offerRecreate(model, folder) {
  return modal({
    title: 'Recreate ' + folder.container + '?',
    body: html`<div class="recreate-text"><p>The container <b>${folder.container}</b> was created with the settings of that time and keeps them: the new launch settings for ${model} apply only to a new container.</p>
      <p>Recreate ${folder.running ? 'stops the container, removes it' : 'removes the container'} and starts a new one with the new settings. The model files stay where they are.</p></div>`,
    actions: [
      { label: 'Keep Container', value: false },
      { label: 'Recreate', value: true, class: 'primary' },
    ],
  });
}
