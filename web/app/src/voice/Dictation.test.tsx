import { Profiler, useRef, useState } from "react";

import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { insertAtCursor } from "../shared/insert_at_cursor";
import { forgetShortcut, useDictation } from "./Dictation";
import { dictationApi } from "./voice_api";

type Phase = "starting" | "recording" | "transcribing" | "done" | "error" | "cancelled";

const kTake = "take";

function snapshot(phase: Phase, more: { level?: number; durationMs?: number; transcript?: string; error?: string } = {}) {
  return {
    schemaVersion: 1,
    requestId: kTake,
    phase,
    level: more.level ?? 0,
    durationMs: more.durationMs ?? 0,
    transcript: more.transcript ?? "",
    error: more.error === undefined ? null : { code: "dictation_failed", message: more.error },
  };
}

const kSettings = { schemaVersion: 1, mode: "cloud", localEngine: null, language: "auto", deviceId: null, cuesEnabled: true };

// A core that answers start with `first` and every read with the next of
// `reads` (the last one repeats).
function core(first: () => unknown, reads: (() => unknown)[], shortcut?: object) {
  let read = 0;
  return new FakeBridge({
    read_dictation_settings: () => (shortcut === undefined ? kSettings : { ...kSettings, shortcut }),
    start_dictation: first,
    read_dictation: () => reads[Math.min(read++, reads.length - 1)]!(),
    stop_dictation: () => null,
    cancel_dictation: () => null,
  });
}

function Field({ bridge, onRender }: { bridge: FakeBridge; onRender?: () => void }) {
  const [api] = useState(() => dictationApi(new CommandClient(bridge)));
  const [text, setText] = useState("Say: .");
  const field = useRef<HTMLTextAreaElement>(null);
  const dictation = useDictation(api, (spoken) => setText((current) => insertAtCursor(field.current, current, spoken).value));
  return (
    <div className="vz-dictation-frame" {...dictation.keys}>
      <Profiler id="pill" onRender={() => onRender?.()}>
        {dictation.pill}
      </Profiler>
      <textarea ref={field} aria-label="Message" value={text} onChange={(event) => setText(event.target.value)} />
    </div>
  );
}

const kChord = { key: " ", code: "Space", ctrlKey: true, shiftKey: true };

async function show(bridge: FakeBridge, onRender?: () => void) {
  render(<Field bridge={bridge} onRender={onRender} />);
  await act(() => vi.advanceTimersByTimeAsync(0));
  const field = screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
  field.focus();
  field.setSelectionRange(5, 5);
  return field;
}

const press = async (field: HTMLElement, key: object = kChord) => {
  fireEvent.keyDown(field, key);
  await act(() => vi.advanceTimersByTimeAsync(0));
};
const release = async (field: HTMLElement, key: object = kChord) => {
  fireEvent.keyUp(field, key);
  await act(() => vi.advanceTimersByTimeAsync(0));
};
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const pill = () => screen.queryByRole("status", { name: "Dictation" });
const meter = () => Number(screen.getByRole("meter", { name: "Input level" }).getAttribute("aria-valuenow"));

beforeEach(() => {
  vi.useFakeTimers();
  forgetShortcut();
});
afterEach(() => vi.useRealTimers());

