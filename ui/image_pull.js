// The model server's image before a folder's first start. A vLLM image is
// about 10 GB, more than a start's create step waits for, so before a
// Docker start the page asks image_status; when the image is missing the
// folder's row offers "Pull and start". The pull runs on the server
// (pull_image); while the Models view shows that server, the page asks
// image_status every PULL_POLL_MS and draws the pull's progress in the row,
// and when the image is there the start follows by itself. A failed pull
// shows the engine's line; the toolbar's Start stays as it was. Either end
// is told in a toast and, while the window lacks the focus, on the desktop.
// Nothing here runs at start-up or after the user leaves the view: entering
// it again picks a running pull up.

import { btn, errText, html, safe } from './html.js';
import { notifyDesktop, toast } from './dialogs.js';
import { invoke, render, serverExists, sid, state } from './store.js';
import { engineHint } from './engine_errors.js';

const PULL_POLL_MS = 2000;
// What a model server's image weighs before its pull has said: the vLLM
// images are about this.
const TYPICAL_IMAGE_GB = 10;

// Keyed by server id, then folder name (both from outside: no prototype).
const pulls = Object.create(null);

function pullOf(serverId, model) {
  const perServer = pulls[serverId];
  return perServer && Object.prototype.hasOwnProperty.call(perServer, model) ? perServer[model] : null;
}

function setPull(serverId, model, entry) {
  if (!pulls[serverId]) pulls[serverId] = Object.create(null);
  pulls[serverId][model] = entry;
}

function dropPull(serverId, model) {
  const entry = pullOf(serverId, model);
  if (entry) clearTimeout(entry.timer);
  if (pulls[serverId]) delete pulls[serverId][model];
}

function shown(serverId) {
  return state.view === 'models' && sid() === serverId;
}

function redraw(serverId) {
  if (shown(serverId)) render();
}

function imageArgs(serverId, image) {
  return image ? { serverId, image } : { serverId };
}

/// Whether a Docker start of `model` may go ahead now. Asks image_status for
/// `image` (null: the settings' image); when it is missing, the folder's row
/// offers the pull and `start` runs once the image is there. A status that
/// cannot be read lets the start go ahead: start_model then says why.
export async function imageReadyForStart(serverId, model, image, start) {
  let status;
  try {
    status = await invoke('image_status', imageArgs(serverId, image));
  } catch {
    return true;
  }
  if (!status || typeof status !== 'object' || status.present !== false) return true;
  dropPull(serverId, model);
  const entry = { image: typeof status.image === 'string' ? status.image : image || '', imageArg: image, status, phase: 'missing', error: null, timer: null, start };
  setPull(serverId, model, entry);
  if (status.pulling === true) {
    entry.phase = 'pulling';
    schedule(serverId, model, entry);
  }
  redraw(serverId);
  return false;
}

async function pullAndStart(serverId, model) {
  const entry = pullOf(serverId, model);
  if (!entry || entry.phase === 'pulling') return;
  entry.phase = 'pulling';
  entry.error = null;
  redraw(serverId);
  try {
    await invoke('pull_image', imageArgs(serverId, entry.imageArg));
  } catch (e) {
    if (pullOf(serverId, model) !== entry) return;
    entry.phase = 'failed';
    entry.error = errText(e);
    redraw(serverId);
    return;
  }
  poll(serverId, model, entry);
}

function schedule(serverId, model, entry) {
  clearTimeout(entry.timer);
  entry.timer = setTimeout(() => poll(serverId, model, entry), PULL_POLL_MS);
}

// The end of a pull the user asked for (a start waits on it): the same
// sentence as toast and, while the window lacks the focus, on the desktop.
function tellEnd(sentence, bad) {
  toast(sentence, bad);
  notifyDesktop(sentence, 'models');
}

