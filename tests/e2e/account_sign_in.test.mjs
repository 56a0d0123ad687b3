// The account in settings against a fake hosted service over loopback TLS
// (tests/support/sign_in_service, its throw-away authority set through the
// setting): offline with no account by default, terminals and all; the
// hosted service entered and taken up after a restart; a sign-in whose
// browser does not load the page at first, opened again from the screen
// and followed through; then a sign-out, confirmed on a list of the running
// terminal, that ends it. The browser is an `xdg-open` of the test's own
// that fetches the page with curl and follows the site on to the callback;
// the session is kept in a real gnome-keyring on the test's bus.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { clickNamed, type } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { Child, until } from "./support/processes.mjs";
import { Keys } from "./support/webdriver.mjs";
import { kPanes, openNewTerminal, openWorkspace, storeWorkspace, waitForPhase } from "./support/workspace.mjs";

const kWorkspace = "b1000000-0000-4000-8000-000000000106";

let desktop;
let service;
let keyring;
let app;

// Starts the fake hosted service; answers the addresses it printed.
async function startService() {
  if (!process.env.VZ_SIGN_IN_SERVICE) throw new Error("VZ_SIGN_IN_SERVICE names no program");
  const folder = join(desktop.home, "service");
  mkdirSync(folder, { recursive: true });
  service = new Child(process.env.VZ_SIGN_IN_SERVICE, [folder], { stdio: ["pipe", "pipe", "pipe"] });
  const line = await until("the sign-in service", () => service.output.split("\n").find((text) => text.startsWith("{")));
  return JSON.parse(line);
}

// gnome-keyring on the program's bus, its login keyring unlocked.
async function startKeyring() {
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: desktop.bus, HOME: desktop.home,
    XDG_DATA_HOME: join(desktop.home, "data"), XDG_RUNTIME_DIR: join(desktop.home, "runtime") };
  keyring = new Child("gnome-keyring-daemon", ["--foreground", "--components=secrets", "--unlock"], { env, stdio: ["pipe", "pipe", "pipe"] });
  keyring.process.stdin.end("velmora-test-password");
  const owned = () =>
    execFileSync("dbus-send", ["--bus=" + desktop.bus, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { encoding: "utf8" }).includes("boolean true");
  await until("the keyring on the bus", () => (owned() ? true : undefined), 20000, 100);
}

// The browser: the first address it is given it only notes (a browser that
// never came up); from then on it loads each one and follows the redirects.
function installBrowser(hosted) {
  const bin = join(desktop.home, "browser-bin");
  mkdirSync(bin, { recursive: true });
  const opened = join(desktop.home, "opened-links");
  writeFileSync(
    join(bin, "xdg-open"),
    [
      "#!/bin/sh",
      `printf '%s\\n' "$1" >> '${opened}'`,
      `[ "$(wc -l < '${opened}')" -gt 1 ] || exit 0`,
      `exec curl -sS -L --max-time 10 --cacert '${hosted.caFile}' --resolve '${hosted.site}' -o /dev/null "$1"`,
      "",
    ].join("\n"),
  );
  chmodSync(join(bin, "xdg-open"), 0o755);
  const script = readFileSync(desktop.wrapper, "utf8").replace("#!/bin/sh\n", `#!/bin/sh\nexport PATH='${bin}':"$PATH"\n`);
  writeFileSync(desktop.wrapper, script);
  return opened;
}

const openSettings = () => app.session.press(",", [Keys.control]);
const accountText = (text) =>
  app.waitFor(`the account to show ${text}`, `return document.querySelector(".vz-account")?.textContent.includes(arguments[0]) || null;`, 60000, [text]);

async function relaunch() {
  await app?.quit();
  app = await desktop.launch();
  await app.ready();
}

before(async () => {
  desktop = await Desktop.start("account_sign_in");
  const hosted = await startService();
  desktop.hosted = hosted;
  await startKeyring();
  desktop.opened = installBrowser(hosted);
  await relaunch();
});

after(async () => {
  await app?.quit();
  await service?.stop();
  await keyring?.stop();
  await desktop?.stop();
});

test("offline by default, a terminal still starts", async () => {
  await openSettings();
  await accountText("Working offline, no account");
  await app.screenshot("offline");
  await relaunch();
  storeWorkspace(desktop, kWorkspace, "offline-project");
  await relaunch();
  await openNewTerminal(app, kWorkspace);
});

test("the hosted service entered in settings is taken up after a restart", async () => {
  const { apiOrigin, webOrigin, caFile } = desktop.hosted;
  await openSettings();
  await clickNamed(app, ".vz-account button", "Use a hosted service");
  await type(app, '.vz-account input[name="apiOrigin"]', apiOrigin);
  await type(app, '.vz-account input[name="webOrigin"]', webOrigin);
  await type(app, '.vz-account input[name="caFile"]', caFile);
  await clickNamed(app, ".vz-account button", "Save hosted service");
  await accountText("Restart Velmora to apply the hosted service setting.");
  await relaunch();
  await openSettings();
  await accountText("Not signed in");
  await accountText(`Hosted service: ${apiOrigin}`);
});

test("a sign-in whose page did not load is opened again, then signing out ends the running terminal", async () => {
  await clickNamed(app, ".vz-account button", "Sign in");
  await accountText("Waiting for the browser. Finish signing in there.");
  await app.screenshot("waiting-for-browser");
  await clickNamed(app, ".vz-account button", "Open the page again");
  await accountText("Signed in as Ada (ada@example.com)");
  await accountText("Credits: 1,250");
  const opened = readFileSync(desktop.opened, "utf8").trim().split("\n");
  assert.equal(opened.length, 2, "the page was opened once and once again");
  assert.ok(opened[0].startsWith(`${desktop.hosted.webOrigin}login/velmora-zenth?`), opened[0]);
  await app.screenshot("signed-in");

  // The workspace's pane, started offline, starts again for the account.
  await openWorkspace(app, kWorkspace);
  await waitForPhase(app, 0, "running");
  await openSettings();
  await clickNamed(app, ".vz-account button", "Sign out");
  const listed = await app.waitFor("the sign-out confirmation", `
    const dialog = document.querySelector('.vz-account [role="alertdialog"]');
    return dialog ? [...dialog.querySelectorAll("li")].map((item) => item.textContent) : null;`);
  assert.equal(listed.filter((line) => line.startsWith("Terminal: ")).length, 1, JSON.stringify(listed));
  await app.screenshot("sign-out-confirmation");
  await clickNamed(app, '.vz-account [role="alertdialog"] button', "Sign out");
  await accountText("Not signed in");
  // The account's terminal ended with it.
  await openWorkspace(app, kWorkspace);
  const shown = await app.waitFor("the workspace with no running terminal", `const panes = (() => { ${kPanes} })();
    const said = document.querySelector(".vz-workspace")?.textContent ?? "";
    return panes.every((pane) => pane.phase !== "running") && said.includes("Sign in to continue.") ? panes : null;`);
  assert.ok(shown.every((pane) => pane.phase !== "running"), JSON.stringify(shown));
  await app.screenshot("signed-out");
});
