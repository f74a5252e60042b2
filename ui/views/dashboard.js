// The Dashboard: the selected server's diagnostics as cards, and the buttons
// that run them.

import { btn, card, frag, html, whereLine } from '../html.js';
import { DIAGNOSTICS, isBusy, server, sid, state } from '../store.js';
import { checkGpu, gpuCards } from './gpu.js';

function runDiag(key) {
  return DIAGNOSTICS[key](sid());
}

export function view() {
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

export function onEnter() {}

// "Check GPU" is the GPU view's own action.
export const actions = {
  'diag-connection': () => runDiag('connection'),
  'diag-docker': () => runDiag('docker'),
  'diag-model': () => runDiag('model'),
  'diag-all': () => Promise.all([runDiag('connection'), runDiag('docker'), runDiag('model'), checkGpu()]),
};
