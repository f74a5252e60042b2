// The GPU view: check_gpu's report, and the latest gpu_stats sample drawn as
// one row per GPU with its memory bar and, while Live runs, a sparkline of
// the last five minutes, then the processes that hold GPU memory.

import { btn, card, frag, gib, html, safe, viewHead } from '../html.js';
import {
  GPU_HISTORY_MS, busyFor, isBusy, loadGpu, render, sampleGpuStats, server, sid, state,
} from '../store.js';
import { engineHint, isMissingGpuTool } from '../engine_errors.js';

const GPU_LIVE_MS = 2000;

// At most one Live loop: the server it samples and its pending timer.
let gpuLive = null;

export function checkGpu() {
  return loadGpu(sid());
}

/// The GPU and GPU Memory cards, which the Dashboard shows too.
export function gpuCards(id) {
  const report = state.gpu[id];
  const checking = busyFor(id, 'gpu');
  const memory = newerSampleMemory(report, state.gpuStats[id]) || (report ? report.memory : 'Unknown');
  // A query that found no GPU is not good news: its cards lose the green
  // and show their values in red, as a failed check does.
  const failed = !!report && report.name === 'Unknown';
  const tint = failed ? 'muted' : 'green';
  const status = failed ? false : undefined;
  return frag(
    card('GPU', checking ? 'Checking…' : report ? gpuCount(report.name) : 'Unknown', '▦', tint, status),
    card('GPU Memory', checking ? 'Checking…' : memory, '◫', tint, status),
  );
}

// check_gpu names every GPU ("A, A, B"); the card counts the same ones
// ("2 × A, B").
export function gpuCount(names) {
  const counts = new Map();
  for (const name of names.split(', ')) counts.set(name, (counts.get(name) || 0) + 1);
  return [...counts].map(([name, n]) => (n > 1 ? n + ' × ' + name : name)).join(', ');
}

// A gpu_stats sample taken after check_gpu answered (Live takes one every
// 2 s) has the later memory figure; the card shows it in check_gpu's own
// form, so the card and the rows below never disagree.
function newerSampleMemory(report, stats) {
  if (!report || !stats || stats.error || !(stats.at >= report.at)) return null;
  let used = 0;
  let total = 0;
  for (const g of stats.gpus) {
    if (typeof g.memoryUsedMiB !== 'number' || typeof g.memoryTotalMiB !== 'number') return null;
    used += g.memoryUsedMiB;
    total += g.memoryTotalMiB;
  }
  return total > 0 ? gib(used) + ' / ' + gib(total) + ' GiB used' : null;
}

export function view() {
  const s = server();
  const report = state.gpu[s.id];
  const busy = isBusy('gpu');
  const text = report ? report.raw : busy ? 'Querying…' : 'Press Refresh';
  return frag(
    viewHead('GPU', btn({ label: 'Refresh', data: { act: 'diag-gpu' }, busy })),
    html`<div class="sub">${s.name}</div>`,
    html`<div class="cards">${gpuCards(s.id)}</div>`,
    html`<pre class="console smi">${text}</pre>`,
    gpuStatsSection(s.id),
  );
}

export function onEnter(id) {
  if (!state.gpu[id]) checkGpu();
  if (!state.gpuStats[id] && !busyFor(id, 'gpuStats')) sampleGpuStats(id);
}

export function onLeave() {
  stopGpuLive();
}

export const actions = {
  'diag-gpu': () => {
    if (state.view === 'gpu' && sid()) sampleGpuStats(sid());
    return checkGpu();
  },
  'gpu-live': () => toggleGpuLive(),
};

// ------------------------------------------------------------------ Live