async function poll(serverId, model, entry) {
  entry.timer = null;
  if (pullOf(serverId, model) !== entry || !serverExists(serverId)) return;
  // Only while shown: resumePulls starts again when the view comes back.
  if (!shown(serverId)) return;
  let status;
  try {
    status = await invoke('image_status', imageArgs(serverId, entry.imageArg));
  } catch (e) {
    status = null;
    entry.error = errText(e);
  }
  if (pullOf(serverId, model) !== entry) return;
  if (status && typeof status === 'object') {
    entry.status = status;
    entry.error = null;
    if (status.present === true) {
      dropPull(serverId, model);
      redraw(serverId);
      tellEnd('The image ' + entry.image + ' is on this server now.', false);
      entry.start();
      return;
    }
    if (status.pulling !== true) {
      entry.phase = 'failed';
      entry.error = typeof status.message === 'string' && status.message ? status.message : 'The pull of ' + entry.image + ' ended without the image.';
      redraw(serverId);
      tellEnd(entry.error === status.message ? 'The pull of ' + entry.image + ' failed: ' + entry.error : entry.error, true);
      return;
    }
  }
  redraw(serverId);
  schedule(serverId, model, entry);
}

/// Forgets what the last start of `model` learned about its image (the
/// offer to pull, or a failed pull): it belonged to that attempt. A pull
/// still running is kept.
export function forgetPullAttempt(serverId, model) {
  const entry = pullOf(serverId, model);
  if (entry && entry.phase !== 'pulling') dropPull(serverId, model);
}

/// Forgets every offer and failed pull: the view is left or shows another
/// server, and what comes back is shown afresh (running pulls go on).
export function forgetPullAttempts() {
  for (const serverId of Object.keys(pulls)) {
    for (const model of Object.keys(pulls[serverId])) forgetPullAttempt(serverId, model);
  }
}

/// Picks up the pulls of `serverId` that were left when the view was.
export function resumePulls(serverId) {
  const perServer = pulls[serverId];
  if (!perServer) return;
  for (const model of Object.keys(perServer)) {
    const entry = perServer[model];
    if (entry.phase === 'pulling' && entry.timer === null) poll(serverId, model, entry);
  }
}

function gigabytes(status) {
  const total = status && Number.isFinite(status.totalBytes) ? status.totalBytes : null;
  return total !== null ? Math.max(1, Math.round(total / 1e9)) : TYPICAL_IMAGE_GB;
}

// How far the pull is, 0 to 1, or null while nothing is known.
function fraction(status) {
  if (!status) return null;
  if (Number.isFinite(status.doneBytes) && Number.isFinite(status.totalBytes) && status.totalBytes > 0) {
    return Math.min(1, status.doneBytes / status.totalBytes);
  }
  if (Number.isFinite(status.layersDone) && Number.isFinite(status.layersTotal) && status.layersTotal > 0) {
    return Math.min(1, status.layersDone / status.layersTotal);
  }
  return null;
}

function progressWords(status) {
  if (!status || !Number.isFinite(status.layersTotal)) return 'waiting for the registry';
  return status.layersDone + ' of ' + status.layersTotal + ' layers';
}

/// The pull's part of a folder row: nothing, the offer, the progress or the
/// failure.
export function imagePullPart(serverId, model) {
  const entry = pullOf(serverId, model);
  if (!entry) return '';
  if (entry.phase === 'missing') {
    return html`<div class="image-pull note-box" data-pull-state="missing"><span>${'The image ' + entry.image + ' is not on this server yet (about ' + gigabytes(entry.status) + ' GB).'}</span>${
      btn({ label: 'Pull and start', cls: 'small primary', data: { 'pull-image': model } })}</div>`;
  }
  if (entry.phase === 'pulling') {
    const part = fraction(entry.status);
    const width = part === null ? 0 : Math.round(part * 100);
    return html`<div class="image-pull" data-pull-state="pulling"><div class="pull-words">${'Pulling ' + entry.image + ' · ' + progressWords(entry.status)}</div><div class="pull-bar${
      part === null && safe(' unknown')}" role="progressbar" aria-valuemin="0" aria-valuemax="100"${part !== null && html` aria-valuenow="${width}"`}><span style="width: ${width}%"></span></div>${
      entry.error && html`<div class="error-text">${entry.error}</div>`}</div>`;
  }
  return html`<div class="image-pull error-box" data-pull-state="failed">${entry.error || ''}${engineHint(entry.error, { 'pull-image': model })}</div>`;
}

export const clicks = {
  'pull-image': (name, id) => {
    if (id) pullAndStart(id, name);
  },
};
