// Design Mode's page script in a real WebKitGTK view: WebKit's own small
// browser under a private X server, driven through WebKitWebDriver with real
// pointer and key input, on pages of a loopback server of this test. The
// script is evaluated in the page's own world, as a browser surface does.
// Briefs are read from a `vzenDesign` message handler that the fixture pages
// stand in themselves (a surface registers none); the page's own clipboard
// path is read from the X clipboard.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { freePort } from "./support/desktop.mjs";
import { Child, until } from "./support/processes.mjs";
import { PrivateDisplay } from "./support/screen.mjs";
import { WebDriverSession, request } from "./support/webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const script = readFileSync(join(root, "browser", "design_mode", "design_mode.js"), "utf8");
const stopSnippet =
  '(function () { var design = window.__vzenDesign; if (design && typeof design.stop === "function") design.stop(); })();';
const modules = join(root, "web", "app", "node_modules");
const browserProgram = process.env.VZ_TEST_BROWSER || "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const driverProgram = process.env.VZ_WEBDRIVER || "WebKitWebDriver";
const run = promisify(execFile);

const Key = {
  shift: "\uE008",
  control: "\uE009",
  alt: "\uE00A",
  escape: "\uE00C",
  enter: "\uE007",
  left: "\uE012",
  up: "\uE013",
  right: "\uE014",
  down: "\uE015",
};

// ---------------------------------------------------------------------------
// Pages.

// Stands in for a native message handler, recording what the picker posts.
const recorder = `<script>
  window.__copies = []; window.__answer = true; window.__pageCopies = [];
  window.webkit = { messageHandlers: { vzenDesign: { postMessage(message) {
    window.__copies.push(message); return window.__answer; } } } };
  document.addEventListener("copy", () => window.__pageCopies.push(String(getSelection())));
</script>`;

const fixtureBody = `
<main>
  <section class="list">
    <p class="item first">One</p><p class="item">Two</p><p class="item">Three</p>
  </section>
  <div id="card" class="card">Say "hi"   there</div>
  <ul><li><span class="x">A</span></li><li><span class="x">B</span></li></ul>
  <aside id="side"><em class="tag w-1/2 hover:x averyveryverylongclassnamethatisover40chars">e1</em><em class="tag">e2</em></aside>
  <footer><em class="tag">e3</em></footer>
  <nav><button id="dup">x</button><button id="dup">y</button></nav>
  <div class="chain"><div class="d"><div class="d"><div class="d"><div class="d"><div class="d"><div class="d"><div class="d"><i>deep</i></div></div></div></div></div></div></div></div>
  <div class="chain"><div class="d"><div class="d"><div class="d"><div class="d"><div class="d"><div class="d"><div class="d"><i>deep</i></div></div></div></div></div></div></div></div>
</main>`;

const fixture = `<!doctype html><html><head><title>Fixture "page"</title>${recorder}
<style>
  body { margin: 0; font: 16px/20px Arial, sans-serif; color: #222222; }
  p, span, em, i, button { margin: 0; }
  #card { width: 200px; height: 40px; margin: 10px 20px; padding: 4px; background: #ffffff;
          border: 1px solid #cccccc; border-radius: 6px; color: rgba(0, 0, 0, 0.5); }
</style></head><body>${fixtureBody}</body></html>`;

const row = Array.from({ length: 9 }, (_, i) => `<b id="b${i + 1}">B${i + 1}</b>`).join(" ");
const forms = `<!doctype html><html><head><title>Forms</title>${recorder}
<style>body { margin: 0; font: 16px/20px Arial, sans-serif; } b { display: inline-block; width: 40px; }
  #big span { display: block; word-break: break-all; }</style></head>
<body>
  <p id="row">${row}</p>
  <form id="login" action="/page"><input id="pw" type="password" name="pw" value="hunter2"><button id="go">Go</button></form>
  <p><a id="away" href="/page">away</a></p>
  <p id="words">Some words to select</p>
  <img id="logo" alt="Logo" src="data:image/png;base64,iVBORw0KGgoAAAANSU" width="20" height="20">
  <div id="big"><span data-vzen-note="x" data-keep="y">${"z".repeat(5954)}</span></div>
</body></html>`;

