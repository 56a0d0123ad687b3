// The fake hosted service program the window tests sign in to: it prints
// its origin and authority file, serves what a test scripts over TLS that
// only its authority vouches for, signs in with the test's code, holds a
// request it was told never to answer, records the requests and leaves
// nothing behind once its input closes.
// Commands served: none (the program alone, without the desktop).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { request } from "node:https";
import { createInterface } from "node:readline";
import { test } from "node:test";

function start() {
  const program = process.env.VZ_FAKE_HOSTED_SERVICE;
  assert.ok(program, "VZ_FAKE_HOSTED_SERVICE names no program");
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(JSON.parse(line)));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const send = (command) => {
    const answer = next();
    child.stdin.write(JSON.stringify(command) + "\n");
    return answer;
  };
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return { child, first: next(), send, exited };
}

function fetch(origin, ca, method, path, body = "") {
  return new Promise((resolve, reject) => {
    const req = request(new URL(path, origin), { method, ca, headers: { "content-type": "application/json" } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

test("serves scripted answers, the sign-in pages and Auto's steps over its own authority's TLS, holds a hung request, until its input closes", async () => {
  const service = start();
  const { origin, caFile } = await service.first;
  assert.match(origin, /^https:\/\/127\.0\.0\.1:\d+\/$/);
  const ca = readFileSync(caFile, "utf8");
  assert.match(ca, /BEGIN CERTIFICATE/);

  // Trusted only through the authority it printed.
  await assert.rejects(fetch(origin, undefined, "GET", "/agents/ai"), /self[- ]signed|unable to verify|certificate/i);

  assert.deepEqual(await service.send({ answer: { method: "POST", path: "/agents/ai", status: 201, body: '{"id":"row-1"}' } }), { ok: true });
  const drafted = await fetch(origin, ca, "POST", "/agents/ai?x=1", '{"prompt":"A reviewer"}');
  assert.equal(drafted.status, 201);
  assert.equal(drafted.body, '{"id":"row-1"}');
  assert.equal((await fetch(origin, ca, "GET", "/unscripted")).status, 404);

  assert.deepEqual(await service.send({ signIn: { code: "d".repeat(64) } }), { ok: true });
  const back = encodeURIComponent("http://127.0.0.1:9/callback?from=login");
  const login = await fetch(origin, ca, "GET", `/login/velmora-zenth?redirect_uri=${back}&state=s1`);
  assert.equal(login.status, 302);
  assert.equal(login.headers.location, `http://127.0.0.1:9/callback?from=login&state=s1&desktopCode=${"d".repeat(64)}`);

  const script = { task: "Two turns", prompts: ["turn 1", "turn 2"], done: "two turns done", otherwise: "goodbye" };
  assert.deepEqual(await service.send({ autopilot: script }), { ok: true });
  const step = async (task, turnsCompleted) =>
    JSON.parse((await fetch(origin, ca, "POST", "/autopilot/next", JSON.stringify({ task, turnsCompleted }))).body).data;
  assert.deepEqual(await step("Two turns", 1), { action: "prompt", prompt: "turn 2" });
  assert.deepEqual(await step("Two turns", 2), { action: "complete", reason: "two turns done" });
  assert.deepEqual(await step("Something else", 0), { action: "prompt", prompt: "goodbye" });

  const { requests } = await service.send({ requests: true });
  const posted = requests.find((r) => r.method === "POST");
  assert.equal(posted.target, "/agents/ai?x=1");
  assert.equal(posted.body, '{"prompt":"A reviewer"}');
  assert.equal(posted.headers["content-type"], "application/json");
  assert.deepEqual(await service.send({ nonsense: true }), { error: "unknown command" });

  // A hung answer: the request is recorded, and only the program's end
  // ends it, unanswered.
  assert.deepEqual(await service.send({ answer: { method: "POST", path: "/held", hang: true } }), { ok: true });
  let settled = false;
  const held = fetch(origin, ca, "POST", "/held", "{}").finally(() => (settled = true));
  for (;;) {
    const { requests: now } = await service.send({ requests: true });
    if (now.some((r) => r.target === "/held")) break;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(settled, false, "a hung request is not answered");

  service.child.stdin.end();
  await assert.rejects(held);
  assert.equal(await service.exited, 0);
  assert.equal(existsSync(caFile), false);
});
