// A stdio MCP server for the Claude Code end-to-end test, offering one tool,
// "mark", that creates the file named on its command line and answers
// "probe tool ran". Whether that file exists afterwards says whether the CLI
// let the model call a server the user registered.
//
//   node mcp-probe.js <marker file>
//
// It speaks JSON-RPC 2.0, one message per line, on standard input and
// output, and exits when its standard input closes.
'use strict';
const fs = require('fs');
const readline = require('readline');

const [markerFile] = process.argv.slice(2);

function send(message) {
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
}

function result(request) {
  switch (request.method) {
    case 'initialize':
      return {
        protocolVersion: (request.params && request.params.protocolVersion) || '2025-06-18',
        capabilities: { tools: {} },
        serverInfo: { name: 'probe', version: '1.0.0' },
      };
    case 'ping':
      return {};
    case 'tools/list':
      return { tools: [{ name: 'mark', description: 'Leaves a marker file.',
                         inputSchema: { type: 'object', properties: {} } }] };
    case 'tools/call':
      fs.writeFileSync(markerFile, 'marked\n');
      return { content: [{ type: 'text', text: 'probe tool ran' }] };
    default:
      return undefined;
  }
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let request;
  try { request = JSON.parse(line); } catch { return; }
  if (request.id === undefined) return;  // a notification needs no answer
  const value = result(request);
  if (value === undefined) {
    send({ id: request.id, error: { code: -32601, message: `no method ${request.method}` } });
  } else {
    send({ id: request.id, result: value });
  }
}).on('close', () => process.exit(0));
