// The desktop's settings portal, stood in for on a private session bus, so a
// window test picks light or dark as a desktop would.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { repoRoot } from './window_driver.mjs';

// A line on the child's output starting with `match`.
function lineFrom(child, match) {
  return new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`no "${match}" line`)), 20000);
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (line.startsWith(match)) { clearTimeout(timer); done(line); }
    });
  });
}

// A session bus without activation and the stand-in portal answering `scheme` (1 dark, 2 light).
export async function portalBus(scheme) {
  const dir = mkdtempSync(join(tmpdir(), 'vantorel-bus-'));
  const config = join(dir, 'bus.conf');
  writeFileSync(config, `<busconfig><type>session</type><listen>unix:path=${dir}/bus</listen><auth>EXTERNAL</auth>
    <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`);
  const bus = spawn('/usr/bin/dbus-daemon', ['--config-file', config, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  await lineFrom(bus, 'unix:');
  const address = `unix:path=${dir}/bus`;
  const portal = spawn('/usr/bin/python3', [join(repoRoot, 'tests/window/settings_portal.py'), address, String(scheme)], { stdio: ['pipe', 'pipe', 'inherit'] });
  await lineFrom(portal, 'ready');
  return {
    address,
    async stop() {
      for (const child of [portal, bus]) {
        if (child.exitCode !== null || child.signalCode !== null) continue;
        const ended = new Promise((done) => child.once('exit', done));
        child.kill('SIGTERM');
        await ended;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

