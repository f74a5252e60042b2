'use strict';
// The whole user interface of Vantorel. Every view is drawn as one HTML text
// from `state` and replaces the content of <main>; three delegated listeners on
// <main> serve all views, so nothing is re-attached after a render. Every text
// that comes from settings, replies or errors goes through esc() before it is
// placed into HTML.

const state = {
  view: 'dashboard',
  settings: null,
  platform: null,
  dash: {},
  discovery: {},
  containers: {},
  gpu: {},
  logs: {},
  busy: new Set(),
  selectedModel: {},
  selectedContainer: {},
};

const TOAST_MS = 4500;
const TOAST_ERROR_MS = 8000;
const LOG_TAIL = 200;
const OS_NAMES = { windows: 'Windows', linux: 'Linux', macos: 'macOS' };
const MAKER_NOTICE = 'Made by the Vantorel team';

// ---------------------------------------------------------------- shared helpers

function invoke(command, args) {
  try {
    return Promise.resolve(window.vantorel.invoke(command, args || {}));
  } catch (e) {
    // A missing or broken bridge must reach the caller as a rejection, like any failed call.
    return Promise.reject(e);
  }
}

function $(selector, root) {
  return (root || document).querySelector(selector);
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function esc(value) {
  if (value === null || value === undefined) return '';
  const text = String(value);
  // One pass over the text; most texts need no replacement at all.
  return /[&<>"']/.test(text) ? text.replace(/[&<>"']/g, (c) => ESCAPES[c]) : text;
}

function errText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string' && error.message !== '') return error.message;
  try {
    const json = JSON.stringify(error);
    return json === undefined ? String(error) : json;
  } catch (_) {
    return String(error);
  }
}

let toastTimer = null;

function toast(message, isError) {
  const el = $('#toast');
  el.textContent = message === null || message === undefined ? '' : String(message);
  el.className = isError ? 'toast err' : 'toast';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add('hidden'), isError ? TOAST_ERROR_MS : TOAST_MS);
}

// Guards against a second click on an action while its step still runs (a
// double click on "Save" would otherwise send the settings twice).
let modalStepRunning = false;

function modal({ title, body, actions }) {
  const box = $('#modal');
  $('#modalTitle').textContent = title || '';
  const bodyEl = $('#modalBody');
  bodyEl.replaceChildren();
  if (typeof body === 'string') bodyEl.innerHTML = body;
  else if (body) bodyEl.appendChild(body);
  const row = $('#modalActions');
  row.replaceChildren();
  modalStepRunning = false;
  return new Promise((resolve) => {
    for (const action of actions || []) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = action.class ? 'btn ' + action.class : 'btn';
      button.textContent = action.label;
      button.addEventListener('click', async () => {
        if (modalStepRunning) return;
        if (action.onClick) {
          modalStepRunning = true;
          let outcome;
          try {
            outcome = await action.onClick();
          } catch (e) {
            outcome = false;
            toast(errText(e), true);
          } finally {
            modalStepRunning = false;
          }
          if (outcome === false) return;
        }
        box.classList.add('hidden');
        resolve(action.value);
      });
      row.appendChild(button);
    }
    box.classList.remove('hidden');
  });
}

function confirmBox(title, message, okLabel, danger = true) {
  return modal({
    title,
    body: '<p>' + esc(message) + '</p>',
    actions: [
      { label: 'Cancel', value: false },
      { label: okLabel, value: true, class: danger ? 'danger' : 'primary' },
    ],
  });
}

function server() {
  const s = state.settings;
  if (!s || !Array.isArray(s.servers)) return null;
  return s.servers.find((x) => x.id === s.selectedServerId) || null;
}

function sid() {
  const s = server();
  return s ? s.id : null;
}

function isBusy(key) {
  const id = sid();
  return id !== null && state.busy.has(id + ':' + key);
}

async function withBusy(key, step) {
  const token = sid() + ':' + key;
  state.busy.add(token);
  render();
  try {
    return await step();
  } finally {
    state.busy.delete(token);
    render();
  }
}

function spin(label, busy) {
  return busy ? '<span class="spinner"></span>' : esc(label);
}

async function persist(next, quiet, onError) {
  try {
    const saved = await invoke('save_settings', { settings: next });
    state.settings = saved;
    renderServerSelect();
    if (!quiet) toast('Settings saved');
    return true;
  } catch (e) {
    if (onError) onError(errText(e));
    else toast(errText(e), true);
    return false;
  }
}

const VIEWS = {
  dashboard: viewDashboard,
  models: viewModels,
  containers: viewContainers,
  gpu: viewGpu,
  logs: viewLogs,
  settings: viewSettings,
};

