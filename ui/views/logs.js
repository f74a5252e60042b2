// The Logs view: a container's last lines, then what is new while it is
// followed; a literal search with highlighted matches, only the matching
// lines on request, and saving the log to a file.

import { $, btn, errText, esc, frag, html, safe, unreachableBox, viewHead } from '../html.js';
import { toast } from '../dialogs.js';
import { invoke, isBusy, refreshContainers, loadContainerLogs, render, server, sid, state } from '../store.js';
import { LOG_TAIL_LINES } from '../facts.js';

const PICK_A_CONTAINER = 'Choose a container…';

export async function loadLogs(name) {
  if (!name) return;
  const id = sid();
  if (!id) return;
  stopFollow();
  await loadContainerLogs(id, { name, tail: logView.lineCount });
  const pre = $('#logPre');
  if (pre && sid() === id) scrollLogToEnd(pre);
}

export function view() {
  const s = server();
  const id = s.id;
  const entry = state.containers[id];
  const stored = state.logs[id];
  const chosen = state.selectedContainer[id] || (stored ? stored.name : null) || null;
  const loading = isBusy('logs');
  const items = entry ? entry.list : [];
  // The picker shows the container Load Logs acts on, or, when none of the
  // list is chosen, an entry that names none: a container shown as if picked
  // could not be picked again, and the buttons would act on nothing.
  const shown = items.some((c) => c.name === chosen) ? chosen : null;
  const options = items.length === 0
    ? html`<option value="">No containers loaded</option>`
    : [shown === null && html`<option value="" selected>${PICK_A_CONTAINER}</option>`,
      ...items.map((c) => html`<option value="${c.name}"${c.name === shown && safe(' selected')}>${c.name}${c.running ? '' : ' (stopped)'}</option>`)];
  return frag(
    viewHead('Logs', html`<div class="head-tools"><select id="logSelect" style="width: 260px">${options}</select>${
      btn({ label: 'Load Logs', data: { act: 'load-logs' }, disabled: !shown, busy: loading })}${
      btn({ label: '↻', data: { act: 'refresh-containers' }, title: 'Refresh containers' })}</div>`),
    html`<div class="sub">Last ${logView.lineCount} lines of <code>docker logs</code>.</div>`,
    logTools(shown, stored),
    // A server that cannot be reached has no container to pick; a log read
    // before stays readable.
    entry && entry.unreachable && unreachableBox(s, entry.unreachable),
    // filled by render(), which keeps the scroll position
    !(entry && entry.unreachable && !stored) && html`<pre class="console log" id="logPre" data-keep="log-console"></pre>`,
  );
}

export function onEnter(id) {
  if (!state.containers[id]) refreshContainers();
}

export function onLeave() {
  stopFollow();
}

export const actions = {
  'load-logs': () => {
    const select = $('#logSelect');
    return loadLogs(select ? select.value : '');
  },
  'follow-logs': () => toggleFollow(),
  'save-logs': () => saveLogs(),
};

/// Taken before <main> is redrawn; the function it returns, called after,
/// makes sure the console drawn before is the one shown (placeContent keeps
/// it in the page; its lines, their laid-out sizes and the user's selection
/// in them stay as they were), with its scroll position, and gives the
/// search field its focus and caret back.
export function keepConsoleAcrossDraw(main) {
  const before = $('#logPre', main);
  const offset = before ? before.scrollTop : null;
  const beforeAtEnd = before ? logAtEnd(before) : false;
  const restoreSearch = keepLogSearchFocus();
  return () => {
    restoreSearch();
    let pre = $('#logPre', main);
    if (!pre) return;
    if (before && pre !== before && logView.shown && logView.shown.pre === before) {
      pre.replaceWith(before);
      pre = before;
    }
    fillLogConsole(pre, state.logs[sid()]);
    if (before) pre.scrollTop = beforeAtEnd ? pre.scrollHeight : offset;
    drawLogChunks(pre);
  };
}

