// The browser pane in the real window: a workspace opens a pane on a page
// of a loopback server, navigates, goes back, and the native page follows
// the pane on screen when the split moves, hides with its tab, survives
// bad addresses and an unreachable host, and opens again after a reload of
// the window. What the screen shows is read back from the X server, so the
// native view's place is seen, not the page's idea of it.

import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";

import {
  chooseInMenu,
  clickNamed,
  dragSourceButton,
  installFakeClaude,
  installRecordingOpener,
  openChatScreen,
  startDragSource,
  type,
  xdotool,
} from "./support/chat.mjs";
import { Desktop, freePort, steady } from "./support/desktop.mjs";
import { Keys } from "./support/webdriver.mjs";
import { until } from "./support/processes.mjs";
import { kEnter, openWorkspace, storeWorkspace, storeWorkspaceAfterFirstRun } from "./support/workspace.mjs";

const kWorkspaceId = "6a1f0c3e-2b7d-4e95-8c41-0f9d3b6e2a17";
const kDropWorkspaceId = "0c9e4b7a-5d2f-4c18-9a63-7e1b2d8f4a05";

// Pages of one flat colour each, so the screen tells where the view is.
const kPages = {
  "/magenta": { title: "Magenta page", colour: "#ff00ff" },
  "/cyan": { title: "Cyan page", colour: "#00ffff" },
  // Words already selected to drag into the field; the title tells what the
  // page saw of a drag.
  "/drop": {
    title: "Drop page",
    colour: "#00ff00",
    body: `<p id="words" style="position:absolute;left:20px;top:20px;margin:0;font:40px sans-serif;background:#fff">dragged words</p>
      <input id="field" style="position:absolute;left:20px;top:200px;width:300px;height:50px">
      <script>
        let files = "";
        for (const type of ["dragenter", "dragover", "drop"]) {
          document.addEventListener(type, (e) => { if ([...e.dataTransfer.types].includes("Files")) files += " " + type; }, true);
        }
        document.addEventListener("drop", (e) => {
          document.title = "Dropped " + e.dataTransfer.getData("text/plain") + (files ? ", files seen at" + files : "");
        }, true);
        const words = document.createRange();
        words.selectNodeContents(document.getElementById("words"));
        getSelection().addRange(words);
      </script>`,
  },
  "/offer": {
    title: "Offer page",
    colour: "#ffff00",
    body: '<button id="buy" style="position:absolute;left:40px;top:40px;width:240px;height:90px">Buy now</button>',
  },
};

let desktop;
let opened;
let server;
let base;

