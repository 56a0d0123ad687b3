// Measures the Plugins screen in the real window: the click on the rail's
// Plugins item to the first painted frame of the 29 plugins, with the page's
// own measures from the list's answer to its rows in the page
// ("vz.plugins.first-draw", the script time of drawing them) and to that
// frame ("vz.plugins.first-paint"); then, over --rounds connects
// of GitHub whose setup page is never loaded, how long after the attempt
// ends (cancelled from outside the screen) the screen's last read of the
// list comes, that is, when its once-a-second poll stops. Not a test: run it
// by hand and read the figures.
//
//   VZ_DESKTOP_PROGRAM=build/dev/app/velmora-zenth-desktop VZ_WEBDRIVER=/usr/bin/WebKitWebDriver \
//     xvfb-run -a dbus-run-session -- node tests/e2e/measure_plugins.mjs [--rounds N]

import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { clickNamed, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { startKeyring } from "./support/hosted.mjs";

const { values } = parseArgs({ options: { rounds: { type: "string", default: "5" } } });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A browser that loads nothing.
function installIdleBrowser(desktop) {
  const bin = join(desktop.home, "browser-bin");
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, "xdg-open"), "#!/bin/sh\nexit 0\n");
  chmodSync(join(bin, "xdg-open"), 0o755);
  const script = readFileSync(desktop.wrapper, "utf8").replace("#!/bin/sh\n", `#!/bin/sh\nexport PATH='${bin}':"$PATH"\n`);
  writeFileSync(desktop.wrapper, script);
}

async function firstPaint(app) {
  return app.session.execute(
    `const button = [...document.querySelectorAll(".vz-rail-item")].find((b) => b.textContent.trim() === "Plugins");
     const t0 = performance.now();
     button.click();
     return new Promise((resolve) => {
       const frame = () => {
         const [measure] = performance.getEntriesByName("vz.plugins.first-paint");
         const rows = document.querySelectorAll(".vz-plugin").length;
         const [drawn] = performance.getEntriesByName("vz.plugins.first-draw");
         if (measure && rows === 29) resolve({ click: performance.now() - t0, draw: drawn.duration, paint: measure.duration });
         else requestAnimationFrame(frame);
       };
       requestAnimationFrame(frame);
     });`,
  );
}

// Connects GitHub, lets the poll run, ends the attempt from outside the
// screen and answers how long after that the screen last read the list.
async function pollStop(app) {
  await clickNamed(app, '.vz-plugin[data-plugin="github"] button', "Connect");
  await waitWith(app, "github connecting", `return document.querySelector('.vz-plugin[data-plugin="github"]')?.dataset.state === "connecting" || null;`);
  await sleep(2500);
  const ended = await app.session.execute(
    `return window.__VZ_SHELL__.invoke("plugin_connection_action", { request: { schemaVersion: 1, id: "github", action: "cancel" } })
       .then(() => performance.now());`,
  );
  await sleep(3000);
  return app.session.execute(
    `const [read] = performance.getEntriesByName("vz.plugins.read");
     const state = document.querySelector('.vz-plugin[data-plugin="github"]').dataset.state;
     return { after: read.startTime - arguments[0], state };`,
    [ended],
  );
}

const desktop = await Desktop.start("measure_plugins");
const keyring = await startKeyring(desktop);
try {
  installIdleBrowser(desktop);
  const app = await desktop.launch();
  await app.ready();
  await sleep(3000);  // past the start-up work
  const painted = await firstPaint(app);
  console.log(`click to the painted list: ${painted.click.toFixed(1)} ms; list answer to its rows drawn: ${painted.draw.toFixed(1)} ms,` +
    ` to its painted frame: ${painted.paint.toFixed(1)} ms`);
  const stops = [];
  for (let round = 0; round < Number(values.rounds); ++round) {
    const stop = await pollStop(app);
    if (stop.state !== "disconnected") throw new Error(`GitHub still ${stop.state}`);
    stops.push(stop.after);
  }
  console.log(`last read of the list after the attempt ended: ${stops.map((ms) => ms.toFixed(0)).join(", ")} ms (most ${Math.max(...stops).toFixed(0)})`);
  await app.quit();
} finally {
  await keyring.stop();
  await desktop.stop();
}
