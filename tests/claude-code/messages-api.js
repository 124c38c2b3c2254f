// A loopback stand-in of the Anthropic Messages API for the Claude Code
// end-to-end test: it answers every POST /v1/messages with one short text
// reply (streamed as server-sent events when the request asks for a stream,
// else one JSON message) and records each request it receives, headers and
// body, as one JSON line, so the test can check what the CLI sent.
//
//   node messages-api.js <port file> <request log>
//
// It listens on 127.0.0.1 only, on a port the system picks, and writes that
// port to <port file> once it is ready. It exits when its standard input
// closes, so it cannot outlive the test that started it.
'use strict';
const fs = require('fs');
const http = require('http');

const [portFile, logFile] = process.argv.slice(2);
const ANSWER = 'loopback answer';

function message(model) {
  return {
    id: 'msg_loopback', type: 'message', role: 'assistant', model,
    content: [{ type: 'text', text: ANSWER }],
    stop_reason: 'end_turn', stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 3 },
  };
}

function sendEvents(res, model) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const start = message(model);
  start.content = [];
  start.stop_reason = null;
  start.usage = { input_tokens: 10, output_tokens: 0 };
  const events = [
    ['message_start', { type: 'message_start', message: start }],
    ['content_block_start',
     { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
    ['content_block_delta',
     { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: ANSWER } }],
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ['message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn',
                                                        stop_sequence: null },
                        usage: { output_tokens: 3 } }],
    ['message_stop', { type: 'message_stop' }],
  ];
  for (const [name, data] of events) res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
  res.end();
}

function sendJson(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try { body = raw ? JSON.parse(raw) : null; } catch { body = null; }
    fs.appendFileSync(logFile, JSON.stringify({
      method: req.method, url: req.url, headers: req.headers, body, raw,
    }) + '\n');

    const path = req.url.split('?')[0];
    if (req.method === 'POST' && path === '/v1/messages/count_tokens') {
      return sendJson(res, 200, { input_tokens: 10 });
    }
    if (req.method === 'POST' && path === '/v1/messages') {
      const model = (body && body.model) || 'unknown';
      if (body && body.stream) return sendEvents(res, model);
      return sendJson(res, 200, message(model));
    }
    return sendJson(res, 404, { type: 'error',
                                error: { type: 'not_found_error', message: 'not here' } });
  });
});

server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
