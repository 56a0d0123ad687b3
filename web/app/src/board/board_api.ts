// The ticket and task run commands as the board calls them. Every change is
// one user action with an idempotency key drawn once for it: an answer lost
// on the way is asked for again with that same request, so the store applies
// the change once. Edits name the revision the screen showed.

import { records } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Failure, Outcome } from "../bridge/failure";
import { mark } from "./board_marks";

type Arguments = Record<string, unknown>;

// How often a lost answer is asked for again.
const kAttempts = 3;

// An answer that did not come through reads as an internal failure; every
// other failure is the core's own answer to the request.
export const lost = (failure: Failure) => failure.kind === "error" && failure.code === "internal_error";

// Refusals after which the record must be read again before a new edit.
const kStaleCodes: ReadonlySet<string> = new Set(["revision_conflict", "recovery_conflict"]);

// Whether the record must be read again after `outcome`: the change went
// through, or was refused as made on an older revision.
export const readsAgain = (outcome: Outcome<unknown>) =>
  outcome.ok || (outcome.failure.kind === "error" && kStaleCodes.has(outcome.failure.code));

// The write tools of the board.
export type WriteTool = "save_issue" | "save_comment" | "save_issue_label" | "archive_issue" | "restore_issue";

export type TaskControl = "stop" | "resume" | "retry";

export interface RunChoice {
  workspaceId: string;
  agentId: string;
  reviewerId: string | null;
}

const reviewerOf = (choice: RunChoice) => (choice.reviewerId === null ? {} : { reviewerId: choice.reviewerId });

async function repeatLost<T>(send: () => Promise<Outcome<T>>): Promise<Outcome<T>> {
  let outcome = await send();
  for (let attempt = 1; attempt < kAttempts && !outcome.ok && lost(outcome.failure); ++attempt) outcome = await send();
  return outcome;
}

// The board as the contract checks it, with the marks of its first paint.
function readBoard(client: CommandClient) {
  return client.callWith("ticket_snapshot", (value) => {
    mark("answered");
    const board = records.TicketBoardView(value);
    mark("checked");
    return board;
  });
}

// A read begun with the click that opens the board, before the screen is
// drawn, so that the core reads the board while the page draws the screen.
// The screen's first read takes it while it is this fresh; an older one is
// left, since the board may have changed since it was read.
const kEarlyReadFreshMs = 1_000;
const earlyReads = new WeakMap<CommandClient, { at: number; read: ReturnType<typeof readBoard> }>();

export function readBoardEarly(client: CommandClient): void {
  earlyReads.set(client, { at: performance.now(), read: readBoard(client) });
}

function takeEarlyRead(client: CommandClient) {
  const early = earlyReads.get(client);
  earlyReads.delete(client);
  return early !== undefined && performance.now() - early.at < kEarlyReadFreshMs ? early.read : null;
}

export function boardApi(client: CommandClient) {
  return {
    board: () => readBoard(client),
    // The screen's first read: the read begun with the click that opened
    // it, when there is a fresh one.
    firstBoard: () => takeEarlyRead(client) ?? readBoard(client),
    // A task's history, read with its detail: the board leaves it out.
    history: (taskId: string) => client.call("ticket_history", { request: { issueId: taskId } }),
    // One user action: a fresh key, fixed for its repeats. The answer is
    // the store's result (a saved task's detail, say); the board is read
    // again after a change.
    write: (tool: WriteTool, fields: Arguments) => {
      const request = { tool, arguments: { ...fields, idempotencyKey: crypto.randomUUID() } };
      return repeatLost(() => client.call("ticket_call", { request }));
    },
    connect: (name: string, readOnly: boolean) => client.call("ticket_connect", { request: { name, readOnly } }),
    configuration: (id: string) => client.call("ticket_configuration", { request: { id } }),
    revoke: (id: string) => client.call("ticket_revoke", { request: { id } }),
    recover: () => client.call("ticket_recover"),
    runs: () => client.call("task_execution_snapshot"),
    refreshRuns: () => client.call("task_execution_refresh"),
    clearRunError: () => client.call("task_execution_clear_error"),
    validate: (choice: RunChoice) =>
      client.call("task_validate_selection", {
        request: { workspaceId: choice.workspaceId, agentId: choice.agentId, ...reviewerOf(choice) },
      }),
    // `receipt` is drawn once per run dialog, so a second click starts no
    // second run.
    execute: (taskId: string, choice: RunChoice, newProject: boolean, receipt: string) => {
      const request = { taskId, workspaceId: choice.workspaceId, agentId: choice.agentId, ...reviewerOf(choice), receipt, newProject };
      return repeatLost(() => client.call("task_execute", { request }));
    },
    // A fresh receipt per click.
    control: (taskId: string, action: TaskControl) => {
      const request = { taskId, action, receipt: crypto.randomUUID() };
      return repeatLost(() => client.call("task_control", { request }));
    },
  };
}

export type BoardApi = ReturnType<typeof boardApi>;
