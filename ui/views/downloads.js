// Model downloads in the Models view: the "Download…" dialog and one row
// per job on the server, above the folders. The jobs run on the server; the
// page only asks how far they are, every two seconds while one runs and the
// Models view is shown, and works out rate and time left from its own
// successive answers.

import { $, btn, errText, html } from '../html.js';
import { modal, notifyDesktop, toast } from '../dialogs.js';
import { invoke, refreshModels, render, server, sid, state } from '../store.js';

const POLL_MS = 2000;
// Rate over the answers of the last half minute: one poll's bytes jump with
// the network, the trend is what a user wants to plan by.
const RATE_WINDOW_MS = 30000;

// Per server id: { list, samples: { folder: [{ at, bytes }] }, asked }.
// Folder names come from the server, so the maps have no prototype.
const downloads = Object.create(null);
let timer = null;

// The downloads this page started (or retried), per server id: folder → the
// number of the first status answer asked after the start. Only these are
// told to the desktop when they end, and only by an answer asked after
// their start: an answer already on its way may still show the run before.
const started = Object.create(null);
let asked = 0;

function markStarted(id, folder) {
  if (!started[id]) started[id] = Object.create(null);
  started[id][folder] = asked + 1;
}

function entryOf(id) {
  if (!downloads[id]) downloads[id] = { list: [], samples: Object.create(null), asked: false };
  return downloads[id];
}

/// A byte count as the core words it: powers of 1000, one decimal.
export function formatBytes(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '?';
  if (bytes < 1000) return bytes + ' B';
  const units = ['KB', 'MB', 'GB', 'TB', 'PB', 'EB'];
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 999.95 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return value.toFixed(1) + ' ' + units[unit];
}

function formatDuration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  if (seconds < 60) return Math.max(1, Math.round(seconds)) + ' s left';
  if (seconds < 3600) return Math.round(seconds / 60) + ' min left';
  const hours = Math.floor(seconds / 3600);
  return hours + ' h ' + Math.round((seconds - hours * 3600) / 60) + ' min left';
}

/// Bytes per second from the samples of one job, or null before two.
export function rateOf(samples) {
  if (!samples || samples.length < 2) return null;
  const last = samples[samples.length - 1];
  const first = samples.find((s) => last.at - s.at <= RATE_WINDOW_MS) || samples[0];
  const ms = last.at - first.at;
  if (ms <= 0 || last.bytes < first.bytes) return null;
  return ((last.bytes - first.bytes) * 1000) / ms;
}

function validEntry(d) {
  return d && typeof d === 'object' && typeof d.folder === 'string' && typeof d.state === 'string'
    && typeof d.doneBytes === 'number' && typeof d.totalBytes === 'number';
}

function progressText(d, samples) {
  const parts = [formatBytes(d.doneBytes) + ' of ' + formatBytes(d.totalBytes)];
  if (d.state === 'running') {
    const rate = rateOf(samples);
    if (rate !== null) {
      parts.push(formatBytes(Math.round(rate)) + '/s');
      if (rate > 0) parts.push(formatDuration((d.totalBytes - d.doneBytes) / rate));
    }
  }
  return parts.filter(Boolean).join(' · ');
}

const STATE_LABELS = { running: 'Downloading', failed: 'Failed', cancelled: 'Cancelled', done: 'Done' };
const STATE_TONES = { running: 'amber', failed: 'red', cancelled: '', done: 'green' };

/// The rows of the selected server's downloads, or nothing when it has none.
export function downloadRows(id) {
  const entry = downloads[id];
  if (!entry || entry.list.length === 0) return '';
  const rows = entry.list.map((d) => {
    const pct = d.totalBytes > 0 ? Math.min(100, (d.doneBytes / d.totalBytes) * 100) : (d.state === 'done' ? 100 : 0);
    const buttons = d.state === 'running'
      ? btn({ label: 'Cancel', cls: 'small', data: { 'download-cancel': d.folder } })
      : [d.state !== 'done' && btn({ label: 'Retry', cls: 'small primary', data: { 'download-retry': d.folder } }),
        btn({ label: 'Dismiss', cls: 'small', data: { 'download-dismiss': d.folder } })];
    return html`<div class="item download-row" data-download="${d.folder}" data-state="${d.state}"><div class="download-main"><div class="download-title"><span class="item-title">${d.folder}</span><span class="meta">${d.repo}${d.revision !== 'main' && ' @ ' + d.revision}</span><span class="pill ${STATE_TONES[d.state] || ''}">${STATE_LABELS[d.state] || d.state}</span></div><div class="membar download-bar"><div class="membar-fill" style="width: ${pct.toFixed(1)}%"></div></div><div class="meta download-progress">${progressText(d, entry.samples[d.folder])}</div>${d.message && html`<div class="error-text download-message">${d.message}</div>`}</div><div class="download-actions">${buttons}</div></div>`;
  });
  return html`<h2>Downloads</h2><div class="list downloads">${rows}</div>`;
}

export function downloadButton() {
  return btn({ label: 'Download…', data: { act: 'download-model' } });
}

function someRunning(id) {
  const entry = downloads[id];
  return !!entry && entry.list.some((d) => d.state === 'running');
}

function shownFor(id) {
  return state.view === 'models' && sid() === id;
}

// Records one answer: samples for the rate, and the end of each job that
// was running at the last answer and is done now.
function record(id, list, at) {
  const entry = entryOf(id);
  const before = Object.create(null);
  for (const d of entry.list) before[d.folder] = d.state;
  const samples = Object.create(null);
  for (const d of list) {
    const kept = d.state === 'running' && before[d.folder] === 'running' ? entry.samples[d.folder] || [] : [];
    samples[d.folder] = [...kept.filter((s) => at - s.at <= RATE_WINDOW_MS), { at, bytes: d.doneBytes }];
  }
  entry.list = list;
  entry.samples = samples;
  entry.asked = true;
  return list.filter((d) => d.state === 'done' && before[d.folder] === 'running').map((d) => d.folder);
}