before(async () => {
  server = createServer((request, response) => {
    const page = kPages[new URL(request.url, "http://x").pathname];
    if (page === undefined) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    response.end(`<!doctype html><title>${page.title}</title><style>html,body{margin:0;height:100%;background:${page.colour}}</style>${page.body ?? ""}`);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  desktop = await Desktop.start("browser_pane");
  await storeWorkspaceAfterFirstRun(desktop, kWorkspaceId, "harbor");
  installFakeClaude(desktop);
  opened = installRecordingOpener(desktop);
});

after(async () => {
  await desktop?.stop();
  await new Promise((resolve) => server?.close(resolve) ?? resolve());
});

// The pane as the page shows it: phase, surface, the core's view of the
// page, and where its viewport is.
const kPane = `const pane = document.querySelector(".vz-browser:not([data-phase=gone])");
  if (!pane) return null;
  const box = pane.querySelector(".vz-browser-viewport").getBoundingClientRect();
  return {
    phase: pane.dataset.phase,
    surface: pane.dataset.surfaceId ?? null,
    visible: pane.dataset.visible !== undefined,
    loading: pane.dataset.loading !== undefined,
    title: pane.querySelector(".vz-browser-title")?.textContent ?? "",
    address: pane.querySelector('input[aria-label="Address"]').value,
    back: !pane.querySelector('button[aria-label="Back"]').disabled,
    forward: !pane.querySelector('button[aria-label="Forward"]').disabled,
    security: pane.querySelector(".vz-browser-security").dataset.security ?? null,
    notice: pane.querySelector(".vz-browser-notice")?.textContent ?? null,
    box: { x: box.left, y: box.top, width: box.width, height: box.height },
  };`;

function pane(app) {
  return app.session.execute(kPane);
}

// Waits until the pane shows `title` settled (loaded and shown).
function shownPage(app, title) {
  return app.waitFor(`the page "${title}"`, `const pane = (function () { ${kPane} })();
    return pane && pane.phase === "open" && pane.title === arguments[0] && !pane.loading && pane.visible ? pane : null;`, 30000, [title]);
}

// Where `colour` is on the screen: the box of its pixels, or null.
async function onScreen(colour) {
  const frame = await desktop.display.capture();
  const want = [1, 3, 5].map((at) => Number.parseInt(colour.slice(at, at + 2), 16));
  let [left, top, right, bottom] = [Infinity, Infinity, -1, -1];
  for (let y = 0; y < frame.height; y += 1) {
    for (let x = 0; x < frame.width; x += 1) {
      const i = (y * frame.width + x) * 3;
      if (frame.rgb[i] !== want[0] || frame.rgb[i + 1] !== want[1] || frame.rgb[i + 2] !== want[2]) continue;
      left = Math.min(left, x);
      right = Math.max(right, x);
      top = Math.min(top, y);
      bottom = Math.max(bottom, y);
    }
  }
  return right < 0 ? null : { x: left, y: top, width: right - left + 1, height: bottom - top + 1 };
}

// Where the colour is on screen once two looks a moment apart agree.
async function settledOnScreen(colour) {
  let last = null;
  return until(`${colour} standing still on screen`, async () => {
    const seen = await onScreen(colour);
    const same = seen !== null && last !== null && JSON.stringify(seen) === JSON.stringify(last);
    last = seen;
    if (!same) await new Promise((resolve) => setTimeout(resolve, 200));
    return same ? seen : undefined;
  }, 20000);
}

// Waits until the page's colour covers the pane's viewport on screen (the
// window's own place on the screen is `offset`), and answers the offset.
async function followsPane(app, colour, offset = null) {
  let last = null;
  try {
    return await until(`${colour} over the pane`, async () => {
      const [shown, seen] = [await pane(app), await onScreen(colour)];
      last = { shown: shown?.box, seen };
      if (seen === null || shown === null) return undefined;
      const near = (a, b) => Math.abs(a - b) <= 2;
      if (!near(seen.width, shown.box.width) || !near(seen.height, shown.box.height)) return undefined;
      const at = { x: seen.x - shown.box.x, y: seen.y - shown.box.y };
      if (offset !== null && (!near(at.x, offset.x) || !near(at.y, offset.y))) return undefined;
      return at;
    }, 20000, 100);
  } catch (error) {
    error.message += `; the pane was at ${JSON.stringify(last?.shown)}, the colour at ${JSON.stringify(last?.seen)}`;
    (await desktop.display.capture()).savePng(`${desktop.shots}/screen-${Date.now()}.png`);
    await app.keepFailure(error);
    throw error;
  }
}

// The surfaces' profile folders the program holds now.
function profiles() {
  return readdirSync(join(desktop.dataFolder, "browser-profile")).filter((name) => name.startsWith("remote-ephemeral-"));
}

async function goTo(app, url) {
  await type(app, '.vz-browser input[aria-label="Address"]', url + kEnter);
}

// Opens a browser pane in the workspace on the page at `path`, which the
// builder confirms before it opens; answers the pane once the page shows.
async function openBrowserPane(app, workspaceId, path) {
  await openWorkspace(app, workspaceId);
  await app.click('[data-action="openBrowser"]');
  await app.waitFor("a blank browser pane", `return document.querySelector('.vz-browser[data-phase="blank"]') ? true : null;`);
  await goTo(app, `${base}${path}`);
  await app.click('[data-action="confirmBrowser"]');
  return shownPage(app, kPages[path].title);
}

// Drags the seam of the split by `dx` pixels.
async function dragDivider(app, dx) {
  const divider = await app.waitFor("the divider", steady('return document.querySelector(".vz-divider");'));
  const rect = await app.session.call("GET", `/element/${Object.values(divider)[0]}/rect`);
  const x = Math.round(rect.x + rect.width / 2);
  const y = Math.round(rect.y + rect.height / 2);
  const steps = [1, 2, 3, 4].map((n) => ({ type: "pointerMove", x: x + Math.round((dx * n) / 4), y, duration: 60 }));
  await app.session.pointer([{ type: "pointerMove", x, y, duration: 0 }, { type: "pointerDown", button: 0 }, ...steps, { type: "pointerUp", button: 0 }]);
}

// A terminal beside the pane: the page shrinks to its half, then follows
// a drag of the seam.
async function splitBeside(app, first, offset) {
  await app.click('[data-action="splitRight"]');
  await app.waitFor("the terminal beside it", "return document.querySelector('.vz-terminal') ? true : null;");
  const halved = await until("the halved pane", async () => ((await pane(app)).box.width < 0.6 * first.box.width ? true : undefined));
  assert.ok(halved);
  await followsPane(app, "#ff00ff", offset);
  const before = (await pane(app)).box.width;
  // On a busy machine the seam can still be settling where the drag began,
  // so a drag that moved nothing is made again, aimed anew.
  let wider = false;
  for (let attempt = 0; attempt < 3 && !wider; attempt++) {
    await dragDivider(app, 160);
    wider = await until("the wider pane", async () => ((await pane(app)).box.width > before + 120 ? true : undefined), 10000).catch(() => false);
  }
  assert.ok(wider, "a drag of the seam widened the pane");
  await followsPane(app, "#ff00ff", offset);
  await app.screenshot("split-and-dragged");
}

// A reload of the window is a new document: the pane opens its page again
// on a new surface, whose profile folder replaces the old one's.
async function reopensAfterReload(app, first, offset, profile) {
  await app.session.execute("window.__vzBeforeReload = true; setTimeout(() => location.reload(), 0); return true;");
  await until("the new document", async () => {
    const old = await app.session.execute("return window.__vzBeforeReload === true;").catch(() => true);
    return old ? undefined : true;
  });
  await app.ready();
  await app.waitFor("the workspace", "return document.querySelector('.vz-workspace') ? true : null;");
  await app.click('.vz-tab:first-child button[role="tab"]');
  const reopened = await shownPage(app, "Cyan page");
  assert.notEqual(reopened.surface, first.surface);
  await followsPane(app, "#00ffff", offset);
  await until("the old surface's profile gone", () => {
    const now = profiles();
    return now.length === 1 && now[0] !== profile[0] ? true : undefined;
  });
  await app.screenshot("after-reload");
}

test("a browser pane opens, navigates, follows its pane, hides with its tab and opens again after a reload", async () => {
  const app = await desktop.launch();
  try {
    await app.ready();
    const first = await openBrowserPane(app, kWorkspaceId, "/magenta");
    assert.equal(first.address, `${base}/magenta`);
    assert.equal(first.security, "local");
    assert.equal(first.back, false);
    const offset = await followsPane(app, "#ff00ff");
    await app.screenshot("opened");
    const profile = profiles();
    assert.equal(profile.length, 1, "a profile folder of its own");

    await goTo(app, `${base}/cyan`);
    const second = await shownPage(app, "Cyan page");
    assert.equal(second.back, true);
    await followsPane(app, "#00ffff", offset);

    await clickNamed(app, ".vz-browser-toolbar button", "Back");
    const back = await shownPage(app, "Magenta page");
    assert.equal(back.forward, true);
    await followsPane(app, "#ff00ff", offset);

    await splitBeside(app, first, offset);

    // Another tab: the page hides; back on its tab it shows again.
    await app.click(".vz-tab-new");
    await app.waitFor("the page hidden", `const pane = document.querySelector(".vz-browser");
      return pane && pane.dataset.visible === undefined ? true : null;`);
    await until("no magenta on screen", async () => ((await onScreen("#ff00ff")) === null ? true : undefined), 10000, 100);
    await app.click('.vz-tab:first-child button[role="tab"]');
    await shownPage(app, "Magenta page");
    await followsPane(app, "#ff00ff", offset);

    // A script address is refused with the command's sentence; nothing loads.
    await goTo(app, "javascript:alert(1)");
    await app.waitFor("the refusal", `const notice = document.querySelector(".vz-browser-notice");
      return notice && notice.textContent.includes("The browser request is invalid.") ? true : null;`);
    assert.equal((await pane(app)).title, "Magenta page");

    // An unreachable host shows the page's own error; the pane stays usable.
    const closed = await freePort();
    await goTo(app, `http://127.0.0.1:${closed}/`);
    await app.waitFor("the failed load settled", `const pane = document.querySelector(".vz-browser");
      return pane.dataset.loading === undefined && pane.querySelector('input[aria-label="Address"]').value.includes(":${closed}") ? true : null;`);
    await goTo(app, `${base}/cyan`);
    await shownPage(app, "Cyan page");
    await followsPane(app, "#00ffff", offset);

    // A loopback address typed without a scheme loads over http.
    await goTo(app, `${base.slice("http://".length)}/magenta`);
    const bare = await shownPage(app, "Magenta page");
    assert.equal(bare.address, `${base}/magenta`);
    await goTo(app, `${base}/cyan`);
    await shownPage(app, "Cyan page");

    // The user's own browser gets the page.
    await clickNamed(app, ".vz-browser-toolbar button", "Open in browser");
    await until("the page in the user's browser", () =>
      existsSync(opened) && readFileSync(opened, "utf8").includes(`${base}/cyan`) ? true : undefined);

    await reopensAfterReload(app, first, offset, profile);
  } finally {
    await app.quit();
  }
});

// Presses at `from`, moves the pointer in small steps to `to` (past GTK's
// drag threshold first), hovers a moment and lets go, as a hand would.
async function dragWithPointer(from, to) {
  await xdotool(desktop, "mousemove", String(from.x), String(from.y));
  await xdotool(desktop, "mousedown", "1");
  const steps = 24;
  for (let i = 1; i <= steps; i++) {
    const at = (a, b) => String(Math.round(a + ((b - a) * i) / steps));
    await xdotool(desktop, "mousemove", at(from.x, to.x), at(from.y, to.y));
    await new Promise((resolve) => setTimeout(resolve, 30));
  }
  for (const nudge of [1, 0, 1, 0]) {
    await xdotool(desktop, "mousemove", String(to.x + nudge), String(to.y));
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await xdotool(desktop, "mouseup", "1");
}

test("a file dragged from the desktop never reaches a browser page, while text dragged within it does", async () => {
  // A workspace of its own, whose only pane is this browser.
  storeWorkspace(desktop, kDropWorkspaceId, "dock");
  const app = await desktop.launch();
  try {
    await app.ready();
    await openBrowserPane(app, kDropWorkspaceId, "/drop");
    await followsPane(app, "#00ff00");
    const page = await onScreen("#00ff00");
    const field = { x: page.x + 120, y: page.y + 225 };

    const file = join(desktop.home, "secret.txt");
    writeFileSync(file, "not for the page\n");
    const source = startDragSource(desktop, [file]);
    try {
      await dragWithPointer(await dragSourceButton(desktop, source), field);
      const ended = await until("the drag's end", () => source.output.split("\n").find((line) => line.startsWith("drag-")), 20000);
      assert.match(ended, /^drag-failed/, "the page took nothing");
    } finally {
      await source.stop();
    }

    // The page's own text drag still works, and its title tells that no file
    // reached the page before.
    await dragWithPointer({ x: page.x + 60, y: page.y + 45 }, field);
    const dropped = await app.waitFor("the words dropped", `const pane = (function () { ${kPane} })();
      return pane && pane.title.startsWith("Dropped") ? pane.title : null;`, 20000);
    assert.equal(dropped, "Dropped dragged words");
    await app.screenshot("text-dropped");
  } finally {
    await app.quit();
  }
});

test("a chat of a workspace opens a browser beside it, and Design Mode's brief pastes into its composer", async () => {
  const app = await desktop.launch();
  try {
    await app.ready();
    await openChatScreen(app);
    await clickNamed(app, ".vz-chat-new", "New chat");
    await app.click('select[aria-label="New chat engine"] option[value="claude"]');
    await app.click(`select[aria-label="New chat workspace"] option[value="${kWorkspaceId}"]`);
    await clickNamed(app, ".vz-chat-new-form button", "Start chat");
    await app.waitFor("the new chat", 'return document.querySelector(".vz-chat-view")?.dataset.threadId ?? null;');
    await chooseInMenu(app, "Chat actions", "Open a browser beside");
    await app.waitFor("a blank browser beside the chat", `return document.querySelector('.vz-chat-browser .vz-browser[data-phase="blank"]') ? true : null;`);
    await goTo(app, `${base}/offer`);
    await app.click('[data-action="confirmBrowser"]');
    await shownPage(app, "Offer page");
    await followsPane(app, "#ffff00");

    await clickNamed(app, ".vz-browser-toolbar button", "Design Mode");
    await app.waitFor("Design Mode on", `return document.querySelector('.vz-browser button[aria-label="Design Mode"]')?.getAttribute("aria-pressed") === "true" || null;`);
    // Pick the page's button with the pointer and copy the brief with
    // Enter, as a user does in the page itself; on a busy machine the pick
    // or the copy can come after the paste, so the pick is made again when
    // the paste brought no brief.
    const briefScript = `const text = document.querySelector(".vz-chat-composer textarea").value;
      return text.includes("I selected this element in the browser at") ? text : null;`;
    let brief = null;
    for (let attempt = 0; attempt < 3 && !brief; ++attempt) {
      // The surface follows the pane as Design Mode's bar settles: the
      // button is aimed at where the page stands still.
      const page = await settledOnScreen("#ffff00");
      await xdotool(desktop, "mousemove", String(page.x + 160), String(page.y + 85));
      await xdotool(desktop, "click", "1");
      await new Promise((resolve) => setTimeout(resolve, 500 * (attempt + 1)));
      await xdotool(desktop, "key", "Return");
      await new Promise((resolve) => setTimeout(resolve, 500 * (attempt + 1)));
      await app.click(".vz-chat-composer textarea");
      await app.session.press("v", [Keys.control]);
      brief = await app.waitFor("the pasted brief", briefScript, 5000).catch(() => null);
    }
    brief ??= await app.waitFor("the pasted brief", briefScript, 15000);
    assert.match(brief, /Buy now/);
    assert.match(brief, new RegExp(`${base}/offer`));
    await app.screenshot("design-mode-brief");
  } finally {
    await app.quit();
  }
});