// ------------------------------------------------- logs: follow, search, save
//
// The Logs view's additions keep their own state: the line count, the search
// and the one follower. A search keystroke repaints only the console and the
// count, and a follow poll appends to the stored log and repaints the same
// way, so neither redraws the view (the field keeps focus and caret).

const LOG_LINE_CHOICES = [200, 1000, 5000];
const LOG_KEEP_LINES = 20000;
const FOLLOW_MS = 2000;

export const logView = {
  lineCount: LOG_TAIL_LINES,
  search: '',
  onlyMatching: false,
  // { serverId, name, cursor, timer } while following
  follow: null,
  // the last search over the stored log: { text, search, count, kept }, where
  // `kept` is the text of the matching lines (null until only those are shown)
  scan: null,
  // what the console holds: { pre, text, chunks: [{ el, lines, marks }] },
  // `marks` being the search a block's marks were drawn for ('' for none)
  shown: null,
};

function logTools(chosen, stored) {
  const following = logView.follow !== null && logView.follow.serverId === sid();
  const lines = LOG_LINE_CHOICES.map((n) => html`<option value="${n}"${n === logView.lineCount && safe(' selected')}>${n} lines</option>`);
  return html`<div class="toolbar log-tools"><button class="btn${following && safe(' active')}" data-act="follow-logs" aria-pressed="${String(following)}"${
    !chosen && !following && safe(' disabled')}>Follow</button><select id="logLines" title="Lines to load">${lines}</select><input id="logSearch" type="search" placeholder="Search log" autocomplete="off" spellcheck="false" value="${
    logView.search}"><span id="logMatchCount" class="match-count">${matchCountText(stored)}</span><label class="check"><input type="checkbox" id="logOnlyMatching"${
    logView.onlyMatching && safe(' checked')}> Only matching lines</label>${btn({ label: 'Save…', data: { act: 'save-logs' }, disabled: !stored })}</div>`;
}

function matchCountText(stored) {
  if (!stored || logView.search === '') return '';
  const count = logScan(stored.text).count;
  return count === 1 ? '1 match' : count + ' matches';
}

