// What the page knows: the settings, each server's replies (kept per server
// id), the busy flags, and the loaders that fill them from the core. Every
// reply is checked for its shape where it is stored, so a view never trips
// over a missing field and an odd reply is shown rather than lost.

import { errText, list, str } from './html.js';
import { toast } from './dialogs.js';

export const state = {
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
  // Each Fleet row's condition: a few words, a tone and the full text.
  fleetCondition: {},
  // Set once the core answers that it has no gpu_stats; check_gpu then fills the GPU column.
  noGpuStats: false,
  // Set once the core answers that it has no fleet_status.
  noFleetStatus: false,
  busy: new Set(),
  selectedModel: {},
  // The open tunnels as list_tunnels last gave them (null: not asked yet).
  tunnels: null,
  selectedContainer: {},
  // Keyed by server id, then folder name: both come from outside, so the
  // maps have no prototype a name such as "__proto__" could reach.
  readiness: Object.create(null),
};

export function invoke(command, args) {
  try {
    return Promise.resolve(window.vantorel.invoke(command, args || {}));
  } catch (e) {
    // A missing or broken bridge must reach the caller as a rejection, like any failed call.
    return Promise.reject(e);
  }
}

export function server() {
  const s = state.settings;
  if (!s || !Array.isArray(s.servers)) return null;
  return s.servers.find((x) => x.id === s.selectedServerId) || null;
}

export function sid() {
  const s = server();
  return s ? s.id : null;
}

export function serverExists(serverId) {
  return !!(state.settings && list(state.settings.servers).some((x) => x.id === serverId));
}

export function copySettings() {
  return JSON.parse(JSON.stringify(state.settings));
}

// ------------------------------------------------------------------ drawing

// main.js draws the page; the modules below it ask for a drawing, a view or
// the server picker through these, so none of them imports main.js.
const page = { draw: () => {}, renderServerSelect: () => {}, goto: () => {} };

export function connectPage(parts) {
  Object.assign(page, parts);
}

export function goto(view) {
  page.goto(view);
}

export function renderServerSelect() {
  page.renderServerSelect();
}

// While held, render() only notes that a drawing is due; the release draws
// once. Starting many actions in one go (every row of the Fleet) would
// otherwise redraw the whole view once per action before the last one is
// even sent.
let renderHeld = 0;
let renderDue = false;

