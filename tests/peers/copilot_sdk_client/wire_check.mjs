// GitHub's own Copilot client (@github/copilot-sdk, pinned in the root
// package.json) against the fake runtime of tests/peers/fake_copilot_runtime
// over stdio, used the way our bridge uses the runtime: handshake and ping,
// the model list, a session with one declared tool whose call is answered
// through the pending-call request, a streamed answer, then detach, delete
// and stop. Exits 0 when both sides understood each other; otherwise prints
// what differed and exits 1. No runtime process is left behind.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const { CopilotClient, RuntimeConnection } = await import('@github/copilot-sdk').catch((e) => {
  console.error(`the pinned npm packages are missing, run scripts/setup: ${e.message}`);
  process.exit(1);
});
const here = dirname(fileURLToPath(import.meta.url));
const fake = join(here, '../fake_copilot_runtime/fake-copilot-runtime');
const home = mkdtempSync(join(tmpdir(), 'copilot-sdk-wire-'));

// What the fake logged: its start and every message it received.
function fakeLog() {
  return readFileSync(join(home, 'fake-log.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

const client = new CopilotClient({
  connection: RuntimeConnection.forStdio({ path: fake }),
  baseDirectory: home,
  workingDirectory: home,
  gitHubToken: 'gho_wire',
  logLevel: 'error',
});

try {
  await client.start();
  const pong = await client.ping('wire');
  assert.equal(pong.message, 'pong: wire');
  assert.equal(pong.protocolVersion, 3);
  assert.ok(!Number.isNaN(Date.parse(pong.timestamp)), `timestamp ${pong.timestamp}`);
  assert.deepEqual((await client.listModels()).map((m) => [m.id, m.name]), [['gpt-z', 'GPT Z']]);

  const session = await client.createSession({
    model: 'deltas-tool',
    streaming: true,
    systemMessage: { mode: 'replace', content: 'Be brief.' },
    availableTools: ['find'],
    tools: [{
      name: 'find',
      description: 'Finds text',
      parameters: { type: 'object', properties: { q: { type: 'string' } } },
    }],
  });
  const events = [];
  const handled = [];
  const idle = new Promise((resolve) => session.on('session.idle', resolve));
  session.on((event) => events.push(event));
  // A declared tool without a handler waits for its result, as the page's
  // tools do in the bridge.
  session.on('external_tool.requested', (event) => {
    handled.push(session.rpc.tools.handlePendingToolCall({
      requestId: event.data.requestId,
      result: { textResultForLlm: 'found it', resultType: 'success' },
    }));
  });
  assert.equal(typeof await session.send({ prompt: 'Hi' }), 'string');
  await idle;
  assert.deepEqual(await Promise.all(handled), [{ success: true }]);

  assert.deepEqual(events.map((e) => e.type), [
    'assistant.message_delta', 'assistant.message_delta', 'assistant.message',
    'external_tool.requested', 'assistant.message', 'session.idle',
  ]);
  assert.equal(events.slice(0, 2).map((e) => e.data.deltaContent).join(''), 'Looking');
  assert.deepEqual(events[2].data.toolRequests.map((t) => [t.toolCallId, t.name, t.arguments]),
    [['c1', 'find', { q: 'x' }]]);
  assert.deepEqual(events[3].data, {
    sessionId: session.sessionId, toolCallId: 'c1', requestId: 'r1', toolName: 'find',
    arguments: { q: 'x' },
  });
  assert.equal(events[4].data.content, 'after tools');
  events.forEach((e, i) => {
    assert.equal(typeof e.id, 'string');
    assert.ok(!Number.isNaN(Date.parse(e.timestamp)), `timestamp ${e.timestamp}`);
    assert.equal(e.parentId, i === 0 ? null : events[i - 1].id);
  });

  const sessionId = session.sessionId;
  await session.disconnect();
  await client.deleteSession(sessionId);
  assert.deepEqual((await client.stop()).map(String), []);

  const log = fakeLog();
  const start = log.find((e) => e.kind === 'start');
  assert.deepEqual(start.argv.slice(1), ['--headless', '--no-auto-update', '--log-level', 'error',
    '--stdio', '--auth-token-env', 'COPILOT_SDK_AUTH_TOKEN', '--no-auto-login']);
  const received = log.filter((e) => e.kind === 'message').map((e) => e.message);
  assert.deepEqual(received.map((m) => m.method), [
    'connect', 'ping', 'models.list', 'session.create', 'session.send',
    'session.tools.handlePendingToolCall', 'session.detach', 'session.delete', 'runtime.shutdown',
  ]);
  const byMethod = Object.fromEntries(received.map((m) => [m.method, m.params]));
  assert.equal(byMethod['session.create'].sessionId, sessionId);
  assert.deepEqual(byMethod['session.create'].availableTools, ['find']);
  assert.deepEqual(byMethod['session.create'].tools.map((t) => t.name), ['find']);
  assert.deepEqual(byMethod['session.tools.handlePendingToolCall'], {
    sessionId, requestId: 'r1', result: { textResultForLlm: 'found it', resultType: 'success' },
  });
  assert.ok(!alive(start.pid), `the fake runtime ${start.pid} is still running`);
  console.log('the Copilot SDK and the fake runtime agree');
} finally {
  // After a failure the runtime may still run: end it before the folder goes.
  await client.forceStop().catch(() => {});
  rmSync(home, { recursive: true, force: true });
}
