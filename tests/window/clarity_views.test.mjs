// The views this round changed, in the real window at 1024 and 1920 wide,
// light and dark, saved for a look by eye: a Dashboard with a failed GPU
// query and a known engine failure, the GPU view with nvidia-smi's table and
// nearly full memory, the Fleet with an endpoint and a condition's details,
// the Models view with failed, created and running folders, and the server
// form. The replies are put in the page's state as loads would leave them
// (no GPU server here); the assertions are that each view drew.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Window, artifactsDir, makeUser, requireTools, startDisplay } from './window_driver.mjs';
import { portalBus } from './portal_bus.mjs';

let display;
before(async () => {
  requireTools();
  display = await startDisplay({ screen: '2000x1200x24' });
});
after(async () => { await display?.stop(); });

const SMI = `+-----------------------------------------------------------------------------------------+
| NVIDIA-SMI 570.86.15              Driver Version: 570.86.15      CUDA Version: 12.8     |
|-----------------------------------------+------------------------+----------------------+
| GPU  Name                 Persistence-M | Bus-Id          Disp.A | Volatile Uncorr. ECC |
| Fan  Temp   Perf          Pwr:Usage/Cap |           Memory-Usage | GPU-Util  Compute M. |
|=========================================+========================+======================|
|   0  NVIDIA A100-SXM4-80GB          On  |   00000000:07:00.0 Off |                    0 |
| N/A   47C    P0            192W /  400W |   79000MiB /  81920MiB |     87%      Default |
+-----------------------------------------+------------------------+----------------------+
|   1  NVIDIA A100-SXM4-80GB          On  |   00000000:0F:00.0 Off |                    0 |
| N/A   41C    P0             88W /  400W |   68000MiB /  81920MiB |     12%      Default |
+-----------------------------------------+------------------------+----------------------+

+-----------------------------------------------------------------------------------------+
| Processes:                                                                              |
|  GPU   GI   CI              PID   Type   Process name                        GPU Memory |
|        ID   ID                                                               Usage      |
|=========================================================================================|
|    0   N/A  N/A            4242      C   VLLM::EngineCore                       78000MiB |
+-----------------------------------------------------------------------------------------+`;

