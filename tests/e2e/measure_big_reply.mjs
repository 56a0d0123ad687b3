// Measures a very long reply in the real window with the fake `claude`: a
// reply of --reply-bytes (100 MB by default) that the engine writes in
// pieces of --piece-bytes over --reply-seconds into the open chat. Printed:
// when the core had stored the finished turn, when the open chat read as
// finished, the core's resident memory before, at its peak and after the
// page settled (and the peak over the reply's size) and the processor time
// it spent, and the web process's
// peak, its memory after and the processor time it spent from the reply's
// start until the figures are read.
//
// Not a test: run it by hand and read the figures, which carry the load
// average. --rounds repeats it in new homes.
//
//   xvfb-run -a dbus-run-session -- node tests/e2e/measure_big_reply.mjs [--program PATH]
//     [--reply-bytes N] [--piece-bytes N] [--reply-seconds S] [--settle-seconds S] [--rounds N] [--trim]
//
// With --trim, the core's memory after is also read once glibc has given
// its free pages back (malloc_trim through gdb), which tells memory still
// held from memory the allocator keeps for later.

import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { parseArgs } from "node:util";

import { feed, installFakeClaude, newChat, openChatScreen } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { cpuSeconds, webProcesses } from "./support/process_figures.mjs";
import { sql } from "./support/workspace.mjs";

const { values } = parseArgs({
  options: {
    program: { type: "string" },
    "reply-bytes": { type: "string", default: String(100 * 1000 * 1000) },
    "piece-bytes": { type: "string", default: "65536" },
    "reply-seconds": { type: "string", default: "20" },
    "settle-seconds": { type: "string", default: "600" },
    rounds: { type: "string", default: "1" },
    trim: { type: "boolean", default: false },
  },
});
if (values.program) process.env.VZ_DESKTOP_PROGRAM = values.program;
process.env.VZ_DESKTOP_PROGRAM ||= new URL("../../build/dev/app/velmora-zenth-desktop", import.meta.url).pathname;

const replyBytes = Number(values["reply-bytes"]);
const mib = (bytes) => (bytes / (1024 * 1024)).toFixed(0);
const load = () => `load ${loadavg().map((l) => l.toFixed(1)).join(" ")}`;

function rssBytes(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/^VmRSS:\s+(\d+) kB/m)?.[1] ?? 0) * 1024;
  } catch {
    return 0;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The stored chat's status and the length of its last item's text, read
// from the store without loading the payload into this process.
function stored(desktop, id) {
  const row = sql(
    desktop,
    `SELECT json_extract(payload, '$.status'), length(json_extract(payload, '$.items[#-1].text')),
            substr(json_extract(payload, '$.items[#-1].text'), 1, 120), json_array_length(payload, '$.items')
       FROM chat_threads WHERE id = '${id}';`,
  ).trim();
  const [status, length, start, count] = row.split("|");
  return { status, length: Number(length), start, count: Number(count) };
}

async function round(index) {
  const desktop = await Desktop.start(`measure_big_reply_${index}`);
  const control = installFakeClaude(desktop);
  const app = await desktop.launch();
  try {
    await app.ready();
    await openChatScreen(app);
    const id = await newChat(app, "slow big reply");
    const before = rssBytes(app.pid);
    let corePeak = before;
    let webPeak = 0;
    const webCpu = () => webProcesses(app.pid).reduce((sum, p) => sum + cpuSeconds(p.pid), 0);
    const webCpuBefore = webCpu();
    const coreCpuBefore = cpuSeconds(app.pid);
    const start = performance.now();
    let storedAt = null;
    let finishedAt = null;
    let viewStatus = null;
    const flooding = feed(control, `FLOOD ${replyBytes} ${values["piece-bytes"]} ${values["reply-seconds"]}`).then(() =>
      feed(control, "END"),
    );
    const limit = start + Number(values["settle-seconds"]) * 1000;
    let lastStoreCheck = 0;
    while (performance.now() < limit) {
      corePeak = Math.max(corePeak, rssBytes(app.pid));
      webPeak = Math.max(webPeak, ...webProcesses(app.pid).map((p) => p.rssMiB * 1024 * 1024));
      const now = performance.now();
      if (storedAt === null && now - lastStoreCheck > 1000) {
        lastStoreCheck = now;
        const row = stored(desktop, id);
        if (row.status !== "running" && row.status !== "waiting") storedAt = now;
      }
      if (finishedAt === null) {
        viewStatus = await app.session
          .execute(
            `const view = document.querySelector(".vz-chat-view");
             const all = view?.querySelectorAll(".vz-chat-item-assistant") ?? [];
             const last = all.length ? all[all.length - 1] : null;
             return JSON.stringify({ status: view?.dataset.status ?? null, done: last ? last.textContent.includes("flood-done") : false });`,
          )
          .then(JSON.parse)
          .catch(() => null);
        const status = viewStatus?.status;
        if (status !== undefined && status !== null && status !== "running" && status !== "waiting") finishedAt = performance.now();
      }
      if (storedAt !== null && finishedAt !== null) break;
      await sleep(200);
    }
    await flooding;
    await sleep(3000);
    {
      console.log(`stored chat: ${JSON.stringify(stored(desktop, id))}`);
      console.log(desktop.programLog().split("\n").filter((line) => /chat|turn|run\b/i.test(line) && !/portal_listener/.test(line)).slice(-20).join("\n"));
    }
    const after = rssBytes(app.pid);
    const webCpuSpent = webCpu() - webCpuBefore;
    const coreCpuSpent = cpuSeconds(app.pid) - coreCpuBefore;
    const webAfter = Math.max(0, ...webProcesses(app.pid).map((p) => p.rssMiB));
    // What of that is the allocator's free memory rather than data held:
    // the core's RSS once glibc has handed its free pages back.
    let trimmed = "";
    if (values.trim) {
      execFileSync("gdb", ["-p", String(app.pid), "-batch", "-ex", "call (int) malloc_trim(0)"], { stdio: "ignore" });
      const status = readFileSync(`/proc/${app.pid}/status`, "utf8");
      const part = (name) => mib(Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m"))?.[1] ?? 0) * 1024);
      trimmed = `, trimmed ${mib(rssBytes(app.pid))}: anonymous ${part("RssAnon")}, files ${part("RssFile")}, shared ${part("RssShmem")}`;
    }
    const seconds = (at) => (at === null ? "never" : `${((at - start) / 1000).toFixed(1)} s`);
    console.log(
      `round ${index + 1} (${load()}): reply ${mib(replyBytes)} MiB; stored ${seconds(storedAt)}, view finished ` +
        `${seconds(finishedAt)} (last seen ${JSON.stringify(viewStatus)}); core RSS ${mib(before)} -> peak ${mib(corePeak)} ` +
        `(+${mib(corePeak - before)}, ${((corePeak - before) / replyBytes).toFixed(2)}x the reply) -> after ${mib(after)} ` +
        `(+${mib(after - before)}${trimmed}), ${coreCpuSpent.toFixed(1)} s of processor time; web process peak ${mib(webPeak)} MiB, after ${webAfter.toFixed(0)} MiB, ${webCpuSpent.toFixed(1)} s of processor time`,
    );
  } finally {
    await app.quit().catch(() => {});
    await desktop.stop();
  }
}

for (let i = 0; i < Number(values.rounds); i++) await round(i);