// The search is literal text: every character that means something to a
// regular expression is escaped, and matching ignores case. Without the `u`
// flag every character of the text matches exactly one code unit, so a match
// is as long as the search.
function literalPattern(text) {
  return new RegExp(text.replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&'), 'gi');
}

// Counts the matches in the whole log (and keeps the matching lines when only
// those are shown) in one pass that builds nothing per match: a search for
// one letter costs little more than one for a rare word.
function logScan(text) {
  const search = logView.search;
  const wantKept = logView.onlyMatching;
  const s = logView.scan;
  if (s && s.text === text && s.search === search && (!wantKept || s.kept !== null)) return s;
  let count = 0;
  let kept = wantKept ? '' : null;
  if (search === '') {
    kept = wantKept ? text : null;
  } else {
    const pattern = literalPattern(search);
    let keptUpTo = 0;
    while (pattern.test(text)) {
      count++;
      const at = pattern.lastIndex - search.length;
      if (wantKept && at >= keptUpTo) {
        const lineStart = at > 0 ? text.lastIndexOf('\n', at - 1) + 1 : 0;
        const feed = text.indexOf('\n', at);
        keptUpTo = feed < 0 ? text.length : feed + 1;
        kept += text.slice(lineStart, keptUpTo);
      }
    }
  }
  logView.scan = { text, search, count, kept };
  return logView.scan;
}

// `text` escaped, with each match of `search` in <mark>.
function markedLogHtml(text, search) {
  let out = '';
  let last = 0;
  for (const m of text.matchAll(literalPattern(search))) {
    out += esc(text.slice(last, m.index)) + '<mark>' + esc(m[0]) + '</mark>';
    last = m.index + m[0].length;
  }
  return last === 0 ? null : out + esc(text.slice(last));
}

// The console holds the whole text (so a selection and its copy see all of
// it) in blocks of lines, but only the blocks on screen and a quarter of a
// screen above and below are drawn. The blocks away from it are not drawn
// at all (display: none): each run of them has one empty box before it, as
// tall as they were when last drawn (or as their lines, before that). Laying
// out text is what a long log costs, and an undrawn block costs next to
// nothing, so the console draws in about the same time for 200 lines as for
// 20,000. A log is first cut into large blocks, and a large block into
// blocks of LOG_CHUNK_LINES when it comes near the screen, so a new log
// makes few elements. Only drawn blocks carry the search's marks.
const LOG_CHUNK_LINES = 50;
const LOG_BLOCK_LINES = 1000;

// `text` cut into undrawn blocks of `size` lines, not yet in the page.
// `height` is a block's height when it was last drawn (0: not yet drawn).
function logChunks(text, size = LOG_CHUNK_LINES) {
  const chunks = [];
  let start = 0;
  while (start < text.length) {
    let end = start;
    let lines = 0;
    for (; lines < size && end < text.length; lines++) {
      const feed = text.indexOf('\n', end);
      end = feed < 0 ? text.length : feed + 1;
    }
    const el = document.createElement('div');
    el.className = 'log-chunk off';
    el.textContent = text.slice(start, end);
    chunks.push({ el, lines, marks: '', drawn: false, height: 0 });
    start = end;
  }
  return chunks;
}

// Cuts the undrawn large block chunks[i] into blocks of LOG_CHUNK_LINES, in
// place; together they are as tall as it was guessed to be.
function splitLogChunk(chunks, i) {
  const parts = logChunks(chunks[i].el.textContent);
  chunks[i].el.replaceWith(...parts.map((c) => c.el));
  chunks.splice(i, 1, ...parts);
}

function fillLogChunks(pre, text) {
  const chunks = logChunks(text, LOG_BLOCK_LINES);
  pre.replaceChildren(...chunks.map((c) => c.el));
  logView.shown = { pre, text, chunks };
  placeLogGaps(pre, chunks);
}

// A block whose lines changed: its remembered height no longer holds.
function setChunkLines(c, lines) {
  c.lines = lines;
  if (!c.drawn) c.height = 0;
}

function logLineHeight(pre) {
  return parseFloat(getComputedStyle(pre).lineHeight) || 18.75;
}

function chunkHeight(c, lineHeight) {
  return c.height || c.lines * lineHeight;
}

// One empty box before each run of undrawn blocks, as tall as the run.
function placeLogGaps(pre, chunks) {
  for (const gap of pre.querySelectorAll(':scope > .log-gap')) gap.remove();
  const lineHeight = logLineHeight(pre);
  for (let i = 0; i < chunks.length;) {
    if (chunks[i].drawn) {
      i++;
      continue;
    }
    const gap = document.createElement('div');
    gap.className = 'log-gap';
    let height = 0;
    const first = chunks[i];
    for (; i < chunks.length && !chunks[i].drawn; i++) height += chunkHeight(chunks[i], lineHeight);
    gap.style.height = height + 'px';
    first.el.before(gap);
  }
}

// A follow poll's lines go after the last block, and the lines the cap drops
// come off the first: the blocks in between stay as they are, with their
// sizes, marks and any selection in them.
function growLogChunks(shown, text, dropped, added) {
  const { pre, chunks } = shown;
  for (let cut = dropped; cut > 0 && chunks.length > 0;) {
    const first = chunks[0];
    const old = first.el.textContent;
    if (old.length <= cut) {
      first.el.remove();
      chunks.shift();
      cut -= old.length;
      continue;
    }
    const rest = old.slice(cut);
    first.el.textContent = rest;
    first.marks = '';
    setChunkLines(first, (rest.match(/\n/g) || []).length + (rest.endsWith('\n') ? 0 : 1));
    cut = 0;
  }
  let from = added;
  const last = chunks.at(-1);
  const old = last ? last.el.textContent : '';
  if (last && added !== '' && (last.lines < LOG_CHUNK_LINES || !old.endsWith('\n'))) {
    // The last block is filled up to its size; a line it ends without its
    // line feed goes on with the first new text.
    // (A large block takes only the rest of its last line.)
    const open = old.endsWith('\n') ? 0 : 1;
    const room = LOG_CHUNK_LINES - Math.min(last.lines, LOG_CHUNK_LINES) + open;
    let end = 0;
    let taken = 0;
    for (; taken < room && end < added.length; taken++) {
      const feed = added.indexOf('\n', end);
      end = feed < 0 ? added.length : feed + 1;
    }
    const lines = last.lines - open + taken;
    if (last.marks === '') last.el.append(added.slice(0, end));
    else last.el.textContent = old + added.slice(0, end);
    last.marks = '';
    setChunkLines(last, lines);
    from = added.slice(end);
  }
  const more = logChunks(from);
  pre.append(...more.map((c) => c.el));
  chunks.push(...more);
  shown.text = text;
  placeLogGaps(pre, chunks);
}

// Puts the stored log (or its matching lines) into `pre`, rebuilding the
// blocks only when that text changed. `growth` ({ from, dropped, added })
// tells how a follow poll made the stored text out of `from`.
function fillLogConsole(pre, stored, growth = null) {
  if (!stored) {
    pre.textContent = 'No container selected';
    logView.shown = null;
    return;
  }
  const text = logView.onlyMatching ? logScan(stored.text).kept : stored.text;
  const shown = logView.shown;
  if (shown && shown.pre === pre && shown.text === text) return;
  if (growth && !logView.onlyMatching && shown && shown.pre === pre && shown.text === growth.from && growth.dropped <= growth.from.length) {
    growLogChunks(shown, text, growth.dropped, growth.added);
  } else {
    fillLogChunks(pre, text);
  }
}

function selectionTouches(el) {
  const selection = getSelection();
  for (let i = 0; i < selection.rangeCount; i++) {
    if (selection.getRangeAt(i).intersectsNode(el)) return true;
  }
  return false;
}

// Draws the blocks near the screen (on it and a quarter of a screen above
// and below) with the current search's marks, and stops drawing the others,
// unless the user's selection reaches into them (WebKit keeps a selection
// only in drawn text). Where each block is follows from the heights, so
// finding them needs no layout of the undrawn ones. The first block on
// screen stays where it was, or the end when the console was at its end: a
// block drawn for the first time may be taller or shorter than its lines.
function drawLogChunks(pre) {
  const shown = logView.shown;
  if (!shown || shown.pre !== pre || shown.chunks.length === 0) return;
  const { chunks } = shown;
  const search = logView.search;
  const atEnd = logAtEnd(pre);
  const lineHeight = logLineHeight(pre);
  // A block's drawn height changes what is near; passes settle it.
  for (let pass = 0; pass < 3; pass++) {
    // Offsets in the console's content, from the top of its first block.
    const origin = pre.firstElementChild.getBoundingClientRect().top - pre.getBoundingClientRect().top - pre.clientTop + pre.scrollTop;
    for (const c of chunks) if (c.drawn) c.height = c.el.getBoundingClientRect().height;
    const view = pre.scrollTop - origin;
    const top = view - pre.clientHeight / 4;
    const bottom = view + 1.25 * pre.clientHeight;
    let at = 0;
    let anchor = -1;
    let anchorOffset = 0;
    let changed = false;
    for (let i = 0; i < chunks.length; i++) {
      const c = chunks[i];
      const height = chunkHeight(c, lineHeight);
      if (anchor < 0 && at + height > view) {
        anchor = i;
        anchorOffset = at - view;
      }
      const near = at + height > top && at < bottom;
      if (near && c.lines > LOG_CHUNK_LINES) {
        splitLogChunk(chunks, i);
        i--;
        continue;
      }
      if (near !== c.drawn && (near || !selectionTouches(c.el))) {
        c.drawn = near;
        c.el.classList.toggle('off', !near);
        changed = true;
      }
      at += height;
    }
    for (const c of chunks) {
      if (c.marks === search || (!c.drawn && c.marks === '')) continue;
      const text = c.el.textContent;
      const marked = c.drawn && search !== '' ? markedLogHtml(text, search) : null;
      if (marked === null) {
        if (c.marks !== '') c.el.textContent = text;
      } else {
        c.el.innerHTML = marked;
      }
      c.marks = c.drawn ? search : '';
    }
    if (!changed) return;
    placeLogGaps(pre, chunks);
    if (atEnd) {
      pre.scrollTop = pre.scrollHeight;
    } else if (anchor >= 0) {
      let anchorAt = 0;
      for (let i = 0; i < anchor; i++) {
        const c = chunks[i];
        anchorAt += c.drawn ? c.el.getBoundingClientRect().height : chunkHeight(c, lineHeight);
      }
      pre.scrollTop = origin + anchorAt - anchorOffset;
    }
  }
}

function logAtEnd(pre) {
  return pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 8;
}

function scrollLogToEnd(pre) {
  pre.scrollTop = pre.scrollHeight;
  drawLogChunks(pre);
}

export function onScroll(event) {
  if (event.target.id === 'logPre') drawLogChunks(event.target);
}

// A copy of a selection that reaches past the drawn blocks takes the text
// of every line in it, drawn or not.
export function onCopy(event) {
  const pre = $('#logPre');
  const selection = getSelection();
  if (!pre || selection.rangeCount === 0 || !event.clipboardData) return;
  let text = '';
  for (let i = 0; i < selection.rangeCount; i++) {
    const range = selection.getRangeAt(i);
    if (!pre.contains(range.commonAncestorContainer)) return;
    text += range.toString();
  }
  if (text === '') return;
  event.clipboardData.setData('text/plain', text);
  event.preventDefault();
}

// Repaints the console and the match count in place; scrolls to the end
// only when `follow` is set and the user was at the end.
function paintLogConsole(follow, growth = null) {
  const pre = $('#logPre');
  if (!pre || state.view !== 'logs') return;
  const stored = state.logs[sid()];
  const wasAtEnd = logAtEnd(pre);
  fillLogConsole(pre, stored, growth);
  const count = $('#logMatchCount');
  if (count) count.textContent = matchCountText(stored);
  if (follow && wasAtEnd) pre.scrollTop = pre.scrollHeight;
  drawLogChunks(pre);
}

function keepLogSearchFocus() {
  const field = document.activeElement;
  if (!field || field.id !== 'logSearch') return () => {};
  const { selectionStart, selectionEnd } = field;
  return () => {
    const again = $('#logSearch');
    if (!again) return;
    again.focus();
    again.setSelectionRange(selectionStart, selectionEnd);
  };
}

export function onInput(event) {
  if (event.target.id !== 'logSearch') return;
  logView.search = event.target.value;
  paintLogConsole(false);
}

function onLogToolsChange(event) {
  const id = event.target.id;
  if (id === 'logOnlyMatching') {
    logView.onlyMatching = event.target.checked;
    paintLogConsole(false);
    return true;
  }
  if (id === 'logLines') {
    const n = Number(event.target.value);
    if (LOG_LINE_CHOICES.includes(n)) logView.lineCount = n;
    const follow = logView.follow;
    const stored = state.logs[sid()];
    const name = follow ? follow.name : stored ? stored.name : state.selectedContainer[sid()];
    if (follow) startFollow(follow.name);
    else if (name) loadLogs(name);
    else render();
    return true;
  }
  return false;
}

export function onChange(event) {
  if (onLogToolsChange(event)) return;
  if (event.target.id !== 'logSelect') return;
  const id = sid();
  const name = event.target.value;
  if (!id || !name) return;
  state.selectedContainer[id] = name;
  loadLogs(name);
}

export function onResize() {
  const pre = $('#logPre');
  if (pre) drawLogChunks(pre);
}

function keepLastLines(text, max) {
  let pos = text.endsWith('\n') ? text.length - 1 : text.length;
  for (let n = 0; n < max; n++) {
    pos = pos > 0 ? text.lastIndexOf('\n', pos - 1) : -1;
    if (pos < 0) return text;
  }
  return text.slice(pos + 1);
}

function stopFollow() {
  const f = logView.follow;
  if (!f) return;
  clearTimeout(f.timer);
  logView.follow = null;
}

function toggleFollow() {
  if (logView.follow) {
    stopFollow();
    render();
    return;
  }
  const id = sid();
  const stored = state.logs[id];
  const select = $('#logSelect');
  const name = select ? select.value : state.selectedContainer[id] || (stored ? stored.name : '');
  if (name) startFollow(name);
}

// Starts (or restarts) following `name` on the selected server: the last
// lines first, then what is new every FOLLOW_MS while the view is shown.
function startFollow(name) {
  stopFollow();
  const f = { serverId: sid(), name, cursor: null, timer: null };
  logView.follow = f;
  render();
  return followPoll(f);
}

// The next poll is planned after the last one answered, so a slow server is
// never asked twice at once.
async function followPoll(f) {
  if (logView.follow !== f) return;
  if (state.view !== 'logs' || sid() !== f.serverId) {
    stopFollow();
    return;
  }
  if (document.hidden) {
    f.timer = setTimeout(() => followPoll(f), FOLLOW_MS);
    return;
  }
  let reply;
  try {
    reply = await invoke('follow_logs', { serverId: f.serverId, name: f.name, since: f.cursor, tail: logView.lineCount });
    if (!reply || typeof reply.lines !== 'string' || typeof reply.cursor !== 'string') throw new Error('Unexpected reply: ' + errText(reply));
  } catch (e) {
    if (logView.follow !== f) return;
    stopFollow();
    toast(errText(e), true);
    render();
    return;
  }
  if (logView.follow !== f) return;
  const stored = state.logs[f.serverId];
  const grows = f.cursor !== null && stored && stored.name === f.name;
  const text = grows ? stored.text + reply.lines : reply.lines;
  const kept = keepLastLines(text, LOG_KEEP_LINES);
  state.logs[f.serverId] = { name: f.name, text: kept };
  const first = f.cursor === null;
  f.cursor = reply.cursor;
  if (reply.running === false) {
    // A stopped container writes nothing more.
    stopFollow();
    render();
    const pre = $('#logPre');
    if (pre && first) scrollLogToEnd(pre);
    return;
  }
  if (first) {
    render();
    const pre = $('#logPre');
    if (pre) scrollLogToEnd(pre);
  } else {
    paintLogConsole(true, grows ? { from: stored.text, dropped: text.length - kept.length, added: reply.lines } : null);
  }
  f.timer = setTimeout(() => followPoll(f), FOLLOW_MS);
}

async function saveLogs() {
  const id = sid();
  const stored = id ? state.logs[id] : null;
  if (!stored) return;
  const bridge = window.vantorel;
  if (!bridge || typeof bridge.saveFile !== 'function') {
    toast('Saving files is not available in this window.', true);
    return;
  }
  // What is saved is what the console shows: with only the matching lines
  // on, those lines, and the suggested name says so.
  const matching = logView.onlyMatching && logView.search !== '';
  const text = matching ? logScan(stored.text).kept : stored.text;
  const suggestedName = stored.name + (matching ? '-matching' : '') + '.log';
  try {
    const path = await bridge.saveFile({ title: 'Save Log', suggestedName, text });
    if (path) toast('Saved ' + path);
  } catch (e) {
    toast(errText(e), true);
  }
}

