// The routine commands as the screens call them. A run now is exactly once
// per `requestId`: the request is drawn once, when the builder asks for the
// run, and an answer that was lost on the way is asked for again with that
// same request, revision included, never with a refreshed revision. The core
// answers the repeat from the first one's receipt (or, when the first one
// changed the routines without starting, as a conflict that starts nothing).

import { commandReplies } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import type { CadenceRequest } from "./routine_view";

const v = 1;

// One run-now request, fixed once drawn.
export interface RunNowRequest {
  readonly supportedSchemaVersion: number;
  readonly agentId: string;
  readonly routineId: string;
  readonly expectedRevision: string;
  readonly requestId: string;
}

// `requestId` names the run to the core; a new one unless the caller drew it.
export function newRunNowRequest(agentId: string, routineId: string, expectedRevision: string, requestId: string = crypto.randomUUID()): RunNowRequest {
  return Object.freeze({ supportedSchemaVersion: v, agentId, routineId, expectedRevision, requestId });
}

// How often a lost answer is asked for again.
const kRunNowAttempts = 3;

// An answer that did not come through reads as an internal failure; every
// other failure is the core's own answer to the request.
function lost<T>(outcome: Outcome<T>): boolean {
  return !outcome.ok && outcome.failure.kind === "error" && outcome.failure.code === "internal_error";
}

// What the editor sends: the cadence as the core reads it.
export interface RoutineContents {
  name: string;
  prompt: string;
  cadence: CadenceRequest;
  workspaceId: string | null;
}

function wire({ name, prompt, cadence, workspaceId }: RoutineContents) {
  return { name, prompt, cadence, ...(workspaceId === null ? {} : { workspaceId }) };
}

// The marks a visit of the list leaves in the page's performance timeline,
// for measurements: the request sent, its answer back (before its check),
// the answer checked and the first frame that shows the list.
export const kRoutinesMarks = {
  asked: "vz.routines.asked",
  answered: "vz.routines.answered",
  checked: "vz.routines.checked",
  painted: "vz.routines.painted",
};

const checkList = (value: unknown) => {
  performance.mark(kRoutinesMarks.answered);
  const snapshot = commandReplies.list_routines(value);
  performance.mark(kRoutinesMarks.checked);
  return snapshot;
};

export function routinesApi(client: Pick<CommandClient, "call" | "callWith">) {
  return {
    list: () => {
      performance.mark(kRoutinesMarks.asked);
      return client.callWith("list_routines", checkList, { request: { supportedSchemaVersion: v } });
    },
    create: (agentId: string, expectedRevision: string, draft: RoutineContents) =>
      client.call("create_routine", {
        request: { supportedSchemaVersion: v, agentId, expectedRevision, draft: wire(draft) },
      }),
    update: (agentId: string, routineId: string, expectedRevision: string, update: RoutineContents) =>
      client.call("update_routine", {
        request: { supportedSchemaVersion: v, agentId, routineId, expectedRevision, update: wire(update) },
      }),
    setEnabled: (agentId: string, routineId: string, enabled: boolean, expectedRevision: string) =>
      client.call("set_routine_enabled", {
        request: { supportedSchemaVersion: v, agentId, routineId, enabled, expectedRevision },
      }),
    // Sends `request` unchanged until an answer comes through.
    runNow: async (request: RunNowRequest) => {
      const send = () => client.call("run_routine_now", { request: { ...request } });
      let outcome = await send();
      for (let attempt = 1; attempt < kRunNowAttempts && lost(outcome); ++attempt) outcome = await send();
      return outcome;
    },
    // Opens the native confirmation; answers once the builder chose.
    remove: (agentId: string, routineId: string, expectedRevision: string) =>
      client.call("delete_routine", {
        request: { supportedSchemaVersion: v, agentId, routineId, expectedRevision },
      }),
  };
}

export type RoutinesApi = ReturnType<typeof routinesApi>;
