// Using a model from this computer: "Use on this computer" on a running
// model's row opens a tunnel (open_tunnel) and shows its URL, the key when
// the model requires one (fetched with get_api_key only when the user asks
// to see or copy it), and snippets to paste: curl, and the variables that
// OpenAI-style clients read. The open tunnels are listed under the Models
// view's lists, each with Close. state.tunnels holds the last list_tunnels
// answer (null until the Models view first asked).

import { $, btn, dot, errText, html, spin } from './html.js';
import { copyText, modal, toast } from './dialogs.js';
import { invoke, render, sid, state } from './store.js';
import { readLaunchSettings } from './launch_settings.js';

// Shown in the variables' snippet while the key is hidden.
const HIDDEN_KEY = '••••••••';
// What OpenAI-style clients need in the variable when the model takes no key.
const NO_KEY = 'EMPTY';

function quoted(text) {
  return "'" + String(text).replace(/'/g, "'\\''") + "'";
}

/// The snippets for `url`: with `key` null the model takes none; with
/// `key` hidden (undefined) the variables' snippet shows a placeholder.
export function tunnelSnippets(url, needsKey, key) {
  const keyText = !needsKey ? NO_KEY : key === undefined ? HIDDEN_KEY : key;
  const env = 'export OPENAI_BASE_URL=' + quoted(url) + '\nexport OPENAI_API_KEY=' + (key === undefined && needsKey ? keyText : quoted(keyText));
  const curl = needsKey
    ? 'curl -H "Authorization: Bearer $OPENAI_API_KEY" ' + quoted(url + '/models')
    : 'curl ' + quoted(url + '/models');
  return { env, curl };
}

/// Asks list_tunnels again. On entering the Models view only once a tunnel
/// was opened from this page: nothing is asked for a user who never used one.
/// A failed answer keeps the last list (the next action asks again).
export async function refreshTunnels({ onlyWhenUsed = false } = {}) {
  if (onlyWhenUsed && !(state.tunnels && state.tunnels.length)) return;
  try {
    const reply = await invoke('list_tunnels', {});
    state.tunnels = reply && Array.isArray(reply.tunnels) ? reply.tunnels : [];
  } catch (_) {
    return;
  }
  if (state.view === 'models') render();
}

function serverName(id) {
  const s = state.settings && state.settings.servers.find((x) => x.id === id);
  return s ? s.name : 'a removed server';
}

/// The strip of open tunnels under the Models view's lists.
export function tunnelRows() {
  const tunnels = state.tunnels || [];
  if (tunnels.length === 0) return '';
  return html`<h2>Tunnels to this computer</h2><div class="list tunnel-list">${tunnels.map((t) =>
    html`<div class="item" data-tunnel-model="${t.model}" data-tunnel-state="${t.state}">${dot(t.state === 'open')}<div class="item-title">${t.model}</div><div class="meta">${
      t.url + ' · ' + serverName(t.serverId) + ' port ' + t.remotePort + (t.state === 'open' ? '' : ' · reconnecting…')}</div><div class="row-actions">${
      btn({ label: 'Copy URL', cls: 'small', data: { 'copy-tunnel': t.url } })}${
      btn({ label: 'Close', cls: 'small', data: { 'close-tunnel': t.model, 'tunnel-server': t.serverId } })}</div></div>`)}</div>`;
}

async function closeTunnel(model, el) {
  const serverId = el && el.getAttribute('data-tunnel-server');
  if (!serverId) return;
  try {
    toast(String(await invoke('close_tunnel', { serverId, model })));
  } catch (e) {
    toast(errText(e), true);
  }
  await refreshTunnels();
}

// The panel updates its own parts in place as the tunnel opens and the key
// is shown.
async function useHerePanel(name) {
  const id = sid();
  if (!id || !name) return;
  const body = document.createElement('div');
  body.className = 'endpoint-test use-here';
  body.innerHTML = String(html`<div class="meta" id="useHereMessage">${spin('', true)} Opening a tunnel…</div>
    <div class="endpoint-part hidden" id="useHereUrlPart"><div class="part-label">URL</div><div class="endpoint-curl"><pre id="useHereUrl"></pre><button type="button" class="btn small" data-copy-part="useHereUrl">Copy</button></div></div>
    <div class="endpoint-part hidden" id="useHereKeyPart"><div class="part-label">API key</div><div class="endpoint-curl"><pre id="useHereKey">${HIDDEN_KEY}</pre><button type="button" class="btn small" id="useHereShowKey">Show</button><button type="button" class="btn small" id="useHereCopyKey">Copy</button></div></div>
    <div class="endpoint-part hidden" id="useHereEnvPart"><div class="part-label">For OpenAI-style clients</div><div class="endpoint-curl"><pre id="useHereEnv"></pre><button type="button" class="btn small" id="useHereCopyEnv">Copy</button></div></div>
    <div class="endpoint-part hidden" id="useHereCurlPart"><div class="part-label">Try it with curl</div><div class="endpoint-curl"><pre id="useHereCurl"></pre><button type="button" class="btn small" data-copy-part="useHereCurl">Copy</button></div></div>`);
  const part = (partId) => $('#' + partId, body);
  let url = null;
  let needsKey = false;
  let key;
  const fetchKey = async () => {
    if (key !== undefined) return key;
    try {
      const reply = await invoke('get_api_key', { serverId: id, model: name });
      key = reply && typeof reply.apiKey === 'string' ? reply.apiKey : null;
      return key;
    } catch (e) {
      toast(errText(e), true);
      return undefined;
    }
  };
  const showSnippets = () => {
    const snippets = tunnelSnippets(url, needsKey, key === null ? undefined : key);
    part('useHereEnv').textContent = snippets.env;
    part('useHereCurl').textContent = snippets.curl;
  };
  const copy = async (text) => {
    const copied = await copyText(text);
    toast(copied ? 'Copied.' : 'Could not copy.', !copied);
  };
  body.addEventListener('click', (event) => {
    const button = event.target.closest('[data-copy-part]');
    if (button) copy(part(button.getAttribute('data-copy-part')).textContent);
  });
  part('useHereShowKey').addEventListener('click', async () => {
    const shown = await fetchKey();
    if (shown === undefined) return;
    part('useHereKey').textContent = shown === null ? 'This model takes no key.' : shown;
    showSnippets();
  });
  part('useHereCopyKey').addEventListener('click', async () => {
    const shown = await fetchKey();
    if (typeof shown === 'string') copy(shown);
  });
  part('useHereCopyEnv').addEventListener('click', async () => {
    if (needsKey && (await fetchKey()) === undefined) return;
    copy(tunnelSnippets(url, needsKey, typeof key === 'string' ? key : undefined).env);
  });

  const shownPanel = modal({ title: 'Use ' + name + ' on this computer', body, actions: [{ label: 'Close', value: true }] });
  const message = part('useHereMessage');
  try {
    const [reply, settings] = await Promise.all([
      invoke('open_tunnel', { serverId: id, model: name }),
      readLaunchSettings(id, name),
    ]);
    url = String(reply.url);
    needsKey = !!(settings.record && settings.record.apiKey === true);
    message.textContent = reply.message;
    part('useHereUrl').textContent = url;
    for (const p of ['useHereUrlPart', 'useHereEnvPart', 'useHereCurlPart']) part(p).classList.remove('hidden');
    part('useHereKeyPart').classList.toggle('hidden', !needsKey);
    showSnippets();
    refreshTunnels();
  } catch (e) {
    message.textContent = errText(e);
    message.classList.add('error-text');
  }
  return shownPanel;
}

export const useHereActions = {
  'use-here': (el) => {
    const row = el && el.closest('[data-model]');
    if (row) useHerePanel(row.getAttribute('data-model'));
  },
};

export const useHereClicks = {
  'close-tunnel': (model, id, el) => closeTunnel(model, el),
  'copy-tunnel': async (url) => {
    const copied = await copyText(url);
    toast(copied ? 'Copied.' : 'Could not copy.', !copied);
  },
};
