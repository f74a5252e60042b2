// Refresh All in the Fleet view over 20 server entries, through the real
// core. Each entry reaches the test OpenSSH server through a relay of its
// own on 127.0.0.1 that delays every chunk by 20 ms each way, and the
// server's `docker` and `nvidia-smi` answer from recorded outputs after a
// 50 ms sleep, so the server side costs time, not our CPU. Reported: the
// time until the last row is filled against the slowest single server's
// refresh (each refreshed alone, one after another), the logins of the
// first load (connections each relay saw, and the logins the server's own
// log records), and the CPU time of the process tree under this script
// (page, core and its ssh clients) per server per Refresh All. Needs the test sshd's environment (tests/support/sshd.sh).
//
//   node bench/page/fleet_refresh.mjs

import { createServer, connect } from 'node:net';
import { readFileSync, readdirSync, writeFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startEnv, closeSharedEnv, openPage, Core, sampleSettings } from '../../tests/page/harness.mjs';

const N = 20;
const ROUNDS = 3;
const DELAY_MS = 20;
for (const name of ['VANTOREL_TEST_SSH_PORT', 'VANTOREL_TEST_SSH_KEY', 'VANTOREL_TEST_SSH_WRAPPER_DIR']) {
  if (!process.env[name]) throw new Error(`${name} is not set: start tests/support/sshd.sh and source its env file`);
}

// One delaying relay per server entry; counts the connections it carried.
function relay(targetPort) {
  const counter = { connections: 0 };
  const server = createServer((client) => {
    counter.connections++;
    const upstream = connect(targetPort, '127.0.0.1');
    const pipe = (from, to) => {
      from.on('data', (chunk) => setTimeout(() => to.write(chunk), DELAY_MS));
      from.on('end', () => setTimeout(() => to.end(), DELAY_MS));
      from.on('error', () => to.destroy());
    };
    pipe(client, upstream);
    pipe(upstream, client);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port, counter })));
}

// Recorded answers, after the 50 ms a remote machine's own tool takes.
const remoteBin = join(dirname(process.env.VANTOREL_TEST_SSH_WRAPPER_DIR), 'remote-bin');
const FAKES = {
  docker: `sleep 0.05
case "$1" in
  --version) echo 'Docker version 20.10.24+dfsg1, build 297e128' ;;
  ps) case "$*" in *--format*) echo 'vllm-qwen3|Up 2 hours'; echo 'vllm-llama|Up 5 minutes' ;;
      *) echo 3f1c9a0e8b7d; echo 4a2d0b1f9c8e ;; esac ;;
  inspect) case "$*" in *State.Running*)
      echo '/vllm-qwen3|true|vllm/vllm-openai:latest|8000,|/srv/models/Qwen3-8B>/model;|["--model","/model","--served-model-name","Qwen3-8B"]'
      echo '/vllm-llama|true|vllm/vllm-openai:latest|8001,|/srv/models/Llama-3.1-8B>/model;|["--model","/model","--served-model-name","Llama-3.1-8B"]' ;;
    esac ;;
  images) echo 'vllm/vllm-openai:latest' ;;
esac
`,
  'nvidia-smi': `sleep 0.05
case "$*" in
  *--query-gpu=*) echo '0, GPU-aaaaaaaa-0000-0000-0000-000000000000, NVIDIA A100-SXM4-80GB, 74321, 81920, 88, 63, 312.75, 400.00'
                  echo '1, GPU-bbbbbbbb-0000-0000-0000-000000000001, NVIDIA A100-SXM4-80GB, 1024, 81920, 0, 34, 61.50, 400.00' ;;
  *--query-compute-apps=*) ;;
esac
`,
};
for (const [name, body] of Object.entries(FAKES)) writeFileSync(join(remoteBin, name), '#!/bin/sh\n' + body, { mode: 0o755 });

