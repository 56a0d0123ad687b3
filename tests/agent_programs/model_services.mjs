// Loopback stand-ins of the model services the agent programs talk to, for
// the tests that run the real Claude Code, Codex and OpenCode:
//
//   - the Anthropic Messages API (POST /v1/messages, streamed as server-sent
//     events: message_start, content_block_start/delta/stop, message_delta,
//     message_stop), for Claude Code and for OpenCode's Anthropic provider;
//   - the OpenAI Responses API (POST /v1/responses, streamed as server-sent
//     events: response.created, response.output_item.added/done, the text,
//     reasoning summary and function call argument deltas,
//     response.completed), for Codex. Codex reaches it through an HTTPS proxy
//     on loopback: CONNECT api.openai.com:443 is answered by a TLS server with
//     a certificate of our own test authority, which the test hands to Codex.
//     Every other host is refused.
//
// What a turn does is chosen by a marker in the user's prompt:
//   [scenario:tools PATH]   Anthropic: thinking, text and a read of PATH,
//                           then an answer quoting what it read; OpenAI:
//                           reasoning, text and a listing of the working
//                           folder, then an answer;
//   [scenario:retry]        the first call fails (Anthropic: overloaded;
//                           OpenAI: the stream breaks off), the retry answers;
//   [scenario:refused-key]  every call is refused as an invalid key;
//   [scenario:plan-edit PATH] a Write of PATH (refused in plan mode), then the
//                           answer;
//   [scenario:gateway-tool NAME [K=V;K=V]] OpenAI: a call of the plugin
//                           gateway's MCP tool NAME with those string
//                           arguments (K with dots: a member of an object
//                           in them; none: no arguments; the offered tool
//                           whose name ends with NAME, else through the
//                           code tool), then an answer quoting what it
//                           returned;
//   anything else           a short answer.
// Calls without a marker (titles, summaries) get a short answer too.
//
// Usage: node model_services.mjs FOLDER
// Prints {"anthropic": port, "proxy": port} as one line once both servers
// listen; writes the test authority's certificate to FOLDER/ca.pem and one
// line per call to FOLDER/calls.jsonl. Ends when its standard input closes.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import tls from 'node:tls';

const folder = process.argv[2];
const calls = fs.createWriteStream(path.join(folder, 'calls.jsonl'), { flags: 'a' });
const failedOnce = new Set();

function record(service, request) {
  calls.write(JSON.stringify({ service, method: request.method, url: request.url }) + '\n');
}

function scenarioOf(text) {
  const match = /\[scenario:([a-z-]+)(?: ([^\]]+))?\]/.exec(text || '');
  return match ? { name: match[1], argument: match[2] } : { name: 'plain' };
}

function readBody(request) {
  return new Promise((resolve) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (piece) => (body += piece));
    request.on('end', () => resolve(body));
  });
}

function json(response, status, value) {
  response.writeHead(status, { 'content-type': 'application/json' });
  response.end(JSON.stringify(value));
}

// The scenario of a conversation: the marker anywhere in what the user said.
function conversationScenario(messages) {
  const said = (messages || []).filter((message) => message.role === 'user');
  return scenarioOf(JSON.stringify(said));
}

// --- Anthropic Messages API --------------------------------------------------

function anthropicStream(response, request, blocks, stopReason) {
  response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const send = (type, data) => response.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  const id = `msg_standin_${Date.now()}_${Math.floor(Math.random() * 1e6)}`;
  send('message_start', {
    message: { id, type: 'message', role: 'assistant', model: request.model, content: [], stop_reason: null,
      stop_sequence: null, usage: { input_tokens: 42, output_tokens: 1 } },
  });
  blocks.forEach((block, index) => {
    if (block.type === 'thinking') {
      send('content_block_start', { index, content_block: { type: 'thinking', thinking: '', signature: '' } });
      send('content_block_delta', { index, delta: { type: 'thinking_delta', thinking: block.thinking } });
      send('content_block_delta', { index, delta: { type: 'signature_delta', signature: 'c3RhbmQtaW4=' } });
    } else if (block.type === 'text') {
      send('content_block_start', { index, content_block: { type: 'text', text: '' } });
      const half = Math.ceil(block.text.length / 2);
      send('content_block_delta', { index, delta: { type: 'text_delta', text: block.text.slice(0, half) } });
      send('content_block_delta', { index, delta: { type: 'text_delta', text: block.text.slice(half) } });
    } else {
      send('content_block_start', { index, content_block: { type: 'tool_use', id: block.id, name: block.name, input: {} } });
      send('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } });
    }
    send('content_block_stop', { index });
  });
  send('message_delta', { delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 17 } });
  send('message_stop', {});
  response.end();
}

