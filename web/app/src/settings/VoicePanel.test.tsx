import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { VoicePanel, kRecoverySentence } from "./VoicePanel";
import { kExpiredSentence } from "./VocalynImport";

const kDefaults = { schemaVersion: 1, mode: "local", localEngine: null, language: "auto", deviceId: null, cuesEnabled: true };
const kBuiltIn = "0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
const kHeadset = "1f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2b";

function availability(state: string, guidance: string, more: { whisper?: boolean; canRequestPermission?: boolean } = {}) {
  return {
    schemaVersion: 1,
    state,
    canRequestPermission: more.canRequestPermission ?? state === "permissionRequired",
    canStart: state === "ready",
    guidance,
    localEngines: [
      { id: "whisper", label: "Whisper", available: more.whisper ?? false, detail: "Choose the Whisper Turbo Q5 model in Voice settings to enable local dictation." },
      { id: "parakeet", label: "Parakeet", available: false, detail: "An on-device Parakeet engine is not included in this build." },
    ],
  };
}

// A core that keeps what update_dictation_settings is given, as the
// settings store does, and answers it back.
function core(available = availability("permissionRequired", "Enable microphone access to dictate.")) {
  let stored: Record<string, unknown> = { ...kDefaults };
  const bridge = new FakeBridge({
    read_dictation_settings: () => stored,
    update_dictation_settings: (args) => {
      stored = (args.request as { settings: Record<string, unknown> }).settings;
      return stored;
    },
    read_dictation_availability: () => available,
    list_dictation_input_devices: () => ({
      schemaVersion: 1,
      devices: [
        { id: kBuiltIn, name: "Built-in microphone 1", isBluetooth: false },
        { id: kHeadset, name: "Bluetooth microphone 2", isBluetooth: true },
      ],
      selectedId: null,
    }),
  });
  return { bridge, stored: () => stored };
}

function show(bridge: FakeBridge) {
  return render(<VoicePanel client={new CommandClient(bridge)} />);
}

const saves = (bridge: FakeBridge) => bridge.callsOf("update_dictation_settings").map((c) => (c.args.request as { settings: unknown }).settings);

afterEach(() => vi.useRealTimers());

