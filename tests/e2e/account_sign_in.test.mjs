// The account in settings against a fake hosted service over loopback TLS
// (vz-fake-hosted-service, its throw-away authority set through the
// setting): offline with no account by default, terminals and all; the
// hosted service entered and taken up after a restart; a sign-in whose
// browser does not load the page at first, opened again from the screen
// and followed through; then a sign-out, confirmed on a list of the running
// terminal, that ends it; signed out, the Routines screen's sentence comes
// with a Sign in that signs in again. The browser is an `xdg-open` of the test's own
// that fetches the page with curl and follows the site on to the callback;
// the session is kept in a real gnome-keyring on the test's bus.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";

import { clickNamed } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { accountText as shown, enterHostedService, installBrowser, openSettings as settings, startKeyring, startSignInService } from "./support/hosted.mjs";
import { kPanes, openNewTerminal, openWorkspace, storeWorkspace, waitForPhase } from "./support/workspace.mjs";

const kWorkspace = "b1000000-0000-4000-8000-000000000106";

let desktop;
let hosted;
let keyring;
let app;

const openSettings = () => settings(app);
const accountText = (text) => shown(app, text);

// The sentences of the Settings sections other than the account's that ask
// for a sign-in or say that presence could not be updated.
const kStaleSentences = `return [...document.querySelectorAll(".vz-settings .vz-error, .vz-settings [role=alert], .vz-settings .vz-provider-failure")]
  .filter((line) => !line.closest(".vz-account") && /Sign in|could not be updated/.test(line.textContent))
  .map((line) => line.textContent);`;
const staleSentences = (what, wanted) =>
  app.waitFor(what, `const said = (() => { ${kStaleSentences} })(); return (${wanted})(said) ? said : null;`);

async function relaunch() {
  await app?.quit();
  app = await desktop.launch();
  await app.ready();
}

before(async () => {
  desktop = await Desktop.start("account_sign_in");
  hosted = await startSignInService(desktop);
  keyring = await startKeyring(desktop);
  desktop.opened = installBrowser(desktop, hosted, { firstNeverLoads: true });
  await relaunch();
});

after(async () => {
  await app?.quit();
  await hosted?.child.stop();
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
  await enterHostedService(app, hosted);
  await relaunch();
  await openSettings();
  await accountText("Not signed in");
  await accountText(`Hosted service: ${hosted.apiOrigin}`);
});

test("a sign-in whose page did not load is opened again, then signing out ends the running terminal", async () => {
  // Signed out, the sections of the account's services say so.
  const before = await staleSentences("the sections asking to sign in", "(said) => said.length >= 5");
  assert.ok(before.some((line) => line.startsWith("Sign in to Velmora before managing Claude accounts.")), JSON.stringify(before));
  await clickNamed(app, ".vz-account button", "Sign in");
  await accountText("Waiting for the browser. Finish signing in there.");
  await app.screenshot("waiting-for-browser");
  await clickNamed(app, ".vz-account button", "Open the page again");
  await accountText("Signed in as Ada (ada@example.com)");
  await accountText("Credits: 1,250");
  // The same page reads them again for the account: none asks any more.
  await staleSentences("the sections read again for the account", "(said) => said.length === 0");
  // Local dictation has no model yet: Voice names the file it needs.
  await app.waitFor("Voice naming the model file", `return document.querySelector(".vz-voice-availability")?.textContent.includes("ggml-large-v3-turbo-q5_0.bin (about 574 MB)") || null;`);
  const opened = readFileSync(desktop.opened, "utf8").trim().split("\n");
  assert.equal(opened.length, 2, "the page was opened once and once again");
  assert.ok(opened[0].startsWith(`${hosted.webOrigin}login/velmora-zenth?`), opened[0]);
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

test("signed out, a screen's sentence comes with Sign in, which signs in through the browser", async () => {
  await clickNamed(app, ".vz-rail-item", "Routines");
  const said = await app.waitFor("the Routines screen's refusal with its Sign in", `
    const line = [...document.querySelectorAll(".vz-routines-page [role=alert]")].find((e) => !e.closest("[inert]"));
    return line?.querySelector(".vz-sign-in-action") ? line.textContent : null;`);
  assert.match(said, /^Sign in to continue\./);
  await app.screenshot("routines-signed-out");
  await clickNamed(app, ".vz-routines-page .vz-sign-in-action", "Sign in");
  await openSettings();
  await accountText("Signed in as Ada (ada@example.com)");
  // Presence, refused while signed out, follows the new session too.
  await staleSentences("the sections read for the new session", "(said) => said.length === 0");
  const opened = readFileSync(desktop.opened, "utf8").trim().split("\n");
  assert.equal(opened.length, 3, JSON.stringify(opened));
});
