// The Models view: the model folders of the selected server, what runs, and
// starting, removing and testing a model.

import { $, btn, dot, errText, frag, html, keptList, muted, safe, spin, unreachableBox, viewHead } from '../html.js';
import { confirmBox, copyText, modal, toast } from '../dialogs.js';
import {
  asText, invoke, isBusy, refreshModels, render, server, sid, state, toastCall, withBusy,
} from '../store.js';
import { STOPPED_EXIT_CODES, engineHint, errorBox, explainEngineError } from '../engine_errors.js';
import { gpuFitAllows } from '../gpu_fit.js';
import {
  dismissReadinessFailure, followReadiness, forgetReadiness, readServedStages, readinessFailures, readinessStage, readinessStarting, readinessStatus,
} from '../readiness.js';
import { launchSettingsDialog, offerRecreate, readLaunchSettings } from '../launch_settings.js';
import {
  clicks as imagePullClicks, forgetPullAttempt, forgetPullAttempts, imagePullPart, imageReadyForStart, resumePulls,
} from '../image_pull.js';
import {
  factsAllowStart, factsFollowDiscovery, factsLine, factsOf, factsPanel, forgetLaunchRecord, loadModelFacts, useModelContext,
} from '../model_facts.js';
import {
  downloadActions, downloadButton, downloadClicks, downloadRows, enterDownloads, leaveDownloads,
} from './downloads.js';
import { refreshTunnels, tunnelRows, useHereActions, useHereClicks } from '../use_here.js';

function mlxMode(s) {
  return !!(state.platform && state.platform.localUsesMlx) && s.kind === 'local';
}

export function view() {
  const s = server();
  const id = s.id;
  const reply = state.discovery[id];
  const discovering = isBusy('discover');
  const mlx = mlxMode(s);
  const selected = state.selectedModel[id] || null;
  const folder = reply && selected !== null ? reply.folders.find((f) => f.name === selected) || null : null;
  const notLoaded = muted(discovering ? 'Checking…' : 'Press Refresh');
  const parts = [];

  parts.push(
    viewHead('Models', frag([downloadButton(), btn({ label: 'Refresh', data: { act: 'refresh-models' }, busy: discovering })])),
    html`<div class="sub">Model folders in <b>${s.modelsDirectory || '(not set)'}</b> on ${s.name}${mlx ? ' · served locally with MLX' : ' · served with vLLM in Docker'}.</div>`,
  );
  // A server that could not be reached says so once; its lists were never
  // read, so they show nothing rather than "none found".
  const unread = !!(reply && reply.unreachable);
  if (unread) parts.push(unreachableBox(s, reply.unreachable));
  else if (reply) parts.push(discoveryErrors(s, reply.errors));
  if (reply && !unread) factsFollowDiscovery(id, reply);

  // A container still loading its model serves nothing yet: its folder row
  // says so, and it is not listed as running.
  const startingContainers = new Set(reply ? reply.folders.filter((f) => f.container && readinessStarting(id, f.name, f.container)).map((f) => f.container) : []);
  const running = reply ? reply.running.filter((m) => !startingContainers.has(servingContainer(m))) : [];
  if (!unread) {
    parts.push(html`<h2>Running</h2><div class="list">`);
    if (!reply) parts.push(notLoaded);
    else if (running.length === 0) parts.push(muted('No models currently running'));
    else {
      parts.push(running.map((m) =>
        html`<div class="item">${dot(true)}<div class="item-title">${m.name}</div><div class="meta">${m.source}${m.endpoint && ' · ' + m.endpoint}</div></div>`));
    }
    parts.push(html`</div>`);
  }

  const starting = isBusy('start');
  const removing = isBusy('removeModel');
  const startLabel = folder && folder.container && !mlx ? 'Start Container' : 'Load Model';
  const startDisabled = selected === null || (folder !== null && folder.running);
  parts.push(
    downloadRows(id),
    html`<h2>Available Models</h2><div class="toolbar">`,
    btn({ label: startLabel, cls: 'primary', data: { act: 'start-model' }, disabled: startDisabled, busy: starting }),
    mlx && btn({ label: 'Stop Local Model', data: { act: 'stop-local' } }),
    !mlx && btn({ label: 'Launch settings…', data: { act: 'model-settings' }, disabled: selected === null, busy: isBusy('recreate') }),
    btn({ label: 'Remove Model', cls: 'danger', data: { act: 'remove-model' }, disabled: selected === null, busy: removing }),
    endpointTestButton(id, folder),
    html`<span class="meta grow-text">${selected !== null ? 'Selected: ' + selected : 'Select a model below'}</span></div>`,
    selected !== null && reply && factsPanel(id, selected, { creates: !(folder && folder.container), mlx }),
  );

  let rows;
  if (!reply) rows = [notLoaded];
  else if (unread) rows = [];
  else if (reply.folders.length === 0) rows = [muted('No model folders found in ' + (s.modelsDirectory || 'the model directory'))];
  else {
    rows = reply.folders.map((f) => {
      const starting = f.running && readinessStarting(id, f.name, f.container);
      const look = folderLook(id, f, starting);
      const line = factsLine(factsOf(id, f.name));
      return html`<div class="item selectable${f.name === selected && safe(' selected')}" data-model="${f.name}" data-state="${look}">${
        starting ? safe('<span class="dot starting"></span>') : look === 'failed' ? safe('<span class="dot failed"></span>') : dot(f.running)}<div class="item-title">${f.name}${
        !mlx && ownSettingsOf(id).has(f.name) && safe(' <span class="own-settings" title="Has its own launch settings" aria-label="Has its own launch settings">⚙</span>')}</div><div class="meta">${
        f.container ? 'container ' + f.container : 'no container yet'}${f.endpoint && ' · ' + f.endpoint}${readinessStage(id, f.name, f.container)}</div>${
        line && html`<div class="meta facts-line">${line}</div>`}${
        folderEnd(f, look)}${
        !f.running && imagePullPart(id, f.name)}</div>`;
    });
  }
  parts.push(rows.length > 0 && keptList('model-folders', rows), startFailures(id), readinessFailures(id), tunnelRows());

  if (reply && reply.images.length > 0) {
    parts.push(html`<h2>Docker Images</h2><div class="list">${reply.images.map((img) =>
      html`<div class="item">${dot(false)}<div class="item-title">${img}</div><div class="meta">Docker image</div></div>`)}</div>`);
  }
  return frag(parts);
}

