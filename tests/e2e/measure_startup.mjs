// Measures how long the desktop program takes from process start to the
// first screen painted on the display, as a user sees it: the program starts
// plainly (no WebDriver) on a private display that is read back until the
// first screen's rail shows. Not a test: run it by hand and read the figures.
//
//   node tests/e2e/measure_startup.mjs [--program PATH] [--runs N]
//
// The first start of a fresh home plays the launch intro; the figures are
// of the routine starts after it. Screen read-back takes a few tens of
// milliseconds per frame, so each figure is late by up to one frame.

import { parseArgs } from "node:util";

import { Desktop } from "./support/desktop.mjs";
import { until } from "./support/processes.mjs";

const { values } = parseArgs({
  options: { program: { type: "string" }, runs: { type: "string", default: "7" } },
});
if (values.program) process.env.VZ_DESKTOP_PROGRAM = values.program;
process.env.VZ_DESKTOP_PROGRAM ||= new URL("../../build/dev/app/velmora-zenth-desktop", import.meta.url).pathname;

// A point of the rail of the centred main window, and the rail's colour in
// the default palette.
const kRailPoint = [200, 500];
const kRail = "#121212";

async function firstScreenMs(desktop) {
  const program = desktop.startPlain();
  try {
    const seenAt = await until(
      "the first screen",
      async () => ((await desktop.display.capture()).at(...kRailPoint) === kRail ? process.hrtime.bigint() : undefined),
      60000,
      0,
    );
    const started = await desktop.startedNs();
    return Number(BigInt(Date.now()) * 1000000n - (process.hrtime.bigint() - seenAt) - started) / 1e6;
  } finally {
    await program.stop();
  }
}

const desktop = await Desktop.start("measure_startup");
try {
  const intro = await firstScreenMs(desktop);
  const routine = [];
  for (let i = 0; i < Number(values.runs); ++i) routine.push(await firstScreenMs(desktop));
  routine.sort((a, b) => a - b);
  const median = routine[Math.floor(routine.length / 2)];
  console.log(`program: ${process.env.VZ_DESKTOP_PROGRAM}`);
  console.log(`first start (with the launch intro): ${intro.toFixed(0)} ms`);
  console.log(`routine starts, process start to first screen: ${routine.map((ms) => ms.toFixed(0)).join(", ")} ms`);
  console.log(`median ${median.toFixed(0)} ms, best ${routine[0].toFixed(0)} ms`);
} finally {
  await desktop.stop();
}