// Fills the page's caches for the selected server (and a second, remote one).
const FILL = `
  const t = __vantorelTest;
  const s = t.state;
  const id = t.sid();
  const remote = '22222222-2222-4222-8222-222222222222';
  if (!s.settings.servers.some((x) => x.id === remote)) {
    s.settings.servers.push({ id: remote, name: 'gpu-box', kind: 'remote', hostname: 'gpu-node-17.cluster.example.org', port: 22, username: 'ada', sshKeyPath: '', modelsDirectory: '/srv/models' });
  }
  const now = Date.now();
  const gpus = [79000, 68000].map((used, index) => ({ index, uuid: 'GPU-' + index, name: 'NVIDIA A100-SXM4-80GB', memoryUsedMiB: used, memoryTotalMiB: 81920, utilizationPercent: index ? 12 : 87, temperatureC: 47, powerW: 192, powerLimitW: 400 }));
  s.dash[id] = { connection: { ok: true, message: 'Connected to this computer' }, docker: { ok: false, message: 'permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock: connect: permission denied' }, model: { ok: true, message: 'No model is running' } };
  s.gpu[id] = { name: 'NVIDIA A100-SXM4-80GB, NVIDIA A100-SXM4-80GB', memory: '143.6 / 160.0 GiB used', raw: arguments[0], at: now };
  s.gpuStats[id] = { sampledAt: '2026-12-18T10:00:00Z', gpus, processes: [{ gpuIndex: 0, pid: 4242, name: 'VLLM::EngineCore', memoryMiB: 78000, container: 'vllm-qwen3', model: 'Qwen3-30B-A3B-Instruct' }], error: null, at: now };
  s.discovery[id] = {
    folders: [
      { name: 'Qwen3-30B-A3B-Instruct', container: 'vllm-qwen3', running: true, endpoint: 'http://127.0.0.1:8000/v1' },
      { name: 'Llama-3.1-8B-Instruct', container: 'vllm-llama', running: false, endpoint: null },
      { name: 'gemma-3-27b-it', container: 'vllm-gemma', running: false, endpoint: null },
      { name: 'Mistral-Small-3.2-24B', container: null, running: false, endpoint: null },
    ],
    running: [{ name: 'Qwen3-30B-A3B-Instruct', source: 'vllm/vllm-openai:latest · container vllm-qwen3', endpoint: 'http://127.0.0.1:8000/v1' }],
    images: [], errors: ['Cannot list images: Error response from daemon: Get "https://registry-1.docker.io/v2/": dial tcp: lookup registry-1.docker.io: no such host'],
  };
  s.readiness[id] = Object.create(null);
  const status = (stage, container, exitCode) => ({ status: { stage, container, endpoint: null, upSeconds: null, exitCode, diagnosis: null, logTail: '' }, error: null, since: now, following: true, timer: null, started: false, asking: false });
  s.readiness[id]['Llama-3.1-8B-Instruct'] = status('exited', 'vllm-llama', 1);
  s.readiness[id]['gemma-3-27b-it'] = status('created', 'vllm-gemma', null);
  s.readiness[id]['Qwen3-30B-A3B-Instruct'] = status('ready', 'vllm-qwen3', null);
  s.selectedModel[id] = 'Llama-3.1-8B-Instruct';
  s.fleetCondition[id] = { words: '1 model ready', tone: 'ok', details: '' };
  s.fleetCondition[remote] = { words: 'Unreachable', tone: 'error', details: 'ssh: connect to host gpu-node-17.cluster.example.org port 22: Connection timed out' };
  s.dash[remote] = { connection: { ok: false, message: 'ssh: connect to host gpu-node-17.cluster.example.org port 22: Connection timed out' } };
  s.discovery[remote] = { folders: [], running: [], images: [], errors: [] };
  s.refreshedAt[id] = new Date(); s.refreshedAt[remote] = new Date();
  s.discovery[id].running.push({ name: 'Llama-3.3-70B-Instruct-with-a-long-name', source: 'x · container vllm-l', endpoint: 'http://gpu-node-17.cluster.example.org:8001/v1' });
  return true;`;

const VIEWS = [
  ['dashboard', ''],
  ['gpu', ''],
  ['gpu-bottom', `document.querySelector('#main').scrollTop = 100000;`],
  ['fleet', `document.querySelector('[data-fleet-details]').click();`],
  ['models', ''],
  ['server-form', `document.querySelector('#nav button[data-view="settings"]').click(); document.querySelector('[data-act="add-server"]').click();`],
];

for (const [scheme, name] of [[2, 'light'], [1, 'dark']]) {
  test(`this round's views, ${name}, at 1024 and 1920 wide`, async () => {
    const bus = await portalBus(scheme);
    const user = makeUser();
    const window = await Window.open(display.display, user, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    try {
      await window.waitFor(`return matchMedia('(prefers-color-scheme: ${name})').matches`, { what: name });
      await window.waitFor(`return document.querySelector('#main h1') !== null`, { what: 'the first view' });
      mkdirSync(artifactsDir, { recursive: true });
      for (const [width, height] of [[1024, 700], [1920, 1080]]) {
        await window.command('POST', '/window/rect', { width, height });
        await window.waitFor(`return innerWidth <= ${width}`);
        for (const [view, then] of VIEWS) {
          const nav = view.startsWith('gpu') ? 'gpu' : view === 'server-form' ? 'settings' : view;
          // Entering a view asks nothing when its caches are filled.
          await window.script(FILL, SMI);
          await window.script(`document.querySelector('#nav button[data-view="${nav}"]').click(); __vantorelTest.render(); ${then}
            return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));`);
          assert.equal(await window.script(`return document.querySelector('#main h1').textContent !== ''`), true);
          await window.saveScreenshot(join(artifactsDir, `round2-${view}-${name}-${width}.png`));
          await window.script(`const close = [...document.querySelectorAll('#modalActions button')].find((b) => b.textContent === 'Cancel'); if (close) close.click(); return true;`);
        }
      }
    } finally {
      await window.close();
      await bus.stop();
      user.remove();
    }
  });
}
