// Plain sentences for the container engine's and the GPU tool's own words.
// The core replies with what the engine printed (its texts are fixed, and a
// user pasting them into a search still finds them); where that text is one
// of the failures a user meets again and again, the page says beside it
// what it means and what to do. This table is the one place that reads
// engine text for meaning.

import { btn, html } from './html.js';

// Tried in order; the first that matches gives the sentence. `retry` is set
// where trying again can help without changing anything first.
const KNOWN = [
  {
    kind: 'no-gpu-runtime',
    test: /could not select device driver "[^"]*" with capabilities: \[\[gpu\]\]|unresolvable CDI devices? nvidia\.com\/gpu/i,
    sentence: 'The NVIDIA Container Toolkit is missing on the server, so the engine cannot give a container its GPUs: install it there, or clear GPUs in Settings to start without one.',
    retry: false,
  },
  {
    kind: 'socket-permission',
    test: /permission denied while trying to connect to the (Docker|Podman) daemon|(docker|podman)\.sock[^\n]*permission denied|permission denied[^\n]*(docker|podman)\.sock/i,
    sentence: "The server's user may not use the container engine: add that user to the docker group on the server and log in again, or use an account that may.",
    retry: false,
  },
  {
    kind: 'no-such-tag',
    test: /manifest unknown|manifest for \S+ not found|pull access denied|repository does not exist|name unknown|reading manifest \S+ in \S+: (not found|manifest unknown)/i,
    sentence: 'The registry has no image by this name and tag: check the image in Settings or in the launch settings of the model.',
    retry: false,
  },
  {
    kind: 'registry-unreachable',
    test: /(Get|Head) "?https?:\/\/[^\s"]+"?:[^\n]*(dial tcp|no such host|i\/o timeout|connection refused|connection reset|TLS handshake timeout|Client\.Timeout|server misbehaving|network is unreachable|EOF)|pinging container registry|net\/http: request canceled/i,
    sentence: "The image registry cannot be reached from the server: check the server's network connection or proxy, then try again.",
    retry: true,
  },
];

/// The known failure `text` holds ({ kind, sentence, retry }), or null.
export function explainEngineError(text) {
  if (typeof text !== 'string' || text === '') return null;
  return KNOWN.find((k) => k.test.test(text)) || null;
}

/// Exit codes of a container that was stopped rather than failed: 0, and
/// those of the signals a stop sends (SIGTERM, then SIGKILL once its grace
/// time ran out).
export const STOPPED_EXIT_CODES = new Set([0, 137, 143]);

/// nvidia-smi is not installed on the server (the shell's own words).
export function isMissingGpuTool(text) {
  return /nvidia-smi/.test(text) && /not found|No such file/.test(text);
}

/// The line under an error's raw text: the plain sentence and, where trying
/// again can help and the caller has a way to, a Retry button carrying
/// `retryData` as data attributes. Nothing for an unknown text.
export function engineHint(text, retryData = null) {
  const known = explainEngineError(text);
  if (!known) return '';
  return html`<div class="first-step engine-hint" data-hint="${known.kind}"><span>${known.sentence}</span>${
    known.retry && retryData && btn({ label: 'Retry', cls: 'small', data: retryData })}</div>`;
}

/// An error box with the raw text and, for a known failure, its sentence.
export function errorBox(text, retryData = null) {
  return html`<div class="error-box">${text}${engineHint(text, retryData)}</div>`;
}
