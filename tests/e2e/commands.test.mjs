// The command surface of the real program: the settings page reads and
// saves the telemetry choices through the bridge and the command catalog,
// the routines answer their view, and a command whose feature this build
// lacks answers that it is unavailable; a hosted service named through its
// two commands is used from the next start.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";
import { until } from "./support/processes.mjs";
import { Keys } from "./support/webdriver.mjs";

// The program switches telemetry off for the session in CI and when asked
// to; then the choices show as off and cannot change.
const kTelemetryDisabled = process.env.VZEN_TELEMETRY_DISABLED === "1" || process.env.GITHUB_ACTIONS === "true";

let desktop;
let app;

before(async () => {
  desktop = await Desktop.start("commands");
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  await app?.quit();
  await desktop?.stop();
});

const kChecks = `const boxes = [...document.querySelectorAll(".vz-setting:not(.vz-terminal-host):not(.vz-persona) .vz-check input[type=checkbox]")];
  return boxes.length === 2 ? boxes.map((box) => box.checked) : null;`;

test("the settings page shows and saves the telemetry choices through the core", async () => {
  await app.session.press(",", [Keys.control]);
  const initial = kTelemetryDisabled ? [false, false] : [true, true];
  assert.deepEqual(await app.waitFor("the crash report choices", kChecks), initial);
  const file = join(desktop.dataFolder, "telemetry-preferences.json");
  assert.equal(existsSync(file), false, "nothing is saved before the user chooses");

  await app.click(".vz-setting:not(.vz-terminal-host):not(.vz-persona) .vz-check:nth-of-type(2) input");
  if (kTelemetryDisabled) {
    const shown = await app.waitFor("the refusal", `return document.querySelector(".vz-setting [role=alert]")?.textContent ?? null;`);
    assert.equal(shown, "Telemetry is disabled for this session.");
    assert.equal(existsSync(file), false);
    return;
  }
  await until("the saved choice", () => (existsSync(file) ? readFileSync(file, "utf8") : undefined));
  assert.equal(readFileSync(file, "utf8"), '{"diagnostics":true,"analytics":false}');
  // The file is written before the reply reaches the page: wait for the page
  // to show what was saved.
  const shown = await app
    .waitFor("the page's new state", `const checks = (() => { ${kChecks} })(); return checks?.[1] === false ? checks : null;`)
    .catch(async () => app.session.execute(kChecks));
  assert.deepEqual(shown, [true, false]);
  await app.screenshot("saved");

  assert.deepEqual(await app.invoke("telemetry_preferences", {}), { ok: { diagnostics: true, analytics: false } });
});

test("the routines answer their view, in the window's own schema only", async () => {
  const listed = await app.invoke("list_routines", { request: { supportedSchemaVersion: 1 } });
  assert.deepEqual(Object.keys(listed.ok ?? {}), ["schemaVersion", "routines", "agentRevisions", "runNowAvailability"]);
  assert.equal(listed.ok.schemaVersion, 1);
  assert.deepEqual(listed.ok.runNowAvailability, { available: true, reason: "" });
  assert.deepEqual(await app.invoke("list_routines", { request: { supportedSchemaVersion: 2 } }), {
    error: { code: "unsupported_schema", message: "This state was written by a newer Velmora build." },
  });
});

test("a name outside the catalog is refused", async () => {
  assert.deepEqual(await app.invoke("list_routine", { request: {} }), {
    error: { code: "invalid_request", message: "This request is not allowed from this surface." },
  });
});

test("a hosted service named through its commands is used from the next start, without being contacted", async () => {
  const request = { schemaVersion: 1 };
  assert.deepEqual(await app.invoke("hosted_service_settings", { request }), {
    ok: { schemaVersion: 1, settings: null, inUse: false, restartRequired: false, readOnly: false, notice: null },
  });
  const settings = { schemaVersion: 1, apiOrigin: "https://api.velmora.test", webOrigin: "https://velmora.test" };
  assert.deepEqual(
    await app.invoke("save_hosted_service_settings", {
      request: { schemaVersion: 1, settings: { ...settings, apiOrigin: "http://api.velmora.test" } },
    }),
    { error: { code: "invalid_request", message: "The service address must be an https origin such as https://api.example.com." } },
  );
  const saved = await app.invoke("save_hosted_service_settings", { request: { schemaVersion: 1, settings } });
  assert.deepEqual(saved.ok, {
    schemaVersion: 1,
    settings,
    inUse: false,
    restartRequired: true,
    readOnly: false,
    notice: "Restart Velmora to apply the hosted service setting.",
  });

  await app.quit();
  app = await desktop.launch();
  await app.ready();
  const restarted = await app.invoke("hosted_service_settings", { request });
  assert.deepEqual(restarted.ok, { schemaVersion: 1, settings, inUse: true, restartRequired: false, readOnly: false, notice: null });
  assert.match(desktop.programLog(), /auth\.hosted_service_configured/);
});
