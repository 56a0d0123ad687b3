import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { RoutinesList } from "./RoutinesList";
import { type CadenceForm, cadenceOfForm, describeCadence, formOfCadence, kNewCadenceForm } from "./routine_view";

const kAgent = "a0000000-0000-4000-8000-000000000001";
const kRoutine = "b0000000-0000-4000-8000-000000000001";
const kThread = "c0000000-0000-4000-8000-000000000001";
const kConflict = "These routines changed. Reload them before trying again.";

function routine(overrides: object = {}) {
  return {
    id: kRoutine,
    agentId: kAgent,
    name: "Digest",
    prompt: "Sum up the inbox.",
    cadence: { kind: "interval", seconds: 3600 },
    enabled: true,
    author: "builder",
    workspaceId: null,
    createdAtUnixMs: 1,
    nextRunAtUnixMs: Date.UTC(2026, 0, 5, 9),
    lastRunAtUnixMs: null,
    lastRunThreadId: null,
    lastError: null,
    ...overrides,
  };
}

function snapshot(routines: object[], revision = "1".repeat(64), available = true) {
  return {
    schemaVersion: 1,
    routines,
    agentRevisions: [{ agentId: kAgent, revision }],
    runNowAvailability: { available, reason: available ? "" : "Routines run once you are signed in." },
  };
}

function show(
  bridge: FakeBridge,
  onOpenChat = (_agent: string, _thread: string) => {},
  agents = [{ id: kAgent, name: "Digest writer" }],
  onMakeAgent?: () => void,
) {
  render(
    <RoutinesList
      client={new CommandClient(bridge)}
      agents={agents}
      workspaces={[{ id: "w1", displayName: "velmora" }]}
      onOpenChat={onOpenChat}
      onMakeAgent={onMakeAgent}
    />,
  );
}

// An Agent's chats as the core lists them: each chat's id and status.
function chats(statuses: Record<string, string>) {
  return {
    schemaVersion: 1,
    summaries: Object.entries(statuses).map(([id, status]) => ({
      id, placeCount: 0, title: "Digest", provider: "codex", status, hasContent: true, pinned: false,
      createdAtUnixMs: 1, updatedAtUnixMs: 2,
    })),
    lastProvider: "codex",
    skippedThreads: 0,
    readOnly: false,
  };
}

const sent = (bridge: FakeBridge, command: string) => bridge.callsOf(command).map((call) => call.args.request as Record<string, unknown>);

describe("the cadence editor's model", () => {
  const form = (part: Partial<CadenceForm>): CadenceForm => ({ ...kNewCadenceForm, ...part });
  it.each([
    ["every 30 minutes", form({ every: "30", unit: "minutes" }), { kind: "interval", seconds: 1800 }, "Every 30 minutes"],
    ["every day", form({ every: "1", unit: "days" }), { kind: "interval", seconds: 86400 }, "Every day"],
    ["a time every day", form({ kind: "clock", time: "07:05" }), { kind: "clock", hour: 7, minute: 5, weekdays: null }, "Every day at 07:05"],
    ["weekdays, out of order", form({ kind: "clock", weekdays: [6, 2, 4, 3, 5] }), { kind: "clock", hour: 9, minute: 0, weekdays: [2, 3, 4, 5, 6] }, "Weekdays at 09:00"],
    ["all seven days", form({ kind: "clock", weekdays: [1, 2, 3, 4, 5, 6, 7] }), { kind: "clock", hour: 9, minute: 0, weekdays: null }, "Every day at 09:00"],
    ["Monday and Sunday", form({ kind: "clock", weekdays: [1, 2] }), { kind: "clock", hour: 9, minute: 0, weekdays: [1, 2] }, "Mon, Sun at 09:00"],
  ])("%s", (_, input, cadence, sentence) => {
    expect(cadenceOfForm(input)).toEqual({ cadence });
    expect(describeCadence(cadence as never)).toBe(sentence);
    expect(cadenceOfForm(formOfCadence(cadence as never))).toEqual({ cadence });
  });

  it.each([
    ["no number", form({ every: "" })],
    ["zero", form({ every: "0" })],
    ["a fraction", form({ every: "1.5" })],
    ["no time", form({ kind: "clock", time: "" })],
  ])("refuses %s with a sentence", (_, input) => {
    expect(cadenceOfForm(input)).toHaveProperty("problem");
  });
});

