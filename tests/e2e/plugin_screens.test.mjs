// The Plugins screen of the real window, with gnome-keyring on the session's
// private bus: the 29 plugins in catalog order with their states, a key
// plugin's Connect that opens the core's setup page on loopback in the
// browser and shows "Finish in your browser", and its Cancel. Then GitHub
// connected in full: the browser fills the setup page with a token, the core
// checks the account against a stand-in of GitHub's MCP server (the official
// SDK's server over TLS, under GitHub's host name, which a test build routes
// to this machine) and shows its label; its Disconnect asks in the native
// dialog, kept once and confirmed once. Then GitHub connected again and an
// Agent's turn on a fake Claude Code that lists what the plugin gateway
// serves it: GitHub's tools, and none once the Agent's plugin switch,
// saved into its profile, turns GitHub off.
// Commands served: plugin_connections, plugin_connection_action,
// update_agent_profile.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { answerDialog, createAgent, installAgentClaude, openAgent } from "./support/agents.mjs";
import { clickNamed, type, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { startKeyring } from "./support/hosted.mjs";
import { Child, until } from "./support/processes.mjs";

const kNames = [
  "X", "Diruru", "vidIQ", "Higgsfield", "fal", "YouTube", "GitHub", "Linear", "Stripe", "RevenueCat", "Cloudflare",
  "Gmail", "Supabase", "Vercel", "Shopify", "Slack", "Notion", "Sentry", "Resend", "Meta Ads", "Google Ads", "Ryze AI",
  "Blender", "Unreal Engine", "Unity", "QuickBooks", "PostHog", "Zernio", "Paddle",
];

const kServer = join(dirname(fileURLToPath(import.meta.url)), "..", "support", "mcp", "plugin_server.mjs");
const kToken = "ghp_window_test_token";

let desktop;
let keyring;
let github;
let app;
let opened;
let keyFile;

// A browser that notes each address; once the test has left a key in
// `keyFile` it also loads the setup page and submits that key, as a user
// pasting it would.
function installBrowser() {
  const bin = join(desktop.home, "browser-bin");
  mkdirSync(bin, { recursive: true });
  opened = join(desktop.home, "opened-links");
  keyFile = join(desktop.home, "key-to-paste");
  const script = [
    "#!/bin/sh",
    `printf '%s\\n' "$1" >> '${opened}'`,
    `[ -f '${keyFile}' ] || exit 0`,
    "(",
    // The page opens once and gives its cookie, which the submission carries.
    `  jar=$(mktemp)`,
    `  state=$(curl -sS --max-time 20 -c "$jar" "$1" | sed -n "s/.*name='state' value='\\([^']*\\)'.*/\\1/p" | head -n 1)`,
    `  origin=$(printf '%s' "$1" | sed -n 's#^\\(http://127\\.0\\.0\\.1:[0-9]*\\)/.*#\\1#p')`,
    `  curl -sS --max-time 20 -o /dev/null -b "$jar" -H "Origin: $origin" --data-urlencode "state=$state" --data-urlencode "key=$(cat '${keyFile}')" "$1"`,
    `  rm -f "$jar"`,
    ") >/dev/null 2>&1 &",
    "",
  ].join("\n");
  writeFileSync(join(bin, "xdg-open"), script);
  chmodSync(join(bin, "xdg-open"), 0o755);
  const wrapper = readFileSync(desktop.wrapper, "utf8").replace("#!/bin/sh\n", `#!/bin/sh\nexport PATH='${bin}':"$PATH"\n`);
  writeFileSync(desktop.wrapper, wrapper);
}

// GitHub's hosted MCP server as the SDK's server over TLS, with a
// certificate for its host name that the program is told to trust.
async function startGitHub() {
  const folder = join(desktop.home, "github");
  mkdirSync(folder, { recursive: true });
  const [cert, key] = [join(folder, "cert.pem"), join(folder, "key.pem")];
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-days", "2", "-subj", "/CN=api.githubcopilot.com", "-addext", "subjectAltName=DNS:api.githubcopilot.com",
    "-keyout", key, "-out", cert], { stdio: "ignore" });
  const env = { ...process.env, VZ_TLS_CERT: readFileSync(cert, "utf8"), VZ_TLS_KEY: readFileSync(key, "utf8") };
  // It serves until its standard input ends.
  const child = new Child(process.execPath, [kServer, "--json"], { env, stdio: ["pipe", "pipe", "pipe"] });
  const first = await until("the GitHub stand-in", () => child.output.split("\n").find((line) => line.startsWith("{")));
  const { port } = JSON.parse(first);
  const wrapper = readFileSync(desktop.wrapper, "utf8").replace(
    "#!/bin/sh\n", `#!/bin/sh\nexport VZ_TEST_PLUGIN_PORT=${port} VZ_TEST_PLUGIN_TRUST='${cert}'\n`);
  writeFileSync(desktop.wrapper, wrapper);
  return child;
}

before(async () => {
  desktop = await Desktop.start("plugin_screens");
  keyring = await startKeyring(desktop);
  installBrowser();
  github = await startGitHub();
  installAgentClaude(desktop);
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  await app?.quit();
  await keyring?.stop();
  await github?.stop();
  await desktop?.stop();
});

const rowState = (id, state) =>
  waitWith(
    app,
    `${id} ${state}`,
    `const row = document.querySelector('.vz-plugin[data-plugin="' + arguments[0] + '"]');
     return row?.dataset.state === arguments[1] ? row.textContent : null;`,
    [id, state],
    60000,
  );