// Hand-made framework markers, as React, Vue and Svelte leave them.
const markers = `<!doctype html><html><head><title>Markers</title>${recorder}</head><body>
  <button id="react">React</button> <span id="vue">Vue</span> <p><em id="svelte">Svelte</em></p> <i id="throws">T</i>
  <script>
    function SaveButton() {}
    function Toolbar() {}
    const memo = { $$typeof: 1, displayName: "Memo", type: function _Inner() {} };
    document.getElementById("react")["__reactFiber$x1"] = { type: "button", return:
      { type: SaveButton, return: { type: memo, return: { type: { render: function ForwardRefThing() {} }, return:
      { type: function Router() {}, return: { type: Toolbar, return: { type: SaveButton, return: null } } } } } } };
    document.getElementById("vue").__vueParentComponent = { type: { __name: "TodoItem", __file: "src/TodoItem.vue" },
      parent: { type: { name: "TodoList" }, parent: { type: { name: "App", __file: "src/App.vue" }, parent: null } } };
    document.getElementById("svelte").parentElement.__svelte_meta = { loc: { file: "src/Card.svelte", line: 4 } };
    Object.defineProperty(document.getElementById("throws"), "__vueParentComponent", { get() { throw new Error("no"); } });
  </script></body></html>`;

// A small React 19 page from the front end's own packages, loaded without a
// bundler through a tiny CommonJS loader.
const reactPage = `<!doctype html><html><head><title>React</title>${recorder}
<script>
  window.process = { env: { NODE_ENV: "production" } };
  const factories = {}; const cache = {};
  window.define = (name, factory) => { factories[name] = factory; };
  window.require = (name) => {
    if (!cache[name]) { const module = { exports: {} }; cache[name] = module; factories[name](module, module.exports); }
    return cache[name].exports;
  };
</script>
<script src="/modules/scheduler"></script><script src="/modules/react"></script>
<script src="/modules/react-dom"></script><script src="/modules/react-dom/client"></script>
</head><body><div id="root"></div>
<script>
  const React = require("react");
  const h = React.createElement;
  function PriceTag({ value }) { return h("strong", { id: "price" }, value); }
  const Card = React.memo(function ProductCard() { return h("div", null, h(PriceTag, { value: "$5" })); });
  function Shop() { return h(React.StrictMode, null, h(React.Suspense, null, h(Card))); }
  require("react-dom/client").createRoot(document.getElementById("root")).render(h(Shop));
</script></body></html>`;

const otherVersion = `<!doctype html><html><head><title>Other</title>${recorder}
<script>window.__vzenDesign = { version: 2, start() {}, stop() { window.__otherStopped = true; } };</script>
</head><body><p id="one">one</p></body></html>`;

const moduleFiles = {
  "/modules/scheduler": ["scheduler", "scheduler/cjs/scheduler.production.js"],
  "/modules/react": ["react", "react/cjs/react.production.js"],
  "/modules/react-dom": ["react-dom", "react-dom/cjs/react-dom.production.js"],
  "/modules/react-dom/client": ["react-dom/client", "react-dom/cjs/react-dom-client.production.js"],
};

function serve(request, response) {
  const path = new URL(request.url, "http://x").pathname;
  const module = moduleFiles[path];
  if (module) {
    const code = readFileSync(join(modules, module[1]), "utf8");
    response.writeHead(200, { "Content-Type": "text/javascript" });
    response.end(`define(${JSON.stringify(module[0])}, function (module, exports) {\n${code}\n});`);
    return;
  }
  const pages = { "/fixture": fixture, "/forms": forms, "/markers": markers, "/react": reactPage, "/other": otherVersion };
  response.writeHead(pages[path] ? 200 : 404, { "Content-Type": "text/html" });
  response.end(pages[path] ?? "<title>page</title><p>page</p>");
}

// ---------------------------------------------------------------------------
// The browser.

let display;
let bus;
let driver;
let session;
let server;
let origin;
let home;

