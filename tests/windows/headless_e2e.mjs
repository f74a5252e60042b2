// Drives vantorel-headless.exe under wine with the stand-in wsl.exe and
// ssh.exe on the program search path. Usage (from scripts/test-windows.sh):
//   node tests/windows/headless_e2e.mjs BUILD_DIR
// Environment: WINEPREFIX (warm), WINEDEBUG. Prints one line per check and
// exits non-zero when one failed.
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const buildDir = path.resolve(process.argv[2] ?? 'build-windows');
const headless = path.join(buildDir, 'vantorel-headless.exe');
const winePath = (unix) => execFileSync('winepath', ['-w', unix], { encoding: 'utf8' }).trim();
const fakesDir = winePath(path.join(buildDir, 'fakes'));
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-win-e2e-'));
const roamingSettings = path.join(process.env.WINEPREFIX, 'drive_c', 'users', os.userInfo().username,
                                  'AppData', 'Roaming', 'org.vantorel.desktop', 'servers.json');

// One run of the tool: send calls, collect replies by id, close stdin.
function startTool({ args = [], fake = {} } = {}) {
  const env = { ...process.env, WINEPATH: fakesDir };
  for (const [key, value] of Object.entries(fake)) env[`FAKE_${key}`] = String(value);
  const child = spawn('wine', [headless, '--host', 'windows', ...args], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = new Map();
  let nextId = 1;
  createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => {
    const reply = JSON.parse(line);
    waiting.get(reply.id)?.(reply);
  });
  const ended = new Promise((resolve) => child.on('exit', resolve));
  return {
    call(command, callArgs = {}) {
      const id = nextId++;
      child.stdin.write(JSON.stringify({ id, command, args: callArgs }) + '\n');
      return new Promise((resolve) => waiting.set(id, resolve));
    },
    async close() {
      child.stdin.end();
      await ended;
    },
  };
}

async function once(command, callArgs, options) {
  const tool = startTool(options);
  const reply = await tool.call(command, callArgs);
  await tool.close();
  return reply;
}

