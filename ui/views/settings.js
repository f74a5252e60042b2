// The Settings view: the list of servers with the dialog that adds or edits
// one, and the vLLM container settings every start uses.

import { $, btn, errText, frag, html, list, localRunsHint, muted, safe, viewHead, whereLine } from '../html.js';
import { confirmBox, modal, toast } from '../dialogs.js';
import { copySettings, invoke, persist, render, state } from '../store.js';
import { dropFollowsOfRemovedServers } from '../readiness.js';
import { NEW_SERVER_DEFAULTS } from '../facts.js';

// Reads a decimal integer from the start of a field's text (leading blanks and
// a sign allowed, trailing characters ignored); NaN when there is none.
function parseNumber(text) {
  return parseInt(String(text), 10);
}

// A random (version 4) UUID in lower-case hyphenated form. randomUUID exists
// only in secure contexts; a web view that does not count its own scheme as
// secure still has getRandomValues.
export function newServerId() {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
}

export function view() {
  const s = state.settings;
  const p = state.platform || {};
  const servers = list(s.servers);
  const v = s.vllm || {};
  const m = s.mlx || {};
  const parts = [
    viewHead('Settings', btn({ label: '+ Add Server', cls: 'primary', data: { act: 'add-server' } })),
    html`<div class="sub">Servers are saved in <code>${p.configPath}</code>. Only SSH key paths are stored, never keys or passwords.</div>`,
    html`<h2>Servers</h2><div class="list">`,
  ];
  if (servers.length === 0) parts.push(muted('No servers yet'));
  parts.push(servers.map((x) => {
    const selected = x.id === s.selectedServerId;
    return html`<div class="item plain"><div class="item-title">${x.name}${selected && safe(' <span class="pill">Selected</span>')}</div><div class="meta">${whereLine(x)} · models: ${
      x.modelsDirectory || '(not set)'}</div><div class="row-actions">${
      !selected && btn({ label: 'Select', cls: 'small', data: { 'srv-select': x.id } })}${
      btn({ label: 'Edit', cls: 'small', data: { 'srv-edit': x.id } })}${
      btn({ label: 'Remove', cls: 'small danger', data: { 'srv-remove': x.id } })}</div></div>`;
  }));
  parts.push(html`</div>`);

  // `hint` is HTML written here; null for none.
  const field = (label, control, hint, forId) =>
    html`<label class="form-label"${forId && html` for="${forId}"`}>${label}</label><div class="field">${control}${hint && html`<div class="hint">${hint}</div>`}</div>`;
  parts.push(
    html`<h2>vLLM container</h2><form id="vllmForm" class="form-grid panel" autocomplete="off">`,
    field('Image', html`<input type="text" id="image" name="image" value="${v.image}">`, null, 'image'),
    field('GPUs', html`<input type="text" id="gpus" name="gpus" value="${v.gpus}">`, safe('Value for <code>docker create --gpus</code>. Leave empty for none.'), 'gpus'),
    field('Extra vLLM arguments', html`<textarea id="extraArgs" name="extraArgs" class="mono" rows="4">${v.extraArgs}</textarea>`,
      safe('Added after <code>--model /model</code>; <code>--served-model-name</code> is set to the folder name.'), 'extraArgs'),
    field('Host port range',
      html`<div class="pair"><input type="number" id="portRangeStart" name="portRangeStart" min="1" max="65535" value="${v.portRangeStart}"><span class="muted">to</span><input type="number" id="portRangeEnd" name="portRangeEnd" min="1" max="65535" value="${v.portRangeEnd}" aria-label="Host port range end"></div>`,
      null, 'portRangeStart'),
  );
  if (p.localUsesMlx) {
    parts.push(
      field('MLX Python (local)', html`<input type="text" id="mlxPython" name="mlxPython" value="${m.pythonPath}">`,
        safe('Python of an environment with <code>mlx-lm</code>, used for "This Computer" on macOS.'), 'mlxPython'),
      field('MLX port', html`<input type="number" id="mlxPort" name="mlxPort" value="${m.port}">`, null, 'mlxPort'),
    );
  }
  parts.push(html`<div></div><div class="field"><button type="submit" class="btn primary">Save</button></div></form>`);
  return frag(parts);
}

