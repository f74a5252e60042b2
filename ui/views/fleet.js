// The Fleet: every server in one table, its connection, GPUs and running
// models, refreshed together; a row opens that server's Dashboard.

import { SPINNER, btn, frag, gib, html, list, muted, safe, viewHead, whereLine } from '../html.js';
import {
  DIAGNOSTICS, busyFor, goto, loadDiscovery, loadFleetStatus, loadGpu, persist, render, renderByFrame, renderOnceFor,
  renderServerSelect, sampleGpuStats, state,
} from '../store.js';

// The busy keys of a Fleet row: its own, and the ones the Dashboard, GPU and
// Models views use, so a query started in either place is never started twice.
const FLEET_KEYS = ['fleet', 'connection', 'gpu', 'gpuStats', 'discover'];

// Rows whose details are open; kept across redraws.
const detailsOpen = new Set();

export function fleetServers() {
  return list(state.settings && state.settings.servers);
}

function fleetBusy(id) {
  return FLEET_KEYS.some((key) => busyFor(id, key));
}

// A row is cached when it holds what the row shows: a Fleet reply, or, from
// a core without fleet_status, all three of its parts. A connection test
// from the Dashboard alone would leave the row saying "Connected" with no
// models while models serve.
function fleetCached(id) {
  if (state.fleetCondition[id]) return true;
  return state.noFleetStatus && !!(state.dash[id] && state.dash[id].connection) && !!(state.gpu[id] || state.gpuStats[id]) && !!state.discovery[id];
}

// The GPU column takes gpu_stats; a core without that command answers
// "Unknown command", after which check_gpu's report is used instead.
async function loadFleetGpu(id) {
  if (!(await sampleGpuStats(id))) await loadGpu(id);
}

// One fleet_status; a core without it gets the three separate queries.
async function refreshRow(id) {
  if (!state.noFleetStatus) {
    await loadFleetStatus(id);
    if (!state.noFleetStatus) return;
  }
  await Promise.all([DIAGNOSTICS.connection(id), loadFleetGpu(id), loadDiscovery(id)]);
}

/// Asks every listed server at once, one fleet_status each; a server with a
/// query still running is left alone. Rows fill in as replies come, at most
/// one draw per frame; the view is current when the promise settles.
export function refreshFleet(ids) {
  return renderByFrame(() => renderOnceFor(() => Promise.all(ids.filter((id) => !fleetBusy(id)).map((id) => refreshRow(id)))));
}

async function openServerDashboard(id) {
  if (!fleetServers().some((x) => x.id === id)) return;
  state.settings.selectedServerId = id;
  renderServerSelect();
  goto('dashboard');
  await persist(state.settings, true);
  render();
}

// A row whose server could not be reached says so once, in its condition;
// the other cells stay empty rather than repeat the same error.
function unreachable(id) {
  const c = state.fleetCondition[id];
  return !!c && c.words === 'Unreachable';
}

function fleetConnectionCell(id) {
  if (busyFor(id, 'connection')) return muted('Checking…');
  const r = state.dash[id] && state.dash[id].connection;
  if (!r) return muted('—');
  return html`<div class="${r.ok ? 'fleet-ok' : 'fleet-error'}">${r.message}</div>`;
}

function fleetConditionCell(id) {
  if (busyFor(id, 'fleet')) return muted('Checking…');
  const c = state.fleetCondition[id];
  if (!c) return fleetConnectionCell(id);
  const open = detailsOpen.has(id);
  return frag(
    html`<div class="fleet-condition fleet-tone-${c.tone}">${c.words}</div>`,
    c.details && html`<button class="fleet-details-toggle" data-fleet-details="${id}" aria-expanded="${open ? 'true' : 'false'}">${open ? 'Hide details' : 'Details'}</button>`,
  );
}