function render() {
  // Until start-up has the settings there is nothing to draw (and a start-up
  // failure box must stay where it is).
  if (!state.settings) return;
  const main = $('#main');
  const before = $('#logPre', main);
  const offset = before ? before.scrollTop : null;
  const draw = VIEWS[state.view] || viewDashboard;
  main.innerHTML = state.view !== 'settings' && !server() ? viewNoServer() : draw();
  const after = $('#logPre', main);
  if (before && after) after.scrollTop = offset;
}

function renderServerSelect() {
  const select = $('#serverSelect');
  const s = state.settings;
  const servers = s && Array.isArray(s.servers) ? s.servers : [];
  select.innerHTML = servers
    .map((x) => '<option value="' + esc(x.id) + '"' + (x.id === s.selectedServerId ? ' selected' : '') + '>' + esc(x.name) + '</option>')
    .join('');
}

function onEnterView() {
  const id = sid();
  if (!id) return;
  if (state.view === 'models' && !state.discovery[id]) refreshModels();
  else if ((state.view === 'containers' || state.view === 'logs') && !state.containers[id]) refreshContainers();
  else if (state.view === 'gpu' && !state.gpu[id]) checkGpu();
}

// ------------------------------------------------------------- small builders

function copySettings() {
  return JSON.parse(JSON.stringify(state.settings));
}

// Reads a decimal integer from the start of a field's text (leading blanks and
// a sign allowed, trailing characters ignored); NaN when there is none.
function parseNumber(text) {
  return parseInt(String(text), 10);
}

// A random (version 4) UUID in lower-case hyphenated form. randomUUID exists
// only in secure contexts; a web view that does not count its own scheme as
// secure still has getRandomValues.
function newServerId() {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
}

function whereLine(s) {
  if (s.kind === 'local') return 'This computer';
  return (s.username ? s.username + '@' : '') + s.hostname + ':' + s.port;
}

function viewHead(title, right) {
  return '<div class="view-head"><h1>' + esc(title) + '</h1><div class="spacer"></div>' + (right || '') + '</div>';
}

function muted(text) {
  return '<div class="item muted">' + esc(text) + '</div>';
}

function dot(on) {
  return '<span class="dot' + (on ? ' on' : '') + '"></span>';
}

function str(value) {
  return typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value);
}

function list(value) {
  return Array.isArray(value) ? value : [];
}

// Replies are checked for their shape where they are stored, so a view never
// trips over a missing field and an odd reply is shown rather than lost.
function asCheck(reply) {
  if (reply && typeof reply === 'object' && 'message' in reply) {
    return { ok: reply.ok === true, message: str(reply.message) };
  }
  return { ok: false, message: 'Unexpected reply: ' + errText(reply) };
}

function asGpu(reply) {
  if (reply && typeof reply === 'object') {
    return { name: str(reply.name), memory: str(reply.memory), raw: str(reply.raw) };
  }
  const text = 'Unexpected reply: ' + errText(reply);
  return { name: 'Unknown', memory: text, raw: text };
}

function asDiscovery(reply) {
  const r = reply && typeof reply === 'object' ? reply : {};
  const errors = list(r.errors).map(str);
  if (!reply || typeof reply !== 'object') errors.push('Unexpected reply: ' + errText(reply));
  return {
    folders: list(r.folders).filter((f) => f && typeof f === 'object').map((f) => ({
      name: str(f.name),
      container: f.container ? str(f.container) : null,
      running: f.running === true,
      endpoint: f.endpoint ? str(f.endpoint) : null,
    })),
    running: list(r.running).filter((m) => m && typeof m === 'object').map((m) => ({
      name: str(m.name),
      source: str(m.source),
      endpoint: m.endpoint ? str(m.endpoint) : null,
    })),
    images: list(r.images).map(str),
    errors,
  };
}

function asContainers(reply) {
  if (!Array.isArray(reply)) return { list: [], error: 'Unexpected reply: ' + errText(reply) };
  return {
    list: reply.filter((c) => c && typeof c === 'object').map((c) => ({
      name: str(c.name),
      running: c.running === true,
      image: str(c.image),
      status: str(c.status),
      hostPorts: list(c.hostPorts).filter((p) => Number.isInteger(p)),
      servedModelName: c.servedModelName ? str(c.servedModelName) : null,
    })),
    error: null,
  };
}

function asText(reply) {
  return typeof reply === 'string' ? reply : errText(reply);
}

// ------------------------------------------------------------ dashboard & GPU

function viewNoServer() {
  return '<h1>No Server Selected</h1><div class="sub">Add a server in Settings to get started.</div>';
}