before(async () => {
  home = mkdtempSync(join(tmpdir(), "vz-design-"));
  display = await PrivateDisplay.start(1280, 900);
  const env = { ...process.env, DISPLAY: display.name, HOME: home, XDG_RUNTIME_DIR: home };
  bus = new Child("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { env });
  const address = await until("the session bus", () => bus.output.split("\n").find((line) => line.startsWith("unix:")));
  const port = await freePort();
  driver = new Child(driverProgram, [`--port=${port}`, "--host=127.0.0.1"], {
    env: { ...env, DBUS_SESSION_BUS_ADDRESS: address },
  });
  const base = `http://127.0.0.1:${port}`;
  await until("WebKitWebDriver", async () => {
    const status = await request(base, "GET", "/status", undefined, 2000).catch(() => undefined);
    return status?.ready ? true : undefined;
  });
  session = await WebDriverSession.create(base, {
    "webkitgtk:browserOptions": { binary: browserProgram, args: ["--automation"] },
  });
  await session.call("POST", "/window/rect", { width: 1100, height: 800 });
  server = createServer(serve);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
});

after(async () => {
  await session?.delete().catch(() => {});
  await driver?.stop();
  await bus?.stop();
  await display?.stop();
  server?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

async function load(path) {
  await session.call("POST", "/url", { url: `${origin}${path}` });
  await until(`the page ${path}`, async () =>
    (await session.execute("return document.readyState === 'complete' || undefined;")) ?? undefined);
}

const arm = () => session.execute(script);
const disarm = () => session.execute(stopSnippet);
const copies = () => session.execute("return window.__copies.map((m) => m.text);");

async function centre(css) {
  const point = await session.execute(
    "const e = document.querySelector(arguments[0]); e.scrollIntoView({ block: 'center' });" +
      "const r = e.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
    [css],
  );
  return point;
}

// A real click on the element (or at a point), with modifier keys held.
async function click(target, modifiers = []) {
  const [x, y] = typeof target === "string" ? await centre(target) : target;
  const keys = [
    ...modifiers.map((value) => ({ type: "keyDown", value })),
    { type: "pause", duration: 0 },
    { type: "pause", duration: 0 },
    { type: "pause", duration: 0 },
    ...modifiers.map((value) => ({ type: "keyUp", value })),
  ];
  const pointer = [
    ...modifiers.map(() => ({ type: "pause", duration: 0 })),
    { type: "pointerMove", origin: "viewport", x, y },
    { type: "pointerDown", button: 0 },
    { type: "pointerUp", button: 0 },
  ];
  await session.call("POST", "/actions", {
    actions: [
      { type: "key", id: "keyboard", actions: keys },
      { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: pointer },
    ],
  });
  await session.call("DELETE", "/actions");
}

const press = (key, modifiers) => session.press(key, modifiers);

// Presses Enter and answers the brief it copied.
async function copyWithEnter() {
  const before = (await copies()).length;
  await press(Key.enter);
  const all = await until("the copied brief", async () => {
    const now = await copies();
    return now.length > before ? now : undefined;
  }, 5000);
  return all[all.length - 1];
}

async function briefOf(css, modifiers = []) {
  await press(Key.escape);
  await click(css, modifiers);
  return copyWithEnter();
}

const line = (brief, prefix) => brief.split("\n").find((text) => text.startsWith(prefix));

beforeEach(async () => {
  await load("/blank");
});

// ---------------------------------------------------------------------------

test("the selector names an element by a unique id, usable classes and its place among siblings", async () => {
  await load("/fixture");
  await arm();
  const cases = [
    ["#card", "#card"],
    [".item.first", "p.item.first:nth-of-type(1)"],
    [".item:nth-child(2)", "p.item:nth-of-type(2)"],
    ["li:nth-child(2) .x", "li:nth-of-type(2) > span.x"],
    ["#side em:first-child", "#side > em.tag:nth-of-type(1)"],
    ["nav button:nth-child(2)", "button:nth-of-type(2)"],
    [".chain:nth-of-type(2) i", "div.d > div.d > div.d > div.d > div.d > div.d > div.d > i"],
  ];
  for (const [css, expected] of cases) {
    const brief = await briefOf(css);
    assert.equal(line(brief, "- Selector: "), `- Selector: \`${expected}\``, css);
  }
});

test("the brief of one element reads as the page, viewport, element and its HTML", async () => {
  await load("/fixture#top");
  await arm();
  const [width, height] = await session.execute("return [innerWidth, innerHeight];");
  await click("#card");
  const box = await session.execute(
    "const r = document.getElementById('card').getBoundingClientRect();" +
      "return [r.width, r.height, r.left, r.top].map(Math.round);",
  );
  const brief = await copyWithEnter();
  const expected = [
    `I selected this element in the browser at ${origin}/fixture#top ("Fixture "page"").`,
    `Viewport: ${width}×${height} CSS px.`,
    "",
    "### <div>",
    "- Selector: `#card`",
    '- Text: "Say \\"hi\\" there"',
    `- Box: ${box[0]}×${box[1]} at (${box[2]}, ${box[3]})`,
    "- Styles: display:block; font:400 16px/20px Arial; color:rgba(0,0,0,0.5); background:#ffffff; " +
      "padding:4px; margin:10px 20px; border-radius:6px; border:1px solid #cccccc",
    "",
    "```html",
    '<div id="card" class="card">Say "hi"   there</div>',
    "```",
  ].join("\n");
  assert.equal(brief, expected);
});

test("a note and several elements make a numbered brief; a ninth selection drops the oldest", async () => {
  await load("/forms");
  await arm();
  await click("#b1");
  for (let i = 2; i <= 9; ++i) await click(`#b${i}`, [Key.shift]);
  const brief = await copyWithEnter();
  assert.match(brief, /^I selected these 8 elements in the browser at http:\/\/127\.0\.0\.1:\d+\/forms \("Forms"\)\.$/m);
  const headings = brief.split("\n").filter((text) => text.startsWith("### "));
  assert.deepEqual(headings, [2, 3, 4, 5, 6, 7, 8, 9].map((n, i) => `### ${i + 1}. <b>`));
  assert.equal(line(brief, "- Selector: "), "- Selector: `#b2`");

  // The card lies 10 pixels below the primary element; its note field
  // under the card's first row.
  const [left, bottom] = await session.execute("const r = b9.getBoundingClientRect(); return [r.left, r.bottom];");
  await click([Math.round(Math.max(8, left) + 100), Math.round(bottom + 10 + 50)]);
  const typing = [..."  Fix the spacing  "].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
  await session.call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: typing }] });
  const noted = await copyWithEnter();
  assert.match(noted, /^Viewport: \d+×\d+ CSS px\.\n\nRequest: Fix the spacing\n\n### 1\. <b>$/m);
  await press(Key.escape);

  await click("#b9", [Key.shift]);
  assert.doesNotMatch(await copyWithEnter(), /#b9/, "a second Shift click removes it again");
});

test("Alt picks the parent, the arrow keys move the selection and Escape clears it", async () => {
  await load("/fixture");
  await arm();
  await click(".item:nth-child(2)", [Key.alt]);
  assert.equal(line(await copyWithEnter(), "- Selector: "), "- Selector: `section.list`");
  await click(".item:nth-child(2)");
  const moves = [
    [Key.right, "p.item:nth-of-type(3)"],
    [Key.left, "p.item:nth-of-type(2)"],
    [Key.up, "section.list"],
    [Key.down, "p.item.first:nth-of-type(1)"],
  ];
  for (const [key, selector] of moves) {
    await press(key);
    assert.equal(line(await copyWithEnter(), "- Selector: "), `- Selector: \`${selector}\``);
  }
  await press(Key.escape);
  const before = (await copies()).length;
  await press(Key.enter);
  const [, height] = await session.execute("return [innerWidth, innerHeight];");
  assert.equal(await session.execute("return document.elementFromPoint(10, innerHeight - 5).localName;"), "html");
  await click([10, height - 5]);
  await press(Key.enter);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal((await copies()).length, before, "nothing selected after Escape, and the body is never picked");
});

test("component names and sources come from React, Vue and Svelte markers", async () => {
  await load("/markers");
  await arm();
  const react = await briefOf("#react");
  assert.equal(line(react, "### "), "### <button> — SaveButton ‹ ForwardRefThing ‹ Toolbar");
  const vue = await briefOf("#vue");
  assert.equal(line(vue, "### "), "### <span> — TodoItem ‹ TodoList ‹ App");
  assert.equal(line(vue, "- Source: "), "- Source: src/TodoItem.vue");
  assert.equal(line(await briefOf("#svelte"), "- Source: "), "- Source: src/Card.svelte:5");
  const throwing = await briefOf("#throws");
  assert.equal(line(throwing, "### "), "### <i>", "internals that throw give no hints");
  assert.equal(line(throwing, "- Source: "), undefined);
  assert.equal(await session.execute("return document.querySelectorAll('[data-vzen-probe], [data-vzen-hints]').length;"), 0);
});

test("a React 19 page names its components", { skip: !existsSync(join(modules, "react")) && "no front-end packages" }, async () => {
  await load("/react");
  await until("React's render", async () => (await session.execute("return document.getElementById('price') ? true : undefined;")));
  await arm();
  const brief = await briefOf("#price");
  assert.equal(line(brief, "### "), "### <strong> — PriceTag ‹ ProductCard ‹ Shop");
});

test("passwords, data URLs, long values and the picker's own attributes are trimmed from the HTML", async () => {
  await load("/forms");
  await arm();
  await press(Key.escape);
  await click("#pw");
  await press(Key.up);
  const login = await copyWithEnter();
  assert.equal(line(login, "- Selector: "), "- Selector: `#login`");
  assert.doesNotMatch(login, /hunter2/);
  assert.match(login, /<input id="pw" type="password" name="pw">/);
  const logo = await briefOf("#logo");
  assert.match(logo, /src="data:image\/png;base64,iVBORw0KGg…"/);
  assert.equal(line(logo, "- Text: "), '- Text: "Logo"');
  await press(Key.escape);
  await click("#big span");
  await press(Key.up);
  const big = await copyWithEnter();
  const html = big.slice(big.indexOf("```html\n") + 8, big.lastIndexOf("\n```"));
  const opening = '<div id="big"><span data-keep="y">';
  assert.equal(opening.length + 5954 + "</span></div>".length, 6001);
  const expected = `${opening}${"z".repeat(5954)}</span></div\n<!-- … 1 more characters trimmed -->`;
  assert.ok(html === expected, `${html.length} characters ending ${JSON.stringify(html.slice(-50))}`);
  assert.equal(line(big, "- Text: "), `- Text: "${"z".repeat(160)}…"`);
});

test("links and forms do nothing while Design Mode is on, and again after it is off", async () => {
  await load("/forms");
  await arm();
  await click("#away");
  await click("#go");
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(await session.execute("return location.pathname;"), "/forms");
  await disarm();
  await click("#away");
  await until("the link's page", async () => ((await session.execute("return location.pathname;")) === "/page" || undefined));
});

test("Ctrl+C copies the page's selected text, else the brief", async () => {
  await load("/forms");
  await arm();
  await click("#words");
  await session.execute(
    "const range = document.createRange(); range.selectNodeContents(document.getElementById('words'));" +
      "getSelection().removeAllRanges(); getSelection().addRange(range);",
  );
  const before = (await copies()).length;
  await press("c", [Key.control]);
  await until("the page's own copy", async () =>
    (await session.execute("return window.__pageCopies.includes('Some words to select') || undefined;")));
  assert.equal((await copies()).length, before, "no brief while the page has selected text");
  await session.execute("getSelection().removeAllRanges();");
  await press("c", [Key.control]);
  await until("the brief", async () => ((await copies()).length > before || undefined));
  assert.match((await copies()).at(-1), /- Selector: `#words`/);
});

test("switching on twice leaves one picker; off and on again starts an empty one", async () => {
  await load("/forms");
  await arm();
  await arm();
  assert.equal(await session.execute("return document.querySelectorAll('vzen-design-mode').length;"), 1);
  await click("#b1");
  await disarm();
  assert.equal(await session.execute("return document.querySelectorAll('vzen-design-mode').length;"), 0);
  await disarm();
  await arm();
  const before = (await copies()).length;
  await press(Key.enter);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal((await copies()).length, before, "the new picker has nothing selected");
});

test("a picker of another version is stopped and replaced", async () => {
  await load("/other");
  await arm();
  assert.deepEqual(await session.execute("return [window.__otherStopped, window.__vzenDesign.version];"), [true, 1]);
  assert.match(await briefOf("#one"), /- Selector: `#one`/);
});

test("a false answer of the message handler copies nothing else", async () => {
  await load("/forms");
  await arm();
  await session.execute("window.__answer = false;");
  await click("#b1");
  await copyWithEnter();
  assert.deepEqual(await session.execute("return window.__pageCopies;"), [], "no fallback copy after a refusal");
});

test("without a message handler the brief goes to the clipboard", async () => {
  await load("/page");
  await arm();
  await click("p");
  await press(Key.enter);
  const read = `import gi; gi.require_version("Gtk", "3.0"); from gi.repository import Gtk, Gdk
print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or "", end="")`;
  const text = await until("the clipboard", async () => {
    const { stdout } = await run("/usr/bin/python3", ["-c", read], { env: { ...process.env, DISPLAY: display.name } });
    return stdout.startsWith("I selected this element") ? stdout : undefined;
  }, 10000);
  assert.match(text, /^- Selector: `p`$/m);
});