function figure(value, unit) {
  return typeof value === 'number' && Number.isFinite(value) ? String(Math.round(value)) + unit : '–';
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

// The history spans what has been sampled, from ten seconds up to the five
// minutes kept: a fresh Live run fills the width instead of a sliver at its
// right.
const GPU_HISTORY_MIN_SPAN_MS = 10 * 1000;

function historySpan(points, now) {
  const oldest = points.length ? points[0].at : now;
  return Math.min(GPU_HISTORY_MS, Math.max(GPU_HISTORY_MIN_SPAN_MS, now - oldest));
}

function spanText(ms) {
  if (ms < 90 * 1000) return 'last ' + Math.round(ms / 1000) + ' s';
  return 'last ' + Math.round(ms / 60000) + ' min';
}

function sparkline(points, now) {
  const w = 240;
  const h = 36;
  const span = historySpan(points, now);
  const line = (key) =>
    points
      .filter((p) => typeof p[key] === 'number')
      .map((p) => {
        const x = ((p.at - (now - span)) / span) * w;
        const y = h - (Math.min(100, Math.max(0, p[key])) / 100) * h;
        return x.toFixed(1) + ',' + y.toFixed(1);
      })
      .join(' ');
  return html`<div class="gpu-history"><div class="spark-scale"><span>100%</span><span>0%</span></div><svg class="gpu-spark" viewBox="0 0 ${w} ${h}" preserveAspectRatio="none" role="img" aria-label="${
    'Utilization and memory, ' + spanText(span)}"><line class="spark-grid" x1="0" y1="${h / 2}" x2="${w}" y2="${h / 2}"></line><polyline class="spark-mem" points="${line('mem')}"></polyline><polyline class="spark-util" points="${line('util')}"></polyline></svg><div class="spark-span meta">${spanText(span)}</div></div>`;
}

// From here a GPU's memory bar turns amber, and red: little is left for
// another model, or for the one running to grow its cache.
const MEMORY_AMBER_PERCENT = 80;
const MEMORY_RED_PERCENT = 95;

function gpuRow(g, points, now) {
  const used = g.memoryUsedMiB;
  const total = g.memoryTotalMiB;
  const known = typeof used === 'number' && typeof total === 'number' && total > 0;
  const share = known ? Math.min(100, (100 * used) / total) : 0;
  const fullness = !known ? '' : share >= MEMORY_RED_PERCENT ? ' full' : share >= MEMORY_AMBER_PERCENT ? ' high' : '';
  const memory = known ? gib(used) + ' / ' + gib(total) + ' GiB' : typeof total === 'number' ? '– / ' + gib(total) + ' GiB' : '–';
  const power = figure(g.powerW, ' W') + (typeof g.powerLimitW === 'number' ? ' / ' + figure(g.powerLimitW, ' W') : '');
  return html`<div class="gpu-row" data-gpu="${g.index}"><div class="gpu-name" title="${g.name || 'GPU'}"><span class="gpu-index">${g.index}</span>${g.name || 'GPU'}</div><div class="gpu-mem"><div class="membar${
    !known && safe(' unknown')}${safe(fullness)}"><div class="membar-fill" style="width: ${share.toFixed(1)}%"></div></div><span class="value">${memory}</span></div><div class="gpu-fig value" title="Utilization">${
    figure(g.utilizationPercent, '%')}</div><div class="gpu-fig value" title="Temperature">${figure(g.temperatureC, ' °C')}</div><div class="gpu-fig value" title="Power">${power}</div>${
    points && points.length > 1 && sparkline(points, now)}</div>`;
}

function gpuRowsHead(withHistory) {
  return html`<div class="gpu-row gpu-row-head" aria-hidden="true"><div>GPU</div><div>Memory</div><div class="gpu-fig">Util.</div><div class="gpu-fig">Temp.</div><div class="gpu-fig">Power</div><div>${
    withHistory && safe('<span class="spark-key util">Utilization</span><span class="spark-key mem">Memory</span>')}</div></div>`;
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
  // nvidia-smi missing on the server: the console above already shows the
  // shell's words, so the rows' place says it once, plainly.
  if (stats.error && isMissingGpuTool(stats.error)) return frag(head, html`<div class="muted gpu-none">No NVIDIA GPU tool on this server.</div>`);
  if (stats.error) return frag(head, html`<div class="error-box gpu-error">${stats.error}${engineHint(stats.error)}</div>`);
  const history = state.gpuHistory[id] || {};
  const withHistory = stats.gpus.some((g) => history[g.index] && history[g.index].length > 1);
  return frag(
    head,
    html`<div class="gpu-rows${withHistory && safe(' with-history')}">${gpuRowsHead(withHistory)}${stats.gpus.map((g) => gpuRow(g, history[g.index], stats.at))}</div>`,
    html`<h2>GPU Processes</h2>`,
    gpuProcessTable(stats.processes),
  );
}