// The full text behind a row's condition, in a row of its own under it: as
// wide as the table, where a long ssh or engine message has room.
function fleetDetailsRow(id) {
  const c = state.fleetCondition[id];
  if (!c || !c.details || !detailsOpen.has(id) || busyFor(id, 'fleet')) return '';
  return html`<tr class="fleet-details-row" data-fleet-details-of="${id}"><td colspan="5"><pre class="fleet-details">${c.details}</pre></td></tr>`;
}

// An address breaks only between its host and its port and path, never
// inside a name; one too long for the column ends in "…" (whole on hover).
function endpointText(url) {
  const at = url.search(/:\d+\//);
  const parts = at > 0 ? [url.slice(0, at), url.slice(at)] : [url];
  return html`<span class="fleet-endpoint meta" title="${url}">${parts.map((p, i) => html`${i > 0 && safe('<wbr>')}<span>${p}</span>`)}</span>`;
}

function fleetGpuCell(id) {
  if (busyFor(id, 'fleet') || busyFor(id, 'gpu') || busyFor(id, 'gpuStats')) return muted('Checking…');
  if (unreachable(id)) return muted('—');
  const stats = state.gpuStats[id];
  if (stats) {
    if (stats.error) return html`<div class="meta">${state.fleetCondition[id] ? 'No GPU figures' : stats.error}</div>`;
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

function fleetModelsCell(id) {
  if (busyFor(id, 'fleet') || busyFor(id, 'discover')) return muted('Checking…');
  if (unreachable(id)) return muted('—');
  const reply = state.discovery[id];
  if (!reply) return muted('—');
  // With a condition, problems are in its words and details already.
  const errors = state.fleetCondition[id] ? [] : reply.errors;
  return frag(
    errors.map((e) => html`<div class="fleet-error">${e}</div>`),
    reply.running.map((m) => html`<div class="fleet-model"><div>${m.name}</div>${m.endpoint && endpointText(m.endpoint)}</div>`),
    reply.running.length === 0 && errors.length === 0 && !state.fleetCondition[id] && html`<div class="meta">No models running</div>`,
  );
}

export function view() {
  const servers = fleetServers();
  const anyBusy = servers.some((x) => fleetBusy(x.id));
  const rows = servers.map((x) => {
    const at = state.refreshedAt[x.id];
    return html`<tr class="fleet-row${x.id === state.settings.selectedServerId && safe(' selected')}" data-fleet-server="${x.id}"><td><div class="item-title">${x.name}</div><div class="meta">${whereLine(x)}</div></td><td>${
      fleetConditionCell(x.id)}</td><td>${fleetGpuCell(x.id)}</td><td>${fleetModelsCell(x.id)}</td><td class="meta">${
      at ? at.toLocaleTimeString() : '—'}${fleetBusy(x.id) && html` ${SPINNER}`}</td></tr>${fleetDetailsRow(x.id)}`;
  });
  return frag(
    viewHead('Fleet', frag(anyBusy && SPINNER, btn({ label: 'Refresh All', cls: 'primary', data: { act: 'fleet-refresh' } }))),
    html`<div class="sub">Every server at a glance. Click a row to open its Dashboard.</div>`,
    html`<div class="fleet-wrap"><table class="fleet"><thead><tr><th>Server</th><th>Condition</th><th>GPUs</th><th>Running models</th><th>Refreshed</th></tr></thead><tbody>${rows}</tbody></table></div>`,
  );
}

export function onEnter() {
  refreshFleet(fleetServers().filter((x) => !fleetCached(x.id)).map((x) => x.id));
}

export const actions = {
  'fleet-refresh': () => refreshFleet(fleetServers().map((x) => x.id)),
};

function toggleDetails(id) {
  if (detailsOpen.has(id)) detailsOpen.delete(id);
  else detailsOpen.add(id);
  render();
}

export const clicks = {
  'fleet-details': (id) => toggleDetails(id),
  'fleet-server': (target) => openServerDashboard(target),
};
