import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { record, recordId, snapshot } from "../../test/fake_notifications";
import { CommandClient } from "../bridge/command_client";
import { kUnreadableReplyMessage } from "../bridge/failure";
import { inboxOf } from "./inbox";
import { NotificationBell, kReadOnlyArchive } from "./NotificationBell";
import { type NotificationRecord, inboxGroups, notificationSnapshot } from "./snapshot";

// The core's long-poll: each poll takes the next scripted snapshot, and
// waits (as the core does for a second) once the script has run out.
function scriptedCore(...replies: object[]) {
  const script = [...replies];
  const waiting: ((value: unknown) => void)[] = [];
  const bridge = new FakeBridge()
    .on("notifications_snapshot", () => script.shift())
    .on("notifications_poll", () => (script.length > 0 ? script.shift() : new Promise((resolve) => waiting.push(resolve))));
  return { bridge, push: (reply: object) => (waiting.length > 0 ? waiting.shift()!(reply) : script.push(reply)) };
}

function mount(bridge: FakeBridge, onOpen = vi.fn()) {
  const client = new CommandClient(bridge);
  const inbox = inboxOf(client);
  render(<NotificationBell inbox={inbox} onOpen={onOpen} />);
  return { inbox, onOpen };
}

const bell = () => screen.getByRole("button", { name: /^Notifications/ });
const listed = (group: string) =>
  within(screen.getByRole("region", { name: group }))
    .getAllByRole("button")
    .map((button) => button.getAttribute("data-record-id"))
    .filter((id) => id !== null);

function setVisibility(state: "visible" | "hidden") {
  Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
  document.dispatchEvent(new Event("visibilitychange"));
}

afterEach(() => setVisibility("visible"));

describe("the inbox's groups", () => {
  const check = (records: object[]) => notificationSnapshot(snapshot(records as never)).records;
  const ids = (records: NotificationRecord[]) => records.map((one) => one.id);
  const [a, b, c, d, e] = [1, 2, 3, 4, 5].map((n) => recordId(1000 + n));

  it.each([
    {
      name: "an open question leads, whatever its age; read ones last",
      records: [record({ id: a, at: 50, read: true }), record({ id: b, at: 10, waiting: true }), record({ id: c, at: 40 })],
      want: { needsInput: [b], unread: [c], read: [a] },
    },
    {
      name: "each group newest first, also when the core's order is not",
      records: [record({ id: a, at: 10 }), record({ id: b, at: 30 }), record({ id: c, at: 20, read: true }), record({ id: d, at: 40, read: true })],
      want: { needsInput: [], unread: [b, a], read: [d, c] },
    },
    {
      name: "a question read in the window still waits",
      records: [record({ id: e, at: 5, read: true, waiting: true }), record({ id: a, at: 1, waiting: true })],
      want: { needsInput: [e, a], unread: [], read: [] },
    },
  ])("$name", ({ records, want }) => {
    const groups = inboxGroups(check(records));
    expect({ needsInput: ids(groups.needsInput), unread: ids(groups.unread), read: ids(groups.read) }).toEqual(want);
  });
});