function toolNamed(request, names) {
  const offered = (request.tools || []).map((tool) => tool.name);
  return names.find((name) => offered.includes(name));
}

// A read of `file` with the offered file-reading tool, its path under the
// name the tool's schema gives it.
function readCall(request, file) {
  const tool = (request.tools || []).find((offered) => offered.name === 'Read' || offered.name === 'read');
  if (!tool || !file) return null;
  const key = Object.keys(tool.input_schema?.properties || {}).find((name) => /^file_?path$/i.test(name)) || 'file_path';
  return { name: tool.name, input: { [key]: file } };
}

function lastIsToolResult(messages) {
  const last = (messages || [])[messages.length - 1];
  return Array.isArray(last?.content) && last.content.some((part) => part.type === 'tool_result');
}

function toolResultText(messages) {
  const last = messages[messages.length - 1];
  const result = last.content.find((part) => part.type === 'tool_result');
  if (typeof result.content === 'string') return result.content;
  return (result.content || []).map((part) => part.text || '').join('\n');
}

async function anthropic(request, response) {
  const body = await readBody(request);
  record('anthropic', request);
  if (request.method !== 'POST' || !request.url.startsWith('/v1/messages')) {
    json(response, 404, { type: 'error', error: { type: 'not_found_error', message: 'Not found' } });
    return;
  }
  const call = JSON.parse(body || '{}');
  const scenario = conversationScenario(call.messages);
  const answer = (text) => {
    if (!call.stream) {
      json(response, 200, { id: 'msg_standin', type: 'message', role: 'assistant', model: call.model,
        content: [{ type: 'text', text }], stop_reason: 'end_turn', stop_sequence: null,
        usage: { input_tokens: 3, output_tokens: 2 } });
      return;
    }
    anthropicStream(response, call, [{ type: 'text', text }], 'end_turn');
  };
  if (scenario.name === 'refused-key') {
    json(response, 401, { type: 'error', error: { type: 'authentication_error', message: 'invalid x-api-key' } });
    return;
  }
  if (scenario.name === 'retry' && !failedOnce.has('anthropic')) {
    failedOnce.add('anthropic');
    json(response, 529, { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } });
    return;
  }
  if (lastIsToolResult(call.messages)) {
    if (scenario.name === 'plan-edit') answer('The plan stands without the file.');
    else answer(`The notes say: ${/Ship[^\n]*/.exec(toolResultText(call.messages))?.[0] ?? 'nothing'}`);
    return;
  }
  const reader = readCall(call, scenario.argument);
  if (scenario.name === 'tools' && reader && call.stream) {
    anthropicStream(response, call, [
      { type: 'thinking', thinking: 'The notes should be in a text file.' },
      { type: 'text', text: 'Looking for the notes.' },
      { type: 'tool_use', id: `toolu_standin_${Date.now()}`, ...reader },
    ], 'tool_use');
    return;
  }
  const write = toolNamed(call, ['Write', 'write']);
  if (scenario.name === 'plan-edit' && write && call.stream) {
    anthropicStream(response, call, [
      { type: 'text', text: 'Writing the plan down.' },
      { type: 'tool_use', id: `toolu_standin_${Date.now()}`, name: write,
        input: { file_path: scenario.argument, content: 'The plan.\n' } },
    ], 'tool_use');
    return;
  }
  answer(scenario.name === 'plan-edit' ? 'The plan stands without the file.' : 'Hello from the stand-in.');
}

// --- OpenAI Responses API, behind an HTTPS proxy -----------------------------

