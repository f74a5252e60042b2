'use strict';
// The whole user interface of Vantorel. Every view is drawn as one HTML text
// from `state` and replaces the content of <main>; three delegated listeners on
// <main> serve all views, so nothing is re-attached after a render. HTML is
// written with the html`` template, which escapes every text it is given
// (settings, replies, errors) unless it is HTML built here, so no text from
// outside can become markup.

const state = {
  view: 'dashboard',
  settings: null,
  platform: null,
  dash: {},
  discovery: {},
  containers: {},
  gpu: {},
  gpuStats: {},
  gpuHistory: {},
  logs: {},
  // When a server's row in the Fleet last received a reply.
  refreshedAt: {},
  // Set once the core answers that it has no gpu_stats; check_gpu then fills the GPU column.
  noGpuStats: false,
  busy: new Set(),
  selectedModel: {},
  selectedContainer: {},
  // Keyed by server id, then folder name: both come from outside, so the
  // maps have no prototype a name such as "__proto__" could reach.
  readiness: Object.create(null),
};

const TOAST_MS = 4500;
const TOAST_ERROR_MS = 8000;
const OS_NAMES = { windows: 'Windows', linux: 'Linux', macos: 'macOS' };
const MAKER_NOTICE = 'Made by the Vantorel team';

// The footer names the release by its first two parts ("v3.1"). APP_VERSION
// comes from facts.js, which the build makes from the project's version.
function versionLabel() {
  return 'v' + (typeof APP_VERSION === 'string' ? APP_VERSION.split('.').slice(0, 2).join('.') : '?');
}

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

// HTML that was built here and may be placed as it is.
class SafeHtml {
  constructor(text) {
    this.text = text;
  }

  toString() {
    return this.text;
  }
}

/// Marks a text written in this file as HTML (never one from outside).
function safe(text) {
  return new SafeHtml(String(text));
}

function htmlPart(value) {
  if (value instanceof SafeHtml) return value.text;
  if (Array.isArray(value)) return value.map(htmlPart).join('');
  // `cond && html`...`` leaves out the fragment when cond is false.
  if (value === false) return '';
  return esc(value);
}

/// Tagged template: every interpolation is escaped unless it is SafeHtml (or
/// a list of it); null, undefined and false place nothing.
function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += htmlPart(values[i]) + strings[i + 1];
  return new SafeHtml(out);
}