describe("the bell", () => {
  it("follows the centre with the last revision and lists what changed", async () => {
    const first = record({ at: 100 });
    const second = record({ at: 200, waiting: true });
    const core = scriptedCore(snapshot([first], { revision: 4 }));
    mount(core.bridge);
    await waitFor(() => expect(bell().getAttribute("aria-label")).toBe("Notifications, 1 unread"));
    await waitFor(() => expect(core.bridge.callsOf("notifications_poll")).toHaveLength(1));
    expect(core.bridge.callsOf("notifications_poll")[0]!.args).toEqual({
      request: { supportedSchemaVersion: 1, sinceRevision: 4, waitMs: 1000 },
    });
    act(() => core.push(snapshot([second, first], { revision: 5 })));
    await waitFor(() => expect(bell().getAttribute("aria-label")).toBe("Notifications, 2 unread"));
    fireEvent.click(bell());
    expect(listed("Needs input")).toEqual([second.id]);
    expect(listed("Unread")).toEqual([first.id]);
    await waitFor(() => expect(core.bridge.callsOf("notifications_poll").at(-1)!.args).toMatchObject({ request: { sinceRevision: 5 } }));
  });

  it("stops polling while the window is hidden and catches up when it shows", async () => {
    const core = scriptedCore(snapshot([], { revision: 1 }));
    mount(core.bridge);
    await waitFor(() => expect(core.bridge.callsOf("notifications_poll")).toHaveLength(1));
    setVisibility("hidden");
    act(() => core.push(snapshot([record({ at: 1 })], { revision: 2 })));
    await waitFor(() => expect(bell().getAttribute("aria-label")).toBe("Notifications, 1 unread"));
    // The answered poll is not followed by another while hidden.
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(core.bridge.callsOf("notifications_poll")).toHaveLength(1);
    setVisibility("visible");
    await waitFor(() => expect(core.bridge.callsOf("notifications_poll")).toHaveLength(2));
    expect(core.bridge.callsOf("notifications_poll")[1]!.args).toMatchObject({ request: { sinceRevision: 2 } });
  });

  it("opens a clicked record, marks it read, and marks all or a group read", async () => {
    const waiting = record({ at: 300, waiting: true });
    const done = record({ at: 200 });
    const old = record({ at: 100, read: true });
    const core = scriptedCore(snapshot([waiting, done, old], { revision: 1 }));
    const answer = (records: ReturnType<typeof record>[], revision: number) => () => snapshot(records, { revision });
    core.bridge
      .on("notifications_mark_read", answer([waiting, { ...done, isRead: true }, old], 2))
      .on("notifications_mark_reviewed", answer([{ ...waiting, isRead: true }, { ...done, isRead: true }, old], 3))
      .on("notifications_mark_all_read", answer([{ ...waiting, isRead: true }, { ...done, isRead: true }, old], 4));
    const { onOpen } = mount(core.bridge);
    await waitFor(() => expect(bell().getAttribute("aria-label")).toBe("Notifications, 2 unread"));
    fireEvent.click(bell());
    fireEvent.click(document.querySelector(`[data-record-id="${done.id}"]`)!);
    expect(onOpen).toHaveBeenCalledWith(expect.objectContaining({ id: done.id }));
    expect(core.bridge.callsOf("notifications_mark_read")[0]!.args).toEqual({ request: { recordId: done.id } });
    await waitFor(() => expect(bell().getAttribute("aria-label")).toBe("Notifications, 1 unread"));

    fireEvent.click(bell());
    fireEvent.click(within(screen.getByRole("region", { name: "Needs input" })).getByRole("button", { name: "Mark reviewed" }));
    await waitFor(() => expect(core.bridge.callsOf("notifications_mark_reviewed")).toHaveLength(1));
    expect(core.bridge.callsOf("notifications_mark_reviewed")[0]!.args).toEqual({ request: { recordIds: [waiting.id] } });
    await waitFor(() => expect(bell().getAttribute("aria-label")).toBe("Notifications"));
    expect(screen.getByRole("button", { name: "Mark all read" })).toHaveProperty("disabled", true);
  });

  it("hands an activated banner's record to the window once, also when it arrived before the window listened", async () => {
    const clicked = record({ at: 10, read: true });
    const core = scriptedCore(snapshot([clicked], { revision: 1, openRecordId: clicked.id }), snapshot([clicked], { revision: 2 }));
    const { inbox } = mount(core.bridge);
    await waitFor(() => expect(core.bridge.callsOf("notifications_poll").length).toBeGreaterThanOrEqual(2));
    const opened = vi.fn();
    inbox.onOpen(opened);
    act(() => core.push(snapshot([clicked], { revision: 3 })));
    await waitFor(() => expect(core.bridge.callsOf("notifications_poll").length).toBeGreaterThanOrEqual(3));
    expect(opened.mock.calls).toEqual([[expect.objectContaining({ id: clicked.id }), clicked.id]]);
  });
});

