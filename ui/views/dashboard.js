// The Dashboard: the selected server's diagnostics as cards, and the buttons
// that run them.

import { btn, card, frag, html, localRunsHint, whereLine } from '../html.js';
import { explainEngineError } from '../engine_errors.js';
import { DIAGNOSTICS, isBusy, server, sid, state } from '../store.js';
import { checkGpu, gpuCards } from './gpu.js';

function runDiag(key) {
  return DIAGNOSTICS[key](sid());
}

// Under a heading that already says "This Computer", the where line would
// only say it again: it says how commands run here instead.
function dashboardWhere(s) {
  const where = whereLine(s);
  if (s.kind !== 'local' || String(s.name).trim().toLowerCase() !== where.toLowerCase()) return where;
  return localRunsHint(state.platform || {});
}

// A failed check whose text is a known engine failure: what it means, once
// under the cards (the card keeps the engine's own words).
function diagHints(results) {
  const seen = new Set();
  const hints = [];
  for (const key of ['connection', 'docker', 'model']) {
    const r = results[key];
    const known = r && !r.ok ? explainEngineError(r.message) : null;
    if (!known || seen.has(known.kind)) continue;
    seen.add(known.kind);
    hints.push(html`<div class="note-box engine-hint" data-hint="${known.kind}"><span>${known.sentence}</span></div>`);
  }
  return hints;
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
    html`<div class="sub meta">${dashboardWhere(s)}</div>`,
    html`<div class="cards">`,
    diagCard('connection', 'Connection', '⇄', 'blue', 'Not connected'),
    diagCard('docker', 'Docker', '▤', 'orange', 'Unknown'),
    diagCard('model', 'Model', '▣', 'purple', 'Unknown'),
    gpuCards(id),
    html`</div>`,
    diagHints(results),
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