// CPU seconds (user + system, with reaped children) of every live process
// below this one: the browser with the page, the core, its ssh clients.
function treeCpuSeconds() {
  const tick = 100;
  const stats = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const text = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
      stats.push({ pid: Number(entry), ppid: Number(fields[1]), cpu: fields.slice(11, 15).reduce((a, x) => a + Number(x), 0) });
    } catch { /* gone meanwhile */ }
  }
  const below = new Set([process.pid]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const s of stats) if (!below.has(s.pid) && below.has(s.ppid)) { below.add(s.pid); grew = true; }
  }
  return stats.filter((s) => s.pid !== process.pid && below.has(s.pid)).reduce((a, s) => a + s.cpu, 0) / tick;
}

// Logins the test sshd accepted so far, by its log (sshd.sh starts it with -e).
const sshdLog = join(dirname(process.env.VANTOREL_TEST_SSH_WRAPPER_DIR), 'sshd.log');
const acceptedLogins = () => {
  try { return (readFileSync(sshdLog, 'utf8').match(/Accepted publickey for /g) || []).length; } catch { return NaN; }
};

const relays = await Promise.all(Array.from({ length: N }, () => relay(Number(process.env.VANTOREL_TEST_SSH_PORT))));
const settings = sampleSettings();
settings.servers = relays.map((r, i) => ({
  id: `44444444-4444-4444-8444-${String(i).padStart(12, '0')}`,
  name: `ssh-${i}`, kind: 'remote', hostname: '127.0.0.1', port: r.port,
  username: process.env.VANTOREL_TEST_SSH_USER || 'root', sshKeyPath: process.env.VANTOREL_TEST_SSH_KEY, modelsDirectory: '~/models',
}));
settings.selectedServerId = settings.servers[0].id;

const env = await startEnv();
const core = new Core({ settings, pathPrefix: process.env.VANTOREL_TEST_SSH_WRAPPER_DIR });
try {
  const { page, context } = await openPage(env, core);
  await page.locator('#main h1').waitFor();
  const loginsBefore = acceptedLogins();
  const entered = Date.now();
  await page.click('#nav button[data-view="fleet"]');
  await page.waitForFunction(() => __vantorelTest.state.busy.size === 0, null, { timeout: 300000 });
  const firstLoad = Date.now() - entered;
  const logins = relays.map((r) => r.counter.connections);
  const serverLogins = acceptedLogins() - loginsBefore;
  const filled = await page.evaluate(() => Object.keys(__vantorelTest.state.fleetCondition).length);

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const all = [];
  const slowest = [];
  const cpu = [];
  for (let round = 0; round < ROUNDS; round++) {
    const cpu0 = treeCpuSeconds();
    all.push(await page.evaluate(async () => {
      const t0 = performance.now();
      await __vantorelTest.refreshFleet(__vantorelTest.fleetServers().map((x) => x.id));
      return performance.now() - t0;
    }));
    cpu.push((treeCpuSeconds() - cpu0) * 1000 / N);
    const single = await page.evaluate(async () => {
      const times = [];
      for (const x of __vantorelTest.fleetServers()) {
        const t0 = performance.now();
        await __vantorelTest.refreshFleet([x.id]);
        times.push(performance.now() - t0);
      }
      return Math.max(...times);
    });
    slowest.push(single);
  }
  const words = await page.evaluate(() => [...new Set(Object.values(__vantorelTest.state.fleetCondition).map((c) => c.words))]);
  const a = median(all);
  const s = median(slowest);
  console.log(`Fleet Refresh All, ${N} servers, each through its own 20 ms relay: last row ${a.toFixed(0)} ms; slowest single server ${s.toFixed(0)} ms; ratio ${(a / s).toFixed(2)} (median of ${ROUNDS}); CPU of the process tree ${median(cpu).toFixed(1)} ms per server per Refresh All`);
  console.log(`Fleet first load, ${N} servers, no connection made yet: ${firstLoad} ms; rows filled ${filled}; logins per server ${Math.min(...logins)}..${Math.max(...logins)}; logins in the server's log ${serverLogins}`);
  console.log(`Fleet row conditions: ${words.join(' | ')}`);
  await context.close();
} finally {
  await core.close();
  await closeSharedEnv();
  for (const r of relays) r.server.close();
  for (const name of Object.keys(FAKES)) rmSync(join(remoteBin, name), { force: true });
}