/// Several fragments as one, each escaped unless it is SafeHtml.
function frag(...parts) {
  return new SafeHtml(htmlPart(parts));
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
  if (typeof body === 'string' || body instanceof SafeHtml) bodyEl.innerHTML = String(body);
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
    body: html`<p>${message}</p>`,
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

// Busy keys are per server ("<id>:<key>"), so work on one server never
// disables a button of another.
function busyFor(id, key) {
  return id !== null && id !== undefined && state.busy.has(id + ':' + key);
}

function isBusy(key) {
  return busyFor(sid(), key);
}

async function withBusyFor(id, key, step) {
  const token = id + ':' + key;
  state.busy.add(token);
  render();
  try {
    return await step();
  } finally {
    state.busy.delete(token);
    render();
  }
}

function withBusy(key, step) {
  return withBusyFor(sid(), key, step);
}

const SPINNER = safe('<span class="spinner"></span>');

function spin(label, busy) {
  return busy ? SPINNER : html`${label}`;
}

/// A <button class="btn ...">: `data` becomes data-* attributes (in the order
/// given); a busy button shows the spinner and is disabled.
function btn({ label, cls = '', tint = null, data = {}, title = null, disabled = false, busy = false }) {
  const attrs = Object.entries(data).map(([name, value]) => html` data-${safe(name)}="${value}"`);
  return html`<button class="btn${cls ? ' ' + cls : ''}"${tint && html` style="--tint: var(--${tint})"`}${attrs}${
    title !== null && html` title="${title}"`}${(disabled || busy) && safe(' disabled')}>${spin(label, busy)}</button>`;
}

/// Runs a command whose reply is a message for the user and shows it, or the
/// failure in red, as a toast; true when the command succeeded.
async function toastCall(command, args) {
  try {
    toast(asText(await invoke(command, args)));
    return true;
  } catch (e) {
    toast(errText(e), true);
    return false;
  }
}

/// A query of one server that fills one of its caches: while it runs, the
/// server's busy `key` is set; the reply, checked by `shape`, or the failure
/// text turned into a record by `failed`, is handed to `store`. Returns
/// (id, args) => Promise; `args` is added to { serverId } and passed on to
/// `shape` and `failed`.
function loader({ key, command, shape, failed, store }) {
  return async (id, args = {}) => {
    if (!id) return;
    await withBusyFor(id, key, async () => {
      let value;
      try {
        value = shape(await invoke(command, { serverId: id, ...args }), args);
      } catch (e) {
        value = failed(errText(e), args);
      }
      store(id, value);
    });
  };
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
  fleet: viewFleet,
  models: viewModels,
  containers: viewContainers,
  gpu: viewGpu,
  logs: viewLogs,
  settings: viewSettings,
};

// While held, render() only notes that a drawing is due; the release draws
// once. Starting many actions in one go (every row of the Fleet) would
// otherwise redraw the whole view once per action before the last one is
// even sent.
let renderHeld = 0;
let renderDue = false;

function renderOnceFor(step) {
  renderHeld++;
  try {
    return step();
  } finally {
    renderHeld--;
    if (!renderHeld && renderDue) {
      renderDue = false;
      render();
    }
  }
}

function render() {
  if (renderHeld) {
    renderDue = true;
    return;
  }
  // Until start-up has the settings there is nothing to draw (and a start-up
  // failure box must stay where it is).
  if (!state.settings) return;
  const main = $('#main');
  const before = $('#logPre', main);
  const offset = before ? before.scrollTop : null;
  const beforeAtEnd = before ? logAtEnd(before) : false;
  const draw = VIEWS[state.view] || viewDashboard;
  const restoreSearch = keepLogSearchFocus();
  main.innerHTML = String(state.view !== 'settings' && !server() ? viewNoServer() : draw());
  restoreSearch();
  let pre = $('#logPre', main);
  if (!pre) return;
  // The console drawn before goes back in place: its lines, their laid-out
  // sizes and the user's selection in them stay as they were.
  if (before && logView.shown && logView.shown.pre === before) {
    pre.replaceWith(before);
    pre = before;
  }
  fillLogConsole(pre, state.logs[sid()]);
  if (before) pre.scrollTop = beforeAtEnd ? pre.scrollHeight : offset;
  markLogChunks(pre);
}

function renderServerSelect() {
  const select = $('#serverSelect');
  const s = state.settings;
  const servers = s && Array.isArray(s.servers) ? s.servers : [];
  select.innerHTML = String(frag(servers.map((x) =>
    html`<option value="${x.id}"${x.id === s.selectedServerId && safe(' selected')}>${x.name}</option>`)));
}

function onEnterView() {
  const id = sid();
  if (!id) return;
  if (state.view === 'models' && !state.discovery[id]) refreshModels();
  else if ((state.view === 'containers' || state.view === 'logs') && !state.containers[id]) refreshContainers();
  else if (state.view === 'gpu') {
    if (!state.gpu[id]) checkGpu();
    if (!state.gpuStats[id] && !busyFor(id, 'gpuStats')) sampleGpuStats(id);
  } else if (state.view === 'fleet') refreshFleet(fleetServers().filter((x) => !fleetCached(x.id)).map((x) => x.id));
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
  return html`<div class="view-head"><h1>${title}</h1><div class="spacer"></div>${right || ''}</div>`;
}

function muted(text) {
  return html`<div class="item muted">${text}</div>`;
}

function dot(on) {
  return html`<span class="dot${on && safe(' on')}"></span>`;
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

// ------------------------------------------------------------------ loaders

const into = (cache) => (id, value) => {
  cache[id] = value;
};

const dashSlot = (key) => (id, value) => {
  if (!state.dash[id]) state.dash[id] = {};
  state.dash[id][key] = value;
};

// A store whose results a Fleet row shows: it also notes when they came.
const stamped = (store) => (id, value) => {
  store(id, value);
  state.refreshedAt[id] = new Date();
};

const failedCheck = (text) => ({ ok: false, message: text });

// The three checks whose replies are Dashboard cards, by busy key.
const DIAGNOSTICS = {
  connection: loader({ key: 'connection', command: 'test_connection', shape: asCheck, failed: failedCheck, store: stamped(dashSlot('connection')) }),
  docker: loader({ key: 'docker', command: 'check_docker', shape: asCheck, failed: failedCheck, store: dashSlot('docker') }),
  model: loader({ key: 'model', command: 'check_model', shape: asCheck, failed: failedCheck, store: dashSlot('model') }),
};

const loadGpu = loader({
  key: 'gpu',
  command: 'check_gpu',
  shape: asGpu,
  failed: (text) => ({ name: 'Unknown', memory: text, raw: text }),
  store: stamped(into(state.gpu)),
});

const loadDiscovery = loader({
  key: 'discover',
  command: 'discover_models',
  shape: asDiscovery,
  failed: (text) => ({ folders: [], running: [], images: [], errors: [text] }),
  store: stamped(into(state.discovery)),
});

const loadContainers = loader({
  key: 'containers',
  command: 'list_containers',
  shape: asContainers,
  failed: (text) => ({ list: [], error: text }),
  store: into(state.containers),
});

const loadContainerLogs = loader({
  key: 'logs',
  command: 'container_logs',
  shape: (reply, args) => ({ name: args.name, text: asText(reply) }),
  failed: (text, args) => ({ name: args.name, text }),
  store: into(state.logs),
});

function runDiag(key) {
  return DIAGNOSTICS[key](sid());
}

function checkGpu() {
  return loadGpu(sid());
}

function refreshModels() {
  return loadDiscovery(sid());
}

function refreshContainers() {
  return loadContainers(sid());
}

async function loadLogs(name) {
  if (!name) return;
  const id = sid();
  if (!id) return;
  stopFollow();
  await loadContainerLogs(id, { name, tail: logView.lineCount });
  const pre = $('#logPre');
  if (pre && sid() === id) scrollLogToEnd(pre);
}

function checkAll() {
  return Promise.all([runDiag('connection'), runDiag('docker'), runDiag('model'), checkGpu()]);
}

// ------------------------------------------------------------ dashboard & GPU

function viewNoServer() {
  return html`<h1>No Server Selected</h1><div class="sub">Add a server in Settings to get started.</div>`;
}

function card(title, value, icon, tint, status) {
  const cls = status === true ? ' ok' : status === false ? ' err' : '';
  return html`<div class="card${cls}" style="--tint: var(--${tint})"><div class="card-head"><span class="card-icon">${icon}</span><span class="card-title">${title}</span></div><div class="card-value value">${value}</div></div>`;
}

function gpuCards(id) {
  const report = state.gpu[id];
  const checking = busyFor(id, 'gpu');
  return frag(
    card('GPU', checking ? 'Checking…' : report ? report.name : 'Unknown', '▦', 'green'),
    card('GPU Memory', checking ? 'Checking…' : report ? report.memory : 'Unknown', '◫', 'green'),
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
  const tintButton = (act, key, label, tint) => btn({ label, cls: 'tint', tint, data: { act }, busy: isBusy(key) });
  return frag(
    html`<h1>${s.name}</h1>`,
    html`<div class="sub meta">${whereLine(s)}</div>`,
    html`<div class="cards">`,
    diagCard('connection', 'Connection', '⇄', 'blue', 'Not connected'),
    diagCard('docker', 'Docker', '▤', 'orange', 'Unknown'),
    diagCard('model', 'Model', '▣', 'purple', 'Unknown'),
    gpuCards(id),
    html`</div>`,
    html`<h2>Diagnostics</h2>`,
    html`<div class="toolbar">`,
    tintButton('diag-connection', 'connection', 'Test Connection', 'blue'),
    tintButton('diag-docker', 'docker', 'Check Docker', 'orange'),
    tintButton('diag-model', 'model', 'Check Model', 'purple'),
    tintButton('diag-gpu', 'gpu', 'Check GPU', 'green'),
    btn({ label: 'Check All', data: { act: 'diag-all' } }),
    html`</div>`,
    html`<h2>Model Control</h2>`,
    html`<div class="sub">Load, stop and restart models from the <a class="link" data-goto="models">Models</a> and `,
    html`<a class="link" data-goto="containers">Containers</a> pages.</div>`,
  );
}

function viewGpu() {
  const s = server();
  const report = state.gpu[s.id];
  const busy = isBusy('gpu');
  const text = report ? report.raw : busy ? 'Querying…' : 'Press Refresh';
  return frag(
    viewHead('GPU', btn({ label: 'Refresh', data: { act: 'diag-gpu' }, busy })),
    html`<div class="sub">${s.name}</div>`,
    html`<div class="cards">${gpuCards(s.id)}</div>`,
    html`<pre class="console">${text}</pre>`,
    gpuStatsSection(s.id),
  );
}

// -------------------------------------------------------------------- fleet

// The busy keys of a Fleet row: the same ones the Dashboard, GPU and Models
// views use, so a query started in either place is never started twice.
const FLEET_KEYS = ['connection', 'gpu', 'gpuStats', 'discover'];

function fleetServers() {
  return list(state.settings && state.settings.servers);
}

function fleetBusy(id) {
  return FLEET_KEYS.some((key) => busyFor(id, key));
}

function fleetCached(id) {
  return !!((state.dash[id] && state.dash[id].connection) || state.gpu[id] || state.gpuStats[id] || state.discovery[id]);
}

const numberOrNull = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

function asGpuStats(reply) {
  if (!reply || typeof reply !== 'object') {
    return { sampledAt: null, gpus: [], processes: [], error: 'Unexpected reply: ' + errText(reply) };
  }
  return {
    sampledAt: reply.sampledAt ? str(reply.sampledAt) : null,
    gpus: list(reply.gpus).filter((g) => g && typeof g === 'object').map((g) => ({
      index: numberOrNull(g.index),
      uuid: g.uuid ? str(g.uuid) : null,
      name: str(g.name),
      memoryUsedMiB: numberOrNull(g.memoryUsedMiB),
      memoryTotalMiB: numberOrNull(g.memoryTotalMiB),
      utilizationPercent: numberOrNull(g.utilizationPercent),
      temperatureC: numberOrNull(g.temperatureC),
      powerW: numberOrNull(g.powerW),
      powerLimitW: numberOrNull(g.powerLimitW),
    })),
    processes: list(reply.processes).filter((p) => p && typeof p === 'object').map((p) => ({
      gpuIndex: numberOrNull(p.gpuIndex),
      pid: numberOrNull(p.pid),
      name: str(p.name),
      memoryMiB: numberOrNull(p.memoryMiB),
      container: p.container ? str(p.container) : null,
      model: p.model ? str(p.model) : null,
    })),
    error: reply.error ? str(reply.error) : null,
  };
}

// Every gpu_stats sample of a server lands here, whoever asked (Fleet, the
// GPU view, Live, the fit check), so each sees the latest: kept with the
// page's time of arrival (`at`, for the fit check's reuse) and added to the
// Live history.
function storeGpuStats(id, value) {
  const sample = { ...value, at: Date.now() };
  stamped(into(state.gpuStats))(id, sample);
  recordGpuHistory(id, sample, sample.at);
  return sample;
}

/// One gpu_stats call for server `id`, stored; the stored sample (a failure
/// as its `error`), or null once the core has answered that it has no
/// gpu_stats.
async function sampleGpuStats(id) {
  if (state.noGpuStats) return null;
  return withBusyFor(id, 'gpuStats', async () => {
    let value;
    try {
      value = asGpuStats(await invoke('gpu_stats', { serverId: id }));
    } catch (e) {
      const text = errText(e);
      if (text.startsWith('Unknown command: gpu_stats')) {
        state.noGpuStats = true;
        return null;
      }
      value = { sampledAt: null, gpus: [], processes: [], error: text };
    }
    return storeGpuStats(id, value);
  });
}

// The GPU column takes gpu_stats; a core without that command answers
// "Unknown command", after which check_gpu's report is used instead.
async function loadFleetGpu(id) {
  if (!(await sampleGpuStats(id))) await loadGpu(id);
}

/// Runs the three queries of every listed server at once; a server with any
/// of them still running is left alone.
function refreshFleet(ids) {
  return renderOnceFor(() => Promise.all(ids.filter((id) => !fleetBusy(id)).map((id) =>
    Promise.all([DIAGNOSTICS.connection(id), loadFleetGpu(id), loadDiscovery(id)]))));
}

async function openServerDashboard(id) {
  if (!fleetServers().some((x) => x.id === id)) return;
  state.settings.selectedServerId = id;
  renderServerSelect();
  goto('dashboard');
  await persist(state.settings, true);
  render();
}

const GIB = 1024;

function gib(mib) {
  return mib === null ? '?' : (mib / GIB).toFixed(1);
}

function fleetGpuCell(id) {
  if (busyFor(id, 'gpu') || busyFor(id, 'gpuStats')) return muted('Checking…');
  const stats = state.gpuStats[id];
  if (stats) {
    if (stats.error) return html`<div class="fleet-error">${stats.error}</div>`;
    if (stats.gpus.length === 0) return html`<div class="meta">No GPUs</div>`;
    const sum = (key) => (stats.gpus.every((g) => g[key] !== null) ? stats.gpus.reduce((a, g) => a + g[key], 0) : null);
    const utils = stats.gpus.map((g) => g.utilizationPercent).filter((u) => u !== null);
    const util = utils.length ? Math.round(utils.reduce((a, u) => a + u, 0) / utils.length) + '%' : '?';
    const count = stats.gpus.length === 1 ? '1 GPU' : stats.gpus.length + ' GPUs';
    return html`<div>${count} · ${stats.gpus[0].name}</div><div class="meta">${gib(sum('memoryUsedMiB'))} / ${gib(sum('memoryTotalMiB'))} GiB · ${util} busy</div>`;
  }
  const report = state.gpu[id];
  if (report) return html`<div>${report.name}</div><div class="meta">${report.memory}</div>`;
  return muted('—');
}

function fleetConnectionCell(id) {
  if (busyFor(id, 'connection')) return muted('Checking…');
  const r = state.dash[id] && state.dash[id].connection;
  if (!r) return muted('—');
  return html`<div class="${r.ok ? 'fleet-ok' : 'fleet-error'}">${r.message}</div>`;
}

function fleetModelsCell(id) {
  if (busyFor(id, 'discover')) return muted('Checking…');
  const reply = state.discovery[id];
  if (!reply) return muted('—');
  return frag(
    reply.errors.map((e) => html`<div class="fleet-error">${e}</div>`),
    reply.running.map((m) => html`<div>${m.name}${m.endpoint && html` <span class="meta">${m.endpoint}</span>`}</div>`),
    reply.running.length === 0 && reply.errors.length === 0 && html`<div class="meta">No models running</div>`,
  );
}

function viewFleet() {
  const servers = fleetServers();
  const anyBusy = servers.some((x) => fleetBusy(x.id));
  const rows = servers.map((x) => {
    const at = state.refreshedAt[x.id];
    return html`<tr class="fleet-row${x.id === state.settings.selectedServerId && safe(' selected')}" data-fleet-server="${x.id}"><td><div class="item-title">${x.name}</div><div class="meta">${whereLine(x)}</div></td><td>${
      fleetConnectionCell(x.id)}</td><td>${fleetGpuCell(x.id)}</td><td>${fleetModelsCell(x.id)}</td><td class="meta">${
      at ? at.toLocaleTimeString() : '—'}${fleetBusy(x.id) && html` ${SPINNER}`}</td></tr>`;
  });
  return frag(
    viewHead('Fleet', frag(anyBusy && SPINNER, btn({ label: 'Refresh All', cls: 'primary', data: { act: 'fleet-refresh' } }))),
    html`<div class="sub">Every server at a glance. Click a row to open its Dashboard.</div>`,
    html`<div class="fleet-wrap"><table class="fleet"><thead><tr><th>Server</th><th>Connection</th><th>GPUs</th><th>Running models</th><th>Refreshed</th></tr></thead><tbody>${rows}</tbody></table></div>`,
  );
}

// ---------------------------------------------------------- GPU live figures

const GPU_LIVE_MS = 2000;
const GPU_HISTORY_MS = 5 * 60 * 1000;
const GPU_FIT_REUSE_MS = 30 * 1000;
const VLLM_DEFAULT_MEMORY_SHARE = 0.9;

// At most one Live loop: the server it samples and its pending timer.
let gpuLive = null;

function figure(value, unit) {
  return typeof value === 'number' && Number.isFinite(value) ? String(Math.round(value)) + unit : '–';
}

function recordGpuHistory(id, reply, at) {
  const history = state.gpuHistory[id] || (state.gpuHistory[id] = {});
  for (const g of list(reply.gpus)) {
    const total = g.memoryTotalMiB;
    const points = history[g.index] || (history[g.index] = []);
    points.push({
      at,
      util: typeof g.utilizationPercent === 'number' ? g.utilizationPercent : null,
      mem: typeof total === 'number' && total > 0 && typeof g.memoryUsedMiB === 'number' ? (100 * g.memoryUsedMiB) / total : null,
    });
    while (points.length && points[0].at < at - GPU_HISTORY_MS) points.shift();
  }
}

function toggleGpuLive() {
  if (gpuLive) {
    stopGpuLive();
  } else {
    gpuLive = { id: sid(), timer: null };
    gpuLiveTick();
  }
  render();
}

function stopGpuLive() {
  if (!gpuLive) return;
  clearTimeout(gpuLive.timer);
  gpuLive = null;
}

// Samples only while the GPU view of the same server is on screen; the next
// sample is planned after the last one answered, so a slow server is never
// asked twice at once.
async function gpuLiveTick() {
  const live = gpuLive;
  if (!live) return;
  if (state.view !== 'gpu' || sid() !== live.id) {
    stopGpuLive();
    render();
    return;
  }
  await sampleGpuStats(live.id);
  if (gpuLive === live) live.timer = setTimeout(gpuLiveTick, GPU_LIVE_MS);
}

function sparkline(points, now) {
  const w = 240;
  const h = 36;
  const line = (key) =>
    points
      .filter((p) => typeof p[key] === 'number')
      .map((p) => {
        const x = ((p.at - (now - GPU_HISTORY_MS)) / GPU_HISTORY_MS) * w;
        const y = h - (Math.min(100, Math.max(0, p[key])) / 100) * h;
        return x.toFixed(1) + ',' + y.toFixed(1);
      })
      .join(' ');
  return html`<svg class="gpu-spark" viewBox="0 0 ${w} ${h}" preserveAspectRatio="none" role="img" aria-label="Utilization and memory, last 5 minutes"><polyline class="spark-mem" points="${line('mem')}"></polyline><polyline class="spark-util" points="${line('util')}"></polyline></svg>`;
}

function gpuRow(g, points, now) {
  const used = g.memoryUsedMiB;
  const total = g.memoryTotalMiB;
  const known = typeof used === 'number' && typeof total === 'number' && total > 0;
  const share = known ? Math.min(100, (100 * used) / total) : 0;
  const memory = known ? gib(used) + ' / ' + gib(total) + ' GiB' : typeof total === 'number' ? '– / ' + gib(total) + ' GiB' : '–';
  const power = figure(g.powerW, ' W') + (typeof g.powerLimitW === 'number' ? ' / ' + figure(g.powerLimitW, ' W') : '');
  return html`<div class="gpu-row" data-gpu="${g.index}"><div class="gpu-name"><span class="gpu-index">${g.index}</span>${g.name || 'GPU'}</div><div class="gpu-mem"><div class="membar${
    !known && safe(' unknown')}"><div class="membar-fill" style="width: ${share.toFixed(1)}%"></div></div><span class="value">${memory}</span></div><div class="gpu-fig value" title="Utilization">${
    figure(g.utilizationPercent, '%')}</div><div class="gpu-fig value" title="Temperature">${figure(g.temperatureC, ' °C')}</div><div class="gpu-fig value" title="Power">${power}</div>${
    points && points.length > 1 && sparkline(points, now)}</div>`;
}

function gpuProcessTable(processes) {
  if (!processes.length) return html`<div class="muted">No GPU processes.</div>`;
  const rows = processes.map((p) => html`<tr><td>${p.gpuIndex ?? '–'}</td><td class="value">${p.pid ?? '–'}</td><td class="value">${p.name}</td><td class="value">${
    typeof p.memoryMiB === 'number' ? gib(p.memoryMiB) + ' GiB' : '–'}</td><td>${p.container ?? '–'}</td><td>${p.model ?? '–'}</td></tr>`);
  return html`<table class="gpu-procs"><thead><tr><th>GPU</th><th>PID</th><th>Process</th><th>Memory</th><th>Container</th><th>Model</th></tr></thead><tbody>${rows}</tbody></table>`;
}

function gpuStatsSection(id) {
  const live = !!gpuLive && gpuLive.id === id;
  const stats = state.gpuStats[id];
  const head = html`<div class="row gpu-stats-head"><h2>GPUs</h2><div class="spacer"></div><button class="btn${live && safe(' active')}" data-act="gpu-live" aria-pressed="${String(live)}">${
    live && safe('<span class="live-dot"></span>')}Live</button></div>`;
  if (!stats) return frag(head, html`<div class="muted">${busyFor(id, 'gpuStats') ? 'Sampling…' : 'No sample yet.'}</div>`);
  if (stats.error) return frag(head, html`<div class="error-box gpu-error">${stats.error}</div>`);
  const history = state.gpuHistory[id] || {};
  return frag(
    head,
    html`<div class="gpu-rows">${stats.gpus.map((g) => gpuRow(g, history[g.index], stats.at))}</div>`,
    html`<h2>GPU Processes</h2>`,
    gpuProcessTable(stats.processes),
  );
}

// ------------------------------------------------------------- GPU fit check

// vLLM's share of each GPU's memory from the extra arguments: the last
// --gpu-memory-utilization wins, as it does for vLLM's own parser.
function vllmMemoryShare(extraArgs) {
  const words = str(extraArgs).trim().split(/\s+/);
  let share = VLLM_DEFAULT_MEMORY_SHARE;
  for (let i = 0; i < words.length; i++) {
    let value = null;
    if (words[i] === '--gpu-memory-utilization') value = words[i + 1];
    else if (words[i].startsWith('--gpu-memory-utilization=')) value = words[i].slice('--gpu-memory-utilization='.length);
    if (value === null || value === undefined) continue;
    const n = Number(value.replace(/^['"]|['"]$/g, ''));
    if (value !== '' && Number.isFinite(n) && n > 0 && n <= 1) share = n;
  }
  return share;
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

// The GPUs that cannot give vLLM its share, with what holds their memory.
function gpuShortfalls(reply, vllm) {
  const pick = requestedGpus(vllm && vllm.gpus);
  if (Array.isArray(pick)) return [];
  const share = vllmMemoryShare(vllm && vllm.extraArgs);
  const gpus = list(reply.gpus).slice().sort((a, b) => a.index - b.index);
  return gpus
    .filter((g, i) => (pick ? pick(g, i) : true))
    .filter((g) => typeof g.memoryUsedMiB === 'number' && typeof g.memoryTotalMiB === 'number' && g.memoryTotalMiB > 0)
    .filter((g) => g.memoryTotalMiB - g.memoryUsedMiB < share * g.memoryTotalMiB)
    .map((g) => ({
      gpu: g,
      text:
        'GPU ' + g.index + ' has ' + gib(Math.max(0, g.memoryTotalMiB - g.memoryUsedMiB)) + ' GiB free, but vLLM will reserve ' +
        Math.round(share * 100) + '% of ' + gib(g.memoryTotalMiB) + ' GiB (' + gib(share * g.memoryTotalMiB) + ' GiB). Start anyway?',
      holders: list(reply.processes).filter((p) => p.gpuIndex === g.index),
    }));
}

// True when the start may go ahead: the numbers say it fits, there are no
// numbers, or the user chose "Start anyway".
async function gpuFitAllows(id) {
  const reply = await gpuSampleForFit(id);
  if (!reply) return true;
  const short = gpuShortfalls(reply, state.settings && state.settings.vllm);
  if (!short.length) return true;
  const holders = short.flatMap((s) => s.holders);
  const holderItem = (p) => html`<li><span class="value">${p.name}${p.pid !== null && ' (' + p.pid + ')'}</span>${
    p.memoryMiB !== null && ' · ' + gib(p.memoryMiB) + ' GiB'}${p.container && ' · ' + p.container}${p.model && ' · ' + p.model}</li>`;
  const body = frag(
    short.map((s) => html`<p class="fit-text">${s.text}</p>`),
    holders.length > 0 && html`<p>Memory is held by:</p><ul class="fit-holders">${holders.map(holderItem)}</ul>`,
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
  const parts = [];

  parts.push(
    viewHead('Models', btn({ label: 'Refresh', data: { act: 'refresh-models' }, busy: discovering })),
    html`<div class="sub">Model folders in <b>${s.modelsDirectory || '(not set)'}</b> on ${s.name}${mlx ? ' · served locally with MLX' : ' · served with vLLM in Docker'}.</div>`,
  );
  if (reply) parts.push(reply.errors.map((e) => html`<div class="error-box">${e}</div>`));

  parts.push(html`<h2>Running</h2><div class="list">`);
  if (!reply) parts.push(notLoaded);
  else if (reply.running.length === 0) parts.push(muted('No models currently running'));
  else {
    parts.push(reply.running.map((m) =>
      html`<div class="item">${dot(true)}<div class="item-title">${m.name}</div><div class="meta">${m.source}${m.endpoint && ' · ' + m.endpoint}</div></div>`));
  }
  parts.push(html`</div>`);

  const starting = isBusy('start');
  const removing = isBusy('removeModel');
  const startLabel = folder && folder.container && !mlx ? 'Start Container' : 'Load Model';
  const startDisabled = selected === null || (folder !== null && folder.running);
  parts.push(
    html`<h2>Available Models</h2><div class="toolbar">`,
    btn({ label: startLabel, cls: 'primary', data: { act: 'start-model' }, disabled: startDisabled, busy: starting }),
    mlx && btn({ label: 'Stop Local Model', data: { act: 'stop-local' } }),
    btn({ label: 'Remove Model', cls: 'danger', data: { act: 'remove-model' }, disabled: selected === null, busy: removing }),
    endpointTestButton(folder),
    html`<span class="meta grow-text">${selected !== null ? 'Selected: ' + selected : 'Select a model below'}</span></div>`,
  );

  parts.push(html`<div class="list">`);
  if (!reply) parts.push(notLoaded);
  else if (reply.folders.length === 0) parts.push(muted('No model folders found in ' + (s.modelsDirectory || 'the model directory')));
  else {
    parts.push(reply.folders.map((f) => html`<div class="item selectable${f.name === selected && safe(' selected')}" data-model="${f.name}">${dot(f.running)}<div class="item-title">${f.name}</div><div class="meta">${
      f.container ? 'container ' + f.container : 'no container yet'}${f.endpoint && ' · ' + f.endpoint}${readinessStage(id, f.name)}</div>${
      f.running ? safe('<span class="pill green">Running</span>') : f.container && safe('<span class="pill">Stopped</span>')}</div>`));
  }
  parts.push(html`</div>`, readinessFailures(id));

  if (reply && reply.images.length > 0) {
    parts.push(html`<h2>Docker Images</h2><div class="list">${reply.images.map((img) =>
      html`<div class="item">${dot(false)}<div class="item-title">${img}</div><div class="meta">Docker image</div></div>`)}</div>`);
  }
  return frag(parts);
}

async function startModel(name) {
  const id = sid();
  if (!id || name === null || name === undefined) return;
  if (!mlxMode(server()) && !(await gpuFitAllows(id))) return;
  const started = await withBusy('start', () => toastCall('start_model', { serverId: id, model: name }));
  if (started) followReadiness(id, name);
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
    if (await toastCall('remove_model', { serverId: id, model: name })) state.selectedModel[id] = null;
  });
  await refreshModels();
}

async function stopLocal() {
  await toastCall('stop_local_model', {});
  await refreshModels();
}

// ------------------------------------------------------------ endpoint test

const ENDPOINT_DEFAULT_PROMPT = 'Say hello in one short sentence.';

// Only a folder with an endpoint has a server to ask.
function endpointTestButton(folder) {
  return !!(folder && folder.endpoint) && btn({ label: 'Test', data: { act: 'test-endpoint' } });
}

function endpointTimings(reply) {
  const seconds = (ms) => (ms / 1000).toFixed(2) + ' s';
  return [
    reply.firstTokenMs !== null && 'First token ' + seconds(reply.firstTokenMs),
    reply.totalMs !== null && 'Total ' + seconds(reply.totalMs),
    reply.completionTokens !== null && reply.completionTokens + ' tokens',
    reply.tokensPerSecond !== null && reply.tokensPerSecond.toFixed(1) + ' tokens/s',
  ].filter(Boolean).join(' · ');
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (_) {
    // The clipboard API can be missing outside secure contexts.
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const copied = document.execCommand('copy');
    area.remove();
    return copied;
  }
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
    <pre class="endpoint-reply" id="endpointReply"></pre><div class="meta" id="endpointTimings"></div>
    <div class="endpoint-curl hidden" id="endpointCurlRow"><pre id="endpointCurl"></pre><button type="button" class="btn" id="endpointCopy">Copy</button></div>`);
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

// ------------------------------------------------------------ model readiness
// After a start the user pressed, the page asks model_status for that folder
// every READINESS_POLL_MS, whatever view is shown, until the model is ready,
// its container exited, or READINESS_CAP_MS passed. Nothing here runs at
// start-up. state.readiness[serverId][model] keeps the last answer, so the
// folder row and the failure box can show it after the follow ended.

const READINESS_POLL_MS = 2000;
const READINESS_CAP_MS = 15 * 60 * 1000;

function readinessOf(serverId, model) {
  const perServer = state.readiness[serverId];
  return perServer && Object.prototype.hasOwnProperty.call(perServer, model) ? perServer[model] : null;
}

function followReadiness(serverId, model) {
  const previous = readinessOf(serverId, model);
  if (previous) clearTimeout(previous.timer);
  if (!state.readiness[serverId]) state.readiness[serverId] = Object.create(null);
  const entry = { status: null, error: null, since: Date.now(), following: true, timer: null };
  state.readiness[serverId][model] = entry;
  pollReadiness(serverId, model, entry);
}

function stopFollow(entry) {
  entry.following = false;
  clearTimeout(entry.timer);
  entry.timer = null;
}

function serverExists(serverId) {
  return !!(state.settings && list(state.settings.servers).some((x) => x.id === serverId));
}

function dropFollowsOfRemovedServers() {
  for (const serverId of Object.keys(state.readiness)) {
    if (serverExists(serverId)) continue;
    for (const entry of Object.values(state.readiness[serverId])) stopFollow(entry);
    delete state.readiness[serverId];
  }
}

function asModelStatus(reply) {
  const r = reply && typeof reply === 'object' ? reply : {};
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  const text = (v) => (typeof v === 'string' ? v : null);
  return {
    stage: str(r.stage),
    container: text(r.container),
    endpoint: text(r.endpoint),
    upSeconds: num(r.upSeconds),
    exitCode: num(r.exitCode),
    diagnosis: text(r.diagnosis),
    logTail: str(r.logTail),
  };
}

async function pollReadiness(serverId, model, entry) {
  if (!serverExists(serverId)) {
    dropFollowsOfRemovedServers();
    return;
  }
  try {
    entry.status = asModelStatus(await invoke('model_status', { serverId, model }));
    entry.error = null;
  } catch (e) {
    // An unreachable server is shown, and the follow goes on until its cap.
    entry.error = errText(e);
  }
  if (readinessOf(serverId, model) !== entry || !entry.following) return;
  const stage = entry.status && !entry.error ? entry.status.stage : null;
  if (stage === 'ready' || stage === 'exited') {
    stopFollow(entry);
    if (stage === 'ready') toast(model + ' is ready at ' + (entry.status.endpoint || ''));
    // The model list was read while the start was under way.
    if (sid() === serverId) refreshModels();
  } else if (Date.now() - entry.since >= READINESS_CAP_MS) {
    stopFollow(entry);
  } else {
    entry.timer = setTimeout(() => pollReadiness(serverId, model, entry), READINESS_POLL_MS);
  }
  if (state.view === 'models' && sid() === serverId) render();
}

function runningTime(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const m = Math.floor(s / 60);
  return m > 0 ? m + 'm ' + String(s % 60).padStart(2, '0') + 's' : s + 's';
}

function stageText(entry) {
  const st = entry.status;
  if (!st) return entry.following ? 'Checking…' : '';
  switch (st.stage) {
    case 'ready': return 'Ready';
    case 'starting': {
      const up = st.upSeconds !== null ? st.upSeconds : (Date.now() - entry.since) / 1000;
      return 'Starting · ' + runningTime(up);
    }
    case 'exited': return 'Exited (code ' + (st.exitCode !== null ? st.exitCode : '?') + ')';
    case 'created': return 'Created';
    case 'absent': return 'No container';
    default: return st.stage;
  }
}

function readinessStage(serverId, model) {
  const entry = readinessOf(serverId, model);
  if (!entry) return '';
  const stage = entry.status ? entry.status.stage : 'checking';
  return html` · <span class="stage stage-${stage}" data-stage="${stage}">${stageText(entry)}</span>${
    entry.error && html` · <span class="stage stage-error" title="${entry.error}">${entry.error}</span>`}`;
}

function readinessFailures(serverId) {
  const perServer = state.readiness[serverId] || Object.create(null);
  return Object.keys(perServer).map((model) => {
    const st = perServer[model].status;
    if (!st || st.stage !== 'exited') return '';
    return html`<div class="error-box readiness-failure" data-failed-model="${model}">${
      model + ' exited (code ' + (st.exitCode !== null ? st.exitCode : '?') + ') while starting.'}${
      st.diagnosis && html`<div class="diagnosis">${st.diagnosis}</div>`}${
      st.logTail && html`<pre class="console readiness-log">${st.logTail}</pre>`}</div>`;
  });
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
  const cact = (action, label, cls, disabled) => btn({ label, cls, data: { cact: action }, disabled });
  const parts = [
    viewHead('Containers', btn({ label: 'Refresh Containers', data: { act: 'refresh-containers' }, busy: listing })),
    html`<div class="sub">Docker containers on ${s.name}.</div>`,
  ];
  if (entry && entry.error) parts.push(html`<div class="error-box">${entry.error}</div>`);
  parts.push(
    html`<div class="toolbar">`,
    cact('start', 'Start Container', 'primary', !chosen || acting || chosen.running),
    cact('stop', 'Stop Container', '', !chosen || acting || !chosen.running),
    cact('restart', 'Restart', '', !chosen || acting),
    btn({ label: 'View Logs', data: { act: 'view-logs' }, disabled: !chosen }),
    cact('remove', 'Remove Container', 'danger', !chosen || acting),
    acting && SPINNER,
    html`</div>`,
  );

  parts.push(html`<div class="list">`);
  if (!entry) parts.push(muted(listing ? 'Checking…' : 'No containers loaded'));
  else if (entry.list.length === 0) parts.push(muted('No containers on this machine'));
  else {
    const host = endpointHost(s);
    parts.push(entry.list.map((c) => html`<div class="item selectable${chosen && c.name === chosen.name && safe(' selected')}" data-container="${c.name}">${dot(c.running)}<div class="item-title">${c.name}${
      c.servedModelName && html` <span class="pill">${c.servedModelName}</span>`}</div><div class="meta">${c.image} · ${c.status}${
      c.hostPorts.length > 0 && ' · http://' + host + ':' + c.hostPorts[0] + '/v1'}</div></div>`));
  }
  parts.push(html`</div>`);
  return frag(parts);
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
    ? html`<option value="">No containers loaded</option>`
    : items.map((c) => html`<option value="${c.name}"${c.name === chosen && safe(' selected')}>${c.name}${c.running ? '' : ' (stopped)'}</option>`);
  return frag(
    viewHead('Logs', html`<div class="head-tools"><select id="logSelect" style="width: 260px">${options}</select>${
      btn({ label: 'Load Logs', data: { act: 'load-logs' }, disabled: !chosen, busy: loading })}${
      btn({ label: '↻', data: { act: 'refresh-containers' }, title: 'Refresh containers' })}</div>`),
    html`<div class="sub">Last ${logView.lineCount} lines of <code>docker logs</code>.</div>`,
    logTools(chosen, stored),
    // filled by render(), which keeps the scroll position
    html`<pre class="console log" id="logPre"></pre>`,
  );
}

async function containerAction(name, action) {
  const id = sid();
  if (!id || !name) return;
  if (action === 'remove') {
    const yes = await confirmBox('Remove Container?', 'This will permanently remove the selected Docker container. The model files will not be deleted.', 'Remove Container');
    if (!yes) return;
  }
  await withBusy('cact', async () => {
    if ((await toastCall('container_action', { serverId: id, name, action })) && action === 'remove') state.selectedContainer[id] = null;
  });
  await refreshContainers();
  state.discovery[id] = null;
}

// ------------------------------------------------- logs: follow, search, save
//
// The Logs view's additions keep their own state: the line count, the search
// and the one follower. A search keystroke repaints only the console and the
// count, and a follow poll appends to the stored log and repaints the same
// way, so neither redraws the view (the field keeps focus and caret).

const LOG_LINE_CHOICES = [200, 1000, 5000];
const LOG_KEEP_LINES = 20000;
const FOLLOW_MS = 2000;

const logView = {
  lineCount: LOG_TAIL_LINES,
  search: '',
  onlyMatching: false,
  // { serverId, name, cursor, timer } while following
  follow: null,
  // the last search over the stored log: { text, search, count, kept }, where
  // `kept` is the text of the matching lines (null until only those are shown)
  scan: null,
  // what the console holds: { pre, text, chunks: [{ el, lines, marks }] },
  // `marks` being the search a block's marks were drawn for ('' for none)
  shown: null,
};

function logTools(chosen, stored) {
  const following = logView.follow !== null && logView.follow.serverId === sid();
  const lines = LOG_LINE_CHOICES.map((n) => html`<option value="${n}"${n === logView.lineCount && safe(' selected')}>${n} lines</option>`);
  return html`<div class="toolbar log-tools"><button class="btn${following && safe(' active')}" data-act="follow-logs" aria-pressed="${String(following)}"${
    !chosen && !following && safe(' disabled')}>Follow</button><select id="logLines" title="Lines to load">${lines}</select><input id="logSearch" type="search" placeholder="Search log" autocomplete="off" spellcheck="false" value="${
    logView.search}"><span id="logMatchCount" class="match-count">${matchCountText(stored)}</span><label class="check"><input type="checkbox" id="logOnlyMatching"${
    logView.onlyMatching && safe(' checked')}> Only matching lines</label>${btn({ label: 'Save…', data: { act: 'save-logs' }, disabled: !stored })}</div>`;
}

function matchCountText(stored) {
  if (!stored || logView.search === '') return '';
  const count = logScan(stored.text).count;
  return count === 1 ? '1 match' : count + ' matches';
}

// The search is literal text: every character that means something to a
// regular expression is escaped, and matching ignores case. Without the `u`
// flag every character of the text matches exactly one code unit, so a match
// is as long as the search.
function literalPattern(text) {
  return new RegExp(text.replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&'), 'gi');
}

// Counts the matches in the whole log (and keeps the matching lines when only
// those are shown) in one pass that builds nothing per match: a search for
// one letter costs little more than one for a rare word.
function logScan(text) {
  const search = logView.search;
  const wantKept = logView.onlyMatching;
  const s = logView.scan;
  if (s && s.text === text && s.search === search && (!wantKept || s.kept !== null)) return s;
  let count = 0;
  let kept = wantKept ? '' : null;
  if (search === '') {
    kept = wantKept ? text : null;
  } else {
    const pattern = literalPattern(search);
    let keptUpTo = 0;
    while (pattern.test(text)) {
      count++;
      const at = pattern.lastIndex - search.length;
      if (wantKept && at >= keptUpTo) {
        const lineStart = at > 0 ? text.lastIndexOf('\n', at - 1) + 1 : 0;
        const feed = text.indexOf('\n', at);
        keptUpTo = feed < 0 ? text.length : feed + 1;
        kept += text.slice(lineStart, keptUpTo);
      }
    }
  }
  logView.scan = { text, search, count, kept };
  return logView.scan;
}

// `text` escaped, with each match of `search` in <mark>.
function markedLogHtml(text, search) {
  let out = '';
  let last = 0;
  for (const m of text.matchAll(literalPattern(search))) {
    out += esc(text.slice(last, m.index)) + '<mark>' + esc(m[0]) + '</mark>';
    last = m.index + m[0].length;
  }
  return last === 0 ? null : out + esc(text.slice(last));
}

// The console holds the whole text (so selecting and copying see all of it)
// in blocks of lines. Blocks away from the screen are neither laid out
// (content-visibility) nor highlighted: a keystroke redraws the blocks on
// screen and half a screen above and below, and a block gets its marks when
// it scrolls into view. The last lines are always laid out, so the end of
// the log is where the scroll height says.
const LOG_CHUNK_LINES = 100;
const LOG_LAID_OUT_TAIL_LINES = 100;

// `text` cut into blocks of LOG_CHUNK_LINES lines, not yet in the page.
function logChunks(text) {
  const chunks = [];
  let start = 0;
  while (start < text.length) {
    let end = start;
    let lines = 0;
    for (; lines < LOG_CHUNK_LINES && end < text.length; lines++) {
      const feed = text.indexOf('\n', end);
      end = feed < 0 ? text.length : feed + 1;
    }
    const el = document.createElement('div');
    el.className = 'log-chunk';
    el.style.setProperty('--lines', String(lines));
    el.textContent = text.slice(start, end);
    chunks.push({ el, lines, marks: '' });
    start = end;
  }
  return chunks;
}

function layOutLogTail(chunks) {
  let tail = 0;
  for (let i = chunks.length - 1; i >= 0; i--) {
    chunks[i].el.classList.toggle('laid-out', tail < LOG_LAID_OUT_TAIL_LINES);
    tail += chunks[i].lines;
  }
}

function fillLogChunks(pre, text) {
  const chunks = logChunks(text);
  layOutLogTail(chunks);
  pre.replaceChildren(...chunks.map((c) => c.el));
  logView.shown = { pre, text, chunks };
}

// A follow poll's lines go after the last block, and the lines the cap drops
// come off the first: the blocks in between stay as they are, with their
// sizes, marks and any selection in them.
function growLogChunks(shown, text, dropped, added) {
  const { pre, chunks } = shown;
  for (let cut = dropped; cut > 0 && chunks.length > 0;) {
    const first = chunks[0];
    const old = first.el.textContent;
    if (old.length <= cut) {
      first.el.remove();
      chunks.shift();
      cut -= old.length;
      continue;
    }
    const rest = old.slice(cut);
    first.el.textContent = rest;
    first.marks = '';
    first.lines = (rest.match(/\n/g) || []).length + (rest.endsWith('\n') ? 0 : 1);
    first.el.style.setProperty('--lines', String(first.lines));
    cut = 0;
  }
  let from = added;
  const last = chunks.at(-1);
  const old = last ? last.el.textContent : '';
  if (last && added !== '' && (last.lines < LOG_CHUNK_LINES || !old.endsWith('\n'))) {
    // The last block is filled up to its size; a line it ends without its
    // line feed goes on with the first new text.
    let end = 0;
    let lines = last.lines - (old.endsWith('\n') ? 0 : 1);
    for (; lines < LOG_CHUNK_LINES && end < added.length; lines++) {
      const feed = added.indexOf('\n', end);
      end = feed < 0 ? added.length : feed + 1;
    }
    if (last.marks === '') last.el.append(added.slice(0, end));
    else last.el.textContent = old + added.slice(0, end);
    last.marks = '';
    last.lines = lines;
    last.el.style.setProperty('--lines', String(lines));
    from = added.slice(end);
  }
  const more = logChunks(from);
  pre.append(...more.map((c) => c.el));
  chunks.push(...more);
  layOutLogTail(chunks);
  shown.text = text;
}

// Puts the stored log (or its matching lines) into `pre`, rebuilding the
// blocks only when that text changed. `growth` ({ from, dropped, added })
// tells how a follow poll made the stored text out of `from`.
function fillLogConsole(pre, stored, growth = null) {
  if (!stored) {
    pre.textContent = 'No container selected';
    logView.shown = null;
    return;
  }
  const text = logView.onlyMatching ? logScan(stored.text).kept : stored.text;
  const shown = logView.shown;
  if (shown && shown.pre === pre && shown.text === text) return;
  if (growth && !logView.onlyMatching && shown && shown.pre === pre && shown.text === growth.from && growth.dropped <= growth.from.length) {
    growLogChunks(shown, text, growth.dropped, growth.added);
  } else {
    fillLogChunks(pre, text);
  }
}

// Draws the current search's marks in the blocks near the screen, and takes
// an older search's marks out of the blocks away from it.
function markLogChunks(pre) {
  const shown = logView.shown;
  if (!shown || shown.pre !== pre || shown.chunks.length === 0) return;
  const { chunks } = shown;
  const search = logView.search;
  // Window coordinates: WebKit answers offsetTop of a block it has not laid
  // out slowly, its bounding box at once.
  const screenTop = pre.getBoundingClientRect().top + pre.clientTop;
  const top = screenTop - pre.clientHeight / 2;
  const bottom = screenTop + 1.5 * pre.clientHeight;
  let first = 0;
  let past = chunks.length;
  while (first < past) {
    const mid = (first + past) >> 1;
    if (chunks[mid].el.getBoundingClientRect().bottom <= top) first = mid + 1;
    else past = mid;
  }
  let last = first;
  while (last < chunks.length && chunks[last].el.getBoundingClientRect().top < bottom) last++;
  for (let i = 0; i < chunks.length; i++) {
    const c = chunks[i];
    const near = i >= first && i < last;
    if (c.marks === search || (!near && c.marks === '')) continue;
    const text = c.el.textContent;
    const marked = near && search !== '' ? markedLogHtml(text, search) : null;
    if (marked === null) {
      if (c.marks !== '') c.el.textContent = text;
    } else {
      c.el.innerHTML = marked;
    }
    c.marks = near ? search : '';
  }
}

function logAtEnd(pre) {
  return pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 8;
}

function scrollLogToEnd(pre) {
  pre.scrollTop = pre.scrollHeight;
  markLogChunks(pre);
}

function onLogScroll(event) {
  if (event.target.id === 'logPre') markLogChunks(event.target);
}

// Repaints the console and the match count in place; scrolls to the end
// only when `follow` is set and the user was at the end.
function paintLogConsole(follow, growth = null) {
  const pre = $('#logPre');
  if (!pre || state.view !== 'logs') return;
  const stored = state.logs[sid()];
  const wasAtEnd = logAtEnd(pre);
  fillLogConsole(pre, stored, growth);
  const count = $('#logMatchCount');
  if (count) count.textContent = matchCountText(stored);
  if (follow && wasAtEnd) pre.scrollTop = pre.scrollHeight;
  markLogChunks(pre);
}

function keepLogSearchFocus() {
  const field = document.activeElement;
  if (!field || field.id !== 'logSearch') return () => {};
  const { selectionStart, selectionEnd } = field;
  return () => {
    const again = $('#logSearch');
    if (!again) return;
    again.focus();
    again.setSelectionRange(selectionStart, selectionEnd);
  };
}

function onLogSearchInput(event) {
  if (event.target.id !== 'logSearch') return;
  logView.search = event.target.value;
  paintLogConsole(false);
}

function onLogToolsChange(event) {
  const id = event.target.id;
  if (id === 'logOnlyMatching') {
    logView.onlyMatching = event.target.checked;
    paintLogConsole(false);
    return true;
  }
  if (id === 'logLines') {
    const n = Number(event.target.value);
    if (LOG_LINE_CHOICES.includes(n)) logView.lineCount = n;
    const follow = logView.follow;
    const stored = state.logs[sid()];
    const name = follow ? follow.name : stored ? stored.name : state.selectedContainer[sid()];
    if (follow) startFollow(follow.name);
    else if (name) loadLogs(name);
    else render();
    return true;
  }
  return false;
}

function keepLastLines(text, max) {
  let pos = text.endsWith('\n') ? text.length - 1 : text.length;
  for (let n = 0; n < max; n++) {
    pos = pos > 0 ? text.lastIndexOf('\n', pos - 1) : -1;
    if (pos < 0) return text;
  }
  return text.slice(pos + 1);
}

function stopFollow() {
  const f = logView.follow;
  if (!f) return;
  clearTimeout(f.timer);
  logView.follow = null;
}

function toggleFollow() {
  if (logView.follow) {
    stopFollow();
    render();
    return;
  }
  const id = sid();
  const stored = state.logs[id];
  const select = $('#logSelect');
  const name = (select && select.value) || state.selectedContainer[id] || (stored ? stored.name : '');
  if (name) startFollow(name);
}

// Starts (or restarts) following `name` on the selected server: the last
// lines first, then what is new every FOLLOW_MS while the view is shown.
function startFollow(name) {
  stopFollow();
  const f = { serverId: sid(), name, cursor: null, timer: null };
  logView.follow = f;
  render();
  return followPoll(f);
}

// The next poll is planned after the last one answered, so a slow server is
// never asked twice at once.
async function followPoll(f) {
  if (logView.follow !== f) return;
  if (state.view !== 'logs' || sid() !== f.serverId) {
    stopFollow();
    return;
  }
  if (document.hidden) {
    f.timer = setTimeout(() => followPoll(f), FOLLOW_MS);
    return;
  }
  let reply;
  try {
    reply = await invoke('follow_logs', { serverId: f.serverId, name: f.name, since: f.cursor, tail: logView.lineCount });
    if (!reply || typeof reply.lines !== 'string' || typeof reply.cursor !== 'string') throw new Error('Unexpected reply: ' + errText(reply));
  } catch (e) {
    if (logView.follow !== f) return;
    stopFollow();
    toast(errText(e), true);
    render();
    return;
  }
  if (logView.follow !== f) return;
  const stored = state.logs[f.serverId];
  const grows = f.cursor !== null && stored && stored.name === f.name;
  const text = grows ? stored.text + reply.lines : reply.lines;
  const kept = keepLastLines(text, LOG_KEEP_LINES);
  state.logs[f.serverId] = { name: f.name, text: kept };
  const first = f.cursor === null;
  f.cursor = reply.cursor;
  if (reply.running === false) {
    // A stopped container writes nothing more.
    stopFollow();
    render();
    const pre = $('#logPre');
    if (pre && first) scrollLogToEnd(pre);
    return;
  }
  if (first) {
    render();
    const pre = $('#logPre');
    if (pre) scrollLogToEnd(pre);
  } else {
    paintLogConsole(true, grows ? { from: stored.text, dropped: text.length - kept.length, added: reply.lines } : null);
  }
  f.timer = setTimeout(() => followPoll(f), FOLLOW_MS);
}

async function saveLogs() {
  const id = sid();
  const stored = id ? state.logs[id] : null;
  if (!stored) return;
  const bridge = window.vantorel;
  if (!bridge || typeof bridge.saveFile !== 'function') {
    toast('Saving files is not available in this window.', true);
    return;
  }
  try {
    const path = await bridge.saveFile({ title: 'Save Log', suggestedName: stored.name + '.log', text: stored.text });
    if (path) toast('Saved ' + path);
  } catch (e) {
    toast(errText(e), true);
  }
}

// ----------------------------------------------------------------- settings

function viewSettings() {
  const s = state.settings;
  const p = state.platform || {};
  const servers = list(s.servers);
  const v = s.vllm || {};
  const m = s.mlx || {};
  const parts = [
    viewHead('Settings', btn({ label: '+ Add Server', cls: 'primary', data: { act: 'add-server' } })),
    html`<div class="sub">Servers are saved in <code>${p.configPath}</code>. Only SSH key paths are stored, never keys or passwords.</div>`,
    html`<h2>Servers</h2><div class="list">`,
  ];
  if (servers.length === 0) parts.push(muted('No servers yet'));
  parts.push(servers.map((x) => {
    const selected = x.id === s.selectedServerId;
    return html`<div class="item plain"><div class="item-title">${x.name}${selected && safe(' <span class="pill">Selected</span>')}</div><div class="meta">${whereLine(x)} · models: ${
      x.modelsDirectory || '(not set)'}</div><div class="row-actions">${
      !selected && btn({ label: 'Select', cls: 'small', data: { 'srv-select': x.id } })}${
      btn({ label: 'Edit', cls: 'small', data: { 'srv-edit': x.id } })}${
      btn({ label: 'Remove', cls: 'small danger', data: { 'srv-remove': x.id } })}</div></div>`;
  }));
  parts.push(html`</div>`);

  // `hint` is HTML written here; null for none.
  const field = (label, control, hint, forId) =>
    html`<label class="form-label"${forId && html` for="${forId}"`}>${label}</label><div class="field">${control}${hint && html`<div class="hint">${hint}</div>`}</div>`;
  parts.push(
    html`<h2>vLLM container</h2><form id="vllmForm" class="form-grid panel" autocomplete="off">`,
    field('Image', html`<input type="text" id="image" name="image" value="${v.image}">`, null, 'image'),
    field('GPUs', html`<input type="text" id="gpus" name="gpus" value="${v.gpus}">`, safe('Value for <code>docker create --gpus</code>. Leave empty for none.'), 'gpus'),
    field('Extra vLLM arguments', html`<textarea id="extraArgs" name="extraArgs" class="mono" rows="4">${v.extraArgs}</textarea>`,
      safe('Added after <code>--model /model</code>; <code>--served-model-name</code> is set to the folder name.'), 'extraArgs'),
    field('Host port range',
      html`<div class="pair"><input type="number" id="portRangeStart" name="portRangeStart" min="1" max="65535" value="${v.portRangeStart}"><span class="muted">to</span><input type="number" id="portRangeEnd" name="portRangeEnd" min="1" max="65535" value="${v.portRangeEnd}" aria-label="Host port range end"></div>`,
      null, 'portRangeStart'),
  );
  if (p.localUsesMlx) {
    parts.push(
      field('MLX Python (local)', html`<input type="text" id="mlxPython" name="mlxPython" value="${m.pythonPath}">`,
        safe('Python of an environment with <code>mlx-lm</code>, used for "This Computer" on macOS.'), 'mlxPython'),
      field('MLX port', html`<input type="number" id="mlxPort" name="mlxPort" value="${m.port}">`, null, 'mlxPort'),
    );
  }
  parts.push(html`<div></div><div class="field"><button type="submit" class="btn primary">Save</button></div></form>`);
  return frag(parts);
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
  if (await persist(next, false)) {
    dropFollowsOfRemovedServers();
    render();
  }
}

function serverForm(existing) {
  const base = existing
    ? JSON.parse(JSON.stringify(existing))
    : { id: newServerId(), name: '', kind: 'remote', hostname: '', port: NEW_SERVER_DEFAULTS.port, username: '', sshKeyPath: NEW_SERVER_DEFAULTS.sshKeyPath, modelsDirectory: NEW_SERVER_DEFAULTS.modelsDirectory };
  const p = state.platform || {};
  const localHint = p.localUsesWsl
    ? 'Commands run inside WSL 2 (needs Docker with GPU support in WSL).'
    : p.localUsesMlx ? 'Models are served with MLX on this Mac.' : 'Commands run in a local shell.';
  const row = (cls, label, control, forId) =>
    html`<label class="form-label ${cls}"${forId && html` for="${forId}"`}>${label}</label><div class="field ${cls}">${control}</div>`;
  const hint = (cls, text) => html`<div class="${cls}"></div><div class="hint ${cls}">${text}</div>`;

  const form = document.createElement('form');
  form.className = 'form-grid';
  form.autocomplete = 'off';
  form.innerHTML = String(frag(
    row('', 'Name', html`<input type="text" id="srvName" name="name" required value="${base.name}">`, 'srvName'),
    row('', 'Type', safe('<select id="srvKind" name="kind"><option value="remote">Remote computer (SSH)</option><option value="local">This computer</option></select>'), 'srvKind'),
    hint('local-only', localHint),
    row('remote-only', 'Hostname', html`<input type="text" id="srvHostname" name="hostname" placeholder="server hostname or SSH alias" value="${base.hostname}">`, 'srvHostname'),
    row('remote-only', 'SSH port', html`<input type="number" id="srvPort" name="port" min="1" max="65535" value="${base.port}">`, 'srvPort'),
    row('remote-only', 'Username', html`<input type="text" id="srvUsername" name="username" placeholder="optional with an SSH alias" value="${base.username}">`, 'srvUsername'),
    row('remote-only', 'SSH key path',
      html`<div class="pair"><input type="text" id="srvKey" name="sshKeyPath" placeholder="e.g. ~/.ssh/id_ed25519" value="${base.sshKeyPath}"><button type="button" class="btn" data-browse>Browse…</button></div>`, 'srvKey'),
    hint('remote-only', 'Leave empty to use ssh-agent or ~/.ssh/config.'),
    row('', 'Model directory', html`<input type="text" id="srvModels" name="modelsDirectory" placeholder="~/models" value="${base.modelsDirectory}">`, 'srvModels'),
    hint('', 'Directory on that machine containing one folder per model.'),
    safe('<div class="error-box form-error hidden"></div>'),
  ));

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
    for (const cache of [state.dash, state.discovery, state.containers, state.gpu, state.gpuStats, state.gpuHistory, state.logs, state.refreshedAt]) delete cache[updated.id];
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
  if (view !== 'gpu') stopGpuLive();
  if (view !== 'logs') stopFollow();
  document.querySelectorAll('#nav button').forEach((b) => b.classList.toggle('active', b === button));
  render();
  onEnterView();
}

// What a data-act button in <main> does.
const ACTIONS = {
  'diag-connection': () => runDiag('connection'),
  'diag-docker': () => runDiag('docker'),
  'diag-model': () => runDiag('model'),
  'diag-gpu': () => {
    if (state.view === 'gpu' && sid()) sampleGpuStats(sid());
    return checkGpu();
  },
  'gpu-live': () => toggleGpuLive(),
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
  'fleet-refresh': () => refreshFleet(fleetServers().map((x) => x.id)),
  'test-endpoint': () => endpointTestDialog(state.selectedModel[sid()]),
  'follow-logs': () => toggleFollow(),
  'save-logs': () => saveLogs(),
};

// What a click on an element with one of these data attributes does, given
// the attribute's value and the selected server's id. An element is handled
// by the first attribute in this list that it carries.
const CLICKS = [
  ['goto', (view) => goto(view)],
  ['model', (name, id) => {
    if (id) { state.selectedModel[id] = name; render(); }
  }],
  ['container', (name, id) => {
    if (id) { state.selectedContainer[id] = name; render(); }
  }],
  ['cact', (action, id) => containerAction(state.selectedContainer[id], action)],
  ['srv-select', (target) => selectServer(target)],
  ['srv-edit', (target) => {
    const found = list(state.settings.servers).find((x) => x.id === target);
    if (found) serverForm(found);
  }],
  ['srv-remove', (target) => removeServer(target)],
  ['fleet-server', (target) => openServerDashboard(target)],
  ['act', (act) => ACTIONS[act] && ACTIONS[act]()],
];

const CLICK_KEYS = CLICKS.map(([name]) => '[data-' + name + ']').join(',');

function onMainClick(event) {
  const el = event.target.closest(CLICK_KEYS);
  if (!el || !$('#main').contains(el) || el.closest('button:disabled')) return;
  const hit = CLICKS.find(([name]) => el.hasAttribute('data-' + name));
  hit[1](el.getAttribute('data-' + hit[0]), sid());
}

function onMainChange(event) {
  if (onLogToolsChange(event)) return;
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
  main.addEventListener('input', onLogSearchInput);
  // Scrolling does not bubble; the console's own scrolls are caught on the way down.
  main.addEventListener('scroll', onLogScroll, { capture: true, passive: true });
  window.addEventListener('resize', () => {
    const pre = $('#logPre');
    if (pre) markLogChunks(pre);
  });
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
    main.innerHTML = String(html`<div class="error-box">Failed to start: ${errText(e)}</div>`);
    return;
  }
  if (!settings || typeof settings !== 'object' || !Array.isArray(settings.servers)) {
    main.innerHTML = String(html`<div class="error-box">Failed to start: ${'Unexpected settings reply: ' + errText(settings)}</div>`);
    return;
  }
  state.platform = platform && typeof platform === 'object' ? platform : {};
  state.settings = settings;
  const os = str(state.platform.os);
  $('#platformNote').textContent = versionLabel() + ' · ' + (OS_NAMES[os] || os) + ' · ' + MAKER_NOTICE;
  renderServerSelect();
  render();
}

start();