describe("the inbox's rows", () => {
  const [scout, ada, bo] = [1, 2, 3].map((n) => recordId(2_000 + n));
  const chat = (n: number) => recordId(3_000 + n);
  const names = new Map([[scout, "Scout"], [ada, "Ada"], [bo, "Bo"]]);
  const chats: Record<string, [string, string][]> = {
    [scout]: [[chat(1), "Summarise the inbox"], [chat(2), "Draft the reply"]],
    [ada]: [[chat(3), "Summarise the inbox"], [chat(4), "Plan the week"]],
    [bo]: [[chat(5), "Summarise the inbox"]],
  };
  const history = (agentId: string) => ({
    schemaVersion: 1, lastProvider: "codex", skippedThreads: 0, readOnly: false,
    summaries: (chats[agentId] ?? []).map(([id, title]) => ({
      id, placeCount: 0, title, provider: "codex", status: "idle", hasContent: true, pinned: false,
      createdAtUnixMs: 1, updatedAtUnixMs: 1, profileId: agentId,
    })),
  });
  const rows = () => [...document.querySelectorAll(".vz-inbox-record")].map((row) => row.textContent);
  const about = (profileId: string, targetId: string) => record({ at: 500, source: "agentChat", profileId, targetId });

  it("name the Agent and the chat of each record, so that five records are five lines", async () => {
    const records = [about(scout, chat(1)), about(scout, chat(2)), about(ada, chat(3)), about(ada, chat(4)), about(bo, chat(5))];
    const core = scriptedCore(snapshot(records));
    core.bridge.on("list_agent_chat_summaries", (args) => history((args.request as { agentId: string }).agentId));
    render(<NotificationBell inbox={inboxOf(new CommandClient(core.bridge))} onOpen={vi.fn()} agentName={(id) => names.get(id) ?? null} />);
    await waitFor(() => expect(bell().getAttribute("aria-label")).toBe("Notifications, 5 unread"));
    fireEvent.click(bell());
    await waitFor(() => expect(rows().join("\n")).toContain("Plan the week"));
    const lines = rows();
    const at = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }).format(500);
    expect(new Set(lines)).toEqual(new Set([
      `FinishedScout · Summarise the inbox · ${at}`,
      `FinishedScout · Draft the reply · ${at}`,
      `FinishedAda · Summarise the inbox · ${at}`,
      `FinishedAda · Plan the week · ${at}`,
      `FinishedBo · Summarise the inbox · ${at}`,
    ]));
    expect(core.bridge.callsOf("list_agent_chat_summaries")).toHaveLength(3);
  });

  it("say which Agent and chat they cannot name yet, and ask for a new chat's title once", async () => {
    const gone = recordId(2_009);
    const first = [about(scout, chat(1)), about(gone, chat(9))];
    const core = scriptedCore(snapshot(first, { revision: 1 }));
    core.bridge.on("list_agent_chat_summaries", (args) => {
      const agentId = (args.request as { agentId: string }).agentId;
      return agentId === gone ? commandError("invalid_request", "The agent no longer exists.") : history(agentId);
    });
    render(<NotificationBell inbox={inboxOf(new CommandClient(core.bridge))} onOpen={vi.fn()} agentName={(id) => names.get(id) ?? null} />);
    await waitFor(() => expect(bell().getAttribute("aria-label")).toBe("Notifications, 2 unread"));
    fireEvent.click(bell());
    await waitFor(() => expect(rows().join("\n")).toContain("Summarise the inbox"));
    expect(rows().some((line) => line?.startsWith("FinishedAgent · Agent chat · "))).toBe(true);
    // A record of a chat the Agent's list did not hold asks the list again, once.
    act(() => core.push(snapshot([about(scout, chat(2)), ...first], { revision: 2 })));
    await waitFor(() => expect(rows().join("\n")).toContain("Draft the reply"));
    act(() => core.push(snapshot([about(scout, chat(2)), ...first], { revision: 3 })));
    await waitFor(() => expect(core.bridge.callsOf("notifications_poll").length).toBeGreaterThanOrEqual(3));
    expect(core.bridge.callsOf("list_agent_chat_summaries").filter((call) => (call.args.request as { agentId: string }).agentId === scout)).toHaveLength(2);
  });
});

describe("the inbox with bad input", () => {
  it("shows the archive's error line and still lists a full inbox of 100 records", async () => {
    const records = Array.from({ length: 100 }, (_, n) => record({ at: 1_000 + n, read: n % 3 === 0, waiting: n % 10 === 0 }));
    const message = "Notifications could not be read. Velmora preserved them for recovery.";
    const core = scriptedCore(snapshot(records, { persistenceError: message }));
    mount(core.bridge);
    await waitFor(() => expect(bell().getAttribute("aria-label")).not.toBe("Notifications"));
    // Opened and closed a few times, the first warming the code; the figure
    // is reported, not held to.
    const took: number[] = [];
    for (let round = 0; round < 6; round++) {
      const started = performance.now();
      fireEvent.click(bell());
      took.push(performance.now() - started);
      if (round < 5) fireEvent.click(bell());
    }
    const warm = took.slice(1).sort((x, y) => x - y);
    console.log(`the inbox of 100 records rendered in ${warm[2]!.toFixed(1)} ms (median of 5; first ${took[0]!.toFixed(1)} ms)`);
    expect(screen.getByRole("alert").textContent).toBe(message);
    const shown = [...document.querySelectorAll("[data-record-id]")].map((button) => button.getAttribute("data-record-id"));
    expect(shown).toHaveLength(100);
    expect(new Set(shown)).toEqual(new Set(records.map((one) => one.id)));
  });

  it("says an inbox written by a newer build is read-only", async () => {
    mount(scriptedCore(snapshot([record({ at: 1 })], { archiveReadOnly: true })).bridge);
    await waitFor(() => expect(bell().getAttribute("aria-label")).toBe("Notifications, 1 unread"));
    fireEvent.click(bell());
    expect(screen.getByText(kReadOnlyArchive)).toBeDefined();
  });

  it("keeps the inbox it has when a reply does not fit, says so, and polls again", async () => {
    const kept = record({ at: 5 });
    const core = scriptedCore(snapshot([kept], { revision: 1 }), { ...snapshot([], { revision: 2 }), records: [{ id: 7 }] });
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      mount(core.bridge);
      await waitFor(() => expect(core.bridge.callsOf("notifications_poll")).toHaveLength(1));
      fireEvent.click(bell());
      await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(kUnreadableReplyMessage));
      expect(listed("Unread")).toEqual([kept.id]);
      await act(() => vi.advanceTimersByTimeAsync(2_000));
      await waitFor(() => expect(core.bridge.callsOf("notifications_poll")).toHaveLength(2));
      expect(core.bridge.callsOf("notifications_poll")[1]!.args).toMatchObject({ request: { sinceRevision: 1 } });
    } finally {
      vi.useRealTimers();
    }
  });
});
