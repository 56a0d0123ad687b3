import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { showCreateWithAi } from "../../test/create_with_ai";
import { FakeBridge, commandError } from "../../test/fake_bridge";

const kAgent = { id: "a0000000-0000-4000-8000-000000000002", name: "Reviewer", engine: "claude-code", purpose: "Reviews.", createdAtUnixMs: 1 };
const kReady = { schemaVersion: 1, state: "ready", canRequestPermission: false, canStart: true, guidance: "Microphone access is ready. Talk to the orb when you are ready." };

function view(phase: string, more: { level?: number; transcript?: string; error?: [string, string]; draft?: object } = {}) {
  return {
    schemaVersion: 1,
    requestId: "run",
    phase,
    level: more.level ?? 0,
    transcript: more.transcript ?? "",
    error: more.error ? { code: more.error[0], message: more.error[1] } : null,
    draft: more.draft ?? null,
  };
}

// A core whose run answers `reads` in turn (the last repeats).
function core(reads: (() => unknown)[], availability: () => unknown = () => kReady) {
  let read = 0;
  return new FakeBridge({
    hosted_service_settings: () => ({ schemaVersion: 1, inUse: true, restartRequired: false, readOnly: false }),
    read_agent_voice_input_availability: availability,
    request_agent_voice_input_permission: () => kReady,
    start_agent_voice_create: () => view("starting"),
    read_agent_voice_create: () => reads[Math.min(read++, reads.length - 1)]!(),
    stop_agent_voice_create: () => null,
    cancel_agent_voice_create: () => null,
    accept_agent_draft: () => kAgent,
  });
}

const show = showCreateWithAi;

const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const requestOf = (bridge: FakeBridge, command: string, index = 0) => bridge.callsOf(command)[index]?.args.request as Record<string, unknown>;

async function speak(bridge: FakeBridge) {
  const created = show(bridge);
  await wait(0);
  fireEvent.click(screen.getByRole("button", { name: "Create by voice" }));
  await wait(0);
  return created;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("Create an Agent by voice", () => {
  it("listens, transcribes and drafts, then creates the drafted Agent from the review", async () => {
    const bridge = core([
      () => view("listening", { level: 0.4 }),
      () => view("transcribing"),
      () => view("drafting", { transcript: "Make me an Agent that reviews every pull request." }),
      () => view("done", { transcript: "Make me an Agent that reviews every pull request.", draft: { name: "Reviewer", brief: "Reviews every pull request." } }),
    ]);
    const created = await speak(bridge);
    expect(requestOf(bridge, "start_agent_voice_create")).toMatchObject({ supportedSchemaVersion: 1, desiredEngine: "claude-code" });
    await wait(100);
    expect(screen.getByText("Listening. Say what the Agent should do.")).toBeTruthy();
    expect(screen.getByRole("meter", { name: "Input level" }).getAttribute("aria-valuenow")).toBe("40");
    fireEvent.click(screen.getByRole("button", { name: "Done talking" }));
    await wait(100);
    expect(screen.getByText("Transcribing…")).toBeTruthy();
    await wait(100);
    expect(screen.getByText("Drafting the Agent…")).toBeTruthy();
    expect(screen.getByText("Make me an Agent that reviews every pull request.")).toBeTruthy();
    await wait(100);
    expect(screen.getByText("Reviews every pull request.")).toBeTruthy();
    const reads = bridge.callsOf("read_agent_voice_create").length;
    await wait(1000);
    expect(bridge.callsOf("read_agent_voice_create")).toHaveLength(reads);
    fireEvent.click(screen.getByRole("button", { name: "Accept" }));
    await wait(0);
    expect(created).toEqual([kAgent.id]);
    const runId = requestOf(bridge, "start_agent_voice_create").requestId;
    expect(requestOf(bridge, "stop_agent_voice_create").requestId).toBe(runId);
    expect(requestOf(bridge, "accept_agent_draft")).toMatchObject({ requestId: runId, confirmedByBuilder: true });
  });

  it.each(["listening", "transcribing", "drafting"])("is cancelled while %s and then read no more", async (phase) => {
    const bridge = core([() => view(phase)]);
    await speak(bridge);
    await wait(300);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await wait(0);
    expect(requestOf(bridge, "cancel_agent_voice_create").requestId).toBe(requestOf(bridge, "start_agent_voice_create").requestId);
    const reads = bridge.callsOf("read_agent_voice_create").length;
    await wait(1000);
    expect(bridge.callsOf("read_agent_voice_create")).toHaveLength(reads);
    expect(screen.getByRole("button", { name: "Create by voice" })).toBeTruthy();
  });

  const cases: [string, FakeBridge, string][] = [
    ["a start refused", core([]).on("start_agent_voice_create", () => commandError("busy", "Another voice-create request is already active.")), "Another voice-create request is already active."],
    ["a run that fails while drafting", core([() => view("drafting"), () => view("error", { error: ["rateLimited", "Voice transcription is rate limited. Try again shortly."] })]), "Voice transcription is rate limited. Try again shortly."],
    ["a read refused", core([() => commandError("stale_request", "Voice creation was cancelled.")]), "Voice creation was cancelled."],
    ["a read reply that fails its check", core([() => ({ ...view("listening"), level: null })]), "Velmora received an answer it could not read."],
    ["a run done without a draft", core([() => view("done")]), "Velmora received an answer it could not read."],
  ];
  it.each(cases)("shows %s as its sentence, with no phase half drawn", async (_, bridge, sentence) => {
    await speak(bridge);
    await wait(300);
    expect(screen.getByRole("alert").textContent).toBe(sentence);
    expect(screen.queryByRole("meter")).toBeNull();
    expect(screen.queryByRole("button", { name: "Done talking" })).toBeNull();
    const calls = bridge.calls.length;
    await wait(1000);
    expect(bridge.calls).toHaveLength(calls);
  });

  it("asks for the microphone first where it may, then starts", async () => {
    const bridge = core([() => view("listening")], () => ({
      ...kReady,
      state: "permissionRequired",
      canRequestPermission: true,
      canStart: false,
      guidance: "Choose Enable microphone to show the Windows permission prompt.",
    }));
    await speak(bridge);
    expect(bridge.callsOf("start_agent_voice_create")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Enable microphone" }));
    await wait(100);
    expect(requestOf(bridge, "request_agent_voice_input_permission").requestId).toMatch(/^[0-9a-f-]{36}$/);
    expect(bridge.callsOf("start_agent_voice_create")).toHaveLength(1);
    expect(screen.getByText("Listening. Say what the Agent should do.")).toBeTruthy();
  });
});