export function renderOnceFor(step) {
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

// While replies of many queries are awaited together (every row of the
// Fleet), each reply would redraw the whole view at once, and twenty replies
// landing together cost twenty draws in a row before the last row shows.
// Within such a wait render() draws at the next frame instead, once for all
// that came meanwhile, and the end of the wait draws what is still due, so
// the view is current when the wait's promise settles. Only while the Fleet
// shows: another view may read its own drawing right after render().
let framesFor = 0;
let frameDue = false;
let frameAsked = false;

export async function renderByFrame(step) {
  framesFor++;
  try {
    return await step();
  } finally {
    framesFor--;
    if (!framesFor && frameDue) {
      frameDue = false;
      render();
    }
  }
}

// Nothing is due when the wait has ended meanwhile: its end drew.
function drawDueFrame() {
  frameAsked = false;
  if (!frameDue) return;
  frameDue = false;
  if (renderHeld) renderDue = true;
  else page.draw();
}

export function render() {
  if (renderHeld) {
    renderDue = true;
    return;
  }
  if (framesFor && state.view === 'fleet' && typeof requestAnimationFrame === 'function') {
    frameDue = true;
    if (!frameAsked) {
      frameAsked = true;
      requestAnimationFrame(drawDueFrame);
    }
    return;
  }
  frameDue = false;
  page.draw();
}

// --------------------------------------------------------------- busy flags

// Busy keys are per server ("<id>:<key>"), so work on one server never
// disables a button of another.
export function busyFor(id, key) {
  return id !== null && id !== undefined && state.busy.has(id + ':' + key);
}

export function isBusy(key) {
  return busyFor(sid(), key);
}

export async function withBusyFor(id, key, step) {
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

export function withBusy(key, step) {
  return withBusyFor(sid(), key, step);
}

// ------------------------------------------------------------------ calls

export function asText(reply) {
  return typeof reply === 'string' ? reply : errText(reply);
}

/// Runs a command whose reply is a message for the user and shows it, or the
/// failure in red, as a toast; true when the command succeeded.
export async function toastCall(command, args) {
  try {
    toast(asText(await invoke(command, args)));
    return true;
  } catch (e) {
    toast(errText(e), true);
    return false;
  }
}

export async function persist(next, quiet, onError) {
  try {
    const saved = await invoke('save_settings', { settings: next });
    state.settings = saved;
    page.renderServerSelect();
    if (!quiet) toast('Settings saved');
    return true;
  } catch (e) {
    if (onError) onError(errText(e));
    else toast(errText(e), true);
    return false;
  }
}

/// A query of one server that fills one of its caches: while it runs, the
/// server's busy `key` is set; the reply, checked by `shape`, or the failure
/// text turned into a record by `failed`, is handed to `store`. Returns
/// (id, args) => Promise; `args` is added to { serverId } and passed on to
/// `shape` and `failed`.
function loader({ key, command, shape, failed, store, check = null }) {
  return async (id, args = {}) => {
    if (!id) return;
    await withBusyFor(id, key, async () => {
      let value;
      try {
        value = shape(await invoke(command, { serverId: id, ...args }), args);
      } catch (e) {
        value = failed(errText(e), args);
      }
      if (check) value = await check(id, value);
      store(id, value);
    });
  };
}

// ------------------------------------------------------------- reply shapes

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

// The folder a container serves, by the one rule the core uses: the last
// part of the source of its first mount at exactly /model.
function modelFolderOf(mounts) {
  const mount = list(mounts).find((m) => Array.isArray(m) && m[1] === '/model');
  if (!mount) return null;
  const source = str(mount[0]).replace(/\/+$/, '');
  return source.slice(source.lastIndexOf('/') + 1) || null;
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
      modelFolder: modelFolderOf(c.mounts),
    })),
    error: null,
  };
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
export const DIAGNOSTICS = {
  connection: loader({ key: 'connection', command: 'test_connection', shape: asCheck, failed: failedCheck, store: stamped(dashSlot('connection')) }),
  docker: loader({ key: 'docker', command: 'check_docker', shape: asCheck, failed: failedCheck, store: dashSlot('docker') }),
  model: loader({ key: 'model', command: 'check_model', shape: asCheck, failed: failedCheck, store: dashSlot('model') }),
};

export const loadGpu = loader({
  key: 'gpu',
  command: 'check_gpu',
  shape: asGpu,
  failed: (text) => ({ name: 'Unknown', memory: text, raw: text }),
  // `at` lets the cards tell whether a later gpu_stats sample knows better.
  store: stamped((id, value) => { state.gpu[id] = { ...value, at: Date.now() }; }),
});

// ----------------------------------------------------------- reachability
//
// A server that cannot be reached fails every script alike, and each view
// would show the same ssh error in its own words above lists that say
// "nothing here". When a reply read nothing and failed in a way a server's
// own shell does not, the connection test tells whether the server answers
// at all (its answer fills the Dashboard's card too); if not, the reply is
// marked `unreachable` with the reason, and the views say that once and
// show no list.

// Failures a server's shell reports itself: the server was reached.
const REACHED = [
  (e) => e.startsWith('Model directory not found: '),
  (e) => e === 'Model Directory is not configured. Set it in Settings.',
  (e) => e === 'Docker is not available on this machine.',
];

function reachedServer(text) {
  return REACHED.some((known) => known(text));
}

