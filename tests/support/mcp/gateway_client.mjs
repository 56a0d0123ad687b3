// The agent side of a plugin gateway session: the official MCP client with
// its streamable HTTP transport and a bearer header, as an agent program
// runs it. It initializes, pings, lists the tools and calls two, and prints
// one JSON line per step for the C++ test to compare.
//
//   VZ_GATEWAY_TOKEN=<token> node gateway_client.mjs <url>
//
// The token travels in the environment, never on the command line.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url] = process.argv.slice(2);
const token = process.env.VZ_GATEWAY_TOKEN ?? "";
const print = (line) => process.stdout.write(JSON.stringify(line) + "\n");
const errors = [];

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "velmora-gateway-test", version: "1.0.0" });
client.onerror = (error) => errors.push(String(error?.message ?? error));

try {
  await client.connect(transport);
  print({
    step: "initialize",
    server: client.getServerVersion(),
    instructions: client.getInstructions(),
    capabilities: client.getServerCapabilities(),
    protocolVersion: transport.protocolVersion,
  });
  print({ step: "ping", result: await client.ping() });
  const listed = await client.listTools();
  print({ step: "tools", names: listed.tools.map((tool) => tool.name), nextCursor: listed.nextCursor ?? null });
  print({ step: "call", result: await client.callTool({ name: "echo", arguments: { b: 1, a: "x" } }) });
  try {
    await client.callTool({ name: "fail", arguments: {} });
    print({ step: "refused", code: null });
  } catch (error) {
    print({ step: "refused", code: error.code, message: error.message });
  }
  await client.close();
} catch (error) {
  print({ step: "failed", message: String(error?.message ?? error) });
}
print({ step: "errors", messages: errors });
