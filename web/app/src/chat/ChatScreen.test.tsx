import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { requestNewChat } from "../shell/window_requests";
import ChatScreen from "./ChatScreen";

// A small stand-in for the core's chat store: threads with revisions that
// change on every write, and one scripted turn whose updates the test feeds.
class FakeChats {
  threads = new Map<string, Record<string, unknown>>();
  private next = 1;
  // Update replies waiting to be read, oldest first; a read waits for one.
  private updates: unknown[][] = [];
  private waiting: (() => void) | null = null;
  private sequence = 0;

  revision(n: number) {
    return n.toString(16).padStart(64, "0");
  }

  add(title: string, extra: Record<string, unknown> = {}) {
    const id = `0190c4f2-5a3b-7c1d-8e9f-${String(this.next).padStart(12, "0")}`;
    this.threads.set(id, {
      schemaVersion: 1, revision: this.revision(this.next++), id, placeCount: 0, provider: "claude", title, items: [],
      mode: "readOnly", plan: false, plans: [], providerOptions: [], status: "idle",
      usage: { inputTokens: 0, outputTokens: 0, costUsd: 0 }, pinned: false, pendingApproval: null,
      createdAtUnixMs: this.next, updatedAtUnixMs: this.next, ...extra,
    });
    return id;
  }

  private write(id: string, expected: string, change: Record<string, unknown>) {
    const thread = this.threads.get(id);
    if (!thread) commandError("chat_not_found", "That chat no longer exists.");
    if (thread.revision !== expected) commandError("chat_conflict", "This chat changed. Reload it before trying again.");
    const updated = { ...thread, ...change, revision: this.revision(this.next++) };
    this.threads.set(id, updated);
    return updated;
  }

  history() {
    return {
      schemaVersion: 1, lastProvider: "claude", skippedThreads: 2, readOnly: false,
      summaries: [...this.threads.values()].map((t) => ({
        id: t.id, placeCount: 0, title: t.title, provider: t.provider, status: t.status, hasContent: true,
        pinned: t.pinned, createdAtUnixMs: t.createdAtUnixMs, updatedAtUnixMs: t.updatedAtUnixMs,
      })),
    };
  }

  push(events: unknown[]) {
    this.updates.push(events);
    this.waiting?.();
  }

  bridge() {
    const req = (args: Record<string, unknown>) => args.request as Record<string, never>;
    return new FakeBridge({
      list_chat_summaries: () => this.history(),
      load_chat_thread: (args) => this.threads.get(req(args).threadId) ?? commandError("chat_not_found", "That chat no longer exists."),
      create_general_chat: (args) => this.threads.get(this.add("New thread", { provider: req(args).provider })),
      update_chat_configuration: (args) => {
        const r = req(args);
        return this.write(r.threadId, r.expectedRevision, {
          provider: r.provider,
          mode: r.mode,
          plan: r.plan,
          providerOptions: r.providerOptions,
          model: r.model,
        });
      },
      list_chat_provider_models: (args) => ({ models: kModels[req(args).provider] ?? [] }),
      rename_chat_thread: (args) => {
        const r = req(args);
        return this.write(r.threadId, r.expectedRevision, { title: r.title });
      },
      set_chat_thread_pinned: (args) => {
        const r = req(args);
        return this.write(r.threadId, r.revision, { pinned: r.pinned, updatedAtUnixMs: 1 });
      },
      delete_chat_thread: (args) => {
        this.threads.delete(req(args).threadId);
        return { deleted: true, history: this.history() };
      },
      list_live_chat_runs: () => [],
      start_chat_turn: (args) => {
        const r = req(args);
        const user = { id: "item-u", kind: "user", text: r.prompt, streaming: false, createdAtUnixMs: 5, attachments: [] };
        const thread = this.write(r.threadId, r.expectedRevision, { status: "running", items: [user] });
        return { schemaVersion: 1, runId: "0190c4f2-0000-4000-8000-000000000001", thread };
      },
      read_chat_turn_updates: async (args) => {
        const r = req(args) as unknown as { afterSequence: number };
        while (this.updates.length === 0) await new Promise<void>((resolve) => (this.waiting = resolve));
        const events = this.updates.shift()!.map((event) => ({ ...(event as object), sequence: ++this.sequence }));
        return {
          schemaVersion: 1, runId: "run", afterSequence: r.afterSequence, nextSequence: this.sequence,
          revision: this.revision(99), resyncRequired: false, events,
        };
      },
      respond_chat_approval: (args) => {
        this.push([{ kind: "approvalResolved", requestId: req(args).requestId }, { kind: "status", status: "running" }]);
        return null;
      },
      cancel_chat_turn: () => {
        this.push([{ kind: "status", status: "idle" }, { kind: "finished", ok: false, stoppedByBuilder: true }]);
        return null;
      },
    });
  }
}

