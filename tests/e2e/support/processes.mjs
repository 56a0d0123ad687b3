// Child processes of a test: each leads a process group of its own, so that
// stopping it also ends whatever it started, and nothing outlives the test.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";

import { lostResult } from "./webdriver.mjs";

export class Child {
  constructor(command, args, options = {}) {
    this.command = command;
    this.process = spawn(command, args, { detached: true, stdio: options.stdio ?? ["ignore", "pipe", "pipe"], env: options.env });
    this.output = "";
    this.exited = new Promise((resolve) => {
      this.process.on("exit", (code, signal) => resolve(code ?? `signal ${signal}`));
      this.process.on("error", (error) => resolve(`failed to start: ${error.message}`));
    });
    for (const stream of [this.process.stdout, this.process.stderr]) {
      stream?.setEncoding("utf8");
      stream?.on("data", (text) => {
        this.output += text;
      });
    }
  }

  // Resolves with the exit code (or "signal NAME"), or null after `limitMs`.
  async wait(limitMs) {
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), limitMs);
    });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  // Ends the whole group: politely first, then for sure.
  async stop(limitMs = 5000) {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    signalGroup(this.process.pid, "SIGTERM");
    if ((await this.wait(limitMs)) === null) {
      signalGroup(this.process.pid, "SIGKILL");
      await this.wait(limitMs);
    }
  }
}

export function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    // Already gone.
  }
}

export function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Polls `probe` until it answers something other than undefined, or fails
// the test after `limitMs`. For waiting on other processes (a display, a
// server, a page), never for a duration of our own.
export async function until(what, probe, limitMs = 30000, everyMs = 50) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    let value;
    try {
      value = await probe();
    } catch (error) {
      // WebDriver now and then loses a script's answer: the probe asks again.
      if (!lostResult(error)) throw error;
    }
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${limitMs} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

// `program`, or an error that names the build target making it: for the
// programs that the build makes only when asked by name.
export function builtProgram(program, target) {
  if (!existsSync(program)) {
    throw new Error(`${program} is missing: build it first (cmake --build build/dev --target ${target})`);
  }
  return program;
}