describe("the routines list", () => {
  it("shows a routine's cadence, its last run with a link to its chat and its last error", async () => {
    const opened: string[] = [];
    const bridge = new FakeBridge({
      list_routines: () =>
        snapshot([routine({ lastRunAtUnixMs: 5, lastRunThreadId: kThread, lastError: "Claude Code is not signed in." })]),
    });
    show(bridge, (agent, thread) => opened.push(`${agent}/${thread}`));
    const row = await screen.findByText("Digest");
    const item = within(row.closest("li")!);
    expect(item.getByText(/Every hour · Next run/)).toBeTruthy();
    expect(item.getByText("Claude Code is not signed in.")).toBeTruthy();
    fireEvent.click(item.getByRole("button", { name: "Open its chat" }));
    expect(opened).toEqual([`${kAgent}/${kThread}`]);
  });

  it("keeps a row current while it shows, with what its last run came to", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const now = Date.now();
      let listed = routine({ lastRunAtUnixMs: now - 60_000, lastRunThreadId: kThread, nextRunAtUnixMs: now + 3_000 });
      let statuses: Record<string, string> = { [kThread]: "idle" };
      const bridge = new FakeBridge({
        list_routines: () => snapshot([listed]),
        list_agent_chat_summaries: () => chats(statuses),
      });
      show(bridge);
      const item = within((await screen.findByText("Digest")).closest("li")!);
      expect(await item.findByText("Done")).toBeTruthy();

      // The scheduler starts the routine when it is due: the list is read
      // again soon after, and follows the run until it ends.
      const second = "c0000000-0000-4000-8000-000000000002";
      listed = routine({ lastRunAtUnixMs: now + 3_000, lastRunThreadId: second, nextRunAtUnixMs: now + 3_603_000 });
      statuses = { [kThread]: "idle", [second]: "running" };
      const reads = bridge.callsOf("list_routines").length;
      await vi.advanceTimersByTimeAsync(6_000);
      expect(bridge.callsOf("list_routines").length).toBeGreaterThan(reads);
      await vi.waitFor(() => expect(item.getByText("Running now")).toBeTruthy());
      statuses = { [kThread]: "idle", [second]: "error" };
      await vi.advanceTimersByTimeAsync(4_000);
      await vi.waitFor(() => expect(item.getByText("Failed")).toBeTruthy());
      expect(item.getByText("The last run failed. Open its chat to see what happened.")).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it("says what a routine is when there are none, and with no Agent offers to make one", async () => {
    const made: string[] = [];
    show(new FakeBridge({ list_routines: () => snapshot([]) }), undefined, [], () => made.push("agent"));
    expect(await screen.findByText("No routines yet.")).toBeTruthy();
    expect(screen.getByText(/runs one of your Agents on a prompt of yours, on a schedule/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "New Agent" }));
    expect(made).toEqual(["agent"]);
  });

  it("closes the editor with Escape and starts it at its first field", async () => {
    show(new FakeBridge({ list_routines: () => snapshot([]) }));
    fireEvent.click(await screen.findByRole("button", { name: "New routine" }));
    const editor = screen.getByRole("form", { name: "New routine" });
    expect(document.activeElement).toBe(within(editor).getByLabelText("Name"));
    fireEvent.keyDown(within(editor).getByLabelText("Prompt"), { key: "Escape" });
    expect(screen.queryByRole("form")).toBeNull();
  });

  it("draws a fresh request per click and asks again with the same one for a lost answer", async () => {
    let answers = 0;
    const bridge = new FakeBridge({
      list_routines: () => snapshot([routine()]),
      run_routine_now: () => {
        // The first click's three sends are lost; the second click's first send answers.
        if (++answers <= 3) throw new Error("lost");
        return { started: true, replayed: false, threadId: kThread, runId: "r", snapshot: snapshot([routine()]) };
      },
    });
    show(bridge);
    const run = await screen.findByRole("button", { name: "Run now" });
    fireEvent.click(run);
    await screen.findByText("Velmora could not complete that operation.");
    fireEvent.click(run);
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    fireEvent.click(run);
    await waitFor(() => expect(bridge.callsOf("run_routine_now")).toHaveLength(5));
    const ids = sent(bridge, "run_routine_now").map((request) => request.requestId);
    expect(new Set(ids.slice(0, 4)).size).toBe(1);
    expect(ids[4]).not.toBe(ids[0]);
  });

  it("reloads and says so when the routines changed meanwhile", async () => {
    let revision = "1".repeat(64);
    const bridge = new FakeBridge({
      list_routines: () => snapshot([routine()], revision),
      set_routine_enabled: () => {
        revision = "2".repeat(64);
        commandError("routine_conflict", kConflict);
      },
    });
    show(bridge);
    fireEvent.click(await screen.findByRole("button", { name: "Pause" }));
    await screen.findByText(kConflict);
    expect(bridge.callsOf("list_routines")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    await waitFor(() => expect(sent(bridge, "set_routine_enabled")[1]?.expectedRevision).toBe("2".repeat(64)));
  });

  it("creates a routine from the editor and shows the core's refusal beside it", async () => {
    let refuse = true;
    const bridge = new FakeBridge({
      list_routines: () => snapshot([]),
      create_routine: () => {
        if (refuse) commandError("invalid_schedule", "The tightest schedule is every 15 minutes.");
        return snapshot([routine()]);
      },
    });
    show(bridge);
    fireEvent.click(await screen.findByRole("button", { name: "New routine" }));
    const editor = within(screen.getByRole("form", { name: "New routine" }));
    fireEvent.change(editor.getByLabelText("Name"), { target: { value: " Digest " } });
    fireEvent.change(editor.getByLabelText("Prompt"), { target: { value: "Sum up the inbox." } });
    fireEvent.change(editor.getByLabelText("How often"), { target: { value: "5" } });
    fireEvent.change(editor.getByLabelText("Unit"), { target: { value: "minutes" } });
    fireEvent.change(editor.getByLabelText("Workspace"), { target: { value: "w1" } });
    fireEvent.click(editor.getByRole("button", { name: "Create routine" }));
    await screen.findByText("The tightest schedule is every 15 minutes.");
    expect(sent(bridge, "create_routine")[0]).toEqual({
      supportedSchemaVersion: 1,
      agentId: kAgent,
      expectedRevision: "1".repeat(64),
      draft: { name: "Digest", prompt: "Sum up the inbox.", cadence: { kind: "interval", seconds: 300 }, workspaceId: "w1" },
    });
    refuse = false;
    fireEvent.click(editor.getByRole("button", { name: "Create routine" }));
    await screen.findByText("Digest");
    expect(screen.queryByRole("form")).toBeNull();
  });

  it.each([
    ["a cadence of a kind the core does not write", routine({ cadence: { kind: "cron", expression: "0 9 * * *" } })],
    ["a clock time past the day's end", routine({ cadence: { kind: "clock", hour: 24, minute: 0 } })],
    ["an author of no kind", routine({ author: "someone" })],
  ])("refuses a listing with %s whole, saying so", async (_, odd) => {
    const bridge = new FakeBridge({ list_routines: () => snapshot([routine({ id: kThread, name: "Fine" }), odd]) });
    show(bridge);
    await screen.findByText("Velmora received an answer it could not read.");
    expect(screen.queryByText("Fine")).toBeNull();
  });

  it("says why runs are unavailable and offers none", async () => {
    const bridge = new FakeBridge({ list_routines: () => snapshot([routine({ enabled: false })], "1".repeat(64), false) });
    show(bridge);
    await screen.findByText("Routines run once you are signed in.");
    expect((screen.getByRole("button", { name: "Run now" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Enable" })).toBeTruthy();
  });

  it("holds only the rows in view of a long list, each with its controls", async () => {
    // A scroller 600 pixels tall of rows 100 tall (the test page lays nothing out).
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("vz-routine-scroll") ? 600 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("vz-routine") ? 100 : 0;
    });
    const many = Array.from({ length: 4096 }, (_, i) =>
      routine({ id: `b0000000-0000-4000-8000-${String(i).padStart(12, "0")}`, name: `Routine ${i}` }),
    );
    const bridge = new FakeBridge({
      list_routines: () => snapshot(many),
      set_routine_enabled: () => snapshot(many.map((r, i) => (i === 0 ? { ...r, enabled: false } : r))),
    });
    show(bridge);
    const first = (await screen.findByText("Routine 0")).closest("li")!;
    const list = first.closest("ul")!;
    expect(list.dataset.count).toBe("4096");
    const held = list.querySelectorAll("li.vz-routine");
    expect(held.length).toBeGreaterThan(0);
    expect(held.length).toBeLessThan(200);
    expect(screen.queryByText("Routine 4095")).toBeNull();
    // The rows in the page keep the list's order, so Tab goes down the list.
    const ids = [...held].map((row) => (row as HTMLElement).dataset.routineId);
    expect(ids).toEqual(many.slice(0, held.length).map((r) => r.id));
    fireEvent.click(within(first).getByRole("button", { name: "Pause" }));
    await waitFor(() => expect(within(screen.getByText("Routine 0").closest("li")!).getByRole("button", { name: "Enable" })).toBeTruthy());
    expect(sent(bridge, "set_routine_enabled")[0]).toMatchObject({ routineId: many[0]!.id, enabled: false });
    vi.restoreAllMocks();
  });
});