// "{image} · container {name}" names the container that serves a running model.
function servingContainer(m) {
  const at = m.source.lastIndexOf(' · container ');
  return at < 0 ? null : m.source.slice(at + ' · container '.length);
}

const MISSING_DIRECTORY = 'Model directory not found: ';
const UNSET_DIRECTORY = 'Model Directory is not configured. Set it in Settings.';

// Each sentence once (a server without Docker can report the same one from
// two of its scripts). A models directory that is not there yet is what a
// new user meets first on this computer: the sentence stays as the command
// gave it, followed by the step to take and the way to the Settings view.
function discoveryErrors(s, errors) {
  return [...new Set(errors)].map((e) => {
    const settingsButton = btn({ label: 'Open Settings', cls: 'small', data: { goto: 'settings' } });
    if (s.kind === 'local' && e.startsWith(MISSING_DIRECTORY)) {
      const dir = e.slice(MISSING_DIRECTORY.length);
      return html`<div class="error-box">${e}<div class="first-step"><span>${'Create ' + dir + ' on this computer, or set the folder in Settings.'}</span>${settingsButton}</div></div>`;
    }
    if (e === UNSET_DIRECTORY) return html`<div class="note-box first-step"><span>${e}</span>${settingsButton}</div>`;
    return errorBox(e);
  });
}

// How a folder's row looks: what its pill says and its colours. A
// container that ended with an error is not merely stopped, and one that
// was created but never ran has not stopped at all.
function folderLook(id, f, starting) {
  if (starting) return 'starting';
  if (f.running) return 'running';
  if (!f.container) return 'none';
  const status = readinessStatus(id, f.name);
  if (status && status.container === f.container) {
    if (status.stage === 'exited' && status.exitCode !== null && !STOPPED_EXIT_CODES.has(status.exitCode)) return 'failed';
    if (status.stage === 'created') return 'created';
  }
  return 'stopped';
}

const FOLDER_PILLS = {
  starting: safe('<span class="pill amber">Starting</span>'),
  running: safe('<span class="pill green">Running</span>'),
  stopped: safe('<span class="pill">Stopped</span>'),
  failed: safe('<span class="pill red">Exited</span>'),
  created: safe('<span class="pill grey">Created</span>'),
};

