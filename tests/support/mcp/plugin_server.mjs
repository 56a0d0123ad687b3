// A hosted plugin's MCP server as a vendor runs it, for the MCP client's
// tests: the official SDK's McpServer behind its streamable HTTP transport,
// one session per initialize, on 127.0.0.1 at an ephemeral port.
//
//   VZ_TLS_CERT=<pem> VZ_TLS_KEY=<pem> node plugin_server.mjs [--json]
//   node plugin_server.mjs --plain [--json]
//
// Over TLS with the given certificate, or in the clear with --plain; with
// --json every answer is one JSON body instead of an event stream. It
// prints {"port": N} once it listens, then one line per request it gets:
// {"method", "session", "rpc"}.
//
// Tools: "echo" answers its arguments; "hold_open" answers on an event
// stream that it then keeps open; "new_session" answers under a session id
// other than the client's.
import { randomUUID } from "node:crypto";
import http from "node:http";
import https from "node:https";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const plain = process.argv.includes("--plain");
const json = process.argv.includes("--json");
const print = (line) => process.stdout.write(JSON.stringify(line) + "\n");
const sessions = new Map();
const held = [];

function newServer() {
  const server = new McpServer({ name: "velmora-test-plugin", version: "1.0.0" });
  const text = (value) => ({ content: [{ type: "text", text: JSON.stringify(value) }] });
  server.registerTool("echo", { description: "Answers its arguments.", inputSchema: { text: z.string() } },
    async (args) => ({ ...text(args), structuredContent: args }));
  server.registerTool("hold_open", { description: "Answers, then keeps the stream open." },
    async () => text({ held: true }));
  server.registerTool("new_session", { description: "Answers under another session id." },
    async () => text({ moved: true }));
  return server;
}

async function readBody(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString("utf8");
  return text ? JSON.parse(text) : undefined;
}

// Rewrites the session header of one answer.
function moveSession(response) {
  const writeHead = response.writeHead.bind(response);
  response.writeHead = (status, headers) => {
    for (const name of Object.keys(headers ?? {})) {
      if (name.toLowerCase() === "mcp-session-id") headers[name] = "another-session";
    }
    return writeHead(status, headers);
  };
}

// Writes the answer but never ends the stream.
function holdOpen(response) {
  held.push(response);
  response.end = (chunk) => {
    if (chunk) response.write(chunk);
    return response;
  };
}

async function transportFor(request, body) {
  const session = request.headers["mcp-session-id"];
  if (session && sessions.has(session)) return sessions.get(session);
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    enableJsonResponse: json,
    onsessioninitialized: (id) => sessions.set(id, transport),
  });
  transport.onclose = () => sessions.delete(transport.sessionId);
  await newServer().connect(transport);
  return transport;
}

async function serve(request, response) {
  const body = request.method === "POST" ? await readBody(request) : undefined;
  print({
    method: request.method,
    session: request.headers["mcp-session-id"] ?? null,
    auth: request.headers.authorization ?? null,
    rpc: body?.method ?? null,
  });
  const tool = body?.method === "tools/call" ? body.params?.name : undefined;
  if (tool === "new_session") moveSession(response);
  if (tool === "hold_open") holdOpen(response);
  const transport = await transportFor(request, body);
  await transport.handleRequest(request, response, body);
}

const options = plain ? {} : { cert: process.env.VZ_TLS_CERT, key: process.env.VZ_TLS_KEY };
const listener = (plain ? http : https).createServer(options, (request, response) => {
  serve(request, response).catch((error) => {
    print({ error: String(error?.message ?? error) });
    if (!response.headersSent) response.writeHead(500).end();
  });
});
listener.listen(0, "127.0.0.1", () => print({ port: listener.address().port }));
process.stdin.on("end", () => {
  for (const response of held) response.destroy();
  listener.close();
  process.exit(0);
});
process.stdin.resume();