async function saveVllm(form) {
  const next = copySettings();
  const value = (name) => form.elements[name].value;
  const port = (name) => parseNumber(value(name)) || 0;
  next.vllm = {
    image: value('image').trim(),
    extraArgs: value('extraArgs').trim(),
    portRangeStart: port('portRangeStart'),
    portRangeEnd: port('portRangeEnd'),
    gpus: value('gpus').trim(),
  };
  if (form.elements.mlxPython && form.elements.mlxPort) {
    next.mlx = { pythonPath: value('mlxPython').trim(), port: parseNumber(value('mlxPort')) || 8080 };
  }
  if (await persist(next, false)) render();
}

async function selectServer(id) {
  state.settings.selectedServerId = id;
  await persist(state.settings, true);
  render();
}

async function removeServer(id) {
  const target = list(state.settings.servers).find((x) => x.id === id);
  if (!target) return;
  const yes = await confirmBox('Remove ' + target.name + '?', 'The server is removed from Vantorel. Nothing on the machine is changed.', 'Remove');
  if (!yes) return;
  const next = copySettings();
  next.servers = next.servers.filter((x) => x.id !== id);
  if (await persist(next, false)) {
    dropFollowsOfRemovedServers();
    render();
  }
}

function serverForm(existing) {
  const base = existing
    ? JSON.parse(JSON.stringify(existing))
    : { id: newServerId(), name: '', kind: 'remote', hostname: '', port: NEW_SERVER_DEFAULTS.port, username: '', sshKeyPath: NEW_SERVER_DEFAULTS.sshKeyPath, modelsDirectory: NEW_SERVER_DEFAULTS.modelsDirectory };
  const p = state.platform || {};
  const localHint = localRunsHint(p);
  const row = (cls, label, control, forId) =>
    html`<label class="form-label ${cls}"${forId && html` for="${forId}"`}>${label}</label><div class="field ${cls}">${control}</div>`;
  const hint = (cls, text) => html`<div class="${cls}"></div><div class="hint ${cls}">${text}</div>`;

  const form = document.createElement('form');
  form.className = 'form-grid';
  form.autocomplete = 'off';
  form.innerHTML = String(frag(
    row('', 'Name', html`<input type="text" id="srvName" name="name" required value="${base.name}">`, 'srvName'),
    row('', 'Type', safe('<select id="srvKind" name="kind"><option value="remote">Remote computer (SSH)</option><option value="local">This computer</option></select>'), 'srvKind'),
    hint('local-only', localHint),
    row('remote-only', 'Hostname', html`<input type="text" id="srvHostname" name="hostname" placeholder="server hostname or SSH alias" value="${base.hostname}">`, 'srvHostname'),
    row('remote-only', 'SSH port', html`<input type="number" id="srvPort" name="port" min="1" max="65535" value="${base.port}">`, 'srvPort'),
    row('remote-only', 'Username', html`<input type="text" id="srvUsername" name="username" placeholder="optional with an SSH alias" value="${base.username}">`, 'srvUsername'),
    row('remote-only', 'SSH key path',
      html`<div class="pair"><input type="text" id="srvKey" name="sshKeyPath" placeholder="e.g. ~/.ssh/id_ed25519" value="${base.sshKeyPath}"><button type="button" class="btn" data-browse>Browse…</button></div><div class="hint key-status" role="status"></div>`, 'srvKey'),
    hint('remote-only', 'Leave empty to use ssh-agent or ~/.ssh/config.'),
    row('', 'Model directory', html`<input type="text" id="srvModels" name="modelsDirectory" placeholder="~/models" value="${base.modelsDirectory}">`, 'srvModels'),
    hint('', 'Directory on that machine containing one folder per model.'),
    safe('<div class="error-box form-error hidden"></div>'),
    safe('<div class="test-result hidden" role="status"></div>'),
  ));

  const f = form.elements;
  f.kind.value = base.kind === 'local' ? 'local' : 'remote';
  const showKind = () => {
    const local = f.kind.value === 'local';
    form.querySelectorAll('.remote-only').forEach((el) => el.classList.toggle('hidden', local));
    form.querySelectorAll('.local-only').forEach((el) => el.classList.toggle('hidden', !local));
  };
  showKind();
  f.kind.addEventListener('change', showKind);
  form.addEventListener('submit', (e) => e.preventDefault());
  const errorBox = $('.form-error', form);
  const showError = (text) => {
    errorBox.textContent = text;
    errorBox.classList.remove('hidden');
  };
  const checkKey = keyFileChecker($('.key-status', form), () => f.sshKeyPath.value);
  f.sshKeyPath.addEventListener('input', () => checkKey(KEY_CHECK_PAUSE_MS));
  checkKey(0);
  $('[data-browse]', form).addEventListener('click', async () => {
    try {
      const path = await window.vantorel.openFile({ multiple: false, directory: false, title: 'Choose SSH private key' });
      if (typeof path === 'string' && path !== '') {
        f.sshKeyPath.value = path;
        checkKey(0);
      }
    } catch (e) {
      toast(errText(e), true);
    }
  });

  const formServer = () => {
    const parsed = parseNumber(f.port.value);
    return Object.assign({}, base, {
      name: f.name.value.trim(),
      kind: f.kind.value,
      hostname: f.hostname.value.trim(),
      port: Number.isNaN(parsed) ? 0 : parsed,
      username: f.username.value.trim(),
      sshKeyPath: f.sshKeyPath.value.trim(),
      modelsDirectory: f.modelsDirectory.value.trim(),
    });
  };
  const portProblem = (updated) => updated.kind === 'remote' && (updated.port < 1 || updated.port > 65535);

  // The connection check with the values as they stand, before anything is
  // saved; its outcome shows in the form until the next test.
  const testResult = $('.test-result', form);
  const test = async () => {
    const updated = formServer();
    let ok = false;
    let text;
    testResult.className = 'test-result';
    testResult.textContent = 'Testing…';
    if (portProblem(updated)) {
      text = 'SSH port must be between 1 and 65535.';
    } else {
      try {
        const reply = await invoke('test_server', { server: updated });
        ok = !!reply && reply.ok === true;
        text = reply && typeof reply.message === 'string' ? reply.message : 'Unexpected reply: ' + errText(reply);
      } catch (e) {
        text = errText(e);
      }
    }
    testResult.className = 'test-result ' + (ok ? 'ok' : 'err');
    testResult.textContent = text;
    return false;
  };

  const save = async () => {
    const updated = formServer();
    if (portProblem(updated)) {
      showError('SSH port must be between 1 and 65535.');
      return false;
    }
    const next = copySettings();
    next.servers = list(next.servers);
    const at = next.servers.findIndex((x) => x.id === updated.id);
    if (at >= 0) next.servers[at] = updated;
    else next.servers.push(updated);
    if (!next.selectedServerId) next.selectedServerId = updated.id;
    if (!(await persist(next, false, showError))) return false;
    for (const cache of [state.dash, state.discovery, state.containers, state.gpu, state.gpuStats, state.gpuHistory, state.logs, state.refreshedAt, state.fleetCondition]) delete cache[updated.id];
    render();
    return true;
  };

  return modal({
    title: existing ? 'Edit Server' : 'Add Server',
    body: form,
    actions: [
      { label: 'Test Connection', value: false, class: 'test-server', onClick: test },
      { label: 'Cancel', value: false },
      { label: 'Save', value: true, class: 'primary', onClick: save },
    ],
  });
}