// The pill, and for a model that runs its buttons beside it: use it from
// this computer once it serves, and Stop.
function folderEnd(f, look) {
  const pill = FOLDER_PILLS[look] || '';
  if (!f.running) return pill;
  return html`<div class="row-actions">${
    look === 'running' && btn({ label: 'Use on this computer', cls: 'small', data: { act: 'use-here' } })}${
    f.container && btn({ label: 'Stop', cls: 'small', data: { 'stop-model': f.name }, disabled: isBusy('cact') })}${pill}</div>`;
}

// Each time this view loads the folder list, the folders that containers
// serve are asked for their stage, and which folders have launch settings
// of their own.
async function loadFolders() {
  const id = sid();
  loadModelFacts(id);
  await Promise.all([refreshModels(), loadOwnSettings(id)]);
  readServedStages(id);
}

// Folder names with their own launch settings, per server.
const ownSettings = Object.create(null);

function ownSettingsOf(id) {
  return ownSettings[id] || new Set();
}

async function loadOwnSettings(id) {
  if (!id || mlxMode(server())) return;
  try {
    const names = await invoke('list_model_settings', { serverId: id });
    ownSettings[id] = new Set(Array.isArray(names) ? names.filter((n) => typeof n === 'string') : []);
  } catch (_) {
    // An unreadable file is said where it matters: in the launch settings form.
    delete ownSettings[id];
  }
}

export function onEnter(id) {
  forgetPullAttempts();
  if (!state.discovery[id]) loadFolders();
  else readServedStages(id);
  refreshTunnels({ onlyWhenUsed: true });
  resumePulls(id);
  enterDownloads(id);
}

export function onLeave() {
  forgetPullAttempts();
  leaveDownloads();
}

// What a start gives while the image it needs is still to be pulled.
const WAITS_FOR_IMAGE = Symbol('waits for image');

async function startModel(name, recreated = false) {
  const id = sid();
  if (!id || name === null || name === undefined) return;
  let imageCheck = null;
  // A new attempt: what the last one found out about the image is old news.
  forgetPullAttempt(id, name);
  if (!mlxMode(server())) {
    // An unreadable record is start_model's to report; the check then goes by the global settings.
    const { record } = await readLaunchSettings(id, name);
    // Only a new container is made from the folder and its launch settings.
    const creates = recreated || !folderOf(id, name)?.container;
    if (creates && !(await factsAllowStart(id, name, record))) return;
    if (!(await gpuFitAllows(id, record, factsOf(id, name)?.weightsBytes ?? null))) return;
    // A folder without a container is created from the image: a missing
    // image is pulled first, and the start follows once it is there.
    const image = record && typeof record.image === 'string' && record.image.trim() ? record.image.trim() : null;
    imageCheck = creates && (() => imageReadyForStart(id, name, image, () => startModel(name, recreated)));
  }
  dropStartFailure(id, name);
  const started = await withBusy('start', async () => {
    if (imageCheck && !(await imageCheck())) return WAITS_FOR_IMAGE;
    try {
      toast(asText(await invoke('start_model', { serverId: id, model: name })));
      return true;
    } catch (e) {
      const text = errText(e);
      toast(text, true);
      noteStartFailure(id, name, text);
      return false;
    }
  });
  if (started === WAITS_FOR_IMAGE) return;
  if (started) followReadiness(id, name);
  await loadFolders();
  state.containers[id] = null;
  render();
}

// ------------------------------------------------------------ start failures

// A start that failed for a reason the page can put in words keeps a box
// under the lists (the toast is gone after a few seconds), with Retry where
// trying again can help; the next start of the folder replaces it.
const startFailuresByServer = Object.create(null);

function noteStartFailure(id, name, text) {
  if (!explainEngineError(text)) return;
  if (!startFailuresByServer[id]) startFailuresByServer[id] = new Map();
  startFailuresByServer[id].set(name, text);
}

function dropStartFailure(id, name) {
  if (startFailuresByServer[id]) startFailuresByServer[id].delete(name);
}

function startFailures(id) {
  const failures = startFailuresByServer[id];
  if (!failures) return '';
  return [...failures].map(([name, text]) => html`<div class="error-box start-failure" data-start-failed="${name}"><button type="button" class="box-close" data-dismiss-start="${name}" title="Close" aria-label="Close">×</button>${
    text}${engineHint(text, { 'retry-start': name })}</div>`);
}

