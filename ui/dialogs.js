// The toast and the one modal box every view shares.

import { $, SafeHtml, errText, html } from './html.js';

const TOAST_MS = 4500;
const TOAST_ERROR_MS = 8000;

let toastTimer = null;

export function toast(message, isError) {
  const el = $('#toast');
  el.textContent = message === null || message === undefined ? '' : String(message);
  el.className = isError ? 'toast err' : 'toast';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add('hidden'), isError ? TOAST_ERROR_MS : TOAST_MS);
}

/// A desktop notification for the end of something the user started; the
/// window shows it only while it lacks the focus. A bridge without
/// notifications (an older shell, a test relay) leaves the toast alone.
export function notifyDesktop(text, view) {
  const bridge = window.vantorel;
  if (!bridge || typeof bridge.notify !== 'function') return;
  try {
    Promise.resolve(bridge.notify({ text, view })).catch(() => {});
  } catch (_) {
    // As above: the toast already said it.
  }
}

// Guards against a second click on an action while its step still runs (a
// double click on "Save" would otherwise send the settings twice).
let modalStepRunning = false;

export function modal({ title, body, actions }) {
  const box = $('#modal');
  $('#modalTitle').textContent = title || '';
  const bodyEl = $('#modalBody');
  bodyEl.replaceChildren();
  if (typeof body === 'string' || body instanceof SafeHtml) bodyEl.innerHTML = String(body);
  else if (body) bodyEl.appendChild(body);
  const row = $('#modalActions');
  row.replaceChildren();
  modalStepRunning = false;
  return new Promise((resolve) => {
    for (const action of actions || []) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = action.class ? 'btn ' + action.class : 'btn';
      button.textContent = action.label;
      button.addEventListener('click', async () => {
        if (modalStepRunning) return;
        if (action.onClick) {
          modalStepRunning = true;
          // While the step runs the buttons say they take no click (one
          // that came would be dropped), and the dialog says it is busy.
          const buttons = [...row.querySelectorAll('button')];
          for (const b of buttons) b.disabled = true;
          box.setAttribute('aria-busy', 'true');
          let outcome;
          try {
            outcome = await action.onClick();
          } catch (e) {
            outcome = false;
            toast(errText(e), true);
          } finally {
            modalStepRunning = false;
            for (const b of buttons) b.disabled = false;
            box.removeAttribute('aria-busy');
          }
          if (outcome === false) return;
        }
        box.classList.add('hidden');
        resolve(action.value);
      });
      row.appendChild(button);
    }
    box.classList.remove('hidden');
  });
}

/// `detail`, when given, names what the action acts on, under the message.
export function confirmBox(title, message, okLabel, danger = true, detail = null) {
  return modal({
    title,
    body: html`<p>${message}</p>${detail && html`<p class="confirm-detail">${detail}</p>`}`,
    actions: [
      { label: 'Cancel', value: false },
      { label: okLabel, value: true, class: danger ? 'danger' : 'primary' },
    ],
  });
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (_) {
    // The clipboard API can be missing outside secure contexts.
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const copied = document.execCommand('copy');
    area.remove();
    return copied;
  }
}