// What the core lists: Claude's own models, and Cursor's as the agent
// reported them, its automatic choice first and one model with an option.
const kModels: Record<string, unknown[]> = {
  claude: [
    { id: "sonnet", name: "Claude Sonnet 5", description: "Balanced daily driver" },
    { id: "haiku", name: "Claude Haiku 4.5", description: "Fastest replies" },
  ],
  cursor: [
    { id: "auto", name: "Automatic", description: null },
    {
      id: "gpt-6",
      name: "GPT-6",
      description: null,
      configOptions: [
        {
          id: "reasoning", name: "Reasoning", description: "", currentValue: "medium",
          options: [{ value: "medium", name: "Medium" }, { value: "high", name: "High" }],
        },
      ],
    },
    { id: "composer-2", name: "Composer 2", description: null },
  ],
};

const rows = () =>
  within(screen.getByRole("list", { name: "Chats" }))
    .getAllByRole("listitem")
    .map((row) => row.querySelector(".vz-chat-history-title")!.textContent);

// Chooses `action` in the menu of the history row of `title`.
async function rowAction(title: string, action: string) {
  fireEvent.click(await screen.findByRole("button", { name: `Actions for ${title}` }));
  fireEvent.click(await screen.findByRole("menuitem", { name: action }));
}

describe("the chat history", () => {
  it("shows pinned chats on top and tells how many older chats were skipped", async () => {
    const chats = new FakeChats();
    const first = chats.add("First");
    chats.add("Second");
    render(<ChatScreen client={new CommandClient(chats.bridge())} workspaces={[]} />);
    await waitFor(() => expect(rows()).toEqual(["Second", "First"]));
    expect(screen.getByText(/2 older chats could not be read/)).toBeTruthy();
    await rowAction("First", "Pin");
    await waitFor(() => expect(rows()).toEqual(["First", "Second"]));
    expect(chats.threads.get(first)!.pinned).toBe(true);
  });

  it("renames in place with the chat's current revision", async () => {
    const chats = new FakeChats();
    const id = chats.add("Old name");
    render(<ChatScreen client={new CommandClient(chats.bridge())} workspaces={[]} />);
    await rowAction("Old name", "Rename");
    fireEvent.change(screen.getByRole("textbox", { name: "Chat title" }), { target: { value: "New name" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(rows()).toEqual(["New name"]));
    expect(chats.threads.get(id)!.title).toBe("New name");
  });

  it("deletes only after the user confirms", async () => {
    const chats = new FakeChats();
    chats.add("Keep me");
    const bridge = chats.bridge();
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    await rowAction("Keep me", "Delete");
    fireEvent.click(screen.getByRole("button", { name: "Keep" }));
    expect(bridge.callsOf("delete_chat_thread")).toHaveLength(0);
    await rowAction("Keep me", "Delete");
    fireEvent.click(screen.getByRole("button", { name: "Delete chat" }));
    await waitFor(() => expect(screen.getByText(/No chats yet/)).toBeTruthy());
  });

  it("hands the open chat what a pin or a rename from the history answered, so its next change is not stale", async () => {
    const chats = new FakeChats();
    const id = chats.add("Chat");
    render(<ChatScreen client={new CommandClient(chats.bridge())} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Chat Claude Code/ }));
    await screen.findByRole("region", { name: "Chat" });
    await rowAction("Chat", "Pin");
    await waitFor(() => expect(chats.threads.get(id)!.pinned).toBe(true));
    await rowAction("Chat", "Rename");
    fireEvent.change(screen.getByRole("textbox", { name: "Chat title" }), { target: { value: "Renamed" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    const view = await screen.findByRole("region", { name: "Renamed" });
    expect(within(view).getByRole("heading").textContent).toBe("Renamed");
    fireEvent.click(within(view).getByRole("checkbox", { name: "Plan mode" }));
    await waitFor(() => expect(chats.threads.get(id)!.plan).toBe(true));
    expect(within(view).queryByRole("alert")).toBeNull();
  });

  it("shows a stale rename as a conflict with a reload", async () => {
    const chats = new FakeChats();
    const id = chats.add("Chat");
    render(<ChatScreen client={new CommandClient(chats.bridge())} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Chat Claude Code/ }));
    const view = await screen.findByRole("region", { name: "Chat" });
    // Another window renames it first.
    chats.threads.set(id, { ...chats.threads.get(id)!, revision: chats.revision(77) });
    fireEvent.click(within(view).getByRole("button", { name: "Rename" }));
    fireEvent.change(within(view).getByRole("textbox", { name: "Chat title" }), { target: { value: "Mine" } });
    fireEvent.click(within(view).getByRole("button", { name: "Save" }));
    const alert = await within(view).findByRole("alert");
    expect(alert.textContent).toContain("This chat changed.");
    // The user's value is kept.
    expect((within(view).getByRole("textbox", { name: "Chat title" }) as HTMLInputElement).value).toBe("Mine");
    expect(within(alert).getByRole("button", { name: "Reload" })).toBeTruthy();
  });
});

describe("the thread grid", () => {
  it("reopens the stored grid and stores chats opened side by side", async () => {
    const chats = new FakeChats();
    const a = chats.add("Alpha");
    const b = chats.add("Beta");
    const c = chats.add("Gamma");
    const bridge = chats
      .bridge()
      .on("load_thread_grid", () => ({ grid: { schemaVersion: 1, threadIds: [a, b], focusedThreadId: b }, recoveryNotices: [], readOnly: false }))
      .on("save_thread_grid", () => null);
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    await screen.findByRole("region", { name: "Alpha" });
    await screen.findByRole("region", { name: "Beta" });
    await rowAction("Gamma", "Open beside");
    await screen.findByRole("region", { name: "Gamma" });
    await waitFor(() =>
      expect(bridge.callsOf("save_thread_grid").map((call) => call.args.request)).toEqual([
        { grid: { schemaVersion: 1, threadIds: [a, b, c], focusedThreadId: c } },
      ]),
    );
    fireEvent.click(screen.getAllByRole("button", { name: "Close this pane" })[0]!);
    await waitFor(() => expect(screen.queryByRole("region", { name: "Alpha" })).toBeNull());
    await waitFor(() => expect(bridge.callsOf("save_thread_grid")).toHaveLength(2));
  });

  it("shows a newer build's grid without storing over it, and says so", async () => {
    const chats = new FakeChats();
    const a = chats.add("Alpha");
    chats.add("Beta");
    const message = "Your thread layout was saved by a newer Velmora build and is read-only here.";
    const bridge = chats
      .bridge()
      .on("load_thread_grid", () => ({
        grid: { schemaVersion: 1, threadIds: [a], focusedThreadId: a },
        recoveryNotices: [{ code: "future_thread_grid", message }],
        readOnly: true,
      }))
      .on("save_thread_grid", () => null);
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    await screen.findByRole("region", { name: "Alpha" });
    expect(await screen.findByText(message)).toBeTruthy();
    await rowAction("Beta", "Open beside");
    await screen.findByRole("region", { name: "Beta" });
    expect(bridge.callsOf("save_thread_grid")).toEqual([]);
  });
});

describe("the engines offered", () => {
  const teammate = (engine: string, installed: boolean, verified: boolean) => ({ engine, installed, verified });
  const view = (phase: string, installed: string[] | null) => ({
    schemaVersion: 1,
    scope: "native",
    phase,
    hasProbed: installed !== null,
    isLoading: phase === "loading",
    teammates: ["claude-code", "codex", "open-code", "cursor", "grok"].map((engine) =>
      teammate(engine, installed === null || installed.includes(engine), installed !== null),
    ),
    issue: null,
  });

  it("are the chat engines the probe found, once it has settled", async () => {
    const chats = new FakeChats();
    const bridge = chats
      .bridge()
      .on("get_agent_availability", () => view("pending", null))
      .on("probe_agent_availability", () => view("ready", ["codex", "open-code"]));
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: "New chat" }));
    const engine = screen.getByRole("combobox", { name: "New chat engine" }) as HTMLSelectElement;
    await waitFor(() => expect([...engine.options].filter((o) => !o.disabled).map((o) => o.value)).toEqual(["codex", "opencode"]));
    // The remembered engine is not installed: the first installed one is chosen.
    expect(engine.value).toBe("codex");
    expect([...engine.options].find((o) => o.value === "claude")?.textContent).toBe("Claude Code (not installed)");
    expect(bridge.callsOf("probe_agent_availability")).toHaveLength(1);
  });

  it("open their form from the menu's New Chat as from the button", async () => {
    const bridge = new FakeChats().bridge().on("get_agent_availability", () => view("ready", ["codex"]));
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    await screen.findByRole("button", { name: "New chat" });
    expect(screen.queryByRole("combobox", { name: "New chat engine" })).toBeNull();
    act(() => requestNewChat());
    expect(await screen.findByRole("combobox", { name: "New chat engine" })).toBeTruthy();
  });

  it("are all five while the probe cannot tell", async () => {
    const chats = new FakeChats();
    const bridge = chats
      .bridge()
      .on("get_agent_availability", () => view("pending", null))
      .on("probe_agent_availability", () => ({ ...view("unavailable", []), issue: "timedOut" }));
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    await waitFor(() => expect(bridge.callsOf("probe_agent_availability")).toHaveLength(1));
    fireEvent.click(await screen.findByRole("button", { name: "New chat" }));
    const engine = screen.getByRole("combobox", { name: "New chat engine" }) as HTMLSelectElement;
    expect([...engine.options].every((o) => !o.disabled)).toBe(true);
  });
});

