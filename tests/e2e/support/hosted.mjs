// The hosted service for window tests: the fake of tests/support/
// sign_in_service over loopback TLS, a real gnome-keyring on the program's
// bus for the session, and a browser of the test's own as `xdg-open` (curl
// with the fake's authority, following the site on to the program's
// callback). The setting is entered in Settings, as a user does.

import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { clickNamed, type } from "./chat.mjs";
import { Child, until } from "./processes.mjs";
import { Keys } from "./webdriver.mjs";

// Starts the fake hosted service; answers the addresses it printed and the
// child to stop.
export async function startSignInService(desktop) {
  if (!process.env.VZ_SIGN_IN_SERVICE) throw new Error("VZ_SIGN_IN_SERVICE names no program");
  const folder = join(desktop.home, "service");
  mkdirSync(folder, { recursive: true });
  const child = new Child(process.env.VZ_SIGN_IN_SERVICE, [folder], { stdio: ["pipe", "pipe", "pipe"] });
  const line = await until("the sign-in service", () => child.output.split("\n").find((text) => text.startsWith("{")));
  return { child, ...JSON.parse(line) };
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