function card(title, value, icon, tint, status) {
  const cls = status === true ? ' ok' : status === false ? ' err' : '';
  return (
    '<div class="card' + cls + '" style="--tint: var(--' + tint + ')">' +
    '<div class="card-head"><span class="card-icon">' + icon + '</span><span class="card-title">' + esc(title) + '</span></div>' +
    '<div class="card-value value">' + esc(value) + '</div></div>'
  );
}

function gpuCards(id) {
  const report = state.gpu[id];
  const checking = isBusy('gpu');
  return (
    card('GPU', checking ? 'Checking…' : report ? report.name : 'Unknown', '▦', 'green') +
    card('GPU Memory', checking ? 'Checking…' : report ? report.memory : 'Unknown', '◫', 'green')
  );
}

function viewDashboard() {
  const s = server();
  const id = s.id;
  const results = state.dash[id] || {};
  const diagCard = (key, title, icon, tint, none) => {
    const r = results[key];
    const value = isBusy(key) ? 'Checking…' : r ? r.message : none;
    return card(title, value, icon, tint, r ? r.ok : undefined);
  };
  const tintButton = (act, key, label, tint) =>
    '<button class="btn tint" style="--tint: var(--' + tint + ')" data-act="' + act + '"' +
    (isBusy(key) ? ' disabled' : '') + '>' + spin(label, isBusy(key)) + '</button>';
  return (
    '<h1>' + esc(s.name) + '</h1>' +
    '<div class="sub meta">' + esc(whereLine(s)) + '</div>' +
    '<div class="cards">' +
    diagCard('connection', 'Connection', '⇄', 'blue', 'Not connected') +
    diagCard('docker', 'Docker', '▤', 'orange', 'Unknown') +
    diagCard('model', 'Model', '▣', 'purple', 'Unknown') +
    gpuCards(id) +
    '</div>' +
    '<h2>Diagnostics</h2>' +
    '<div class="toolbar">' +
    tintButton('diag-connection', 'connection', 'Test Connection', 'blue') +
    tintButton('diag-docker', 'docker', 'Check Docker', 'orange') +
    tintButton('diag-model', 'model', 'Check Model', 'purple') +
    tintButton('diag-gpu', 'gpu', 'Check GPU', 'green') +
    '<button class="btn" data-act="diag-all">Check All</button>' +
    '</div>' +
    '<h2>Model Control</h2>' +
    '<div class="sub">Load, stop and restart models from the <a class="link" data-goto="models">Models</a> and ' +
    '<a class="link" data-goto="containers">Containers</a> pages.</div>'
  );
}

function viewGpu() {
  const s = server();
  const report = state.gpu[s.id];
  const busy = isBusy('gpu');
  const text = report ? report.raw : busy ? 'Querying…' : 'Press Refresh';
  return (
    viewHead('GPU', '<button class="btn" data-act="diag-gpu"' + (busy ? ' disabled' : '') + '>' + spin('Refresh', busy) + '</button>') +
    '<div class="sub">' + esc(s.name) + '</div>' +
    '<div class="cards">' + gpuCards(s.id) + '</div>' +
    '<pre class="console">' + esc(text) + '</pre>'
  );
}

async function runDiag(key, command) {
  const id = sid();
  if (!id) return;
  if (!state.dash[id]) state.dash[id] = {};
  await withBusy(key, async () => {
    let reply;
    try {
      reply = asCheck(await invoke(command, { serverId: id }));
    } catch (e) {
      reply = { ok: false, message: errText(e) };
    }
    if (!state.dash[id]) state.dash[id] = {};
    state.dash[id][key] = reply;
  });
}

async function checkGpu() {
  const id = sid();
  if (!id) return;
  await withBusy('gpu', async () => {
    try {
      state.gpu[id] = asGpu(await invoke('check_gpu', { serverId: id }));
    } catch (e) {
      const text = errText(e);
      state.gpu[id] = { name: 'Unknown', memory: text, raw: text };
    }
  });
}

function checkAll() {
  return Promise.all([
    runDiag('connection', 'test_connection'),
    runDiag('docker', 'check_docker'),
    runDiag('model', 'check_model'),
    checkGpu(),
  ]);
}

// ------------------------------------------------------------------- models

function mlxMode(s) {
  return !!(state.platform && state.platform.localUsesMlx) && s.kind === 'local';
}