// Pause after the last key stroke in the key path before it is looked for.
const KEY_CHECK_PAUSE_MS = 400;

// Says under the key path when no file is there on this computer (ssh
// reads it here, whichever server it reaches). Returns check(delayMs); an
// answer that a newer check overtook is dropped.
function keyFileChecker(line, currentPath) {
  let timer = null;
  let asked = 0;
  const show = (text) => {
    line.textContent = text;
  };
  const ask = async () => {
    const mine = ++asked;
    const path = currentPath().trim();
    if (path === '') {
      show('');
      return;
    }
    let reply;
    try {
      reply = await invoke('key_file_status', { path });
    } catch (_) {
      // A core that cannot say leaves the line as it was: ssh will tell.
      return;
    }
    if (mine !== asked) return;
    show(reply && reply.exists === false ? 'No file at ' + reply.path + ' on this computer.' : '');
  };
  return (delayMs) => {
    clearTimeout(timer);
    timer = setTimeout(ask, delayMs);
  };
}


export function onEnter() {}

export const actions = {
  'add-server': () => serverForm(null),
};

export const clicks = {
  'srv-select': (target) => selectServer(target),
  'srv-edit': (target) => {
    const found = list(state.settings.servers).find((x) => x.id === target);
    if (found) serverForm(found);
  },
  'srv-remove': (target) => removeServer(target),
};

export function onSubmit(event) {
  if (event.target.id !== 'vllmForm') return;
  event.preventDefault();
  saveVllm(event.target);
}