const checks = [];
const check = (name, body) => checks.push({ name, body });
function expect(condition, text) {
  if (!condition) throw new Error(text);
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const recordFile = (name) => path.join(scratch, name);
const readRecord = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const localId = async () => (await once('get_settings')).ok.servers.find((s) => s.kind === 'local').id;

check('platform_info reports windows, WSL and the roaming settings path', async () => {
  const info = (await once('platform_info')).ok;
  expect(info.os === 'windows', `os ${info.os}`);
  expect(info.localUsesWsl === true && info.localUsesMlx === false, JSON.stringify(info));
  expect(/^C:\\users\\[^\\]+\\AppData\\Roaming\\org\.vantorel\.desktop\\servers\.json$/.test(info.configPath),
         `configPath ${info.configPath}`);
});

check('settings written at the roaming path survive a restart', async () => {
  fs.rmSync(roamingSettings, { force: true });
  const tool = startTool();
  const settings = (await tool.call('get_settings')).ok;
  settings.servers.push({ id: '7d1c6a52-2b1e-4c55-9d41-0a8f9a1b2c3d', name: 'Rack Zoë', kind: 'remote',
                          hostname: 'gpu-1.example', port: 2222, username: 'ops', sshKeyPath: '~\\.ssh\\id',
                          modelsDirectory: '/srv/models' });
  const saved = await tool.call('save_settings', { settings });
  await tool.close();
  expect(saved.ok, `save failed: ${saved.error}`);
  expect(fs.existsSync(roamingSettings), `no file at ${roamingSettings}`);
  const reloaded = (await once('get_settings')).ok;
  expect(same(reloaded, saved.ok), 'settings changed across the restart');
});

check('the local check runs wsl.exe -e sh -lc SCRIPT', async () => {
  const record = recordFile('wsl-connection.json');
  const reply = await once('test_connection', { serverId: await localId() },
                           { fake: { RECORD: winePath(record), STDOUT: 'CONNECTION_OK' } });
  expect(same(reply.ok, { ok: true, message: 'Connected to this computer' }), JSON.stringify(reply));
  expect(same(readRecord(record), ['-e', 'sh', '-lc', "printf 'CONNECTION_OK'"]), fs.readFileSync(record, 'utf8'));
});

check('hostile connection fields reach ssh.exe exactly', async () => {
  const keyPath = 'C:\\Users\\Zoë Ω\\keys "a" %PATH% ^&|<>\\id\\';
  const tool = startTool();
  const settings = (await tool.call('get_settings')).ok;
  const remote = settings.servers.find((s) => s.kind === 'remote');
  remote.sshKeyPath = keyPath;
  const saved = await tool.call('save_settings', { settings });
  await tool.close();
  expect(saved.ok, `save failed: ${saved.error}`);
  const record = recordFile('ssh.json');
  const reply = await once('test_connection', { serverId: remote.id },
                           { fake: { RECORD: winePath(record), STDOUT: 'CONNECTION_OK' } });
  expect(reply.ok?.ok === true, JSON.stringify(reply));
  const argv = readRecord(record);
  expect(argv[argv.indexOf('-i') + 1] === keyPath, `key ${argv[argv.indexOf('-i') + 1]}`);
  expect(same(argv.slice(-3), ['--', 'ops@gpu-1.example', "printf 'CONNECTION_OK'"]), JSON.stringify(argv));
});

check('exit codes pass through', async () => {
  const id = await localId();
  const good = await once('check_docker', { serverId: id }, { fake: { STDOUT: '24.0.7', EXIT: 0 } });
  expect(same(good.ok, { ok: true, message: 'Docker 24.0.7' }), JSON.stringify(good));
  const bad = await once('check_docker', { serverId: id }, { fake: { STDOUT: '24.0.7', EXIT: 3 } });
  expect(same(bad.ok, { ok: false, message: '24.0.7' }), JSON.stringify(bad));
});

check('a time-out ends the fake and its child with the specified text', async () => {
  // The fake and its child would sleep far longer than the 1 s cap: a reply
  // before their natural end, and no "done" file after it, show that the
  // time-out ended both, however slowly wine starts the tool under load.
  const sleepMs = 12000;
  const done = recordFile('done.txt');
  const started = Date.now();
  const reply = await once('test_connection', { serverId: await localId() },
                           { args: ['--time-limit-cap-s', '1'],
                             fake: { SLEEP_MS: sleepMs, PID_FILE: winePath(recordFile('pids.txt')), DONE: winePath(done) } });
  const took = Date.now() - started;
  expect(same(reply.ok, { ok: false, message: 'Local command timed out' }), JSON.stringify(reply));
  expect(took < sleepMs, `the reply waited for the fake: ${took} ms`);
  await new Promise((r) => setTimeout(r, sleepMs + 500 - took));
  expect(!fs.existsSync(done), 'the fake outlived its time-out');
});

check('a 20 MB output arrives whole', async () => {
  const size = 20 * 1024 * 1024;
  const reply = await once('check_docker', { serverId: await localId() }, { fake: { STDOUT_BYTES: size } });
  // One clean line reads as a version: "Docker " and the whole output.
  const message = reply.ok?.message ?? '';
  const output = message.slice('Docker '.length);
  expect(message.startsWith('Docker ') && output.length === size && output.startsWith('axx') &&
         output.slice(64, 66) === 'bx', `got ${message.length} bytes`);
});

let passed = 0;
let failed = 0;
for (const { name, body } of checks) {
  const started = Date.now();
  try {
    await body();
    passed++;
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    failed++;
    console.log(`FAIL ${name}: ${error.message.slice(0, 400)}`);
  }
}
fs.rmSync(scratch, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exitCode = failed ? 1 : 0;