function viewModels() {
  const s = server();
  const id = s.id;
  const reply = state.discovery[id];
  const discovering = isBusy('discover');
  const mlx = mlxMode(s);
  const selected = state.selectedModel[id] || null;
  const folder = reply && selected !== null ? reply.folders.find((f) => f.name === selected) || null : null;
  const notLoaded = muted(discovering ? 'Checking…' : 'Press Refresh');

  let html = viewHead('Models', '<button class="btn" data-act="refresh-models"' + (discovering ? ' disabled' : '') + '>' + spin('Refresh', discovering) + '</button>');
  html +=
    '<div class="sub">Model folders in <b>' + (s.modelsDirectory ? esc(s.modelsDirectory) : '(not set)') + '</b> on ' + esc(s.name) +
    (mlx ? ' · served locally with MLX' : ' · served with vLLM in Docker') + '.</div>';
  if (reply) html += reply.errors.map((e) => '<div class="error-box">' + esc(e) + '</div>').join('');

  html += '<h2>Running</h2><div class="list">';
  if (!reply) html += notLoaded;
  else if (reply.running.length === 0) html += muted('No models currently running');
  else {
    html += reply.running.map((m) =>
      '<div class="item">' + dot(true) + '<div class="item-title">' + esc(m.name) + '</div>' +
      '<div class="meta">' + esc(m.source) + (m.endpoint ? ' · ' + esc(m.endpoint) : '') + '</div></div>').join('');
  }
  html += '</div>';

  const starting = isBusy('start');
  const removing = isBusy('removeModel');
  const startLabel = folder && folder.container && !mlx ? 'Start Container' : 'Load Model';
  const startDisabled = selected === null || starting || (folder !== null && folder.running);
  html +=
    '<h2>Available Models</h2><div class="toolbar">' +
    '<button class="btn primary" data-act="start-model"' + (startDisabled ? ' disabled' : '') + '>' + spin(startLabel, starting) + '</button>' +
    (mlx ? '<button class="btn" data-act="stop-local">Stop Local Model</button>' : '') +
    '<button class="btn danger" data-act="remove-model"' + (selected === null || removing ? ' disabled' : '') + '>' + spin('Remove Model', removing) + '</button>' +
    '<span class="meta grow-text">' + (selected !== null ? 'Selected: ' + esc(selected) : 'Select a model below') + '</span></div>';

  html += '<div class="list">';
  if (!reply) html += notLoaded;
  else if (reply.folders.length === 0) html += muted('No model folders found in ' + (s.modelsDirectory || 'the model directory'));
  else {
    html += reply.folders.map((f) =>
      '<div class="item selectable' + (f.name === selected ? ' selected' : '') + '" data-model="' + esc(f.name) + '">' + dot(f.running) +
      '<div class="item-title">' + esc(f.name) + '</div>' +
      '<div class="meta">' + (f.container ? 'container ' + esc(f.container) : 'no container yet') + (f.endpoint ? ' · ' + esc(f.endpoint) : '') + '</div>' +
      (f.running ? '<span class="pill green">Running</span>' : f.container ? '<span class="pill">Stopped</span>' : '') +
      '</div>').join('');
  }
  html += '</div>';

  if (reply && reply.images.length > 0) {
    html += '<h2>Docker Images</h2><div class="list">' + reply.images.map((img) =>
      '<div class="item">' + dot(false) + '<div class="item-title">' + esc(img) + '</div><div class="meta">Docker image</div></div>').join('') + '</div>';
  }
  return html;
}

async function refreshModels() {
  const id = sid();
  if (!id) return;
  await withBusy('discover', async () => {
    try {
      state.discovery[id] = asDiscovery(await invoke('discover_models', { serverId: id }));
    } catch (e) {
      state.discovery[id] = { folders: [], running: [], images: [], errors: [errText(e)] };
    }
  });
}

async function startModel(name) {
  const id = sid();
  if (!id || name === null || name === undefined) return;
  await withBusy('start', async () => {
    try {
      toast(asText(await invoke('start_model', { serverId: id, model: name })));
    } catch (e) {
      toast(errText(e), true);
    }
  });
  await refreshModels();
  state.containers[id] = null;
  render();
}

async function removeModel(name) {
  const id = sid();
  if (!id || name === null || name === undefined) return;
  const yes = await confirmBox('Remove ' + name + '?', 'This will permanently delete the selected model files from the machine. This cannot be undone.', 'Delete Model Files');
  if (!yes) return;
  await withBusy('removeModel', async () => {
    try {
      toast(asText(await invoke('remove_model', { serverId: id, model: name })));
      state.selectedModel[id] = null;
    } catch (e) {
      toast(errText(e), true);
    }
  });
  await refreshModels();
}

async function stopLocal() {
  try {
    toast(asText(await invoke('stop_local_model')));
  } catch (e) {
    toast(errText(e), true);
  }
  await refreshModels();
}

// --------------------------------------------------------- containers & logs

function endpointHost(s) {
  return s.kind === 'local' ? '127.0.0.1' : s.hostname;
}

