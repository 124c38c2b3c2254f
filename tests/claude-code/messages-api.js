// A loopback stand-in of the Anthropic Messages API for the Claude Code
// end-to-end test. It records each request it receives, headers and body, as
// one JSON line, so the test can check what the CLI sent, and answers every
// POST /v1/messages (streamed as server-sent events when the request asks for
// a stream, else as one JSON message):
//
// - with the tool calls of an optional script, turn by turn, when the
//   conversation's first message carries the script's marker: the first
//   turn not yet played asks for its calls;
// - once the script is played out, and for every other request, with one
//   text reply: "loopback answer", then a line per tool result the
//   conversation holds, "<tool> ok|error: <text>", so what each call really
//   did on the CLI's side is quoted back.
//
//   node messages-api.js <port file> <request log> [script]
//
// The script is a JSON file, read afresh for every request (absent: no
// script): {"marker": "...", "turns": [[{"name": "Read", "input": {...}},
// ...], ...]}. The stand-in listens on 127.0.0.1 only, on a port the system
// picks, and writes that port to <port file> once it is ready. It exits when
// its standard input closes, so it cannot outlive the test that started it.
'use strict';
const fs = require('fs');
const http = require('http');

const [portFile, logFile, scriptFile] = process.argv.slice(2);
const ANSWER = 'loopback answer';

// The script as it is now: the test may write it after the stand-in starts.
function loadScript() {
  if (!scriptFile || !fs.existsSync(scriptFile)) return null;
  return JSON.parse(fs.readFileSync(scriptFile, 'utf8'));
}

function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.map((b) => (b && b.type === 'text' ? b.text : '')).join('');
}

function blocksOf(message) {
  return Array.isArray(message.content) ? message.content : [];
}

// The scripted conversation this request continues, or null.
function scripted(script, body) {
  if (!script || !body || !Array.isArray(body.messages) || body.messages.length === 0) {
    return null;
  }
  const first = body.messages[0];
  const firstText = typeof first.content === 'string'
    ? first.content : blocksOf(first).map((b) => textOf([b])).join('');
  return firstText.includes(script.marker) ? body.messages : null;
}

// "<tool> ok|error: <text>" for every tool result in the conversation.
function quotedResults(messages) {
  const names = new Map();
  const lines = [];
  for (const m of messages) {
    for (const b of blocksOf(m)) {
      if (b.type === 'tool_use') names.set(b.id, b.name);
      if (b.type === 'tool_result') {
        const text = textOf(b.content).replace(/\s+/g, ' ').trim();
        lines.push(`${names.get(b.tool_use_id) || b.tool_use_id} ${b.is_error ? 'error' : 'ok'}: ${text}`);
      }
    }
  }
  return lines;
}

// The content blocks of the reply and why it stops.
function reply(body) {
  const script = loadScript();
  const messages = scripted(script, body);
  if (messages) {
    // The CLI merges consecutive turns of one role, so the turns played so
    // far are told by the ids of the calls, not by counting messages.
    const ids = messages.flatMap((m) => blocksOf(m)).filter((b) => b.type === 'tool_use')
      .map((b) => b.id);
    let turn = 0;
    while (turn < script.turns.length && ids.some((id) => id.startsWith(`toolu_${turn}_`))) turn++;
    if (turn < script.turns.length) {
      const blocks = script.turns[turn].map((call, i) => ({
        type: 'tool_use', id: `toolu_${turn}_${i}_${call.name.replace(/[^A-Za-z0-9]/g, '')}`,
        name: call.name, input: call.input,
      }));
      return { blocks, stop: 'tool_use' };
    }
    return { blocks: [{ type: 'text', text: [ANSWER, ...quotedResults(messages)].join('\n') }],
             stop: 'end_turn' };
  }
  return { blocks: [{ type: 'text', text: ANSWER }], stop: 'end_turn' };
}

function message(model, blocks, stop) {
  return {
    id: 'msg_loopback', type: 'message', role: 'assistant', model,
    content: blocks, stop_reason: stop, stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 3 },
  };
}

function sendEvents(res, model, blocks, stop) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const start = message(model, [], null);
  start.usage = { input_tokens: 10, output_tokens: 0 };
  const events = [['message_start', { type: 'message_start', message: start }]];
  blocks.forEach((block, index) => {
    if (block.type === 'text') {
      events.push(['content_block_start', { type: 'content_block_start', index,
                                            content_block: { type: 'text', text: '' } }]);
      events.push(['content_block_delta', { type: 'content_block_delta', index,
                                            delta: { type: 'text_delta', text: block.text } }]);
    } else {
      events.push(['content_block_start',
                   { type: 'content_block_start', index,
                     content_block: { type: 'tool_use', id: block.id, name: block.name,
                                      input: {} } }]);
      events.push(['content_block_delta',
                   { type: 'content_block_delta', index,
                     delta: { type: 'input_json_delta',
                              partial_json: JSON.stringify(block.input) } }]);
    }
    events.push(['content_block_stop', { type: 'content_block_stop', index }]);
  });
  events.push(['message_delta', { type: 'message_delta',
                                  delta: { stop_reason: stop, stop_sequence: null },
                                  usage: { output_tokens: 3 } }]);
  events.push(['message_stop', { type: 'message_stop' }]);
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
      const { blocks, stop } = reply(body);
      if (body && body.stream) return sendEvents(res, model, blocks, stop);
      return sendJson(res, 200, message(model, blocks, stop));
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
