// The Containers view: every container on the selected server, and starting,
// stopping, restarting and removing the one selected.

import { SPINNER, btn, dot, frag, html, keptList, muted, safe, viewHead } from '../html.js';
import { confirmBox } from '../dialogs.js';
import {
  goto, isBusy, refreshContainers, render, server, sid, state, toastCall, withBusy,
} from '../store.js';
import { loadLogs } from './logs.js';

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

  let rows;
  if (!entry) rows = [muted(listing ? 'Checking…' : 'No containers loaded')];
  else if (entry.list.length === 0) rows = [muted('No containers on this machine')];
  else {
    const host = endpointHost(s);
    rows = entry.list.map((c) => html`<div class="item selectable${chosen && c.name === chosen.name && safe(' selected')}" data-container="${c.name}">${dot(c.running)}<div class="item-title">${c.name}${
      c.servedModelName && html` <span class="pill">${c.servedModelName}</span>`}</div><div class="meta">${c.image} · ${c.status}${
      c.hostPorts.length > 0 && ' · http://' + host + ':' + c.hostPorts[0] + '/v1'}</div></div>`);
  }
  parts.push(keptList('containers', rows));
  return frag(parts);
}

export function onEnter(id) {
  if (!state.containers[id]) refreshContainers();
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

// "Refresh containers" is also the Logs view's ↻.
export const actions = {
  'refresh-containers': () => refreshContainers(),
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