function viewContainers() {
  const s = server();
  const id = s.id;
  const entry = state.containers[id];
  const listing = isBusy('containers');
  const acting = isBusy('cact');
  const name = state.selectedContainer[id];
  const chosen = entry && name ? entry.list.find((c) => c.name === name) || null : null;
  const off = (cond) => (cond ? ' disabled' : '');

  let html = viewHead('Containers', '<button class="btn" data-act="refresh-containers"' + off(listing) + '>' + spin('Refresh Containers', listing) + '</button>');
  html += '<div class="sub">Docker containers on ' + esc(s.name) + '.</div>';
  if (entry && entry.error) html += '<div class="error-box">' + esc(entry.error) + '</div>';
  html +=
    '<div class="toolbar">' +
    '<button class="btn primary" data-cact="start"' + off(!chosen || acting || chosen.running) + '>Start Container</button>' +
    '<button class="btn" data-cact="stop"' + off(!chosen || acting || !chosen.running) + '>Stop Container</button>' +
    '<button class="btn" data-cact="restart"' + off(!chosen || acting) + '>Restart</button>' +
    '<button class="btn" data-act="view-logs"' + off(!chosen) + '>View Logs</button>' +
    '<button class="btn danger" data-cact="remove"' + off(!chosen || acting) + '>Remove Container</button>' +
    (acting ? '<span class="spinner"></span>' : '') +
    '</div>';

  html += '<div class="list">';
  if (!entry) html += muted(listing ? 'Checking…' : 'No containers loaded');
  else if (entry.list.length === 0) html += muted('No containers on this machine');
  else {
    const host = endpointHost(s);
    html += entry.list.map((c) =>
      '<div class="item selectable' + (chosen && c.name === chosen.name ? ' selected' : '') + '" data-container="' + esc(c.name) + '">' + dot(c.running) +
      '<div class="item-title">' + esc(c.name) + (c.servedModelName ? ' <span class="pill">' + esc(c.servedModelName) + '</span>' : '') + '</div>' +
      '<div class="meta">' + esc(c.image) + ' · ' + esc(c.status) +
      (c.hostPorts.length > 0 ? ' · http://' + esc(host) + ':' + c.hostPorts[0] + '/v1' : '') + '</div></div>').join('');
  }
  return html + '</div>';
}

function viewLogs() {
  const s = server();
  const id = s.id;
  const entry = state.containers[id];
  const stored = state.logs[id];
  const chosen = state.selectedContainer[id] || (stored ? stored.name : null) || null;
  const loading = isBusy('logs');
  const items = entry ? entry.list : [];
  const options = items.length === 0
    ? '<option value="">No containers loaded</option>'
    : items.map((c) => '<option value="' + esc(c.name) + '"' + (c.name === chosen ? ' selected' : '') + '>' + esc(c.name) + (c.running ? '' : ' (stopped)') + '</option>').join('');
  const right =
    '<select id="logSelect" style="width: 260px">' + options + '</select>' +
    '<button class="btn" data-act="load-logs"' + (loading || !chosen ? ' disabled' : '') + '>' + spin('Load Logs', loading) + '</button>' +
    '<button class="btn" data-act="refresh-containers" title="Refresh containers">↻</button>';
  return (
    viewHead('Logs', '<div class="head-tools">' + right + '</div>') +
    '<div class="sub">Last 200 lines of <code>docker logs</code>.</div>' +
    '<pre class="console log" id="logPre">' + (stored ? esc(stored.text) : 'No container selected') + '</pre>'
  );
}

async function refreshContainers() {
  const id = sid();
  if (!id) return;
  await withBusy('containers', async () => {
    try {
      state.containers[id] = asContainers(await invoke('list_containers', { serverId: id }));
    } catch (e) {
      state.containers[id] = { list: [], error: errText(e) };
    }
  });
}

async function containerAction(name, action) {
  const id = sid();
  if (!id || !name) return;
  if (action === 'remove') {
    const yes = await confirmBox('Remove Container?', 'This will permanently remove the selected Docker container. The model files will not be deleted.', 'Remove Container');
    if (!yes) return;
  }
  await withBusy('cact', async () => {
    try {
      toast(asText(await invoke('container_action', { serverId: id, name, action })));
      if (action === 'remove') state.selectedContainer[id] = null;
    } catch (e) {
      toast(errText(e), true);
    }
  });
  await refreshContainers();
  state.discovery[id] = null;
}

