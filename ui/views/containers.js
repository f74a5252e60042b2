// The Containers view: every container on the selected server, and starting,
// stopping, restarting and removing the one selected.

import { SPINNER, btn, dot, frag, html, keptList, muted, safe, unreachableBox, viewHead } from '../html.js';
import { confirmBox } from '../dialogs.js';
import {
  goto, isBusy, refreshContainers, render, server, sid, state, toastCall, withBusy,
} from '../store.js';
import { containerStarting, forgetContainer, readContainerStages } from '../readiness.js';
import { loadLogs } from './logs.js';
import { STOPPED_EXIT_CODES, errorBox } from '../engine_errors.js';

function endpointHost(s) {
  return s.kind === 'local' ? '127.0.0.1' : s.hostname;
}

export function view() {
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
    html`<div class="sub">Docker containers on ${s.name}.${entry && entry.at && !entry.unreachable && html` <span class="listed-at">${listedAt(entry.at)}</span>`}</div>`,
  ];
  if (entry && entry.unreachable) parts.push(unreachableBox(s, entry.unreachable));
  else if (entry && entry.error) parts.push(errorBox(entry.error));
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

  let rows;
  if (!entry) rows = [muted(listing ? 'Checking…' : 'No containers loaded')];
  else if (entry.unreachable) rows = [];
  else if (entry.list.length === 0) rows = [muted('No containers on this machine')];
  else {
    const host = endpointHost(s);
    rows = entry.list.map((c) => {
      // Up, but its model still loading: not the green of a container that serves.
      const loading = c.running && containerStarting(id, c.name);
      return html`<div class="item selectable${chosen && c.name === chosen.name && safe(' selected')}" data-container="${c.name}">${
        loading ? safe('<span class="dot starting" title="Loading its model"></span>') : containerDot(c)}<div class="item-title">${c.name}${
        c.servedModelName && html` <span class="pill">${c.servedModelName}</span>`}</div><div class="meta">${c.image} · ${c.status}${
        loading && ' · loading its model'}${c.hostPorts.length > 0 && ' · http://' + host + ':' + c.hostPorts[0] + '/v1'}</div></div>`;
    });
  }
  parts.push(rows.length > 0 && keptList('containers', rows));
  return frag(parts);
}

// Docker's statuses ("Up 3 minutes") are readings of the moment the list was
// read; a list shown again later says when that was.
const STALE_MS = 60 * 1000;

function listedAt(at) {
  const time = at.toLocaleTimeString();
  const minutes = Math.floor((Date.now() - at.getTime()) / 60000);
  if (Date.now() - at.getTime() < STALE_MS) return 'Listed at ' + time + '.';
  return 'Listed at ' + time + ' (' + (minutes === 1 ? '1 minute' : minutes + ' minutes') + ' ago): statuses are as of then.';
}

// Which running containers still load their model: asked once per list.
async function listContainers() {
  const id = sid();
  await refreshContainers();
  readContainerStages(id);
}

export function onEnter(id) {
  if (!state.containers[id]) listContainers();
  else readContainerStages(id);
}

function containerDescription(c, name) {
  if (!c) return 'Container ' + name;
  return 'Container ' + name + ' · ' + c.image + (c.servedModelName ? ' · serves ' + c.servedModelName : '');
}

// What a stopped container's status says about how it ended: Docker and
// Podman write "Exited (N) … ago" and "Created".
function endedLook(c) {
  if (c.running) return null;
  if (/^Created\b/.test(c.status)) return 'created';
  const exit = /^Exited \((-?\d+)\)/.exec(c.status);
  if (exit && !STOPPED_EXIT_CODES.has(Number(exit[1]))) return 'failed';
  return null;
}

function containerDot(c) {
  const look = endedLook(c);
  return look ? safe(`<span class="dot ${look}"></span>`) : dot(c.running);
}

async function containerAction(name, action) {
  const id = sid();
  if (!id || !name) return;
  const c = (state.containers[id] && state.containers[id].list.find((x) => x.name === name)) || null;
  if (action === 'remove') {
    const yes = await confirmBox('Remove Container?', 'This will permanently remove the selected Docker container. The model files will not be deleted.', 'Remove Container', true,
      containerDescription(c, name));
    if (!yes) return;
  }
  // A container that serves a model is asked about first: stopping it ends
  // every request to that model.
  if (action === 'stop' && c && c.running && c.servedModelName) {
    const yes = await confirmBox('Stop ' + name + '?', 'The model ' + c.servedModelName + ' stops answering, and requests to it fail until the container is started again.', 'Stop Container', true,
      containerDescription(c, name));
    if (!yes) return;
  }
  await withBusy('cact', async () => {
    if ((await toastCall('container_action', { serverId: id, name, action })) && action === 'remove') {
      state.selectedContainer[id] = null;
      forgetContainer(id, name);
    }
  });
  await listContainers();
  state.discovery[id] = null;
}

// "Refresh containers" is also the Logs view's ↻.
export const actions = {
  'refresh-containers': () => listContainers(),
  'view-logs': () => {
    const name = state.selectedContainer[sid()];
    goto('logs');
    return loadLogs(name);
  },
};

export const clicks = {
  container: (name, id) => {
    if (id) { state.selectedContainer[id] = name; render(); }
  },
  cact: (action, id) => containerAction(state.selectedContainer[id], action),
};