// The sentence for the end of a download, and whether it is bad news.
function endSentence(d) {
  if (d.state === 'done') return [d.folder + ' is downloaded.', false];
  if (d.state === 'failed') return ['The download of ' + d.folder + ' failed' + (d.message ? ': ' + d.message : '.'), true];
  return ['The download of ' + d.folder + ' was cancelled.', false];
}

// The downloads this page started that have ended by this answer, each
// once. A job that left the list (the user cancelled or dismissed it) is
// forgotten without a word.
function endsOfOwn(id, list, ticket) {
  const mine = started[id];
  if (!mine) return [];
  const ended = [];
  for (const folder of Object.keys(mine)) {
    if (ticket < mine[folder]) continue;
    const d = list.find((x) => x.folder === folder);
    if (d && d.state === 'running') continue;
    delete mine[folder];
    if (d) ended.push(d);
  }
  return ended;
}

async function askStatus(id) {
  const ticket = ++asked;
  let reply;
  try {
    reply = await invoke('download_status', { serverId: id });
  } catch (e) {
    // A server that cannot be asked (down, no models directory) shows its
    // reason elsewhere on this view; the rows keep their last state.
    return false;
  }
  const list = reply && Array.isArray(reply.downloads) ? reply.downloads.filter(validEntry) : [];
  const finished = record(id, list, Date.now());
  const own = endsOfOwn(id, list, ticket);
  for (const folder of finished) {
    if (!own.some((d) => d.folder === folder)) toast(folder + ' is downloaded.');
  }
  // The user's own: one sentence as toast and desktop notification, for
  // every way a download ends.
  for (const d of own) {
    const [sentence, bad] = endSentence(d);
    toast(sentence, bad);
    notifyDesktop(sentence, 'models');
  }
  const anyDone = finished.length > 0 || own.some((d) => d.state === 'done');
  if (anyDone && sid() === id) await refreshModels();
  render();
  return true;
}

function stopPolling() {
  clearTimeout(timer);
  timer = null;
}

function schedule(id) {
  stopPolling();
  if (!shownFor(id) || !someRunning(id)) return;
  timer = setTimeout(async () => {
    timer = null;
    if (!shownFor(id)) return;
    await askStatus(id);
    schedule(id);
  }, POLL_MS);
}

/// Entering the Models view asks once; polling follows only while a job runs.
export async function enterDownloads(id) {
  await askStatus(id);
  schedule(id);
}

export function leaveDownloads() {
  stopPolling();
}

function dialogBody(repo, revision, folder) {
  const body = document.createElement('div');
  body.className = 'download-dialog';
  body.innerHTML = String(html`<label class="field"><span>Repository</span><input id="downloadRepo" placeholder="owner/name" autocomplete="off" spellcheck="false" value="${repo}"></label>
    <label class="field"><span>Revision</span><input id="downloadRevision" placeholder="main" autocomplete="off" spellcheck="false" value="${revision}"></label>
    <label class="field"><span>Folder name</span><input id="downloadFolder" placeholder="the repository's name" autocomplete="off" spellcheck="false" value="${folder}"></label>
    <div class="meta">The server fetches the files from its hub (HF_ENDPOINT, else huggingface.co) with its own token, if it has one.</div>`);
  const repoInput = $('#downloadRepo', body);
  const folderInput = $('#downloadFolder', body);
  repoInput.addEventListener('input', () => {
    const name = repoInput.value.trim().split('/')[1] || '';
    folderInput.placeholder = name || "the repository's name";
  });
  return body;
}

async function startDownload(id, args) {
  const reply = await invoke('download_model', args);
  const folder = reply && typeof reply.folder === 'string' ? reply.folder : args.folder;
  if (folder) markStarted(id, folder);
  toast(reply && typeof reply.message === 'string' ? reply.message : 'Downloading.');
  await askStatus(id);
  schedule(id);
}

async function downloadDialog() {
  const id = sid();
  if (!id) return;
  const s = server();
  const body = dialogBody('', '', '');
  const value = (inputId) => $('#' + inputId, body).value.trim();
  await modal({
    title: 'Download a model onto ' + s.name,
    body,
    actions: [
      { label: 'Cancel', value: false },
      {
        label: 'Download',
        class: 'primary',
        value: true,
        onClick: async () => {
          const args = { serverId: id, repo: value('downloadRepo') };
          if (value('downloadRevision')) args.revision = value('downloadRevision');
          if (value('downloadFolder')) args.folder = value('downloadFolder');
          try {
            await startDownload(id, args);
            return true;
          } catch (e) {
            toast(errText(e), true);
            return false;
          }
        },
      },
    ],
  });
}

function find(id, folder) {
  const entry = downloads[id];
  return entry ? entry.list.find((d) => d.folder === folder) || null : null;
}

async function retry(folder, id) {
  const d = find(id, folder);
  if (!d) return;
  try {
    await startDownload(id, { serverId: id, repo: d.repo, revision: d.revision, folder: d.folder });
  } catch (e) {
    toast(errText(e), true);
  }
}

async function cancelOrDismiss(folder, id) {
  if (!find(id, folder)) return;
  try {
    toast(await invoke('cancel_download', { serverId: id, folder }));
  } catch (e) {
    toast(errText(e), true);
  }
  await askStatus(id);
  schedule(id);
}

export const downloadActions = {
  'download-model': () => downloadDialog(),
};

export const downloadClicks = {
  'download-cancel': cancelOrDismiss,
  'download-retry': retry,
  'download-dismiss': cancelOrDismiss,
};