async function loadLogs(name) {
  if (!name) return;
  const id = sid();
  if (!id) return;
  await withBusy('logs', async () => {
    try {
      state.logs[id] = { name, text: asText(await invoke('container_logs', { serverId: id, name, tail: LOG_TAIL })) };
    } catch (e) {
      state.logs[id] = { name, text: errText(e) };
    }
  });
  const pre = $('#logPre');
  if (pre && sid() === id) pre.scrollTop = pre.scrollHeight;
}

// ----------------------------------------------------------------- settings

function viewSettings() {
  const s = state.settings;
  const p = state.platform || {};
  const servers = list(s.servers);
  const v = s.vllm || {};
  const m = s.mlx || {};

  let html = viewHead('Settings', '<button class="btn primary" data-act="add-server">+ Add Server</button>');
  html += '<div class="sub">Servers are saved in <code>' + esc(p.configPath) + '</code>. Only SSH key paths are stored, never keys or passwords.</div>';
  html += '<h2>Servers</h2><div class="list">';
  if (servers.length === 0) html += muted('No servers yet');
  html += servers.map((x) => {
    const selected = x.id === s.selectedServerId;
    return (
      '<div class="item plain"><div class="item-title">' + esc(x.name) + (selected ? ' <span class="pill">Selected</span>' : '') + '</div>' +
      '<div class="meta">' + esc(whereLine(x)) + ' · models: ' + (x.modelsDirectory ? esc(x.modelsDirectory) : '(not set)') + '</div>' +
      '<div class="row-actions">' +
      (selected ? '' : '<button class="btn small" data-srv-select="' + esc(x.id) + '">Select</button>') +
      '<button class="btn small" data-srv-edit="' + esc(x.id) + '">Edit</button>' +
      '<button class="btn small danger" data-srv-remove="' + esc(x.id) + '">Remove</button>' +
      '</div></div>'
    );
  }).join('');
  html += '</div>';

  const field = (label, control, hint, forId) =>
    '<label class="form-label"' + (forId ? ' for="' + forId + '"' : '') + '>' + label + '</label><div class="field">' + control + (hint ? '<div class="hint">' + hint + '</div>' : '') + '</div>';
  html +=
    '<h2>vLLM container</h2><form id="vllmForm" class="form-grid panel" autocomplete="off">' +
    field('Image', '<input type="text" id="image" name="image" value="' + esc(v.image) + '">', '', 'image') +
    field('GPUs', '<input type="text" id="gpus" name="gpus" value="' + esc(v.gpus) + '">', 'Value for <code>docker create --gpus</code>. Leave empty for none.', 'gpus') +
    field('Extra vLLM arguments', '<textarea id="extraArgs" name="extraArgs" class="mono" rows="4">' + esc(v.extraArgs) + '</textarea>',
      'Added after <code>--model /model</code>; <code>--served-model-name</code> is set to the folder name.', 'extraArgs') +
    field('Host port range',
      '<div class="pair"><input type="number" id="portRangeStart" name="portRangeStart" min="1" max="65535" value="' + esc(v.portRangeStart) + '">' +
      '<span class="muted">to</span>' +
      '<input type="number" id="portRangeEnd" name="portRangeEnd" min="1" max="65535" value="' + esc(v.portRangeEnd) + '" aria-label="Host port range end"></div>', '', 'portRangeStart');
  if (p.localUsesMlx) {
    html +=
      field('MLX Python (local)', '<input type="text" id="mlxPython" name="mlxPython" value="' + esc(m.pythonPath) + '">',
        'Python of an environment with <code>mlx-lm</code>, used for "This Computer" on macOS.', 'mlxPython') +
      field('MLX port', '<input type="number" id="mlxPort" name="mlxPort" value="' + esc(m.port) + '">', '', 'mlxPort');
  }
  html += '<div></div><div class="field"><button type="submit" class="btn primary">Save</button></div></form>';
  return html;
}

async function saveVllm(form) {
  const next = copySettings();
  const value = (name) => form.elements[name].value;
  const port = (name) => parseNumber(value(name)) || 0;
  next.vllm = {
    image: value('image').trim(),
    extraArgs: value('extraArgs').trim(),
    portRangeStart: port('portRangeStart'),
    portRangeEnd: port('portRangeEnd'),
    gpus: value('gpus').trim(),
  };
  if (form.elements.mlxPython && form.elements.mlxPort) {
    next.mlx = { pythonPath: value('mlxPython').trim(), port: parseNumber(value('mlxPort')) || 8080 };
  }
  if (await persist(next, false)) render();
}

async function selectServer(id) {
  state.settings.selectedServerId = id;
  await persist(state.settings, true);
  render();
}

async function removeServer(id) {
  const target = list(state.settings.servers).find((x) => x.id === id);
  if (!target) return;
  const yes = await confirmBox('Remove ' + target.name + '?', 'The server is removed from Vantorel. Nothing on the machine is changed.', 'Remove');
  if (!yes) return;
  const next = copySettings();
  next.servers = next.servers.filter((x) => x.id !== id);
  if (await persist(next, false)) render();
}

