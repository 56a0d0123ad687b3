// The Plugins screen of the real window, with gnome-keyring on the session's
// private bus and a browser that only notes the addresses it is given: the
// 29 plugins in catalog order with their states, a key plugin's Connect
// that opens the core's setup page on loopback in the browser and shows
// "Finish in your browser", and its Cancel. Then an Agent's plugin switch,
// saved into the Agent's profile.
// Commands served: plugin_connections, plugin_connection_action,
// update_agent_profile.

import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { createAgent, installAgentClaude, openAgent } from "./support/agents.mjs";
import { clickNamed, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { startKeyring } from "./support/hosted.mjs";

const kNames = [
  "X", "Diruru", "vidIQ", "Higgsfield", "fal", "YouTube", "GitHub", "Linear", "Stripe", "RevenueCat", "Cloudflare",
  "Gmail", "Supabase", "Vercel", "Shopify", "Slack", "Notion", "Sentry", "Resend", "Meta Ads", "Google Ads", "Ryze AI",
  "Blender", "Unreal Engine", "Unity", "QuickBooks", "PostHog", "Zernio", "Paddle",
];

let desktop;
let keyring;
let app;
let opened;

// A browser that notes each address and loads none of them.
function installNotingBrowser() {
  const bin = join(desktop.home, "browser-bin");
  mkdirSync(bin, { recursive: true });
  opened = join(desktop.home, "opened-links");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  const script = readFileSync(desktop.wrapper, "utf8").replace("#!/bin/sh\n", `#!/bin/sh\nexport PATH='${bin}':"$PATH"\n`);
  writeFileSync(desktop.wrapper, script);
}

before(async () => {
  desktop = await Desktop.start("plugin_screens");
  keyring = await startKeyring(desktop);
  installNotingBrowser();
  installAgentClaude(desktop);
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  await app?.quit();
  await keyring?.stop();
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

test("an Agent's plugin switch is saved in its profile", async () => {
  await clickNamed(app, ".vz-rail-item", "Agents");
  await createAgent(app, { name: "Scout", purpose: "Reads the news." });
  const agentId = await app.session.execute('return document.querySelector(".vz-agents-detail")?.dataset.agentId;');
  await openAgent(app, "Scout", "Profile");
  await clickNamed(app, '.vz-agents-plugins input[role="switch"]', "GitHub");
  await clickNamed(app, ".vz-agents-form button", "Save profile");
  await waitWith(app, "the saved profile", `return document.querySelector(".vz-agents-form [role=status]")?.textContent === "Saved." || null;`);
  const read = await app.invoke("load_agent_profile", { request: { supportedSchemaVersion: 1, agentId } });
  assert.ok(read.ok, JSON.stringify(read));
  assert.deepEqual(read.ok.disabledPluginIDs, ["github"]);
});

async function waitForFile(path) {
  for (let i = 0; i < 200; ++i) {
    if (existsSync(path)) return readFileSync(path, "utf8");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${path} never appeared`);
}
