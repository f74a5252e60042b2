// The page's start: the settings, the sidebar, navigation between the views
// and the delegated listeners. Every view is drawn as one HTML text from the
// store's state and replaces the content of <main>; the listeners on <main>
// serve all views, so nothing is re-attached after a render.

import { $, errText, frag, html, placeContent, safe, str } from './html.js';
import { connectPage, invoke, persist, recordGpuHistory, render, server, sid, state } from './store.js';
import { APP_VERSION } from './facts.js';
import { keepFailureLogsAcrossDraw } from './readiness.js';
import * as dashboard from './views/dashboard.js';
import * as fleet from './views/fleet.js';
import * as models from './views/models.js';
import * as containers from './views/containers.js';
import * as gpu from './views/gpu.js';
import * as logs from './views/logs.js';
import * as settings from './views/settings.js';

const OS_NAMES = { windows: 'Windows', linux: 'Linux', macos: 'macOS' };
const MAKER_NOTICE = 'Made by the Vantorel team';

// By the name of each button of the sidebar's navigation.
const VIEWS = { dashboard, fleet, models, containers, gpu, logs, settings };

// The footer names the release by its first two parts ("v3.1"). APP_VERSION
// comes from facts.js, which the build makes from the project's version.
function versionLabel() {
  return 'v' + (typeof APP_VERSION === 'string' ? APP_VERSION.split('.').slice(0, 2).join('.') : '?');
}

function viewNoServer() {
  return html`<h1>No Server Selected</h1><div class="sub">Add a server in Settings to get started.</div>`;
}

function draw() {
  // Until start-up has the settings there is nothing to draw (and a start-up
  // failure box must stay where it is).
  if (!state.settings) return;
  const main = $('#main');
  const current = VIEWS[state.view] || dashboard;
  const afterDraw = logs.keepConsoleAcrossDraw(main);
  const afterDrawFailures = keepFailureLogsAcrossDraw(main);
  placeContent(main, String(state.view !== 'settings' && !server() ? viewNoServer() : current.view()));
  afterDraw();
  afterDrawFailures();
}

function renderServerSelect() {
  const select = $('#serverSelect');
  const s = state.settings;
  const servers = s && Array.isArray(s.servers) ? s.servers : [];
  select.innerHTML = String(frag(servers.map((x) =>
    html`<option value="${x.id}"${x.id === s.selectedServerId && safe(' selected')}>${x.name}</option>`)));
}

function onEnterView() {
  const id = sid();
  if (id) (VIEWS[state.view] || dashboard).onEnter(id);
}

function goto(view) {
  const button = $('#nav button[data-view="' + view + '"]');
  if (!button) return;
  state.view = view;
  for (const [name, other] of Object.entries(VIEWS)) {
    if (name !== view && other.onLeave) other.onLeave();
  }
  document.querySelectorAll('#nav button').forEach((b) => b.classList.toggle('active', b === button));
  render();
  onEnterView();
}

// One table from every view's own: a name defined by two views is a fault
// of the page, found at start rather than by a click that does the wrong thing.
function joined(part) {
  const all = {};
  for (const [name, v] of Object.entries(VIEWS)) {
    for (const [key, handler] of Object.entries(v[part] || {})) {
      if (key in all) throw new Error(`${name} defines ${part} "${key}" a second time`);
      all[key] = handler;
    }
  }
  return all;
}

// What a data-act button in <main> does.
const ACTIONS = joined('actions');

// What a click on an element with one of these data attributes does, given
// the attribute's value, the selected server's id and the element (an
// action on one row of a list reads its row from it). An element is handled
// by the first attribute in this list that it carries.
const CLICKS = [
  ['goto', (view) => goto(view)],
  ...Object.entries(joined('clicks')),
  ['act', (act, id, el) => ACTIONS[act] && ACTIONS[act](el)],
];

const CLICK_KEYS = CLICKS.map(([name]) => '[data-' + name + ']').join(',');

function onMainClick(event) {
  const el = event.target.closest(CLICK_KEYS);
  if (!el || !$('#main').contains(el) || el.closest('button:disabled')) return;
  const hit = CLICKS.find(([name]) => el.hasAttribute('data-' + name));
  hit[1](el.getAttribute('data-' + hit[0]), sid(), el);
}

async function onServerPicked(event) {
  if (!state.settings) return;
  state.settings.selectedServerId = event.target.value;
  await persist(state.settings, true);
  render();
  onEnterView();
}

// The one way page tests reach inside the page: what they read or drive that
// a user cannot show them.
window.__vantorelTest = Object.freeze({
  state,
  sid,
  render,
  logView: logs.logView,
  fleetServers: fleet.fleetServers,
  refreshFleet: fleet.refreshFleet,
  newServerId: settings.newServerId,
  recordGpuHistory,
});

async function start() {
  connectPage({ draw, renderServerSelect, goto });
  const main = $('#main');
  main.addEventListener('click', onMainClick);
  main.addEventListener('change', logs.onChange);
  main.addEventListener('submit', settings.onSubmit);
  main.addEventListener('input', logs.onInput);
  main.addEventListener('copy', logs.onCopy);
  // Scrolling does not bubble; the console's own scrolls are caught on the way down.
  main.addEventListener('scroll', logs.onScroll, { capture: true, passive: true });
  window.addEventListener('resize', logs.onResize);
  $('#nav').addEventListener('click', (event) => {
    const button = event.target.closest('button[data-view]');
    if (button) goto(button.dataset.view);
  });
  $('#serverSelect').addEventListener('change', onServerPicked);
  // A click on a desktop notification: the window came forward, and the
  // page shows the view the notification was about.
  window.addEventListener('vantorel-show-view', (event) => {
    const view = str(event.detail);
    if (Object.hasOwn(VIEWS, view)) goto(view);
  });

  let platform;
  let saved;
  try {
    [platform, saved] = await Promise.all([invoke('platform_info'), invoke('get_settings')]);
  } catch (e) {
    main.innerHTML = String(html`<div class="error-box">Failed to start: ${errText(e)}</div>`);
    return;
  }
  if (!saved || typeof saved !== 'object' || !Array.isArray(saved.servers)) {
    main.innerHTML = String(html`<div class="error-box">Failed to start: ${'Unexpected settings reply: ' + errText(saved)}</div>`);
    return;
  }
  state.platform = platform && typeof platform === 'object' ? platform : {};
  state.settings = saved;
  const os = str(state.platform.os);
  $('#platformNote').textContent = versionLabel() + ' · ' + (OS_NAMES[os] || os) + ' · ' + MAKER_NOTICE;
  renderServerSelect();
  render();
  // A view the user entered while the settings were on their way could not
  // load anything then (no server was known): it loads now.
  onEnterView();
}

start();
