// An agent's side of a plugin gateway session that runs the tool calls it is
// given: the official MCP client with its streamable HTTP transport and a
// bearer header connects, lists the tools, runs each call in turn and prints
// one JSON line per step for the C++ test to compare.
//
//   VZ_GATEWAY_TOKEN=<token> node gateway_steps.mjs <url> '<[{"name", "arguments"}...]>'
//
// The token travels in the environment, never on the command line.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, steps] = process.argv.slice(2);
const token = process.env.VZ_GATEWAY_TOKEN ?? "";
const print = (line) => process.stdout.write(JSON.stringify(line) + "\n");

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "velmora-gateway-test", version: "1.0.0" });
client.onerror = () => {};

try {
  await client.connect(transport);
  const listed = await client.listTools();
  print({ step: "tools", names: listed.tools.map((tool) => tool.name) });
  for (const step of JSON.parse(steps)) {
    try {
      print({ step: step.name, result: await client.callTool(step) });
    } catch (error) {
      print({ step: step.name, code: error.code, message: error.message });
    }
  }
  await client.close();
} catch (error) {
  print({ step: "failed", message: String(error?.message ?? error) });
}