describe("Voice settings", () => {
  it("saves each change and shows the saved settings again after a reopen", async () => {
    const { bridge, stored } = core();
    const shown = show(bridge);
    fireEvent.click(await screen.findByRole("radio", { name: "Velmora cloud" }));
    await waitFor(() => expect(stored().mode).toBe("cloud"));
    const microphone = screen.getByRole("combobox", { name: "Microphone" });
    expect([...microphone.querySelectorAll("option")].map((o) => o.textContent)).toEqual([
      "Automatic (never a Bluetooth microphone)",
      "Built-in microphone 1",
      "Bluetooth microphone 2 (Bluetooth)",
    ]);
    // Two changes before the first is answered: the second keeps the first.
    fireEvent.change(screen.getByRole("combobox", { name: "Language" }), { target: { value: "fr" } });
    fireEvent.change(microphone, { target: { value: kHeadset } });
    await waitFor(() => expect(stored()).toMatchObject({ mode: "cloud", language: "fr", deviceId: kHeadset }));
    fireEvent.click(screen.getByRole("checkbox", { name: /Play sounds/ }));
    await waitFor(() => expect(stored().cuesEnabled).toBe(false));
    // The standard shortcut is sent as the core writes it: left out.
    expect(saves(bridge).every((s) => !Object.hasOwn(s as object, "shortcut"))).toBe(true);
    fireEvent.change(screen.getByRole("combobox", { name: /Dictation shortcut/ }), { target: { value: "custom" } });
    await waitFor(() => expect(stored().shortcut).toEqual({ kind: "custom", chord: { meta: false, control: true, alt: true, shift: false, key: "Space" } }));
    fireEvent.change(screen.getByRole("combobox", { name: "Shortcut key" }), { target: { value: "D" } });
    await waitFor(() => expect((stored().shortcut as { chord: { key: string } }).chord.key).toBe("D"));

    shown.unmount();
    show(bridge);
    expect(((await screen.findByRole("radio", { name: "Velmora cloud" })) as HTMLInputElement).checked).toBe(true);
    expect((screen.getByRole("combobox", { name: "Language" }) as HTMLSelectElement).value).toBe("fr");
    expect((screen.getByRole("combobox", { name: "Microphone" }) as HTMLSelectElement).value).toBe(kHeadset);
    expect((screen.getByRole("checkbox", { name: /Play sounds/ }) as HTMLInputElement).checked).toBe(false);
    expect((screen.getByRole("combobox", { name: "Shortcut key" }) as HTMLSelectElement).value).toBe("D");
  });

  it("does not save a chord without two modifiers, and keeps what the core refused", async () => {
    const { bridge, stored } = core();
    bridge.on("read_dictation_settings", () => ({ ...kDefaults, shortcut: { kind: "custom", chord: { meta: false, control: true, alt: true, shift: false, key: "D" } } }));
    show(bridge);
    const chord = await screen.findByRole("group", { name: "Shortcut chord" });
    fireEvent.click(within(chord).getByRole("checkbox", { name: "Alt" }));
    expect(screen.getByText(/at least one more modifier/)).toBeTruthy();
    expect(saves(bridge)).toEqual([]);

    bridge.on("update_dictation_settings", () => commandError("invalid_request", "Choose an available microphone again."));
    fireEvent.change(screen.getByRole("combobox", { name: "Microphone" }), { target: { value: kBuiltIn } });
    expect((await screen.findByRole("alert")).textContent).toBe("Choose an available microphone again.");
    expect((screen.getByRole("combobox", { name: "Microphone" }) as HTMLSelectElement).value).toBe("");
    expect(stored().deviceId).toBeNull();
  });

  it.each([
    ["the microphone probe", availability("permissionRequired", "Enable microphone access to dictate."), "Enable microphone", "request_dictation_permission"],
    ["the Whisper picker", availability("unavailable", "Choose the Whisper Turbo Q5 model in Voice settings to enable local dictation."), "Choose model…", "select_dictation_whisper_model"],
  ])("offers %s as the one action and shows the availability it answers", async (_, first, action, command) => {
    const { bridge } = core(first);
    bridge.on(command, () => availability("ready", "Ready. Whisper transcribes on this computer; audio stays local.", { whisper: true }));
    show(bridge);
    fireEvent.click(await screen.findByRole("button", { name: action }));
    expect(await screen.findByText("Ready. Whisper transcribes on this computer; audio stays local.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Enable microphone" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Choose model…" })).toBeNull();
    const request = bridge.callsOf(command)[0]!.args.request as Record<string, unknown>;
    expect(request.supportedSchemaVersion).toBe(1);
    if (command === "request_dictation_permission") expect(request.requestId).toMatch(/^[0-9a-f-]{36}$/);
  });

  it("reads the settings again on Try again after a refusal (signed in since)", async () => {
    const { bridge } = core();
    const read = bridge.handlerOf("read_dictation_settings");
    bridge.on("read_dictation_settings", () => commandError("auth_required", "Sign in to continue."));
    show(bridge);
    expect(await screen.findByText("Sign in to continue.")).toBeTruthy();
    expect(screen.queryByRole("radio")).toBeNull();
    bridge.on("read_dictation_settings", read);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByRole("radio", { name: "Velmora cloud" })).toBeTruthy();
  });

  it("says when the stored settings could not be used", async () => {
    const { bridge } = core(availability("unavailable", kRecoverySentence));
    show(bridge);
    expect((await screen.findByRole("alert")).textContent).toContain(kRecoverySentence);
    expect(screen.getByRole("radio", { name: /On this computer/ })).toBeTruthy();
  });
});

const kPreview = {
  schemaVersion: 1,
  previewId: "5c1b2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d",
  sourceFound: true,
  hasPreferences: true,
  vocabularyCount: 12,
  historyCount: 3,
  skippedCount: 2,
  hasImportableData: true,
};

describe("the Vocalyn import", () => {
  it("previews with history and imports", async () => {
    const { bridge } = core();
    bridge.on("preview_vocalyn_import", () => kPreview);
    bridge.on("apply_vocalyn_import", () => ({ schemaVersion: 1, didWrite: true, vocabularyAdded: 10, vocabularyUpdated: 2, historyAdded: 3, historyUpdated: 0, historyIncluded: true }));
    show(bridge);
    fireEvent.click(await screen.findByRole("checkbox", { name: "Include dictation history" }));
    fireEvent.click(screen.getByRole("button", { name: "Preview Vocalyn data" }));
    const list = await screen.findByRole("list", { name: "Vocalyn preview" });
    expect([...list.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["Vocabulary: 12", "History: 3", "Skipped: 2", "Preferences found"]);
    expect(bridge.callsOf("preview_vocalyn_import")[0]!.args.request).toEqual({ supportedSchemaVersion: 1, includeHistory: true });
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    expect(await screen.findByText("Imported from Vocalyn. Vocabulary: 10 added, 2 updated; history: 3 added, 0 updated.")).toBeTruthy();
    expect(bridge.callsOf("apply_vocalyn_import")[0]!.args.request).toEqual({ supportedSchemaVersion: 1, previewId: kPreview.previewId });
  });

  it("takes Import away once the preview is ten minutes old", async () => {
    vi.useFakeTimers();
    const { bridge } = core();
    bridge.on("preview_vocalyn_import", () => ({ ...kPreview, historyCount: null }));
    show(bridge);
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByRole("button", { name: "Preview Vocalyn data" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.queryByText("History: 3")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(10 * 60 * 1000 - 1000));
    expect(screen.getByRole("button", { name: "Import" })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByText(kExpiredSentence)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Import" })).toBeNull();
    expect(bridge.callsOf("apply_vocalyn_import")).toEqual([]);
  });

  it.each([
    ["newer storage", "This Vocalyn dictionary uses newer storage. Legacy JSON import is unavailable; existing data was left unchanged."],
    ["an unreadable folder", "Vocalyn data could not be safely imported. The source and existing library were left unchanged."],
  ])("shows the preview's refusal for %s and nothing of a preview", async (_, sentence) => {
    const { bridge } = core();
    bridge.on("preview_vocalyn_import", () => commandError("invalid_request", sentence));
    show(bridge);
    fireEvent.click(await screen.findByRole("button", { name: "Preview Vocalyn data" }));
    const section = screen.getByRole("region", { name: "Import from Vocalyn" });
    expect((await within(section).findByRole("alert")).textContent).toBe(sentence);
    expect(within(section).queryByRole("list")).toBeNull();
    expect(within(section).queryByRole("button", { name: "Import" })).toBeNull();
  });

  it("shows a preview reply that fails its check as the generic failure, with nothing of it drawn", async () => {
    const { bridge } = core();
    bridge.on("preview_vocalyn_import", () => ({ ...kPreview, vocabularyCount: -1 }));
    show(bridge);
    fireEvent.click(await screen.findByRole("button", { name: "Preview Vocalyn data" }));
    const section = screen.getByRole("region", { name: "Import from Vocalyn" });
    expect((await within(section).findByRole("alert")).textContent).toBe("Velmora received an answer it could not read.");
    expect(within(section).queryByRole("list")).toBeNull();
  });
});

describe("live voice", () => {
  it("connects with the session's ticket, lists the socket's events and closes", async () => {
    const { bridge } = core();
    const ticket = "a".repeat(43);
    bridge.on("voice_live_session", () => ({ value: ticket, model: "tavren-live-1", websocketUrl: "wss://example.test/voice/live/ws" }));
    bridge.on("voice_live_connect", () => ({ socket: 7 }));
    bridge.on("voice_live_send", () => null);
    bridge.on("voice_live_close", () => null);
    show(bridge);
    fireEvent.click(await screen.findByRole("button", { name: "Connect" }));
    const live = screen.getByRole("region", { name: "Live voice" });
    await within(live).findByText("Connected.");
    const { request, events } = bridge.callsOf("voice_live_connect")[0]!.args as { request: unknown; events: string };
    expect(request).toEqual({ ticket });
    act(() => bridge.emit(events, { kind: "message", data: '{"type":"hello"}' }));
    expect(within(live).getByRole("list", { name: "Live voice events" }).textContent).toBe('{"type":"hello"}');
    fireEvent.change(within(live).getByRole("textbox", { name: "Say to Tavren" }), { target: { value: "hi" } });
    fireEvent.click(within(live).getByRole("button", { name: "Send" }));
    await waitFor(() => expect(bridge.callsOf("voice_live_send")[0]?.args.request).toEqual({ socket: 7, data: "hi" }));
    fireEvent.click(within(live).getByRole("button", { name: "Close" }));
    expect(within(live).getByText("Closing…")).toBeTruthy();
    act(() => bridge.emit(events, { kind: "closed", code: 1000 }));
    expect(within(live).getByText("Closed (code 1000).")).toBeTruthy();
    expect(bridge.callsOf("voice_live_close")[0]!.args.request).toEqual({ socket: 7 });
  });

  // A core that opens socket 7 and keeps what the end of a call asked of it.
  function callingCore() {
    const { bridge } = core();
    bridge.on("voice_live_session", () => ({ value: "a".repeat(43), model: "gpt-live-1", websocketUrl: "wss://example.test/" }));
    bridge.on("voice_live_connect", () => ({ socket: 7 }));
    bridge.on("voice_live_send", () => null);
    bridge.on("voice_live_close", () => null);
    bridge.on("tavren_journal_record", () => ({ builder: { entries: [], used: 0, limit: 1375 }, notes: { entries: [], used: 0, limit: 2200 }, journal: [], problem: null }));
    bridge.on("tavren_reflection_start", () => ({ enabled: true, pendingId: null, items: [], applied: 0, problem: null }));
    return bridge;
  }

  async function connect(bridge: FakeBridge) {
    fireEvent.click(await screen.findByRole("button", { name: "Connect" }));
    const live = screen.getByRole("region", { name: "Live voice" });
    await within(live).findByText("Connected.");
    const { events } = bridge.callsOf("voice_live_connect").at(-1)!.args as { events: string };
    const say = async (text: string) => {
      const sent = bridge.callsOf("voice_live_send").length;
      fireEvent.change(within(live).getByRole("textbox", { name: "Say to Tavren" }), { target: { value: text } });
      fireEvent.click(within(live).getByRole("button", { name: "Send" }));
      await waitFor(() => expect(bridge.callsOf("voice_live_send")).toHaveLength(sent + 1));
    };
    return { live, events, say };
  }

  it("records a call that ended in the journal and hands it over for review", async () => {
    const bridge = callingCore();
    show(bridge);
    const { events, say } = await connect(bridge);
    await say("I drink tea every morning before work");
    act(() => bridge.emit(events, { kind: "message", data: "Noted, tea it is." }));
    await say("and coffee after lunch");
    act(() => bridge.emit(events, { kind: "closed", code: 1000 }));
    await waitFor(() => expect(bridge.callsOf("tavren_reflection_start")).toHaveLength(1));
    const entry = (bridge.callsOf("tavren_journal_record")[0]!.args.request as { entry: Record<string, unknown> }).entry;
    expect(entry).toEqual({ endedAt: expect.stringMatching(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/), builderTurns: 2, tools: [], summary: "I drink tea every morning before work" });
    expect(bridge.callsOf("tavren_reflection_start")[0]!.args.request).toEqual({
      callId: expect.stringMatching(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/),
      turns: [
        { speaker: "builder", text: "I drink tea every morning before work" },
        { speaker: "tavren", text: "Noted, tea it is." },
        { speaker: "builder", text: "and coffee after lunch" },
      ],
    });
  });

  it("ends a call when the screen is left, once, and records nothing of a call where nothing was said", async () => {
    const bridge = callingCore();
    const { unmount } = show(bridge);
    const { events, say } = await connect(bridge);
    act(() => bridge.emit(events, { kind: "closed", code: 1000 }));
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await screen.findByText("Connected.");
    await say("Remind me that the release is on Friday");
    unmount();
    expect(bridge.callsOf("voice_live_close")).toHaveLength(1);
    await waitFor(() => expect(bridge.callsOf("tavren_reflection_start")).toHaveLength(1));
    expect(bridge.callsOf("tavren_journal_record")).toHaveLength(1);
    const turns = (bridge.callsOf("tavren_reflection_start")[0]!.args.request as { turns: unknown[] }).turns;
    expect(turns).toEqual([{ speaker: "builder", text: "Remind me that the release is on Friday" }]);
  });

  it("closes a socket that opened after the screen was left", async () => {
    const bridge = callingCore();
    let answer: (reply: unknown) => void = () => {};
    bridge.on("voice_live_connect", () => new Promise((resolve) => (answer = resolve)));
    const { unmount } = show(bridge);
    fireEvent.click(await screen.findByRole("button", { name: "Connect" }));
    await waitFor(() => expect(bridge.callsOf("voice_live_connect")).toHaveLength(1));
    unmount();
    answer({ socket: 7 });
    await waitFor(() => expect(bridge.callsOf("voice_live_close").map((call) => call.args.request)).toEqual([{ socket: 7 }]));
    expect(bridge.callsOf("tavren_journal_record")).toEqual([]);
  });

  it("shows the connect's sentence as it is and stays closed", async () => {
    const { bridge } = core();
    bridge.on("voice_live_session", () => ({ value: "b".repeat(43), model: "m", websocketUrl: "wss://example.test/" }));
    bridge.on("voice_live_connect", () => commandError("voice_rate_limited", "Too many voice sessions. Try again in a minute."));
    show(bridge);
    fireEvent.click(await screen.findByRole("button", { name: "Connect" }));
    const live = screen.getByRole("region", { name: "Live voice" });
    expect((await within(live).findByRole("alert")).textContent).toBe("Too many voice sessions. Try again in a minute.");
    expect(within(live).getByText("Not connected.")).toBeTruthy();
  });
});
