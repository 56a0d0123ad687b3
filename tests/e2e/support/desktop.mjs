// The real desktop program as a user runs it, under a private X server and a
// private session bus, with a private home, driven through WebKitWebDriver.
//
// WebKitWebDriver starts the program itself from the session's capabilities
// and passes it no environment of ours, so it starts a wrapper script that
// sets the home, display and bus and then becomes the program (keeping its
// process id, which the script writes down).

import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Child, isRunning, signalGroup, until } from "./processes.mjs";
import { PrivateDisplay } from "./screen.mjs";
import { WebDriverSession, lostResult, request } from "./webdriver.mjs";

export const kWidth = 1600;
export const kHeight = 1000;

const driverProgram = process.env.VZ_WEBDRIVER || "WebKitWebDriver";
export const artifacts = process.env.VZ_E2E_ARTIFACTS || join(tmpdir(), "vz-e2e-artifacts");

export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export class Desktop {
  // Starts the display (and a window manager when asked), the bus and the
  // driver. `name` names the folder of this test's screenshots. The web
  // view composites through the software GL driver under Xvfb, whose
  // shaders the program compiles on its first start and keeps: in the test
  // run's folder that the window tests share, or with `shaderCache` in the
  // private home's cache, from one start to the next (for measurements of
  // a first visit after a start). A run outside the suite without either
  // compiles them at every start.
  static async start(name, { windowManager = false, shaderCache = false } = {}) {
    if (!process.env.VZ_DESKTOP_PROGRAM) throw new Error("VZ_DESKTOP_PROGRAM names no program");
    if (!existsSync(driverProgram) && driverProgram.includes("/")) {
      throw new Error(`${driverProgram} is missing (Debian package webkit2gtk-driver; scripts/install-deps installs it)`);
    }
    const desktop = new Desktop(name);
    desktop.shaderCache = shaderCache;
    try {
      await desktop.#start(windowManager);
    } catch (error) {
      await desktop.stop();
      throw error;
    }
    return desktop;
  }

  constructor(name) {
    this.name = name;
    this.home = mkdtempSync(join(tmpdir(), "vz-e2e-"));
    this.shots = join(artifacts, name);
    mkdirSync(this.shots, { recursive: true });
    this.children = [];
    this.runs = 0;
  }

  async #start(windowManager) {
    this.display = await PrivateDisplay.start(kWidth, kHeight);
    // What the bus starts on demand (the accessibility bus among them) runs
    // with this test's display, home and runtime folder: with the runner's
    // own, every test's accessibility bus would take the same socket under
    // the runner's home, and one test ending would cut the others' off.
    const runtime = join(this.home, "runtime");
    mkdirSync(runtime, { mode: 0o700 });
    const busEnv = { ...process.env, DISPLAY: this.display.name, HOME: this.home, XDG_RUNTIME_DIR: runtime };
    const bus = this.#own(new Child("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { env: busEnv }));
    this.bus = await until("the session bus", () => bus.output.split("\n").find((line) => line.startsWith("unix:")));
    if (windowManager) {
      this.#own(new Child("openbox", ["--sm-disable"], { env: { ...process.env, DISPLAY: this.display.name } }));
      await until("the window manager", async () => ((await this.#windowManagerRuns()) ? true : undefined));
    }
    this.port = await freePort();
    const driver = this.#own(new Child(driverProgram, [`--port=${this.port}`, "--host=127.0.0.1"]));
    this.driver = `http://127.0.0.1:${this.port}`;
    await until(`WebKitWebDriver (${driver.output.trim()})`, async () => {
      const status = await request(this.driver, "GET", "/status", undefined, 2000).catch(() => undefined);
      return status?.ready ? true : undefined;
    });
    this.wrapper = join(this.home, "velmora-zenth-desktop");
    const folders = ["data", "config", "cache", "state"].map((f) => `XDG_${f.toUpperCase()}_HOME='${this.home}/${f}'`);
    writeFileSync(
      this.wrapper,
      [
        "#!/bin/sh",
        `echo $$ > '${this.home}/pid'`,
        `date +%s%N > '${this.home}/started-ns'`,
        `export HOME='${this.home}' ${folders.join(" ")}`,
        `export DISPLAY='${this.display.name}' DBUS_SESSION_BUS_ADDRESS='${this.bus}' ${this.#shaderCacheSetting()}`,
        `exec '${process.env.VZ_DESKTOP_PROGRAM}' "$@" >> '${this.home}/program.log' 2>&1`,
        "",
      ].join("\n"),
    );
    chmodSync(this.wrapper, 0o755);
  }

  // The shader cache's setting in the program's environment (see start()).
  #shaderCacheSetting() {
    if (this.shaderCache) return "";
    const shared = process.env.VZ_E2E_SHADER_CACHE;
    return shared ? `MESA_SHADER_CACHE_DIR='${shared}'` : "MESA_SHADER_CACHE_DISABLE=true";
  }

  async #windowManagerRuns() {
    const { execFile } = await import("node:child_process");
    return new Promise((resolve) => {
      execFile("xprop", ["-root", "-display", this.display.name, "_NET_SUPPORTING_WM_CHECK"], (error, stdout) =>
        resolve(!error && stdout.includes("window id")),
      );
    });
  }

  #own(child) {
    this.children.push(child);
    return child;
  }

  get dataFolder() {
    return join(this.home, "data", "com.velmora.zenth");
  }

  // When the last program start began, in nanoseconds since the epoch.
  async startedNs() {
    const file = join(this.home, "started-ns");
    await until("the program's start", () => (existsSync(file) ? true : undefined));
    return BigInt(readFileSync(file, "utf8").trim());
  }

  programLog() {
    return existsSync(join(this.home, "program.log")) ? readFileSync(join(this.home, "program.log"), "utf8") : "";
  }

  // Starts the program through a new WebDriver session.
  async launch() {
    rmSync(join(this.home, "pid"), { force: true });
    const session = await WebDriverSession.create(
      this.driver,
      { "webkitgtk:browserOptions": { binary: this.wrapper, args: ["--automation"] } },
      90000,
    ).catch((error) => {
      // The driver waits for ever for a program that ended before it
      // connected: say whether it started, still runs, and what it said.
      const pidFile = join(this.home, "pid");
      const pid = existsSync(pidFile) ? Number(readFileSync(pidFile, "utf8")) : null;
      const state = pid === null ? "never started" : isRunning(pid) ? `still runs (pid ${pid})` : `ended (pid ${pid})`;
      error.message += `; the program ${state}; its log ends:\n${this.programLog().split("\n").slice(-40).join("\n")}`;
      throw error;
    });
    const pid = Number(readFileSync(join(this.home, "pid"), "utf8"));
    const startedNs = BigInt(readFileSync(join(this.home, "started-ns"), "utf8").trim());
    return new App(this, session, pid, startedNs, ++this.runs);
  }

  // Starts the program without WebDriver, as a user would.
  startPlain() {
    rmSync(join(this.home, "started-ns"), { force: true });
    return this.#own(
      new Child(this.wrapper, [], { env: { ...process.env, DISPLAY: this.display.name }, stdio: ["ignore", "ignore", "ignore"] }),
    );
  }

  async stop() {
    for (const child of this.children.reverse()) await child.stop();
    await this.display?.stop();
    rmSync(this.home, { recursive: true, force: true });
  }
}