// ------------------------------------------------------------ stop

// Stopping a model that answers requests ends them for everyone using it:
// asked first, naming the container and where it serves.
async function stopModel(name) {
  const id = sid();
  const f = id ? folderOf(id, name) : null;
  if (!f || !f.container) return;
  const serving = !readinessStarting(id, name, f.container);
  if (serving) {
    const yes = await confirmBox('Stop ' + name + '?', 'The model stops answering, and requests to it fail until it is started again.', 'Stop Model', true,
      'Container ' + f.container + (f.endpoint ? ' · serving at ' + f.endpoint : ''));
    if (!yes) return;
  }
  await withBusy('cact', () => toastCall('container_action', { serverId: id, name: f.container, action: 'stop' }));
  state.containers[id] = null;
  await loadFolders();
}

function folderOf(id, name) {
  const reply = state.discovery[id];
  return reply ? reply.folders.find((f) => f.name === name) || null : null;
}

async function editLaunchSettings(name) {
  const id = sid();
  if (!id || name === null || name === undefined) return;
  const saved = await launchSettingsDialog(name);
  // The form's one-click length fix saves too, whatever closes the form.
  forgetLaunchRecord(id, name);
  if (!saved) {
    await loadOwnSettings(id);
    render();
    return;
  }
  // The image and GPUs the record names may have changed.
  forgetPullAttempt(id, name);
  await loadOwnSettings(id);
  render();
  const folder = folderOf(id, name);
  if (folder && folder.container && (await offerRecreate(name, folder))) await recreate(id, name, folder);
}

// The container is stopped (rm refuses a running one; the list may be older
// than the container's state, and stopping a stopped container does no harm)
// and removed, then the folder starts as from "Load Model", so the create
// step reads the new launch settings and readiness is followed.
async function recreate(id, name, folder) {
  const step = async (action) => {
    try {
      await invoke('container_action', { serverId: id, name: folder.container, action });
      return true;
    } catch (e) {
      toast(errText(e), true);
      return false;
    }
  };
  const removed = await withBusy('recreate', async () => (await step('stop')) && step('remove'));
  state.containers[id] = null;
  if (!removed) {
    await loadFolders();
    return;
  }
  forgetReadiness(id, name);
  await startModel(name, true);
}

async function removeModel(name) {
  const id = sid();
  if (!id || name === null || name === undefined) return;
  const yes = await confirmBox('Remove ' + name + '?', 'This will permanently delete the selected model files from the machine. This cannot be undone.', 'Delete Model Files', true,
    folderDescription(server(), name));
  if (!yes) return;
  await withBusy('removeModel', async () => {
    if (await toastCall('remove_model', { serverId: id, model: name })) {
      state.selectedModel[id] = null;
      forgetReadiness(id, name);
    }
  });
  await loadFolders();
}

// Where the folder is, and its size when the page knows it.
function folderDescription(s, name) {
  const dir = s.modelsDirectory || '';
  const path = dir ? dir.replace(/\/+$/, '') + '/' + name : name;
  const size = folderSizeText(s.id, name);
  return 'Folder ' + path + (size ? ' · ' + size : '');
}

function folderSizeText(id, name) {
  const facts = state.modelFacts && state.modelFacts[id];
  const bytes = facts && facts[name] && facts[name].sizeBytes;
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '';
  return bytes >= 1e9 ? (bytes / 1e9).toFixed(1) + ' GB' : Math.max(1, Math.round(bytes / 1e6)) + ' MB';
}

async function stopLocal() {
  await toastCall('stop_local_model', {});
  await loadFolders();
}

export const actions = {
  'refresh-models': () => loadFolders(),
  'start-model': () => startModel(state.selectedModel[sid()]),
  'remove-model': () => removeModel(state.selectedModel[sid()]),
  'stop-local': () => stopLocal(),
  'test-endpoint': () => endpointTestDialog(state.selectedModel[sid()]),
  'model-settings': () => editLaunchSettings(state.selectedModel[sid()]),
  'use-model-context': () => useModelContext(sid(), state.selectedModel[sid()]),
  ...downloadActions,
  ...useHereActions,
};

