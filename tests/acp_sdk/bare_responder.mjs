// The least a JSON-RPC peer on standard input and output can do, for the
// protocol benchmark: read each line, parse it, and answer every request at
// once with JSON.stringify ("initialize" with protocol version 1, anything
// else with an empty result). No SDK and no session state, so a round trip
// through it is our client plus node's own handling of one line each way.
import { createInterface } from "node:readline";

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (message === null || typeof message !== "object" || message.id === undefined) return;
  if (typeof message.method !== "string") return;
  const result = message.method === "initialize" ? { protocolVersion: 1 } : {};
  process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id: message.id, result }) + "\n");
});