function responsesStream(response, items) {
  response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  let sequence = 0;
  const send = (type, data) =>
    response.write(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: sequence++, ...data })}\n\n`);
  const id = `resp_standin_${Date.now()}`;
  const shell = { id, object: 'response', created_at: Math.floor(Date.now() / 1000), status: 'in_progress', output: [] };
  send('response.created', { response: shell });
  send('response.in_progress', { response: shell });
  const done = [];
  items.forEach((item, output_index) => {
    if (item.type === 'reasoning') {
      send('response.output_item.added', { output_index, item: { type: 'reasoning', id: item.id, summary: [] } });
      send('response.reasoning_summary_part.added', { item_id: item.id, output_index, summary_index: 0,
        part: { type: 'summary_text', text: '' } });
      send('response.reasoning_summary_text.delta', { item_id: item.id, output_index, summary_index: 0, delta: item.text });
      send('response.reasoning_summary_text.done', { item_id: item.id, output_index, summary_index: 0, text: item.text });
      const whole = { type: 'reasoning', id: item.id, summary: [{ type: 'summary_text', text: item.text }] };
      send('response.output_item.done', { output_index, item: whole });
      done.push(whole);
    } else if (item.type === 'message') {
      send('response.output_item.added', { output_index, item: { type: 'message', id: item.id, role: 'assistant',
        status: 'in_progress', content: [] } });
      send('response.content_part.added', { item_id: item.id, output_index, content_index: 0,
        part: { type: 'output_text', text: '', annotations: [] } });
      send('response.output_text.delta', { item_id: item.id, output_index, content_index: 0, delta: item.text });
      send('response.output_text.done', { item_id: item.id, output_index, content_index: 0, text: item.text });
      const whole = { type: 'message', id: item.id, role: 'assistant', status: 'completed',
        content: [{ type: 'output_text', text: item.text, annotations: [] }] };
      send('response.output_item.done', { output_index, item: whole });
      done.push(whole);
    } else {
      // A tool call: a function's JSON arguments or a custom tool's free input.
      const custom = item.type === 'custom_tool_call';
      const field = custom ? 'input' : 'arguments';
      const events = custom ? 'response.custom_tool_call_input' : 'response.function_call_arguments';
      const call = { type: item.type, id: item.id, call_id: item.call_id, name: item.name,
        ...(item.namespace ? { namespace: item.namespace } : {}), [field]: '', status: 'in_progress' };
      send('response.output_item.added', { output_index, item: call });
      send(`${events}.delta`, { item_id: item.id, output_index, delta: item[field] });
      send(`${events}.done`, { item_id: item.id, output_index, [field]: item[field] });
      const whole = { ...call, [field]: item[field], status: 'completed' };
      send('response.output_item.done', { output_index, item: whole });
      done.push(whole);
    }
  });
  send('response.completed', { response: { ...shell, status: 'completed', output: done,
    usage: { input_tokens: 120, input_tokens_details: { cached_tokens: 0 }, output_tokens: 30,
      output_tokens_details: { reasoning_tokens: 8 }, total_tokens: 150 } } });
  response.end();
}

// Every tool the call offers: its own list, and the lists carried in its
// input, namespaces opened.
function offeredTools(call) {
  const found = [];
  const walk = (tools) => {
    for (const tool of tools || []) {
      if (tool.type === 'namespace') walk(tool.tools);
      else found.push(tool);
    }
  };
  walk(call.tools);
  for (const entry of call.input || []) if (entry.type === 'additional_tools') walk(entry.tools);
  return found;
}

// A call that lists the working folder, in the form of the offered tools: a
// script for a code tool that runs nested tools, else a shell function with
// the arguments its schema asks for.
function listingCall(call) {
  const tools = offeredTools(call);
  const script = tools.find((tool) => tool.type === 'custom' && tool.name === 'exec');
  if (script) {
    return { type: 'custom_tool_call', name: 'exec',
      input: "const listing = await tools.exec_command({ cmd: 'ls' });\ntext(listing);\n" };
  }
  for (const tool of tools) {
    const properties = tool.parameters?.properties || {};
    if (tool.type !== 'function') continue;
    const as = (args) => ({ type: 'function_call', name: tool.name, arguments: JSON.stringify(args) });
    if (properties.command?.type === 'array') return as({ command: ['ls'] });
    if (properties.command?.type === 'string') return as({ command: 'ls' });
    if (properties.cmd?.type === 'string') return as({ cmd: 'ls' });
  }
  return null;
}

async function responses(request, response) {
  const body = await readBody(request);
  record('openai', request);
  if (request.method === 'GET' && request.url.startsWith('/v1/models')) {
    json(response, 200, { object: 'list', data: [] });
    return;
  }
  if (request.method !== 'POST' || !request.url.startsWith('/v1/responses')) {
    json(response, 404, { error: { message: 'Not found', type: 'invalid_request_error' } });
    return;
  }
  const call = JSON.parse(body || '{}');
  const input = call.input || [];
  const scenario = conversationScenario(input);
  if (scenario.name === 'refused-key') {
    json(response, 401, { error: { message: 'Incorrect API key provided: sk-stand***. You can find your API key at '
      + 'https://platform.openai.com/account/api-keys.', type: 'invalid_request_error', param: null,
      code: 'invalid_api_key' } });
    return;
  }
  if (scenario.name === 'retry' && !failedOnce.has('openai')) {
    // The stream breaks off after its start, as a dropped connection does.
    failedOnce.add('openai');
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    response.write(`event: response.created\ndata: ${JSON.stringify({ type: 'response.created', sequence_number: 0,
      response: { id: 'resp_broken', object: 'response', status: 'in_progress', output: [] } })}\n\n`);
    setTimeout(() => response.socket.destroy(), 50);
    return;
  }
  const output = input.filter((entry) => entry.type === 'function_call_output' || entry.type === 'custom_tool_call_output')
    .pop();
  if (output) {
    const text = typeof output.output === 'string' ? output.output : JSON.stringify(output.output);
    const said = scenario.name === 'gateway-tool' ? `The tool answered: ${text}`
      : `The listing came back (${text.length} bytes).`;
    responsesStream(response, [{ type: 'message', id: 'msg_standin_2', text: said }]);
    return;
  }
  if (scenario.name === 'gateway-tool') {
    const tools = [];
    const walk = (offered, namespace) => {
      for (const tool of offered || []) {
        if (tool.type === 'namespace') walk(tool.tools, tool.name);
        else tools.push(namespace ? { ...tool, namespace } : tool);
      }
    };
    walk(call.tools);
    for (const entry of input) if (entry.type === 'additional_tools') walk(entry.tools);
    // NAME, then KEY=VALUE pairs separated by ";" (the marker is read from
    // the prompt as JSON text, where quotes come escaped).
    const [wanted, ...rest] = (scenario.argument || '').split(' ');
    const pairs = rest.join(' ').split(';').filter((pair) => pair.includes('='))
      .map((pair) => [pair.slice(0, pair.indexOf('=')), pair.slice(pair.indexOf('=') + 1)]);
    // A KEY with dots names a member of an object inside the arguments.
    const nested = {};
    for (const [key, value] of pairs) {
      const parts = key.split('.');
      let at = nested;
      for (const part of parts.slice(0, -1)) at = (at[part] ??= {});
      at[parts[parts.length - 1]] = value;
    }
    const args = JSON.stringify(nested);
    const tool = tools.find((offered) => typeof offered.name === 'string' && offered.name.endsWith(wanted));
    const script = tools.find((offered) => offered.type === 'custom' && offered.name === 'exec');
    if (!tool && script) {
      // A code tool runs the server's tools by their normalized names.
      responsesStream(response, [{ type: 'custom_tool_call', id: 'ct_standin_1', call_id: 'call_standin_1', name: 'exec',
        input: `const answer = await tools.mcp__velmora_plugins__${wanted}(${args});\ntext(answer);\n` }]);
      return;
    }
    if (tool) {
      responsesStream(response, [{ type: 'function_call', id: 'fc_standin_1', call_id: 'call_standin_1',
        name: tool.name, ...(tool.namespace ? { namespace: tool.namespace } : {}), arguments: args }]);
      return;
    }
  }
  const listing = scenario.name === 'tools' ? listingCall(call) : null;
  if (listing) {
    responsesStream(response, [
      { type: 'reasoning', id: 'rs_standin_1', text: 'Listing the folder first.' },
      { type: 'message', id: 'msg_standin_1', text: 'Looking at the folder.' },
      { ...listing, id: 'tc_standin_1', call_id: 'call_standin_1' },
    ]);
    return;
  }
  responsesStream(response, [{ type: 'message', id: 'msg_standin_1', text: 'Hello from the stand-in.' }]);
}

// A test authority and a certificate for api.openai.com signed by it.
function certificates() {
  const run = (args) => execFileSync('openssl', args, { cwd: folder, stdio: ['ignore', 'ignore', 'pipe'] });
  fs.writeFileSync(path.join(folder, 'leaf.ext'), 'subjectAltName=DNS:api.openai.com\n');
  run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Velmora stand-in test authority']);
  run(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=api.openai.com']);
  run(['x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'leaf.pem',
    '-days', '2', '-extfile', 'leaf.ext']);
  return { key: fs.readFileSync(path.join(folder, 'leaf.key')), cert: fs.readFileSync(path.join(folder, 'leaf.pem')) };
}

const openai = http.createServer((request, response) => {
  responses(request, response).catch(() => response.destroy());
});
// WebSocket upgrades are refused, so that Codex streams over HTTPS.
openai.on('upgrade', (request, socket) => {
  socket.end('HTTP/1.1 426 Upgrade Required\r\ncontent-length: 0\r\n\r\n');
});

const proxy = http.createServer((request, response) => json(response, 502, { error: 'not a proxy for plain HTTP' }));
const identity = certificates();
proxy.on('connect', (request, socket) => {
  // Programs drop connections they gave up on; that ends only that one.
  socket.on('error', () => socket.destroy());
  if (request.url !== 'api.openai.com:443') {
    socket.end('HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n');
    return;
  }
  socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
  const secured = new tls.TLSSocket(socket, { isServer: true, key: identity.key, cert: identity.cert,
    ALPNProtocols: ['http/1.1'] });
  secured.on('error', () => secured.destroy());
  openai.emit('connection', secured);
});

const claude = http.createServer((request, response) => {
  anthropic(request, response).catch(() => response.destroy());
});

for (const server of [openai, proxy, claude]) server.on('clientError', (error, socket) => socket.destroy());

const listening = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
const ports = { anthropic: await listening(claude), proxy: await listening(proxy) };
process.stdout.write(JSON.stringify(ports) + '\n');
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