/// The connection test's reason when server `id` does not answer, else
/// null (also when the test itself could not be asked or gave no answer).
async function unreachableReason(id) {
  return withBusyFor(id, 'connection', async () => {
    let reply;
    try {
      reply = await invoke('test_connection', { serverId: id });
    } catch {
      return null;
    }
    const check = asCheck(reply);
    stamped(dashSlot('connection'))(id, check);
    // A reply of another shape tells nothing about the server.
    const answered = reply !== null && typeof reply === 'object' && 'message' in reply;
    return check.ok || !answered ? null : check.message;
  });
}

async function checkDiscoveryReach(id, value) {
  const readNothing = value.folders.length === 0 && value.running.length === 0 && value.images.length === 0;
  if (!readNothing || !value.errors.some((e) => !reachedServer(e))) return value;
  const reason = await unreachableReason(id);
  return reason === null ? value : { ...value, unreachable: reason };
}

async function checkContainersReach(id, value) {
  if (value.error === null || reachedServer(value.error)) return value;
  const reason = await unreachableReason(id);
  return reason === null ? value : { ...value, unreachable: reason };
}

export const loadDiscovery = loader({
  key: 'discover',
  command: 'discover_models',
  shape: asDiscovery,
  failed: (text) => ({ folders: [], running: [], images: [], errors: [text] }),
  check: checkDiscoveryReach,
  store: stamped(into(state.discovery)),
});

// One fleet_status reply fills the caches test_connection, gpu_stats and
// discover_models fill, so the other views show what the Fleet found. A
// failed call (an unknown server, a broken bridge) touches only the
// condition of its own row.
export const loadFleetStatus = loader({
  key: 'fleet',
  command: 'fleet_status',
  shape: (reply) => (reply && typeof reply === 'object' ? reply : { failed: 'Unexpected reply: ' + errText(reply) }),
  failed: (text) => ({ failed: text }),
  store: (id, value) => {
    // A core without fleet_status: the Fleet asks the three commands instead.
    if (value.failed !== undefined && value.failed.startsWith('Unknown command: fleet_status')) {
      state.noFleetStatus = true;
      return;
    }
    if (value.failed !== undefined) {
      state.fleetCondition[id] = { words: 'Refresh failed', tone: 'error', details: str(value.failed) };
      state.refreshedAt[id] = new Date();
      return;
    }
    const connection = asCheck(value.connection);
    dashSlot('connection')(id, connection);
    storeGpuStats(id, asGpuStats(value.gpuStats));
    state.discovery[id] = connection.ok ? asDiscovery(value.models) : { ...asDiscovery(value.models), unreachable: connection.message };
    state.fleetCondition[id] = asCondition(value.condition);
    state.refreshedAt[id] = new Date();
  },
});

function asCondition(reply) {
  const r = reply && typeof reply === 'object' ? reply : {};
  const tone = ['ok', 'warn', 'error'].includes(r.tone) ? r.tone : 'error';
  return { words: str(r.words) || 'Unexpected reply', tone, details: str(r.details) };
}

export const loadContainers = loader({
  key: 'containers',
  command: 'list_containers',
  shape: asContainers,
  failed: (text) => ({ list: [], error: text }),
  check: checkContainersReach,
  // When the list was read: a container's status ("Up 3 minutes") is as of then.
  store: (id, value) => { state.containers[id] = { ...value, at: new Date() }; },
});

export const loadContainerLogs = loader({
  key: 'logs',
  command: 'container_logs',
  shape: (reply, args) => ({ name: args.name, text: asText(reply) }),
  failed: (text, args) => ({ name: args.name, text }),
  store: into(state.logs),
});

export function refreshModels() {
  return loadDiscovery(sid());
}

export function refreshContainers() {
  return loadContainers(sid());
}

// ------------------------------------------------------------- GPU samples

export const GPU_HISTORY_MS = 5 * 60 * 1000;

export function recordGpuHistory(id, reply, at) {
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
export async function sampleGpuStats(id) {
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
