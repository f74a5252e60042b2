// Model readiness. After a start the user pressed, the page asks model_status
// for that folder every READINESS_POLL_MS, whatever view is shown, until the
// model is ready, its container exited, or READINESS_CAP_MS passed. When the
// Models view loads a folder list, each folder a container serves is asked
// once, so its row shows its stage too. Nothing here runs at start-up.
// state.readiness[serverId][model] keeps the last answer, so the folder row
// and (after a start the user pressed) the failure box can show it after the
// follow ended.

import { errText, html, str } from './html.js';
import { notifyDesktop, toast } from './dialogs.js';
import { invoke, refreshModels, render, serverExists, sid, state } from './store.js';

const READINESS_POLL_MS = 2000;
const READINESS_CAP_MS = 15 * 60 * 1000;

function readinessOf(serverId, model) {
  const perServer = state.readiness[serverId];
  return perServer && Object.prototype.hasOwnProperty.call(perServer, model) ? perServer[model] : null;
}

export function followReadiness(serverId, model) {
  const previous = readinessOf(serverId, model);
  if (previous) clearTimeout(previous.timer);
  if (!state.readiness[serverId]) state.readiness[serverId] = Object.create(null);
  const entry = { status: null, error: null, since: Date.now(), following: true, timer: null, started: true, asking: false, dismissed: false };
  state.readiness[serverId][model] = entry;
  pollReadiness(serverId, model, entry);
}

// The folder lists whose stages were asked for, so a list is asked once.
const listsAsked = new WeakSet();
// A long list is asked a few folders at a time, not with one script per
// folder at once.
const STAGE_READS_AT_ONCE = 4;

/// One model_status for each folder of server `serverId`'s list that a
/// container serves, unless a start of it is being followed. A row keeps its
/// last stage until the answer replaces it; a failed answer shows nothing
/// (the list's own errors say why a server cannot be reached).
export function readServedStages(serverId) {
  const reply = state.discovery[serverId];
  if (!reply || listsAsked.has(reply)) return;
  listsAsked.add(reply);
  readStages(serverId, reply.folders.filter((f) => f.container).map((f) => f.name));
}

/// The same for the running containers of server `serverId`'s container
/// list that serve a model folder, once per list.
export function readContainerStages(serverId) {
  const entry = state.containers[serverId];
  if (!entry || listsAsked.has(entry)) return;
  listsAsked.add(entry);
  readStages(serverId, [...new Set(entry.list.filter((c) => c.running && c.modelFolder).map((c) => c.modelFolder))]);
}

function readStages(serverId, names) {
  const next = async () => {
    while (names.length) await readStage(serverId, names.shift());
  };
  for (let i = 0; i < STAGE_READS_AT_ONCE; i++) next();
}

async function readStage(serverId, model) {
  if (!serverExists(serverId)) return;
  const kept = readinessOf(serverId, model);
  if (kept && (kept.following || kept.asking)) return;
  const entry = kept || { status: null, error: null, since: Date.now(), following: false, timer: null, started: false, asking: false };
  entry.asking = true;
  if (!state.readiness[serverId]) state.readiness[serverId] = Object.create(null);
  state.readiness[serverId][model] = entry;
  try {
    entry.status = asModelStatus(await invoke('model_status', { serverId, model }));
    entry.error = null;
  } catch (_) {
    if (!entry.status && readinessOf(serverId, model) === entry) delete state.readiness[serverId][model];
  }
  entry.asking = false;
  if ((state.view === 'models' || state.view === 'containers') && sid() === serverId) render();
}

function stopReadiness(entry) {
  entry.following = false;
  clearTimeout(entry.timer);
  entry.timer = null;
}