// The page's state and how many calls it has out to the core
// (window.__vzPendingCalls, long polls left out).
function withPending(script) {
  return `const value = (function () { ${script} }).apply(this, arguments);
    return Promise.resolve(value).then((v) => ({ value: v ?? null, pending: window.__vzPendingCalls ?? 0 }));`;
}

async function untilSettled(session, what, script, args, limitMs) {
  const start = Date.now();
  let settledSince = start;
  const wrapped = withPending(script);
  for (;;) {
    // A lost answer tells nothing of the page's calls out to the core.
    let answer = { value: null, pending: 0 };
    try {
      answer = await session.execute(wrapped, args);
    } catch (error) {
      if (!lostResult(error)) throw error;
    }
    const { value, pending } = answer;
    if (value !== null) return value;
    const now = Date.now();
    if (pending > 0) settledSince = now;
    if (now - settledSince > limitMs || now - start > 4 * limitMs) {
      const busy = now - settledSince > limitMs ? `${limitMs} ms with no call out to the core` : `${now - start} ms in all`;
      throw new Error(`timed out waiting for ${what} (${busy})`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Wraps a page function body that finds an element: answers the element
// once it is enabled and has stayed in one place for two frames, else null.
// A click's point is worked out before the click lands, and on a busy
// machine a page still laying out (a line coming in above the element, say)
// moves the element out from under it; a disabled button takes the click
// and does nothing. An element inside an inert part of the page (a screen's
// warm-up laid out out of sight) takes no click either. A page that draws
// no frames (a minimised window) waits a moment instead.
export function steady(findBody) {
  return `const element = (function () { ${findBody} }).apply(this, arguments);
    if (!element || element.disabled || element.closest("[inert]")) return null;
    // A row whose contents the page still skips (content-visibility: auto,
    // decided at its next frame) has no box that WebDriver can click, even
    // where script forces one; a closed list's options never have one.
    const boxed = element.tagName !== "OPTION";
    if (boxed && !element.checkVisibility({ contentVisibilityAuto: true })) return null;
    const box = element.getBoundingClientRect();
    if (boxed && (box.width === 0 || box.height === 0)) return null;
    const x = box.left + box.width / 2, y = box.top + box.height / 2;
    if (boxed && (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight)) {
      element.scrollIntoView({ block: "nearest", inline: "nearest" });
      return null;
    }
    const before = JSON.stringify(box);
    return new Promise((done) => {
      let answered = false;
      const answer = () => {
        if (answered) return;
        answered = true;
        done(element.isConnected && JSON.stringify(element.getBoundingClientRect()) === before ? element : null);
      };
      requestAnimationFrame(() => requestAnimationFrame(answer));
      setTimeout(answer, 250);
    });`;
}

// One run of the program, with its WebDriver session.
export class App {
  constructor(desktop, session, pid, startedNs, run) {
    this.desktop = desktop;
    this.session = session;
    this.pid = pid;
    this.startedNs = startedNs;
    this.run = run;
  }

  // Polls a page function body (given `args` as its arguments) until it
  // returns something other than null or undefined. The limit runs while
  // the page waits for nothing: time in which it had a command out to the
  // core (a busy machine answers late) does not count, up to four times the
  // limit in all.
  waitFor(what, script, limitMs = 30000, args = []) {
    return this.keepingShot(untilSettled(this.session, what, script, args, limitMs));
  }

  // Answers what `waiting` answers; if it fails, the window as it stood is
  // kept beside the test's screenshots first.
  async keepingShot(waiting) {
    try {
      return await waiting;
    } catch (error) {
      await this.keepFailure(error);
      throw error;
    }
  }

  // Keeps the window as it stood beside the test's screenshots and adds what
  // the page showed (its alerts, the focused element, the calls it had out)
  // to `error`, so a failure far from this machine still says what it saw.
  async keepFailure(error) {
    await this.screenshot(`failed-${Date.now()}`).catch(() => {});
    const seen = await this.session
      .execute(`const alerts = [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent.trim()).filter(Boolean);
        const focused = document.activeElement;
        return JSON.stringify({ alerts, focused: focused ? focused.tagName + " " + (focused.getAttribute("aria-label") ?? focused.textContent.trim().slice(0, 40)) : null,
          pending: window.__vzPendingCalls ?? 0 });`)
      .catch((reason) => `unreadable: ${reason.message}`);
    error.message += `; the page showed ${seen}`;
  }

  // The first screen has mounted and painted.
  ready() {
    return this.waitFor("the first screen", 'return document.documentElement.dataset.rendererState === "ready" || null;');
  }

  // Clicks the element once the page shows it, enabled and in place. A
  // click that hides or closes the window may never be answered: give those
  // a short limit and go on.
  async click(css, limitMs) {
    const element = await this.waitFor(css, steady(`return document.querySelector(${JSON.stringify(css)});`));
    await this.session.click(Object.values(element)[0], limitMs);
  }

  // Calls a command from the page as the front end does; answers
  // { ok: value } or { error: failure }.
  async invoke(command, args) {
    await this.start(command, args);
    return this.answer(command);
  }

  // The two halves of `invoke`, for a command that opens a native dialog:
  // the page is not asked anything while the dialog is up, which can hold a
  // script of the driver's until it closes.
  async start(command, args) {
    await this.session.execute(
      `window.__vzCall = null;
       window.__VZ_SHELL__.invoke(arguments[0], arguments[1]).then(
         (ok) => { window.__vzCall = { ok }; }, (error) => { window.__vzCall = { error }; });
       return true;`,
      [command, args],
    );
  }

  answer(command) {
    return this.waitFor(`the answer of ${command}`, "return window.__vzCall;");
  }

  async screenshot(name) {
    writeFileSync(join(this.desktop.shots, `${this.run}-${name}.png`), await this.session.screenshot());
  }

  // Waits for the program to end on its own; its exit status or null.
  async exited(limitMs = 30000) {
    return until("the program to end", () => (isRunning(this.pid) ? undefined : true), limitMs).then(
      () => true,
      () => false,
    );
  }

  // Ends the session; the driver closes the window, which ends the program.
  async quit() {
    await this.session.delete(30000).catch(() => {});
    if (!(await this.exited(30000))) signalGroup(this.pid, "SIGKILL");
  }
}
