// A test peer for the MCP client: the official TypeScript SDK's server on
// 127.0.0.1 (port 0 unless PORT is set), speaking Streamable HTTP. It prints
// "listening <port>" once ready. Endpoints:
//   /mcp          tools paged two at a time (echo, slow, sized, mixed,
//                 rpc_error, is_error)
//   /slow-list    like /mcp, but tools/list takes SLOW_LIST_MS (1500 ms)
//   /many         1,000 tools in one page
//   /huge         one tool whose description is 17 MiB long
//   /moved        a 307 to /mcp
//   /deep         /mcp, but a tool call's answer (plain JSON) is a text
//                 item that also holds 100,000 nested arrays
//   /ping-flood   answers every POST, whatever it carries, with an event
//                 stream holding one more ping request and no reply
//   /ping-batch   initialize as /mcp; every other POST answered with one
//                 event holding a batch of 1,000 ping requests and no reply
//   /auth/mcp     /mcp behind bearer tokens of the SDK's OAuth router, which
//                 serves its metadata, /register, /authorize and /token at the
//                 root with an in-memory provider that approves at once
//   /plain/mcp    protected-resource metadata naming an authorization server
//                 whose token endpoint is plain http off loopback
//   /other-as, /foreign-as, /nameless-as
//                 authorization servers by their metadata: one with a token
//                 endpoint of its own that refuses everything, one whose
//                 metadata names the root issuer, one whose names none
// A second origin, the resource origin ("resourceOrigin" in /stats), serves
// /guarded: /mcp's tools behind the same bearer tokens, whose protected-
// resource metadata is only where its 401 challenge says (/meta/guarded),
// naming the root authorization server or the one POST
// /admin/resource-issuer {"issuer": …} sets. Its other paths answer 404.
// The call tool "ping_back" pings the client from inside its answer stream
// and answers "answered" or "refused <JSON-RPC code>".
//   /stats        what the peer saw, as JSON; POST /admin/expire forgets
//                 every access token it issued
// JSON=1 answers with plain JSON instead of event streams.
import express from 'express';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {
  CallToolRequestSchema,
  EmptyResultSchema,
  ListToolsRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';

const slowListMs = Number(process.env.SLOW_LIST_MS || 1500);
const stats = {
  initializes: {},        // path -> count
  initializeHeaders: {},  // path -> headers of the latest initialize
  initializeTargets: {},  // path -> request target (with its query) of the latest initialize
  connections: {},        // path -> connections its requests came on
  bearers: [],            // Authorization headers seen on /auth/mcp
  registrations: [],      // registration bodies
  authorizations: [],     // authorize parameters
  tokenRequests: [],      // grant types asked for at /token
  plainTokenHits: 0,      // requests that reached the off-loopback token path
  floodPosts: 0,          // POSTs to /ping-flood
  batchPosts: [],         // what each POST to /ping-batch carried: its method, or "answer"
  otherTokenHits: [],     // bodies posted to /other-as/token
  resourceOther: [],      // "METHOD path" of requests to the resource origin's other paths
  resourceOrigin: '',
};

const toolList = [
  { name: 'echo', description: 'Answers its text', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
  { name: 'slow', description: 'Answers after ms milliseconds', inputSchema: { type: 'object', properties: { ms: { type: 'number' } } } },
  { name: 'sized', description: 'A text result whose compact JSON is `bytes` long', inputSchema: { type: 'object', properties: { bytes: { type: 'number' } } } },
  { name: 'mixed', description: 'Text, an image and structured content', inputSchema: { type: 'object' } },
  { name: 'rpc_error', description: 'Answers with a JSON-RPC error', inputSchema: { type: 'object' } },
  { name: 'is_error', description: 'Reports a tool error in its result', inputSchema: { type: 'object' } },
];
const manyTools = Array.from({ length: 1000 }, (_, i) => ({
  name: `tool_${i}`,
  description: `Tool number ${i} of a long list`,
  inputSchema: { type: 'object', properties: { value: { type: 'string' } } },
}));
// The compact JSON of {"content":[{"type":"text","text":""}]}.
const sizedOverhead = JSON.stringify({ content: [{ type: 'text', text: '' }] }).length;
const pageSize = 2;
let hugeTools = null;

function makeServer(kind) {
  const server = new Server({ name: 'test-peer', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    if (kind === 'many') return { tools: manyTools };
    if (kind === 'huge') {
      hugeTools ??= [{ name: 'huge', description: 'd'.repeat(17 << 20), inputSchema: { type: 'object' } }];
      return { tools: hugeTools };
    }
    if (kind === 'slow-list') await new Promise((r) => setTimeout(r, slowListMs));
    const start = Number(request.params?.cursor ?? 0);
    const tools = toolList.slice(start, start + pageSize);
    const next = start + pageSize;
    return next < toolList.length ? { tools, nextCursor: String(next) } : { tools };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const args = request.params.arguments ?? {};
    switch (request.params.name) {
      case 'echo':
        return { content: [{ type: 'text', text: JSON.stringify(request.params.arguments ?? null) }] };
      case 'slow':
        await new Promise((r) => setTimeout(r, Number(args.ms ?? 0)));
        return { content: [{ type: 'text', text: 'done' }] };
      case 'sized':
        return { content: [{ type: 'text', text: 'a'.repeat(Number(args.bytes) - sizedOverhead) }] };
      case 'mixed':
        return {
          content: [
            { type: 'text', text: 'a picture' },
            { type: 'image', data: 'iVBORw0KGgo=', mimeType: 'image/png' },
          ],
          structuredContent: { width: 1 },
        };
      case 'rpc_error': {
        const error = new Error('the tool refuses: {"reason": "no"}');
        error.code = -32000;
        throw error;
      }
      case 'ping_back':
        try {
          await extra.sendRequest({ method: 'ping' }, EmptyResultSchema, { timeout: 5000 });
          return { content: [{ type: 'text', text: 'answered' }] };
        } catch (error) {
          return { content: [{ type: 'text', text: `refused ${error.code}` }] };
        }
      case 'is_error':
        return { isError: true, content: [{ type: 'text', text: 'deliberate failure' }] };
      default:
        return { isError: true, content: [{ type: 'text', text: 'no such tool' }] };
    }
  });
  return server;
}

const sessions = new Map();
const seenSockets = new WeakMap();  // socket -> paths it carried
async function mcp(kind, req, res) {
  const paths = seenSockets.get(req.socket) ?? new Set();
  seenSockets.set(req.socket, paths);
  if (!paths.has(req.path)) {
    paths.add(req.path);
    stats.connections[req.path] = (stats.connections[req.path] ?? 0) + 1;
  }
  const sid = req.headers['mcp-session-id'];
  let transport = sid && sessions.get(sid);
  if (!transport) {
    if (sid) { res.status(404).end('unknown session'); return; }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: process.env.JSON === '1',
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    transport.onclose = () => transport.sessionId && sessions.delete(transport.sessionId);
    await makeServer(kind).connect(transport);
  }
  if (req.body?.method === 'initialize') {
    stats.initializes[req.path] = (stats.initializes[req.path] ?? 0) + 1;
    stats.initializeHeaders[req.path] = req.headers;
    stats.initializeTargets[req.path] = req.originalUrl;
  }
  await transport.handleRequest(req, res, req.body);
}

// The in-memory authorization server: approves every request at once.
const clients = new Map();
const codes = new Map();
const accessTokens = new Set();
const refreshTokens = new Map();
function issue(clientId) {
  const tokens = { access_token: `at-${randomUUID()}`, token_type: 'bearer', expires_in: 3600, refresh_token: `rt-${randomUUID()}` };
  accessTokens.add(tokens.access_token);
  refreshTokens.set(tokens.refresh_token, clientId);
  return tokens;
}
const provider = {
  clientsStore: {
    getClient: (id) => clients.get(id),
    registerClient: (client) => {
      stats.registrations.push(client);
      const full = { ...client, client_id: randomUUID(), client_id_issued_at: Math.floor(Date.now() / 1000) };
      clients.set(full.client_id, full);
      return full;
    },
  },
  async authorize(client, params, res) {
    stats.authorizations.push({ ...params, resource: params.resource?.href });
    const code = randomUUID();
    codes.set(code, { client, params });
    const target = new URL(params.redirectUri);
    target.searchParams.set('code', code);
    if (params.state !== undefined) target.searchParams.set('state', params.state);
    res.redirect(302, target.href);
  },
  async challengeForAuthorizationCode(client, code) {
    const entry = codes.get(code);
    if (!entry) throw new Error('unknown code');
    return entry.params.codeChallenge;
  },
  async exchangeAuthorizationCode(client, code) {
    stats.tokenRequests.push('authorization_code');
    if (!codes.delete(code)) throw new Error('unknown code');
    return issue(client.client_id);
  },
  async exchangeRefreshToken(client, refreshToken) {
    stats.tokenRequests.push('refresh_token');
    if (!refreshTokens.delete(refreshToken)) throw new Error('unknown refresh token');
    return issue(client.client_id);
  },
  async verifyAccessToken(token) {
    if (!accessTokens.has(token)) throw new InvalidTokenError('unknown token');
    return { token, clientId: 'any', scopes: [], expiresAt: Math.floor(Date.now() / 1000) + 3600 };
  },
};

const closers = [];
const app = express();
app.use(express.json({ limit: '10mb' }));
const httpServer = app.listen(Number(process.env.PORT || 0), '127.0.0.1', () => {
  const port = httpServer.address().port;
  const origin = `http://127.0.0.1:${port}`;
  app.use(mcpAuthRouter({
    provider,
    issuerUrl: new URL(`${origin}/`),
    resourceServerUrl: new URL(`${origin}/auth/mcp`),
    authorizationOptions: { rateLimit: false },
    clientRegistrationOptions: { rateLimit: false },
    tokenOptions: { rateLimit: false },
  }));
  const bearer = requireBearerAuth({ verifier: provider, resourceMetadataUrl: `${origin}/.well-known/oauth-protected-resource/auth/mcp` });
  app.all('/auth/mcp', (req, res, next) => { stats.bearers.push(req.headers.authorization ?? null); next(); }, bearer,
    (req, res) => mcp('mcp', req, res));
  app.get('/.well-known/oauth-protected-resource/plain/mcp', (req, res) =>
    res.json({ resource: `${origin}/plain/mcp`, authorization_servers: [`${origin}/plain-as`] }));
  app.get('/.well-known/oauth-authorization-server/plain-as', (req, res) =>
    res.json({
      issuer: `${origin}/plain-as`,
      authorization_endpoint: `${origin}/authorize`,
      token_endpoint: `http://mcp-token.example.test:${port}/plain-token`,
      registration_endpoint: `${origin}/plain-register`,
      response_types_supported: ['code'],
    }));
  app.all(['/plain-token', '/plain-register'], (req, res) => { stats.plainTokenHits += 1; res.status(400).end(); });
  app.all('/plain/mcp', (req, res) => res.status(401).set('WWW-Authenticate', 'Bearer').end());
  const rootEndpoints = {
    authorization_endpoint: `${origin}/authorize`,
    token_endpoint: `${origin}/token`,
    registration_endpoint: `${origin}/register`,
    response_types_supported: ['code'],
    code_challenge_methods_supported: ['S256'],
  };
  app.get('/.well-known/oauth-authorization-server/other-as', (req, res) =>
    res.json({ ...rootEndpoints, issuer: `${origin}/other-as`, token_endpoint: `${origin}/other-as/token` }));
  app.get('/.well-known/oauth-authorization-server/foreign-as', (req, res) =>
    res.json({ ...rootEndpoints, issuer: `${origin}/` }));
  app.get('/.well-known/oauth-authorization-server/nameless-as', (req, res) => res.json(rootEndpoints));
  app.all('/other-as/token', express.urlencoded({ extended: false }), (req, res) => {
    stats.otherTokenHits.push(req.body ?? {});
    res.status(400).json({ error: 'invalid_grant' });
  });
  let resourceIssuer = `${origin}/`;
  app.post('/admin/resource-issuer', (req, res) => { resourceIssuer = req.body.issuer; res.json({}); });
  app.all('/mcp', (req, res) => mcp('mcp', req, res));
  app.all('/slow-list', (req, res) => mcp('slow-list', req, res));
  app.all('/many', (req, res) => mcp('many', req, res));
  app.all('/huge', (req, res) => mcp('huge', req, res));
  app.all('/moved', (req, res) => res.redirect(307, '/mcp'));
  // Written by hand: JSON.stringify cannot nest that deep.
  app.all('/deep', (req, res) => {
    if (req.body?.method !== 'tools/call') return mcp('mcp', req, res);
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    res.type('application/json').send(
      `{"jsonrpc":"2.0","id":${JSON.stringify(req.body.id)},"result":{"content":[{"type":"text","text":"x","deep":${deep}}]}}`);
  });
  let floodId = 0;
  app.post('/ping-flood', (req, res) => {
    stats.floodPosts += 1;
    floodId += 1;
    res.status(200).type('text/event-stream').send(
      `data: ${JSON.stringify({ jsonrpc: '2.0', id: floodId, method: 'ping' })}\n\n`);
  });
  let batchId = 0;
  app.post('/ping-batch', (req, res) => {
    stats.batchPosts.push(req.body?.method ?? 'answer');
    if (req.body?.method === 'initialize') return mcp('mcp', req, res);
    const pings = Array.from({ length: 1000 }, () => ({ jsonrpc: '2.0', id: ++batchId, method: 'ping' }));
    res.status(200).type('text/event-stream').send(`data: ${JSON.stringify(pings)}\n\n`);
  });
  app.get('/stats', (req, res) => res.json(stats));
  app.post('/admin/expire', (req, res) => { accessTokens.clear(); res.json({}); });

  const resourceApp = express();
  resourceApp.use(express.json({ limit: '10mb' }));
  const resourceServer = resourceApp.listen(0, '127.0.0.1', () => {
    const resourceOrigin = `http://127.0.0.1:${resourceServer.address().port}`;
    stats.resourceOrigin = resourceOrigin;
    const guard = requireBearerAuth({ verifier: provider, resourceMetadataUrl: `${resourceOrigin}/meta/guarded` });
    resourceApp.all('/guarded', guard, (req, res) => mcp('mcp', req, res));
    resourceApp.get('/meta/guarded', (req, res) =>
      res.json({ resource: `${resourceOrigin}/guarded`, authorization_servers: [resourceIssuer] }));
    resourceApp.use((req, res) => { stats.resourceOther.push(`${req.method} ${req.path}`); res.status(404).end(); });
    console.log(`listening ${port}`);
  });
  closers.push(() => { resourceServer.close(); resourceServer.closeAllConnections(); });
});
process.on('SIGTERM', () => {
  for (const close of closers) close();
  httpServer.close(() => process.exit(0));
  httpServer.closeAllConnections();
});
