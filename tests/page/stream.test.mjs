// window.vantorel.stream as the page test relay gives it, on the real core
// (the headless tool with the tests' own streaming commands) reading a
// server-sent event stream from a server of this test.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync } from 'node:fs';
import { startEnv, openPage, Core, needsCore, streamingHeadlessPath } from './harness.mjs';

describe('window.vantorel.stream', () => {
  let env;
  let server;
  let port;
  const held = [];
  before(async () => {
    env = await startEnv();
    server = createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/event-stream' });
      response.write('data: {"n":1}\n\n');
      if (request.url === '/hold') {
        held.push(response);
        return;
      }
      response.write('data: {"n":2}\n\ndata: [DONE]\n\n');
      response.end();
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    port = server.address().port;
  });
  after(async () => {
    for (const response of held) response.destroy();
    await new Promise((resolve) => server.close(resolve));
    await env.close();
  });

  it('delivers events in order, then the final reply; cancel stops a call that still replies; errors reject done', async (t) => {
    if (!needsCore(t)) return;
    if (!existsSync(streamingHeadlessPath())) return t.skip('the streaming test tool is not built');
    const core = new Core({ program: streamingHeadlessPath() });
    t.after(() => core.close());
    const { page, context } = await openPage(env, core);
    t.after(() => context.close());

    const whole = await page.evaluate(async (where) => {
      const events = [];
      const call = window.vantorel.stream('stream_events', { name: where, prompt: '/sse' }, (e) => events.push(e.data));
      return { events, reply: await call.done };
    }, `tcp:${port}`);
    assert.deepEqual(whole.events, ['{"n":1}', '{"n":2}', '[DONE]']);
    assert.equal(whole.reply.ending, 'complete');
    assert.equal(whole.reply.events, 3);

    const stopped = await page.evaluate(async (where) => {
      const events = [];
      let first;
      const arrived = new Promise((resolve) => { first = resolve; });
      const call = window.vantorel.stream('stream_events', { name: where, prompt: '/hold' }, (e) => { events.push(e.data); first(); });
      await arrived;
      const cancelled = await call.cancel();
      const again = await call.cancel().catch((text) => `rejected: ${text}`);
      return { events, cancelled, reply: await call.done, again };
    }, `tcp:${port}`);
    assert.deepEqual(stopped.events, ['{"n":1}']);
    assert.equal(stopped.cancelled, 'Stopped.');
    assert.equal(stopped.reply.ending, 'stopped');
    assert.ok(['rejected: Nothing to stop.', 'Stopped.'].includes(stopped.again), stopped.again);

    const refused = await page.evaluate(() => window.vantorel.stream('no_such_command', {}, () => {}).done.catch((text) => `rejected: ${text}`));
    assert.equal(refused, 'rejected: Unknown command: no_such_command.');
  });
});
