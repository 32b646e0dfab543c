// The reference side of bench_mcp_client: the official SDK's TypeScript
// client against the same peer. Usage: node mcp_client_reference.mjs URL
// call|list COUNT. Prints the mean seconds of one request.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, what, countText] = process.argv.slice(2);
const count = Number(countText);
const client = new Client({ name: 'reference', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
const once = what === 'call'
  ? () => client.callTool({ name: 'echo', arguments: { text: 'hello' } })
  : () => client.listTools();
for (let i = 0; i < Math.min(20, count); i++) await once();
const start = process.hrtime.bigint();
for (let i = 0; i < count; i++) await once();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(seconds / count);
await client.close();