describe("a chat", () => {
  it("creates a chat with the chosen setup, streams the reply and stops the turn", async () => {
    const chats = new FakeChats();
    const bridge = chats.bridge();
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: "New chat" }));
    fireEvent.change(screen.getByRole("combobox", { name: "New chat engine" }), { target: { value: "codex" } });
    fireEvent.click(screen.getByRole("checkbox", { name: "New chat plan mode" }));
    fireEvent.click(screen.getByRole("button", { name: "Start chat" }));
    const view = await screen.findByRole("region", { name: "New thread" });
    const configured = bridge.callsOf("update_chat_configuration").map((call) => call.args.request as Record<string, unknown>);
    expect(configured).toMatchObject([{ provider: "codex", plan: true, mode: "readOnly" }]);

    fireEvent.change(within(view).getByRole("textbox", { name: "Message" }), { target: { value: "Hello" } });
    fireEvent.click(within(view).getByRole("button", { name: "Send" }));
    await within(view).findByText("Hello");
    chats.push([{ kind: "delta", itemId: "item-a", text: "Hi " }]);
    await within(view).findByText("Hi");
    chats.push([{ kind: "delta", itemId: "item-a", text: "**there**" }]);
    await waitFor(() => expect(view.querySelector('[data-item-id="item-a"] strong')?.textContent).toBe("there"));

    fireEvent.click(within(view).getByRole("button", { name: "Stop" }));
    await within(view).findByRole("button", { name: "Send" });
    expect(bridge.callsOf("cancel_chat_turn").map((call) => call.args.request)).toMatchObject([
      { runId: "0190c4f2-0000-4000-8000-000000000001" },
    ]);
    // Each read asks after the last sequence it has seen.
    const reads = bridge.callsOf("read_chat_turn_updates").map((call) => (call.args.request as { afterSequence: number }).afterSequence);
    expect(reads.slice(0, 3)).toEqual([0, 1, 2]);
  });

  it("asks for approval with the four answers and goes on once answered", async () => {
    const chats = new FakeChats();
    chats.add("Chat");
    const bridge = chats.bridge();
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Chat Claude Code/ }));
    const view = await screen.findByRole("region", { name: "Chat" });
    fireEvent.change(within(view).getByRole("textbox", { name: "Message" }), { target: { value: "List files" } });
    fireEvent.click(within(view).getByRole("button", { name: "Send" }));
    await within(view).findByText("List files");
    chats.push([
      { kind: "status", status: "waiting" },
      { kind: "approvalOpened", approval: { id: "req-1", toolName: "Bash", title: "Run ls", detail: "ls -la", risk: "command" } },
    ]);
    const card = await within(view).findByRole("group", { name: "Approval" });
    expect(card.textContent).toContain("ls -la");
    expect(within(card).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Allow once",
      "Allow for this chat",
      "Deny",
      "Deny and stop",
    ]);
    fireEvent.click(within(card).getByRole("button", { name: "Allow for this chat" }));
    await waitFor(() => expect(within(view).queryByRole("group", { name: "Approval" })).toBeNull());
    expect(bridge.callsOf("respond_chat_approval").map((call) => call.args.request)).toMatchObject([
      { requestId: "req-1", decision: "allowForSession", runId: "0190c4f2-0000-4000-8000-000000000001" },
    ]);
    chats.push([{ kind: "delta", itemId: "item-a", text: "Done" }]);
    await within(view).findByText("Done");
    expect(within(view).getByRole("button", { name: "Stop" })).toBeTruthy();
  });

  it("shows the proposed plan and implements or revises it", async () => {
    const chats = new FakeChats();
    const plan = { id: "0190c4f2-5a3b-7c1d-8e9f-0000000000aa", revision: 2, sourceTurnId: "t", markdown: "1. **Read** the code", status: "ready" };
    chats.add("Planned", { plan: true, plans: [plan], activePlanId: plan.id });
    const bridge = chats.bridge();
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Planned Claude Code/ }));
    const view = await screen.findByRole("region", { name: "Planned" });
    const card = within(view).getByRole("group", { name: "Plan" });
    expect(card.textContent).toContain("revision 2");
    expect(card.querySelector("strong")?.textContent).toBe("Read");
    fireEvent.change(within(view).getByRole("textbox", { name: "Message" }), { target: { value: "Add tests too" } });
    fireEvent.click(within(view).getByRole("button", { name: "Revise plan" }));
    await within(view).findByRole("button", { name: "Stop" });
    expect(bridge.callsOf("start_chat_turn").map((call) => call.args.request)).toMatchObject([
      { prompt: "Add tests too", planAction: { kind: "revise", planId: plan.id, revision: 2 }, confirmedByBuilder: true },
    ]);
  });

  it("sets the engine's effort and keeps it when the mode changes", async () => {
    const chats = new FakeChats();
    const id = chats.add("Chat");
    const bridge = chats.bridge();
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Chat Claude Code/ }));
    const view = await screen.findByRole("region", { name: "Chat" });
    // Two changes made before the first is answered both land, the second on
    // the revision the first left.
    fireEvent.change(within(view).getByRole("combobox", { name: "Effort" }), { target: { value: "high" } });
    fireEvent.change(within(view).getByRole("combobox", { name: "Run mode" }), { target: { value: "acceptEdits" } });
    await waitFor(() => expect(chats.threads.get(id)!.mode).toBe("acceptEdits"));
    expect(chats.threads.get(id)!.providerOptions).toEqual([{ id: "effort", value: "high" }]);
    expect(within(view).queryByText(/changed elsewhere|conflict/i)).toBeNull();
    // Another engine starts without the option.
    fireEvent.change(within(view).getByRole("combobox", { name: "Engine" }), { target: { value: "opencode" } });
    await waitFor(() => expect(chats.threads.get(id)!.provider).toBe("opencode"));
    expect(chats.threads.get(id)!.providerOptions).toEqual([]);
    expect(within(view).queryByRole("combobox", { name: "Effort" })).toBeNull();
  });

  it("picks a model from the engine's list, Automatic first, and the model's own options", async () => {
    const chats = new FakeChats();
    const id = chats.add("Chat", { providerOptions: [{ id: "effort", value: "max" }] });
    const bridge = chats.bridge();
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Chat Claude Code/ }));
    const view = await screen.findByRole("region", { name: "Chat" });
    const picker = (await within(view).findByRole("combobox", { name: "Model" })) as HTMLSelectElement;
    const names = () =>
      [...(within(view).getByRole("combobox", { name: "Model" }) as HTMLSelectElement).options].map((option) => option.textContent);
    expect(names()).toEqual(["Automatic", "Claude Sonnet 5 · Balanced daily driver", "Claude Haiku 4.5 · Fastest replies"]);
    expect(picker.value).toBe("");

    // The effort stays with the chat when only the model changes.
    fireEvent.change(picker, { target: { value: "sonnet" } });
    await waitFor(() => expect(chats.threads.get(id)!.model).toBe("sonnet"));
    fireEvent.change(within(view).getByRole("combobox", { name: "Model" }), { target: { value: "" } });
    await waitFor(() => expect(chats.threads.get(id)!.model).toBeUndefined());
    const requests = bridge.callsOf("update_chat_configuration").map((call) => call.args.request as Record<string, unknown>);
    expect(requests[0]).toMatchObject({ model: "sonnet", providerOptions: [{ id: "effort", value: "max" }] });
    expect(requests[1]).not.toHaveProperty("model");

    // Cursor lists its own automatic choice; a model's options come with it
    // and go when another model is chosen.
    fireEvent.change(within(view).getByRole("combobox", { name: "Engine" }), { target: { value: "cursor" } });
    await waitFor(() => expect(names()).toEqual(["Automatic", "GPT-6", "Composer 2"]));
    const cursorPicker = within(view).getByRole("combobox", { name: "Model" }) as HTMLSelectElement;
    expect(cursorPicker.value).toBe("auto");
    expect(bridge.callsOf("list_chat_provider_models").map((call) => (call.args.request as { provider: string }).provider)).toEqual([
      "claude",
      "cursor",
    ]);
    fireEvent.change(cursorPicker, { target: { value: "gpt-6" } });
    const reasoning = (await within(view).findByRole("combobox", { name: "Reasoning" })) as HTMLSelectElement;
    expect([...reasoning.options].map((option) => option.textContent)).toEqual(["Default (Medium)", "Medium", "High"]);
    fireEvent.change(reasoning, { target: { value: "high" } });
    await waitFor(() => expect(chats.threads.get(id)!.providerOptions).toEqual([{ id: "reasoning", value: "high" }]));
    expect(chats.threads.get(id)!.model).toBe("gpt-6");
    fireEvent.change(within(view).getByRole("combobox", { name: "Model" }), { target: { value: "composer-2" } });
    await waitFor(() => expect(chats.threads.get(id)!.model).toBe("composer-2"));
    expect(chats.threads.get(id)!.providerOptions).toEqual([]);
    expect(within(view).queryByRole("combobox", { name: "Reasoning" })).toBeNull();
  });

  it("follows a turn it did not start, as it runs, with its Stop", async () => {
    const chats = new FakeChats();
    const user = { id: "item-u", kind: "user", text: "Look around", streaming: false, createdAtUnixMs: 5, attachments: [] };
    const partial = { id: "item-a", kind: "assistant", text: "Here is what I found in **thr", streaming: true, createdAtUnixMs: 6, attachments: [] };
    const id = chats.add("Routine run", { status: "running", items: [user, partial] });
    const runId = "0190c4f2-0000-4000-8000-00000000aaaa";
    const bridge = chats.bridge().on("list_live_chat_runs", () => [
      { threadId: id, runId, provider: "claude-code", title: "Routine run", needsYou: false, startedAtUnixMs: 1 },
    ]);
    // What the run has sent so far, as the core holds it from its start.
    chats.push([
      { kind: "upsert", item: { ...partial, text: "" } },
      { kind: "delta", itemId: "item-a", text: "Here is what I found in **thr" },
    ]);
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    fireEvent.click((await screen.findAllByRole("button", { name: /^Routine run Claude/ }))[0]!);
    const view = await screen.findByRole("region", { name: "Routine run" });
    const stop = await within(view).findByRole("button", { name: "Stop" });
    chats.push([{ kind: "delta", itemId: "item-a", text: "ee files**" }]);
    await waitFor(() => expect(view.querySelector('[data-item-id="item-a"] strong')?.textContent).toBe("three files"));
    expect(view.querySelector('[data-item-id="item-a"]')?.textContent).toBe("Here is what I found in three files");
    fireEvent.click(stop);
    await within(view).findByRole("button", { name: "Send" });
    expect(bridge.callsOf("cancel_chat_turn").map((call) => call.args.request)).toMatchObject([{ threadId: id, runId }]);
  });

  it("follows a turn that starts elsewhere on the chat it shows, with the message that started it", async () => {
    const chats = new FakeChats();
    const id = chats.add("Open chat");
    const runId = "0190c4f2-0000-4000-8000-00000000bbbb";
    let listed: unknown[] = [];
    const bridge = chats.bridge().on("list_live_chat_runs", () => listed);
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Open chat Claude/ }));
    const view = await screen.findByRole("region", { name: "Open chat" });
    await within(view).findByRole("button", { name: "Send" });
    // The phone's message begins a turn: the core stores it and lists the run.
    const user = { id: "user-p", kind: "user", text: "Sent from the phone", streaming: false, createdAtUnixMs: 5, attachments: [] };
    chats.threads.set(id, { ...chats.threads.get(id)!, status: "running", items: [user] });
    chats.push([{ kind: "delta", itemId: "item-a", text: "On it" }]);
    listed = [{ threadId: id, runId, provider: "claude-code", title: "Open chat", needsYou: false, startedAtUnixMs: 1 }];
    await within(view).findByText("On it", undefined, { timeout: 3000 });
    expect(within(view).getByText("Sent from the phone")).toBeTruthy();
    fireEvent.click(within(view).getByRole("button", { name: "Stop" }));
    await within(view).findByRole("button", { name: "Send" });
    expect(bridge.callsOf("cancel_chat_turn").map((call) => call.args.request)).toMatchObject([{ threadId: id, runId }]);
  });

  it("goes on showing a turn that ended until the stored chat is read", async () => {
    const chats = new FakeChats();
    chats.add("Chat");
    // The chat is read once when it opens; the reads after the turn wait.
    let reads = 0;
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const bridge = chats.bridge().on("load_chat_thread", async (args) => {
      if (reads++ > 0) await held;
      return chats.threads.get((args.request as { threadId: string }).threadId);
    });
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Chat Claude/ }));
    const view = await screen.findByRole("region", { name: "Chat" });
    fireEvent.change(within(view).getByRole("textbox", { name: "Message" }), { target: { value: "Hello" } });
    fireEvent.click(within(view).getByRole("button", { name: "Send" }));
    chats.push([{ kind: "delta", itemId: "item-a", text: "The whole reply" }]);
    await within(view).findByText("The whole reply");
    // Every change the page makes from here on still shows the reply.
    let lost = false;
    const observer = new MutationObserver(() => {
      if (!document.querySelector('[data-item-id="item-a"]')) lost = true;
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    chats.push([{ kind: "status", status: "idle" }, { kind: "finished", ok: true }]);
    await within(view).findByRole("button", { name: "Send" });
    await waitFor(() => expect(reads).toBeGreaterThan(1));
    // The core stored the turn as it ended.
    const [id, stored] = [...chats.threads][0]!;
    const reply = { id: "item-a", kind: "assistant", text: "The whole reply", streaming: false, createdAtUnixMs: 6, attachments: [] };
    chats.threads.set(id, { ...stored, status: "idle", items: [...(stored.items as unknown[]), reply] });
    release();
    await waitFor(() => expect(reads).toBeGreaterThan(2));
    observer.disconnect();
    expect(lost).toBe(false);
    expect(screen.getByText("The whole reply")).toBeTruthy();
  });

  it("reads the engine's models again after a turn that ended before it was drawn running", async () => {
    const chats = new FakeChats();
    chats.add("Chat", { provider: "opencode" });
    // The agent reports its models when its session opens, during the turn.
    let reported = false;
    const bridge = chats.bridge().on("list_chat_provider_models", () => ({
      models: [{ id: "auto", name: "Automatic", description: null }, ...(reported ? [{ id: "deep", name: "Deep", description: null }] : [])],
    }));
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Chat OpenCode/ }));
    const view = await screen.findByRole("region", { name: "Chat" });
    await within(view).findByRole("combobox", { name: "Model" });
    reported = true;
    chats.push([{ kind: "status", status: "idle" }, { kind: "finished", ok: true }]);
    fireEvent.change(within(view).getByRole("textbox", { name: "Message" }), { target: { value: "Hello" } });
    fireEvent.click(within(view).getByRole("button", { name: "Send" }));
    await waitFor(() =>
      expect([...(within(view).getByRole("combobox", { name: "Model" }) as HTMLSelectElement).options].map((o) => o.textContent)).toEqual([
        "Automatic",
        "Deep",
      ]),
    );
  });

  it("says so by the picker when the engine's models cannot be listed", async () => {
    const chats = new FakeChats();
    chats.add("Chat");
    const bridge = chats.bridge().on("list_chat_provider_models", () => commandError("unavailable", "The chat service is not running."));
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Chat Claude Code/ }));
    const settings = await screen.findByRole("group", { name: "Chat settings" });
    expect((await within(settings).findByRole("alert")).textContent).toContain("The chat service is not running.");
    expect(within(settings).queryByRole("combobox", { name: "Model" })).toBeNull();
  });

  it("opens a reply's links in the user's browser, and says why when it cannot", async () => {
    const chats = new FakeChats();
    const link = { id: "item-a", kind: "assistant", text: "See [the docs](https://example.com/docs).", streaming: false, createdAtUnixMs: 2, attachments: [] };
    chats.add("Chat", { items: [link] });
    const bridge = chats.bridge().on("open_external_link", () => {
      throw { code: "invalid_request", message: "Only https links open outside Velmora." };
    });
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Chat Claude Code/ }));
    fireEvent.click(await screen.findByRole("link", { name: "the docs" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Only https links open outside Velmora.");
    expect(bridge.callsOf("open_external_link").map((call) => call.args.request)).toEqual([{ url: "https://example.com/docs" }]);
  });

  it("keeps the message when the core refuses it", async () => {
    const chats = new FakeChats();
    chats.add("Chat");
    const bridge = chats.bridge().on("start_chat_turn", () => commandError("invalid_request", "The chat prompt is invalid."));
    render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Chat Claude Code/ }));
    const view = await screen.findByRole("region", { name: "Chat" });
    fireEvent.change(within(view).getByRole("textbox", { name: "Message" }), { target: { value: "Hello" } });
    fireEvent.click(within(view).getByRole("button", { name: "Send" }));
    expect((await within(view).findByRole("alert")).textContent).toBe("The chat prompt is invalid.");
    expect((within(view).getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement).value).toBe("Hello");
  });
});