export const clicks = {
  model: (name, id) => {
    if (!id) return;
    state.selectedModel[id] = name;
    render();
  },
  'dismiss-failure': (name, id) => dismissReadinessFailure(id, name),
  'stop-model': (name) => stopModel(name),
  'retry-start': (name, id) => {
    if (id) startModel(name);
  },
  'dismiss-start': (name, id) => {
    if (!id) return;
    dropStartFailure(id, name);
    render();
  },
  ...imagePullClicks,
  ...downloadClicks,
  ...useHereClicks,
};

// ------------------------------------------------------------ endpoint test

const ENDPOINT_DEFAULT_PROMPT = 'Say hello in one short sentence.';

// Only a folder with an endpoint has a server to ask, and only once its
// model has loaded can that server answer.
function endpointTestButton(id, folder) {
  return !!(folder && folder.endpoint) && !readinessStarting(id, folder.name, folder.container) && btn({ label: 'Test', data: { act: 'test-endpoint' } });
}

// An answer's message already gives the total time, the first token and the
// rate ("Answered in …"); said a second time here, rounded apart, the two
// would disagree, so after an answer only the token count is added.
function endpointTimings(reply) {
  const seconds = (ms) => (ms / 1000).toFixed(2) + ' s';
  if (reply.ok) return reply.completionTokens !== null ? reply.completionTokens + ' tokens' : '';
  return [
    reply.firstTokenMs !== null && 'First token ' + seconds(reply.firstTokenMs),
    reply.totalMs !== null && 'Total ' + seconds(reply.totalMs),
    reply.completionTokens !== null && reply.completionTokens + ' tokens',
    reply.tokensPerSecond !== null && rateText(reply.tokensPerSecond) + ' tokens/s',
  ].filter(Boolean).join(' · ');
}

// As the core words it: three figures at most.
function rateText(rate) {
  return rate >= 100 ? String(Math.round(rate)) : rate.toFixed(1);
}

// The dialog updates its own parts in place: rebuilding it would drop what
// the user is typing in the prompt.
function endpointTestDialog(name) {
  const id = sid();
  if (!id || name === null || name === undefined) return;
  const body = document.createElement('div');
  body.className = 'endpoint-test';
  body.innerHTML = String(html`<label class="field"><span>Prompt</span><textarea id="endpointPrompt" rows="3"></textarea></label>
    <div class="toolbar"><button type="button" class="btn primary" id="endpointSend">Send</button><span class="meta" id="endpointMessage"></span></div>
    <div class="endpoint-part hidden" id="endpointReplyPart"><div class="part-label">Reply</div><pre class="endpoint-reply" id="endpointReply"></pre><div class="meta" id="endpointTimings"></div></div>
    <div class="endpoint-part hidden" id="endpointCurlRow"><div class="part-label">Same request with curl</div><div class="endpoint-curl"><pre id="endpointCurl"></pre><button type="button" class="btn small" id="endpointCopy">Copy</button></div></div>`);
  const part = (partId) => $('#' + partId, body);
  const prompt = part('endpointPrompt');
  const send = part('endpointSend');
  const message = part('endpointMessage');
  prompt.value = ENDPOINT_DEFAULT_PROMPT;
  const showMessage = (text, isError) => {
    message.textContent = text;
    message.classList.toggle('error-text', isError);
  };
  const setSending = (sending) => {
    send.disabled = sending;
    send.innerHTML = String(spin('Send', sending));
  };
  send.addEventListener('click', async () => {
    if (send.disabled) return;
    setSending(true);
    showMessage('', false);
    try {
      const reply = await invoke('test_endpoint', { serverId: id, model: name, prompt: prompt.value });
      showMessage(reply.message, !reply.ok);
      part('endpointReply').textContent = reply.reply;
      part('endpointTimings').textContent = endpointTimings(reply);
      part('endpointReplyPart').classList.toggle('hidden', !reply.reply);
      part('endpointCurl').textContent = reply.curl;
      part('endpointCurlRow').classList.toggle('hidden', !reply.curl);
    } catch (e) {
      showMessage(errText(e), true);
    } finally {
      setSending(false);
    }
  });
  part('endpointCopy').addEventListener('click', async () => {
    const copied = await copyText(part('endpointCurl').textContent);
    toast(copied ? 'Copied.' : 'Could not copy.', !copied);
  });
  return modal({ title: 'Test ' + name, body, actions: [{ label: 'Close', value: true }] });
}
