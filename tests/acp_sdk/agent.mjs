// A small Agent Client Protocol agent on the official SDK's agent-side API,
// for the chat session tests. It serves one connection on standard input and
// output, logs every request and notification as the SDK handed it over
// ({"method", "params"}) to "received.jsonl" in its working folder, and keeps
// its sessions in memory.
//
// Sessions offer the modes "ask" and "code" and take "session/set_mode".
// A prompt streams a thought, a plan, a tool call and its result, and the
// message text "Hello from the SDK agent.", then answers "end_turn" with
// token usage under "_meta".
//
// Switches (environment):
//   VZ_AGENT_AUTH=once|always   "session/new" asks for authentication until
//                               "authenticate" arrives, or always
//   VZ_AGENT_REPLAY=N           "session/load" replays N user message chunks
//                               before it answers
//   VZ_AGENT_BURST=N            a prompt writes N numbered message chunks at
//                               once ("c0 c1 ...") and answers right after
//   VZ_AGENT_MODELS=1           sessions offer a model selector ("model",
//                               choices "fast" and "deep")
//   VZ_AGENT_TURN=wait-cancel   a prompt streams one chunk and waits for
//                               "session/cancel", then answers "cancelled"
//   VZ_AGENT_TURN=stall         a prompt streams one chunk and never answers
//   VZ_AGENT_TURN=exit:N        a prompt streams one chunk and exits with N
//   VZ_AGENT_TURN=permission    a prompt asks for permission to edit first and
//                               tells the answer in its message
//   VZ_AGENT_TURN=command       the same for running a command, which the
//                               client's policy hands to the user
//   VZ_AGENT_TURN=command-choice  asks as "command" does, offering "allow",
//                               "always" (allow_always) and "reject", and
//                               tells which option was chosen
//   VZ_AGENT_TURN=command-wait  asks as "command" does, tells the answer in a
//                               chunk, then waits for "session/cancel" and
//                               answers "cancelled"
//   VZ_AGENT_TURN=files         a prompt reads line 2 of "notes.txt", writes
//                               "out/new.txt" ("hello", or WORD for a prompt
//                               holding "[content:WORD]"), tries to write
//                               beside the working folder and tells what
//                               happened
//   VZ_AGENT_LOG=0              nothing is written to "received.jsonl" (for
//                               benchmarks, where the write would be timed)
//   VZ_AGENT_PIECES=FIFO        a prompt in turn mode "pieces" streams each
//                               line written to that FIFO as one message
//                               chunk, until a line "END"
// A prompt whose text holds "[turn:MODE]" runs that turn as VZ_AGENT_TURN=MODE
// would.
import { appendFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { Readable, Writable } from "node:stream";

import { RequestError, agent, methods, ndJsonStream } from "@agentclientprotocol/sdk";

const env = process.env;
const authMode = env.VZ_AGENT_AUTH ?? "";
const replayCount = Number(env.VZ_AGENT_REPLAY ?? "0");
const burst = Number(env.VZ_AGENT_BURST ?? "0");
const offersModels = env.VZ_AGENT_MODELS === "1";
const defaultTurnMode = env.VZ_AGENT_TURN ?? "";
const logging = env.VZ_AGENT_LOG !== "0";
const piecesFifo = env.VZ_AGENT_PIECES ?? "";

let authenticated = false;
let nextSession = 1;
const sessions = new Map(); // id -> { model, cancel: resolve function of the open turn }

function log(method, params) {
  if (!logging) return;
  appendFileSync("received.jsonl", JSON.stringify({ method, params }) + "\n");
}

function configOptions(model) {
  if (!offersModels) return undefined;
  return [
    {
      id: "model",
      name: "Model",
      category: "model",
      type: "select",
      currentValue: model,
      options: [
        { value: "fast", name: "Fast" },
        { value: "deep", name: "Deep" },
      ],
    },
  ];
}

function sessionAnswer(id) {
  const answer = {
    modes: {
      currentModeId: "code",
      availableModes: [
        { id: "ask", name: "Ask" },
        { id: "code", name: "Code" },
      ],
    },
  };
  const options = configOptions(sessions.get(id).model);
  if (options) answer.configOptions = options;
  return answer;
}

// The lines a test writes to the FIFO, each write read to its end.
async function* fifoLines(path) {
  for (;;) {
    for (const line of (await readFile(path, "utf8")).split("\n")) {
      if (line !== "") yield line;
    }
  }
}

function text(value) {
  return { type: "text", text: value };
}

const app = agent({ name: "velmora-test-agent" })
  .onRequest(methods.agent.initialize, ({ params }) => {
    log("initialize", params);
    return {
      protocolVersion: 1,
      agentCapabilities: { loadSession: true },
      authMethods: [{ id: "cursor_login", name: "Sign in", description: null }],
    };
  })
  .onRequest(methods.agent.authenticate, ({ params }) => {
    log("authenticate", params);
    authenticated = true;
    return {};
  })
  .onRequest(methods.agent.session.new, ({ params }) => {
    log("session/new", params);
    if (authMode === "always" || (authMode === "once" && !authenticated)) {
      throw RequestError.authRequired();
    }
    const sessionId = `sdk-${nextSession++}`;
    sessions.set(sessionId, { model: "fast", cancel: null });
    return { sessionId, ...sessionAnswer(sessionId) };
  })
  .onRequest(methods.agent.session.load, async ({ params, client }) => {
    log("session/load", params);
    sessions.set(params.sessionId, { model: "fast", cancel: null });
    for (let i = 0; i < replayCount; i++) {
      await client.notify(methods.client.session.update, {
        sessionId: params.sessionId,
        update: { sessionUpdate: "user_message_chunk", content: text(`earlier ${i}`) },
      });
    }
    return sessionAnswer(params.sessionId);
  })
  .onRequest(methods.agent.session.setConfigOption, ({ params }) => {
    log("session/set_config_option", params);
    const session = sessions.get(params.sessionId);
    if (!session) throw RequestError.sessionNotFound(params.sessionId);
    if (params.configId !== "model" || !offersModels) throw RequestError.invalidParams(undefined, "no such option");
    if (params.value !== "fast" && params.value !== "deep") throw RequestError.invalidParams(undefined, "no such model");
    session.model = params.value;
    return { configOptions: configOptions(session.model) };
  })
  .onRequest(methods.agent.session.setMode, ({ params }) => {
    log("session/set_mode", params);
    const session = sessions.get(params.sessionId);
    if (!session) throw RequestError.sessionNotFound(params.sessionId);
    if (params.modeId !== "ask" && params.modeId !== "code") throw RequestError.invalidParams(undefined, "no such mode");
    session.mode = params.modeId;
    return {};
  })
  .onNotification(methods.agent.session.cancel, ({ params }) => {
    log("session/cancel", params);
    const session = sessions.get(params.sessionId);
    if (session?.cancel) session.cancel();
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    log("session/prompt", params);
    const sessionId = params.sessionId;
    const session = sessions.get(sessionId);
    if (!session) throw RequestError.sessionNotFound(sessionId);
    const update = (body) => client.notify(methods.client.session.update, { sessionId, update: body });
    const promptText = (params.prompt ?? []).map((block) => block.text ?? "").join("");
    const asked = /\[turn:([a-z0-9:-]+)\]/.exec(promptText);
    const turnMode = asked ? asked[1] : defaultTurnMode;

    if (turnMode.startsWith("exit:") || turnMode === "stall" || turnMode === "wait-cancel") {
      // The cancel is awaited from before the first update, which is what
      // tells the client the turn is under way.
      const cancelled = new Promise((resolve) => {
        session.cancel = resolve;
      });
      await update({ sessionUpdate: "agent_message_chunk", content: text("Working") });
      if (turnMode.startsWith("exit:")) process.exit(Number(turnMode.slice(5)));
      if (turnMode === "stall") return new Promise(() => {});
      await cancelled;
      session.cancel = null;
      return { stopReason: "cancelled" };
    }

    if (turnMode === "pieces" && piecesFifo) {
      for await (const line of fifoLines(piecesFifo)) {
        if (line === "END") break;
        await update({ sessionUpdate: "agent_message_chunk", content: text(line) });
      }
      return { stopReason: "end_turn" };
    }

    if (burst > 0) {
      const chunks = [];
      for (let i = 0; i < burst; i++) {
        chunks.push(update({ sessionUpdate: "agent_message_chunk", content: text(`c${i} `) }));
      }
      await Promise.all(chunks);
      return { stopReason: "end_turn" };
    }

    if (turnMode === "command-wait") {
      // Awaited from before the question, so a cancel sent with the answer
      // is never missed.
      const cancelled = new Promise((resolve) => {
        session.cancel = resolve;
      });
      const answer = await client.request(methods.client.session.requestPermission, {
        sessionId,
        toolCall: { toolCallId: "perm-1", title: "Run the tests", kind: "execute", status: "pending" },
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "reject", name: "Reject", kind: "reject_once" },
        ],
      });
      await update({ sessionUpdate: "agent_message_chunk", content: text(`Answer: ${answer.outcome.optionId ?? answer.outcome.outcome}.`) });
      await cancelled;
      session.cancel = null;
      return { stopReason: "cancelled" };
    }

    let permission = "";
    if (turnMode === "permission" || turnMode === "command" || turnMode === "command-choice") {
      const toolCall =
        turnMode === "permission"
          ? { toolCallId: "perm-1", title: "Edit notes.txt", kind: "edit", status: "pending" }
          : { toolCallId: "perm-1", title: "Run the tests", kind: "execute", status: "pending" };
      const choice = turnMode === "command-choice";
      const options = [{ optionId: "allow", name: "Allow", kind: "allow_once" }];
      if (choice) options.push({ optionId: "always", name: "Always allow", kind: "allow_always" });
      options.push({ optionId: "reject", name: "Reject", kind: "reject_once" });
      try {
        const answer = await client.request(methods.client.session.requestPermission, { sessionId, toolCall, options });
        permission = choice
          ? ` Permission: ${answer.outcome.optionId ?? answer.outcome.outcome}.`
          : ` Permission: ${answer.outcome.outcome}.`;
      } catch (error) {
        permission = ` Permission refused (${error.code}).`;
      }
    }

    if (turnMode === "files") {
      const content = /\[content:([a-z]+)\]/.exec(promptText)?.[1] ?? "hello";
      const told = [];
      const attempt = async (what, call) => {
        try {
          told.push(`${what}: ${await call()}`);
        } catch (error) {
          told.push(`${what}: ${error.code} ${error.message}`);
        }
      };
      const cwd = process.cwd();
      await attempt("read", async () => {
        const read = await client.request(methods.client.fs.readTextFile, { sessionId, path: `${cwd}/notes.txt`, line: 2, limit: 1 });
        return JSON.stringify(read.content);
      });
      await attempt("write", async () => {
        await client.request(methods.client.fs.writeTextFile, { sessionId, path: `${cwd}/out/new.txt`, content });
        return "ok";
      });
      await attempt("outside", async () => {
        await client.request(methods.client.fs.writeTextFile, { sessionId, path: `${cwd}/../outside.txt`, content: "x" });
        return "ok";
      });
      await update({ sessionUpdate: "agent_message_chunk", content: text(told.join("; ")) });
      return { stopReason: "end_turn" };
    }

    await update({ sessionUpdate: "agent_thought_chunk", content: text("Thinking it over.") });
    await update({
      sessionUpdate: "plan",
      entries: [
        { content: "Read the notes", priority: "high", status: "completed" },
        { content: "Answer", priority: "medium", status: "in_progress" },
      ],
    });
    await update({
      sessionUpdate: "tool_call",
      toolCallId: "call-1",
      title: "Read notes.txt",
      kind: "read",
      status: "pending",
      locations: [{ path: "/notes.txt" }],
    });
    await update({
      sessionUpdate: "tool_call_update",
      toolCallId: "call-1",
      status: "completed",
      content: [{ type: "content", content: text("three lines") }],
    });
    await update({ sessionUpdate: "agent_message_chunk", content: text("Hello from ") });
    await update({ sessionUpdate: "agent_message_chunk", content: text("the SDK agent." + permission) });
    return { stopReason: "end_turn", _meta: { usage: { inputTokens: 11, outputTokens: 22 } } };
  });

const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
