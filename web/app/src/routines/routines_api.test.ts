import { describe, expect, it } from "vitest";

import { CommandClient } from "../bridge/command_client";
import { FakeBridge } from "../../test/fake_bridge";
import { newRunNowRequest, routinesApi } from "./routines_api";

const kAgent = "a0000000-0000-4000-8000-000000000001";
const kRoutine = "b0000000-0000-4000-8000-000000000001";
const kRevision = "0".repeat(64);
const kSnapshot = { schemaVersion: 1, routines: [], agentRevisions: [], runNowAvailability: { available: true, reason: "" } };

describe("run now", () => {
  it("asks again for a lost answer with the very same request", async () => {
    let calls = 0;
    const bridge = new FakeBridge({
      run_routine_now: () => {
        if (++calls === 1) throw new Error("the answer was lost");
        return { started: false, replayed: true, threadId: null, runId: null, snapshot: kSnapshot };
      },
    });
    const request = newRunNowRequest(kAgent, kRoutine, kRevision);
    const outcome = await routinesApi(new CommandClient(bridge)).runNow(request);
    expect(outcome.ok).toBe(true);
    const sent = bridge.callsOf("run_routine_now").map((call) => call.args.request);
    expect(sent).toEqual([request, request]);
  });

  it("takes the core's own refusal as the answer", async () => {
    const bridge = new FakeBridge({
      run_routine_now: () => {
        throw { code: "routine_conflict", message: "These routines changed. Reload them before trying again." };
      },
    });
    const outcome = await routinesApi(new CommandClient(bridge)).runNow(newRunNowRequest(kAgent, kRoutine, kRevision));
    expect(outcome).toEqual({
      ok: false,
      failure: { kind: "error", code: "routine_conflict", message: "These routines changed. Reload them before trying again." },
    });
    expect(bridge.callsOf("run_routine_now")).toHaveLength(1);
  });

  it("draws a new request id for each run the builder asks for", () => {
    expect(newRunNowRequest(kAgent, kRoutine, kRevision).requestId).not.toEqual(newRunNowRequest(kAgent, kRoutine, kRevision).requestId);
  });
});
