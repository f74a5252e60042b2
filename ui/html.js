// HTML is written with the html`` template, which escapes every text it is
// given (settings, replies, errors) unless it is HTML built in the page's own
// modules, so no text from outside can become markup. The small builders
// every view draws with live here too.

export function $(selector, root) {
  return (root || document).querySelector(selector);
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(value) {
  if (value === null || value === undefined) return '';
  const text = String(value);
  // One pass over the text; most texts need no replacement at all.
  return /[&<>"']/.test(text) ? text.replace(/[&<>"']/g, (c) => ESCAPES[c]) : text;
}

// HTML that was built here and may be placed as it is.
export class SafeHtml {
  constructor(text) {
    this.text = text;
  }

  toString() {
    return this.text;
  }
}

/// Marks a text written in the page's modules as HTML (never one from outside).
export function safe(text) {
  return new SafeHtml(String(text));
}

function htmlPart(value) {
  if (value instanceof SafeHtml) return value.text;
  if (Array.isArray(value)) return value.map(htmlPart).join('');
  // `cond && html`...`` leaves out the fragment when cond is false.
  if (value === false) return '';
  return esc(value);
}

/// Tagged template: every interpolation is escaped unless it is SafeHtml (or
/// a list of it); null, undefined and false place nothing.
export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += htmlPart(values[i]) + strings[i + 1];
  return new SafeHtml(out);
}

/// Several fragments as one, each escaped unless it is SafeHtml.
export function frag(...parts) {
  return new SafeHtml(htmlPart(parts));
}

export function errText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string' && error.message !== '') return error.message;
  try {
    const json = JSON.stringify(error);
    return json === undefined ? String(error) : json;
  } catch (_) {
    return String(error);
  }
}

export function str(value) {
  return typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value);
}

export function list(value) {
  return Array.isArray(value) ? value : [];
}

// ------------------------------------------------------------- small builders

export const SPINNER = safe('<span class="spinner"></span>');

export function spin(label, busy) {
  return busy ? SPINNER : html`${label}`;
}

/// A <button class="btn ...">: `data` becomes data-* attributes (in the order
/// given); a busy button shows the spinner and is disabled.
export function btn({ label, cls = '', tint = null, data = {}, title = null, disabled = false, busy = false }) {
  const attrs = Object.entries(data).map(([name, value]) => html` data-${safe(name)}="${value}"`);
  return html`<button class="btn${cls ? ' ' + cls : ''}"${tint && html` style="--tint: var(--${tint})"`}${attrs}${
    title !== null && html` title="${title}"`}${(disabled || busy) && safe(' disabled')}>${spin(label, busy)}</button>`;
}

export function whereLine(s) {
  if (s.kind === 'local') return 'This computer';
  return (s.username ? s.username + '@' : '') + s.hostname + ':' + s.port;
}

/// How "This computer" runs commands, by the platform profile.
export function localRunsHint(p) {
  if (p.localUsesWsl) return 'Commands run inside WSL 2 (needs Docker with GPU support in WSL).';
  return p.localUsesMlx ? 'Models are served with MLX on this Mac.' : 'Commands run in a local shell.';
}

export function viewHead(title, right) {
  return html`<div class="view-head"><h1>${title}</h1><div class="spacer"></div>${right || ''}</div>`;
}

/// What a view shows in place of its lists when server `s` could not be
/// reached: that, once, with the connection's own `reason`.
export function unreachableBox(s, reason) {
  return html`<div class="error-box unreachable" data-unreachable="${s.id}"><div class="unreachable-head">${s.name} cannot be reached.</div><div class="unreachable-reason">${reason}</div></div>`;
}

export function muted(text) {
  return html`<div class="item muted">${text}</div>`;
}

export function dot(on) {
  return html`<span class="dot${on && safe(' on')}"></span>`;
}

export function card(title, value, icon, tint, status) {
  const cls = status === true ? ' ok' : status === false ? ' err' : '';
  return html`<div class="card${cls}" style="--tint: var(--${tint})"><div class="card-head"><span class="card-icon">${icon}</span><span class="card-title">${title}</span></div><div class="card-value value">${value}</div></div>`;
}

const GIB = 1024;

export function gib(mib) {
  return mib === null ? '?' : (mib / GIB).toFixed(1);
}

// ------------------------------------------------------------- long lists

// The rows of the long lists drawn since the last placeContent(), by key.
const pendingRows = new Map();

/// A list whose rows (one element each) are placed by placeContent(): a row
/// whose HTML is what it was keeps its element, so redrawing a view of a
/// thousand rows re-parses and lays out only the rows that changed.
export function keptList(key, rows) {
  pendingRows.set(key, rows.map(String));
  return html`<div class="list" data-keep="${key}"></div>`;
}

function parsedRows(rows) {
  const t = document.createElement('template');
  t.innerHTML = rows.join('');
  return t.content;
}

// Brings the kept list `old` (still in the page) to `rows`: the changed rows
// one by one, or all anew when most of them changed.
function syncRows(old, rows) {
  const before = old.keptRows;
  if (!before || before.length !== rows.length || old.children.length !== rows.length) {
    old.replaceChildren(parsedRows(rows));
  } else {
    const changed = [];
    for (let i = 0; i < rows.length; i++) if (before[i] !== rows[i]) changed.push(i);
    if (changed.length > rows.length / 4) old.replaceChildren(parsedRows(rows));
    else for (const i of changed) old.children[i].replaceWith(parsedRows([rows[i]]));
  }
  old.keptRows = rows;
}

/// Puts `text` (a view's HTML) into `main`. A kept list that `main` already
/// shows stays where it is, in the page throughout, so the browser keeps its
/// styles and layout; everything around it is new. So does any other child
/// of `main` with a `data-keep` key (and the same tag and class) that the
/// new HTML names again: the view fills such an element itself.
export function placeContent(main, text) {
  const rowsByKey = new Map(pendingRows);
  pendingRows.clear();
  const t = document.createElement('template');
  t.innerHTML = text;
  const nodes = [...t.content.childNodes];
  const olds = new Map([...main.children].filter((el) => el.dataset.keep).map((el) => [el.dataset.keep, el]));
  const kept = new Set();
  let lastKeptAt = -1;
  let inOrder = true;
  for (let i = 0; i < nodes.length; i++) {
    const node = nodes[i];
    if (node.nodeType !== 1 || !node.dataset.keep) continue;
    const old = olds.get(node.dataset.keep);
    const rows = rowsByKey.get(node.dataset.keep);
    const same = old && old.className === node.className && old.tagName === node.tagName;
    if (rows && !same) {
      node.replaceChildren(parsedRows(rows));
      node.keptRows = rows;
      continue;
    }
    // Without rows, the element's content is its view's own business.
    if (!same) continue;
    if (rows) syncRows(old, rows);
    nodes[i] = old;
    kept.add(old);
    const at = [...main.children].indexOf(old);
    if (at < lastKeptAt) inOrder = false;
    lastKeptAt = at;
  }
  if (!inOrder || kept.size === 0) {
    main.replaceChildren(...nodes);
    return;
  }
  for (const node of [...main.childNodes]) if (!kept.has(node)) node.remove();
  let ref = main.firstChild;
  for (const node of nodes) {
    if (kept.has(node)) ref = node.nextSibling;
    else main.insertBefore(node, ref);
  }
}
