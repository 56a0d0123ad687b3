// axe-core over the real window: each audit runs the library over the page
// as it stands and keeps its violations under the screen's name; every
// violation found is printed, so the same file run against another build
// (VZ_DESKTOP_PROGRAM) tells its count. With VZ_SHOTS set, each screen's
// screenshot is also written there.

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { painted } from "./agents.mjs";
import { waitWith } from "./chat.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const kAxe = readFileSync(resolve(here, "../../../web/app/node_modules/axe-core/axe.min.js"), "utf8");
const shots = process.env.VZ_SHOTS;
if (shots) mkdirSync(shots, { recursive: true });

// The window at 1280 × 800, the page told of its new size.
export async function windowAt1280(app) {
  await app.session.call("POST", "/window/rect", { width: 1280, height: 800 });
  await waitWith(app, "the window at 1280 × 800", "return window.innerWidth === 1280 && window.innerHeight <= 800 || null;", [], 10000).catch(() => {});
}

export class Audits {
  found = [];

  constructor(app) {
    this.app = app;
  }

  // Runs axe-core over the page and keeps its violations under `screen`.
  // The page's policy refuses eval, so the library comes in as the script
  // itself.
  async audit(screen) {
    const { app } = this;
    await painted(app);
    if (shots) writeFileSync(join(shots, `${screen}.png`), await app.session.screenshot());
    await app.screenshot(screen);
    const violations = await app.session.execute(
      `if (!window.axe) { (function () {\n${kAxe}\n}).call(window); }
       return window.axe.run(document, { resultTypes: ["violations"] }).then((result) =>
         result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length,
           targets: v.nodes.slice(0, 3).map((n) => n.target.join(" ")) })));`,
    );
    this.found.push({ screen, violations });
    const line = violations.map((v) => `${v.id} (${v.impact}, ${v.nodes}: ${v.targets.join(", ")})`).join("; ");
    console.log(`axe ${screen}: ${violations.length} violations${line ? `: ${line}` : ""}`);
  }

  // Every serious or critical violation found, as "screen: rule targets".
  grave() {
    return this.found.flatMap(({ screen, violations }) =>
      violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${screen}: ${v.id} ${v.targets.join(", ")}`),
    );
  }
}