describe("the dictation pill", () => {
  it("follows a held take through its phases and puts the text at the cursor", async () => {
    const bridge = core(
      () => snapshot("starting"),
      [
        () => snapshot("recording", { level: 0.25, durationMs: 100 }),
        () => snapshot("recording", { level: 0.75, durationMs: 1200 }),
        () => snapshot("transcribing"),
        () => snapshot("done", { transcript: "open the settings" }),
      ],
    );
    const field = await show(bridge);
    await press(field);
    expect(pill()?.textContent).toContain("Starting…");
    await wait(100);
    expect(pill()?.textContent).toContain("Recording");
    expect(meter()).toBe(25);
    await wait(100);
    expect(meter()).toBe(75);
    expect(pill()?.textContent).toContain("0:01");
    await release(field);
    expect(bridge.callsOf("stop_dictation")).toHaveLength(1);
    await wait(100);
    expect(pill()?.textContent).toContain("Transcribing…");
    expect(screen.queryByRole("button", { name: "Stop" })).toBeNull();
    await wait(100);
    expect(pill()).toBeNull();
    expect(field.value).toBe("Say: open the settings.");
    // Done: no further reads.
    const reads = bridge.callsOf("read_dictation").length;
    await wait(2000);
    expect(bridge.callsOf("read_dictation")).toHaveLength(reads);
    const ids = new Set(bridge.calls.filter((c) => c.command !== "read_dictation_settings").map((c) => (c.args.request as { requestId: string }).requestId));
    expect(ids.size).toBe(1);
  });

  it("reads no faster than every 100 ms while recording", async () => {
    const bridge = core(() => snapshot("recording"), [() => snapshot("recording", { level: 0.5 })]);
    const field = await show(bridge);
    await press(field);
    await wait(1000);
    expect(bridge.callsOf("read_dictation").length).toBeLessThanOrEqual(10);
    expect(bridge.callsOf("read_dictation").length).toBeGreaterThanOrEqual(9);
  });

  it("is cancelled by Escape and then reads no more", async () => {
    const bridge = core(() => snapshot("recording"), [() => snapshot("recording", { level: 0.5 })]);
    const field = await show(bridge);
    await press(field);
    await wait(300);
    await press(field, { key: "Escape" });
    expect(pill()).toBeNull();
    expect(bridge.callsOf("cancel_dictation")).toHaveLength(1);
    const reads = bridge.callsOf("read_dictation").length;
    await wait(1000);
    expect(bridge.callsOf("read_dictation")).toHaveLength(reads);
    expect(field.value).toBe("Say: .");
  });

  it.each([
    ["a custom chord", { kind: "custom", chord: { meta: false, control: true, alt: true, shift: false, key: "D" } }, { key: "d", code: "KeyD", ctrlKey: true, altKey: true }],
    ["the shortcut turned off", { kind: "off" }, null],
  ])("takes the shortcut from the settings: %s", async (_, shortcut, chord) => {
    const bridge = core(() => snapshot("recording"), [() => snapshot("recording")], shortcut);
    const field = await show(bridge);
    await press(field);
    expect(bridge.callsOf("start_dictation")).toHaveLength(0);
    if (chord !== null) {
      await press(field, chord);
      expect(bridge.callsOf("start_dictation")).toHaveLength(1);
    }
  });
});

describe("a take that goes wrong", () => {
  const unreadable = "Velmora received an answer it could not read.";
  const cases: [string, () => unknown, (() => unknown)[], string][] = [
    ["a start reply that fails its check", () => ({ ...snapshot("recording"), phase: "listening" }), [], unreadable],
    ["a read reply that fails its check", () => snapshot("recording"), [() => ({ ...snapshot("recording"), level: "loud" })], unreadable],
    ["a start refused", () => commandError("invalid_request", "Enable microphone access in Voice settings first."), [], "Enable microphone access in Voice settings first."],
    ["a read refused while recording", () => snapshot("recording"), [() => commandError("invalid_request", "This dictation take ended or belongs to another session.")], "This dictation take ended or belongs to another session."],
    ["a take failed while transcribing", () => snapshot("recording"), [() => snapshot("transcribing"), () => snapshot("error", { error: "The recording could not be transcribed. Try again." })], "The recording could not be transcribed. Try again."],
  ];
  it.each(cases)("%s shows the sentence alone and reads no more", async (_, first, reads, sentence) => {
    const bridge = core(first, reads);
    const field = await show(bridge);
    await press(field);
    await wait(300);
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe(sentence);
    expect(pill()).toBeNull();
    expect(screen.queryByRole("meter")).toBeNull();
    const calls = bridge.calls.length;
    await wait(1000);
    expect(bridge.calls).toHaveLength(calls);
    expect(field.value).toBe("Say: .");
    await press(field, { key: "Escape" });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows a refused stop as its sentence", async () => {
    const bridge = core(() => snapshot("recording"), [() => snapshot("recording")]);
    bridge.on("stop_dictation", () => commandError("invalid_request", "This dictation take ended or belongs to another session."));
    const field = await show(bridge);
    await press(field);
    await release(field);
    expect(screen.getByRole("alert").textContent).toBe("This dictation take ended or belongs to another session.");
  });
});

describe("the level meter", () => {
  it("draws a 90 s take at most 20 times a second", async () => {
    let elapsed = 0;
    const bridge = core(
      () => snapshot("recording"),
      [() => snapshot(elapsed >= 90_000 ? "transcribing" : "recording", { level: Math.random(), durationMs: Math.min(elapsed, 90_000) })],
    );
    let renders = 0;
    const field = await show(bridge, () => renders++);
    await press(field);
    for (; elapsed <= 90_000; elapsed += 500) await wait(500);
    expect(pill()?.textContent).toContain("Transcribing…");
    expect(renders).toBeLessThanOrEqual(1_800);
    expect(renders).toBeGreaterThan(100);
  });
});
