// The hosted service for window tests: the fake hosted service program
// (vz-fake-hosted-service) over loopback TLS, a real gnome-keyring on the program's
// bus for the session, and a browser of the test's own as `xdg-open` (curl
// with the fake's authority, following the site on to the program's
// callback). The setting is entered in Settings, as a user does.

import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { clickNamed, type } from "./chat.mjs";
import { Child, until } from "./processes.mjs";
import { Keys } from "./webdriver.mjs";

const kBalance = JSON.stringify({ balance: 1250, cycleBalance: 1000, purchasedBalance: 250, currentCycleGranted: 2000,
  currentCycleSpent: 1000, lifetimeGranted: 2000, lifetimeSpent: 750 });

// Starts the fake hosted service with the browser sign-in, a credit balance
// and Auto's script: "turn 1" to "turn 3" and then done for the task "Three
// turns", "goodbye" for any other. Answers the addresses it printed and the
// child to stop.
export async function startSignInService(desktop) {
  if (!process.env.VZ_FAKE_HOSTED_SERVICE) throw new Error("VZ_FAKE_HOSTED_SERVICE names no program");
  const folder = join(desktop.home, "service");
  mkdirSync(folder, { recursive: true });
  const child = new Child(process.env.VZ_FAKE_HOSTED_SERVICE, ["--ca-file", join(folder, "authority.pem")], { stdio: ["pipe", "pipe", "pipe"] });
  const lines = () => child.output.split("\n").filter((text) => text.startsWith("{"));
  const first = await until("the hosted service", () => lines()[0]);
  const commands = [
    { signIn: { code: "d".repeat(64) } },
    { answer: { method: "GET", path: "/credits/balance", body: kBalance } },
    { autopilot: { task: "Three turns", prompts: ["turn 1", "turn 2", "turn 3"], done: "three turns done", otherwise: "goodbye" } },
  ];
  for (const command of commands) child.process.stdin.write(JSON.stringify(command) + "\n");
  await until("the hosted service's script", () => (lines().length > commands.length ? true : undefined));
  const printed = JSON.parse(first);
  return { child, ...printed, apiOrigin: printed.origin };
}

// Sends the fake hosted service one command line and answers its reply.
export async function tellService(hosted, command) {
  // Whole lines only: a long reply may be read in pieces.
  const replies = () => {
    const output = hosted.child.output;
    return output.slice(0, output.lastIndexOf("\n") + 1).split("\n").filter((text) => text.startsWith("{"));
  };
  const before = replies().length;
  hosted.child.process.stdin.write(JSON.stringify(command) + "\n");
  return JSON.parse(await until("the hosted service's reply", () => replies()[before]));
}

// gnome-keyring on the program's bus, its login keyring unlocked.
export async function startKeyring(desktop) {
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: desktop.bus, HOME: desktop.home,
    XDG_DATA_HOME: join(desktop.home, "data"), XDG_RUNTIME_DIR: join(desktop.home, "runtime") };
  const keyring = new Child("gnome-keyring-daemon", ["--foreground", "--components=secrets", "--unlock"], { env, stdio: ["pipe", "pipe", "pipe"] });
  keyring.process.stdin.end("velmora-test-password");
  const owned = () =>
    execFileSync("dbus-send", ["--bus=" + desktop.bus, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { encoding: "utf8" }).includes("boolean true");
  await until("the keyring on the bus", () => (owned() ? true : undefined), 20000, 100);
  return keyring;
}

// The browser, first on the program's search path. With `firstNeverLoads`
// the first address it is given it only notes (a browser that never came
// up); every other one it loads, following the redirects. Answers the file
// of the addresses it was given, one a line.
export function installBrowser(desktop, hosted, { firstNeverLoads = false } = {}) {
  const bin = join(desktop.home, "browser-bin");
  mkdirSync(bin, { recursive: true });
  const opened = join(desktop.home, "opened-links");
  writeFileSync(
    join(bin, "xdg-open"),
    [
      "#!/bin/sh",
      `printf '%s\\n' "$1" >> '${opened}'`,
      firstNeverLoads ? `[ "$(wc -l < '${opened}')" -gt 1 ] || exit 0` : "",
      `exec curl -sS -L --max-time 10 --cacert '${hosted.caFile}' --resolve '${hosted.site}' -o /dev/null "$1"`,
      "",
    ].join("\n"),
  );
  chmodSync(join(bin, "xdg-open"), 0o755);
  const script = readFileSync(desktop.wrapper, "utf8").replace("#!/bin/sh\n", `#!/bin/sh\nexport PATH='${bin}':"$PATH"\n`);
  writeFileSync(desktop.wrapper, script);
  return opened;
}

export const openSettings = (app) => app.session.press(",", [Keys.control]);

// Waits until the account section of Settings shows `text`.
export function accountText(app, text) {
  return app.waitFor(`the account to show ${text}`, `return document.querySelector(".vz-account")?.textContent.includes(arguments[0]) || null;`, 60000, [text]);
}

// Enters the hosted service in Settings and waits for the restart notice.
export async function enterHostedService(app, hosted) {
  await openSettings(app);
  await clickNamed(app, ".vz-account button", "Use a hosted service");
  await type(app, '.vz-account input[name="apiOrigin"]', hosted.apiOrigin);
  await type(app, '.vz-account input[name="webOrigin"]', hosted.webOrigin);
  await type(app, '.vz-account input[name="caFile"]', hosted.caFile);
  await clickNamed(app, ".vz-account button", "Save hosted service");
  await accountText(app, "Restart Velmora to apply the hosted service setting.");
}