function serverForm(existing) {
  const base = existing
    ? JSON.parse(JSON.stringify(existing))
    : { id: newServerId(), name: '', kind: 'remote', hostname: '', port: 22, username: '', sshKeyPath: '~/.ssh/id_ed25519', modelsDirectory: '~/models' };
  const p = state.platform || {};
  const localHint = p.localUsesWsl
    ? 'Commands run inside WSL 2 (needs Docker with GPU support in WSL).'
    : p.localUsesMlx ? 'Models are served with MLX on this Mac.' : 'Commands run in a local shell.';
  const row = (cls, label, control, forId) =>
    '<label class="form-label ' + cls + '"' + (forId ? ' for="' + forId + '"' : '') + '>' + label + '</label><div class="field ' + cls + '">' + control + '</div>';
  const hint = (cls, text) => '<div class="' + cls + '"></div><div class="hint ' + cls + '">' + text + '</div>';

  const form = document.createElement('form');
  form.className = 'form-grid';
  form.autocomplete = 'off';
  form.innerHTML =
    row('', 'Name', '<input type="text" id="srvName" name="name" required value="' + esc(base.name) + '">', 'srvName') +
    row('', 'Type', '<select id="srvKind" name="kind"><option value="remote">Remote computer (SSH)</option><option value="local">This computer</option></select>', 'srvKind') +
    hint('local-only', esc(localHint)) +
    row('remote-only', 'Hostname', '<input type="text" id="srvHostname" name="hostname" placeholder="server hostname or SSH alias" value="' + esc(base.hostname) + '">', 'srvHostname') +
    row('remote-only', 'SSH port', '<input type="number" id="srvPort" name="port" min="1" max="65535" value="' + esc(base.port) + '">', 'srvPort') +
    row('remote-only', 'Username', '<input type="text" id="srvUsername" name="username" placeholder="optional with an SSH alias" value="' + esc(base.username) + '">', 'srvUsername') +
    row('remote-only', 'SSH key path',
      '<div class="pair"><input type="text" id="srvKey" name="sshKeyPath" placeholder="e.g. ~/.ssh/id_ed25519" value="' + esc(base.sshKeyPath) + '">' +
      '<button type="button" class="btn" data-browse>Browse…</button></div>', 'srvKey') +
    hint('remote-only', 'Leave empty to use ssh-agent or ~/.ssh/config.') +
    row('', 'Model directory', '<input type="text" id="srvModels" name="modelsDirectory" placeholder="~/models" value="' + esc(base.modelsDirectory) + '">', 'srvModels') +
    hint('', 'Directory on that machine containing one folder per model.') +
    '<div class="error-box form-error hidden"></div>';

  const f = form.elements;
  f.kind.value = base.kind === 'local' ? 'local' : 'remote';
  const showKind = () => {
    const local = f.kind.value === 'local';
    form.querySelectorAll('.remote-only').forEach((el) => el.classList.toggle('hidden', local));
    form.querySelectorAll('.local-only').forEach((el) => el.classList.toggle('hidden', !local));
  };
  showKind();
  f.kind.addEventListener('change', showKind);
  form.addEventListener('submit', (e) => e.preventDefault());
  const errorBox = $('.form-error', form);
  const showError = (text) => {
    errorBox.textContent = text;
    errorBox.classList.remove('hidden');
  };
  $('[data-browse]', form).addEventListener('click', async () => {
    try {
      const path = await window.vantorel.openFile({ multiple: false, directory: false, title: 'Choose SSH private key' });
      if (typeof path === 'string' && path !== '') f.sshKeyPath.value = path;
    } catch (e) {
      toast(errText(e), true);
    }
  });

  const save = async () => {
    const parsed = parseNumber(f.port.value);
    const updated = Object.assign({}, base, {
      name: f.name.value.trim(),
      kind: f.kind.value,
      hostname: f.hostname.value.trim(),
      port: Number.isNaN(parsed) ? 0 : parsed,
      username: f.username.value.trim(),
      sshKeyPath: f.sshKeyPath.value.trim(),
      modelsDirectory: f.modelsDirectory.value.trim(),
    });
    if (updated.kind === 'remote' && (updated.port < 1 || updated.port > 65535)) {
      showError('SSH port must be between 1 and 65535.');
      return false;
    }
    const next = copySettings();
    next.servers = list(next.servers);
    const at = next.servers.findIndex((x) => x.id === updated.id);
    if (at >= 0) next.servers[at] = updated;
    else next.servers.push(updated);
    if (!next.selectedServerId) next.selectedServerId = updated.id;
    if (!(await persist(next, false, showError))) return false;
    for (const cache of [state.dash, state.discovery, state.containers, state.gpu, state.logs]) delete cache[updated.id];
    render();
    return true;
  };

  return modal({
    title: existing ? 'Edit Server' : 'Add Server',
    body: form,
    actions: [
      { label: 'Cancel', value: false },
      { label: 'Save', value: true, class: 'primary', onClick: save },
    ],
  });
}