test("the Plugins screen lists the 29 plugins, connects a key plugin in the browser and cancels it", async () => {
  await clickNamed(app, ".vz-rail-item", "Plugins");
  const names = await waitWith(
    app,
    "the 29 plugins",
    `const names = [...document.querySelectorAll(".vz-plugin h2")].map((h) => h.textContent);
     return names.length === 29 ? names : null;`,
  );
  assert.deepEqual(names, kNames);
  assert.match(await rowState("x", "preview"), /Preview/);
  assert.match(await rowState("gmail", "unavailable"), /Unavailable/);
  assert.match(await rowState("github", "disconnected"), /Not connected/);
  await app.screenshot("listed");

  await clickNamed(app, '.vz-plugin[data-plugin="github"] button', "Connect");
  assert.match(await rowState("github", "connecting"), /Finish in your browser/);
  await app.screenshot("connecting");
  await clickNamed(app, '.vz-plugin[data-plugin="github"] button', "Cancel");
  assert.match(await rowState("github", "disconnected"), /Not connected/);
  const links = await waitForFile(opened);
  assert.match(links, /^http:\/\/(127\.0\.0\.1|localhost):\d+\//m);
});

test("GitHub connects with a token pasted on the setup page, shows its label and disconnects once confirmed", async () => {
  writeFileSync(keyFile, kToken);
  await clickNamed(app, '.vz-plugin[data-plugin="github"] button', "Connect");
  assert.match(await rowState("github", "connected"), /Connected · GitHub · 3 tools/);
  await app.screenshot("connected");

  // "Keep connected" changes nothing and shows nothing.
  await clickNamed(app, '.vz-plugin[data-plugin="github"] button', "Disconnect");
  await answerDialog(desktop, "Disconnect plugin", false, app);
  await waitWith(app, "the kept disconnect settled", `return document.querySelector('.vz-plugin[data-plugin="github"] button')?.disabled === false || null;`);
  assert.match(await rowState("github", "connected"), /GitHub · 3 tools/);
  assert.equal(await app.session.execute('return document.querySelector(".vz-plugins [role=alert]");'), null);

  await clickNamed(app, '.vz-plugin[data-plugin="github"] button', "Disconnect");
  await answerDialog(desktop, "Disconnect plugin", true, app);
  assert.match(await rowState("github", "disconnected"), /Not connected/);
  const list = await app.invoke("plugin_connections", {});
  assert.ok(list.ok, JSON.stringify(list));
  assert.deepEqual(list.ok.find((entry) => entry.id === "github"), { id: "github", state: "disconnected", account: null, message: null });
});

// Sends `prompt` in the open chat and answers the chat's `nth` reply once
// its turn ends.
async function reply(prompt, nth) {
  await type(app, ".vz-chat-composer textarea", prompt);
  await clickNamed(app, ".vz-chat-composer button", "Send");
  return waitWith(
    app,
    `reply ${nth}, to "${prompt}"`,
    `const all = document.querySelectorAll(".vz-chat-view .vz-chat-item-assistant");
     const ended = document.querySelector(".vz-chat-view")?.dataset.status !== "running";
     return ended && all.length >= arguments[0] ? all[arguments[0] - 1].textContent.trim() : null;`,
    [nth],
    60000,
  );
}

// The fake Claude Code answers "which plugin tools" with what the gateway
// it was given served it: its tools, the connected plugins its search tool
// names and GitHub's tools.
test("an Agent's plugin switch is saved in its profile and takes GitHub out of its next turn's gateway", async () => {
  await clickNamed(app, '.vz-plugin[data-plugin="github"] button', "Connect");
  assert.match(await rowState("github", "connected"), /GitHub · 3 tools/);
  await clickNamed(app, ".vz-rail-item", "Agents");
  await createAgent(app, { name: "Scout", purpose: "Reads the news." });
  const agentId = await app.session.execute('return document.querySelector(".vz-agents-detail")?.dataset.agentId;');
  await openAgent(app, "Scout", "Chats");
  await clickNamed(app, ".vz-agents-chat-bar button", "New chat");
  await app.waitFor("the new chat", 'return document.querySelector(".vz-chat-view")?.dataset.threadId ? true : null;');
  const first = await reply("which plugin tools do you see?", 1);
  assert.match(first, /^gateway tools: .*\bplugin_search_tools\b/);
  assert.match(first, /; connected: github; github tools: github__echo, github__hold_open, github__new_session$/);

  await openAgent(app, "Scout", "Profile");
  await clickNamed(app, '.vz-agents-plugins input[role="switch"]', "GitHub");
  await clickNamed(app, ".vz-agents-form button", "Save profile");
  await waitWith(app, "the saved profile", `return document.querySelector(".vz-agents-form [role=status]")?.textContent === "Saved." || null;`);
  const read = await app.invoke("load_agent_profile", { request: { supportedSchemaVersion: 1, agentId } });
  assert.ok(read.ok, JSON.stringify(read));
  assert.deepEqual(read.ok.disabledPluginIDs, ["github"]);

  await openAgent(app, "Scout", "Chats");
  await app.waitFor("the first reply again", 'return document.querySelector(".vz-chat-view .vz-chat-item-assistant") ? true : null;');
  const second = await reply("which plugin tools now?", 2);
  // The Agent's own tools still come through the gateway; GitHub is neither
  // listed nor searchable.
  assert.equal(second.split(";")[0], first.split(";")[0]);
  assert.doesNotMatch(second, /github__/);
  assert.match(second, /; connected: none; github tools: refused \(.*blocked by the plugin's permission policy\.\)$/);
});

async function waitForFile(path) {
  for (let i = 0; i < 200; ++i) {
    if (existsSync(path)) return readFileSync(path, "utf8");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${path} never appeared`);
}