export function dropFollowsOfRemovedServers() {
  for (const serverId of Object.keys(state.readiness)) {
    if (serverExists(serverId)) continue;
    for (const entry of Object.values(state.readiness[serverId])) stopReadiness(entry);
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

function readySentence(model, status) {
  return model + ' is ready at ' + (status.endpoint || '');
}

function exitSentence(model, status) {
  return model + ' exited (code ' + (status.exitCode !== null ? status.exitCode : '?') + ') while starting.';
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
    stopReadiness(entry);
    const sentence = stage === 'ready' ? readySentence(model, entry.status) : exitSentence(model, entry.status);
    if (stage === 'ready') toast(sentence);
    notifyDesktop(sentence, 'models');
    // The model list was read while the start was under way.
    if (sid() === serverId) refreshModels();
  } else if (Date.now() - entry.since >= READINESS_CAP_MS) {
    stopReadiness(entry);
  } else {
    entry.timer = setTimeout(() => pollReadiness(serverId, model, entry), READINESS_POLL_MS);
  }
  if ((state.view === 'models' || state.view === 'containers') && sid() === serverId) render();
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

// An answer tells about one container: once the folder list names another
// container, the answer is of the past and shows nothing, nor does its
// failure (a container removed from this page takes its answers with it:
// forgetContainer). Without a `container` the answer is taken as it is.
function answerFor(serverId, model, container) {
  const entry = readinessOf(serverId, model);
  if (!entry || !container || !entry.status || !entry.status.container) return entry;
  return entry.status.container === container ? entry : null;
}

/// Drops what was learnt about container `name` of server `serverId`: it
/// was removed, and its stage and exit went with it.
export function forgetContainer(serverId, name) {
  const perServer = state.readiness[serverId];
  if (!perServer) return;
  for (const model of Object.keys(perServer)) {
    const entry = perServer[model];
    if (!entry.status || entry.status.container !== name) continue;
    stopReadiness(entry);
    delete perServer[model];
  }
}

/// Drops what was learnt about folder `model` of server `serverId`.
export function forgetReadiness(serverId, model) {
  const entry = readinessOf(serverId, model);
  if (!entry) return;
  stopReadiness(entry);
  delete state.readiness[serverId][model];
}

/// The stage a folder row shows after its name ('' when nothing was asked),
/// for the folder's `container` as the folder list names it.
export function readinessStage(serverId, model, container) {
  const entry = answerFor(serverId, model, container);
  // A folder asked once shows nothing until its answer came.
  if (!entry || (!entry.started && !entry.status)) return '';
  const stage = entry.status ? entry.status.stage : 'checking';
  // A poll's failure is news only while the start is followed.
  return html` · <span class="stage stage-${stage}" data-stage="${stage}">${stageText(entry)}</span>${
    entry.error && entry.following && html` · <span class="stage stage-error" title="${entry.error}">${entry.error}</span>`}`;
}

/// The folder's last model_status answer, or null.
export function readinessStatus(serverId, model) {
  const entry = readinessOf(serverId, model);
  return entry && entry.status ? entry.status : null;
}

/// Whether the folder's container is up but its model not yet ready: the
/// last answer said starting, or a start is followed and nothing came yet.
export function readinessStarting(serverId, model, container) {
  const entry = answerFor(serverId, model, container);
  if (!entry) return false;
  return entry.status ? entry.status.stage === 'starting' : entry.following;
}

/// Whether container `name` of server `serverId` is up with its model still
/// loading, as the last answer about it said (false when none was asked).
export function containerStarting(serverId, name) {
  const perServer = state.readiness[serverId];
  if (!perServer) return false;
  return Object.values(perServer).some((entry) => entry.status && entry.status.container === name && entry.status.stage === 'starting');
}

/// A box under the lists for each start the user pressed that exited, until
/// the user closes it (a new start of the folder brings a new one).
export function readinessFailures(serverId) {
  const perServer = state.readiness[serverId] || Object.create(null);
  const reply = state.discovery[serverId];
  return Object.keys(perServer).map((model) => {
    const entry = perServer[model];
    const st = entry.status;
    if (!entry.started || entry.dismissed || !st || st.stage !== 'exited') return '';
    // Not the container the folder list names.
    const folder = reply ? reply.folders.find((f) => f.name === model) : null;
    if (folder && answerFor(serverId, model, folder.container) !== entry) return '';
    return html`<div class="error-box readiness-failure" data-failed-model="${model}"><button type="button" class="box-close" data-dismiss-failure="${model}" title="Close" aria-label="Close">×</button>${
      exitSentence(model, st)}${
      st.diagnosis && html`<div class="diagnosis">${st.diagnosis}</div>`}${
      st.logTail && html`<pre class="console readiness-log">${st.logTail}</pre>`}</div>`;
  });
}

export function dismissReadinessFailure(serverId, model) {
  const entry = readinessOf(serverId, model);
  if (!entry) return;
  entry.dismissed = true;
  render();
}

/// Taken before <main> is redrawn; the function it returns, called after,
/// scrolls each exited model's log where it was, and a log not seen before
/// to its end, where the line that says why it exited is.
export function keepFailureLogsAcrossDraw(main) {
  const before = new Map();
  for (const pre of main.querySelectorAll('.readiness-failure .readiness-log')) {
    const model = pre.closest('[data-failed-model]').getAttribute('data-failed-model');
    const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
    before.set(model, atEnd ? null : pre.scrollTop);
  }
  return () => {
    for (const pre of main.querySelectorAll('.readiness-failure .readiness-log')) {
      const kept = before.get(pre.closest('[data-failed-model]').getAttribute('data-failed-model'));
      pre.scrollTop = kept === undefined || kept === null ? pre.scrollHeight : kept;
    }
  };
}
