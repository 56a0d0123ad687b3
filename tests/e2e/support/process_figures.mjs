// Processor time and memory of the program's processes, read from /proc,
// for the window tests' and the measurements' figures.

import { readFileSync, readdirSync } from "node:fs";

// The web processes the program started, with their resident set in MiB.
export function webProcesses(pid) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const [, comm, rest] = readFileSync(`/proc/${entry}/stat`, "utf8").trim().match(/^\d+ \((.*)\) (.*)$/);
      if (Number(rest.split(" ")[1]) !== pid || !comm.startsWith("WebKitWebProces")) continue;
      const rollup = readFileSync(`/proc/${entry}/smaps_rollup`, "utf8");
      found.push({ pid: Number(entry), rssMiB: Number(rollup.match(/^Rss:\s+(\d+) kB/m)?.[1] ?? 0) / 1024 });
    } catch {
      // The process ended meanwhile.
    }
  }
  return found;
}

// Processor seconds a process has used so far (user and system).
export function cpuSeconds(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ");
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return NaN;
  }
}

// Processor seconds per thread name of a process (threads of one name
// summed), so that the page's own thread can be told from those that draw.
export function threadSeconds(pid) {
  const out = new Map();
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tasks) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
      const name = Number(tid) === pid ? "main" : stat.match(/\((.*)\)/)[1].replace(/[0-9]+$/, "#");
      const fields = stat.replace(/^.*\) /, "").split(" ");
      out.set(name, (out.get(name) ?? 0) + (Number(fields[11]) + Number(fields[12])) / 100);
    } catch {
      // The thread ended meanwhile.
    }
  }
  return out;
}