// ------------------------------------------------------------ events & start

function goto(view) {
  const button = $('#nav button[data-view="' + view + '"]');
  if (!button) return;
  state.view = view;
  document.querySelectorAll('#nav button').forEach((b) => b.classList.toggle('active', b === button));
  render();
  onEnterView();
}

const CLICK_KEYS = '[data-act],[data-cact],[data-model],[data-container],[data-goto],[data-srv-select],[data-srv-edit],[data-srv-remove]';

const ACTIONS = {
  'diag-connection': () => runDiag('connection', 'test_connection'),
  'diag-docker': () => runDiag('docker', 'check_docker'),
  'diag-model': () => runDiag('model', 'check_model'),
  'diag-gpu': () => checkGpu(),
  'diag-all': () => checkAll(),
  'refresh-models': () => refreshModels(),
  'start-model': () => startModel(state.selectedModel[sid()]),
  'remove-model': () => removeModel(state.selectedModel[sid()]),
  'stop-local': () => stopLocal(),
  'refresh-containers': () => refreshContainers(),
  'view-logs': () => {
    const name = state.selectedContainer[sid()];
    goto('logs');
    return loadLogs(name);
  },
  'load-logs': () => {
    const select = $('#logSelect');
    return loadLogs(select ? select.value : '');
  },
  'add-server': () => serverForm(null),
};

function onMainClick(event) {
  const el = event.target.closest(CLICK_KEYS);
  if (!el || !$('#main').contains(el) || el.closest('button:disabled')) return;
  const d = el.dataset;
  const id = sid();
  if (d.goto !== undefined) goto(d.goto);
  else if (d.model !== undefined) {
    if (id) { state.selectedModel[id] = d.model; render(); }
  } else if (d.container !== undefined) {
    if (id) { state.selectedContainer[id] = d.container; render(); }
  } else if (d.cact !== undefined) containerAction(state.selectedContainer[id], d.cact);
  else if (d.srvSelect !== undefined) selectServer(d.srvSelect);
  else if (d.srvEdit !== undefined) {
    const target = list(state.settings.servers).find((x) => x.id === d.srvEdit);
    if (target) serverForm(target);
  } else if (d.srvRemove !== undefined) removeServer(d.srvRemove);
  else if (ACTIONS[d.act]) ACTIONS[d.act]();
}

function onMainChange(event) {
  if (event.target.id !== 'logSelect') return;
  const id = sid();
  const name = event.target.value;
  if (!id || !name) return;
  state.selectedContainer[id] = name;
  loadLogs(name);
}

function onMainSubmit(event) {
  if (event.target.id !== 'vllmForm') return;
  event.preventDefault();
  saveVllm(event.target);
}

async function onServerPicked(event) {
  if (!state.settings) return;
  state.settings.selectedServerId = event.target.value;
  await persist(state.settings, true);
  render();
  onEnterView();
}

async function start() {
  const main = $('#main');
  main.addEventListener('click', onMainClick);
  main.addEventListener('change', onMainChange);
  main.addEventListener('submit', onMainSubmit);
  $('#nav').addEventListener('click', (event) => {
    const button = event.target.closest('button[data-view]');
    if (button) goto(button.dataset.view);
  });
  $('#serverSelect').addEventListener('change', onServerPicked);

  let platform;
  let settings;
  try {
    [platform, settings] = await Promise.all([invoke('platform_info'), invoke('get_settings')]);
  } catch (e) {
    main.innerHTML = '<div class="error-box">Failed to start: ' + esc(errText(e)) + '</div>';
    return;
  }
  if (!settings || typeof settings !== 'object' || !Array.isArray(settings.servers)) {
    main.innerHTML = '<div class="error-box">Failed to start: ' + esc('Unexpected settings reply: ' + errText(settings)) + '</div>';
    return;
  }
  state.platform = platform && typeof platform === 'object' ? platform : {};
  state.settings = settings;
  const os = str(state.platform.os);
  $('#platformNote').textContent = 'v3.1 · ' + (OS_NAMES[os] || os) + ' · ' + MAKER_NOTICE;
  renderServerSelect();
  render();
}

start();
