import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeAgents } from "../../test/fake_agents";
import { CommandClient } from "../bridge/command_client";
import { AgentChats } from "./AgentChats";

const tabTitles = () =>
  within(screen.getByRole("tablist", { name: "Agent chats" }))
    .getAllByRole("tab")
    .map((tab) => tab.textContent);

function show(fake: FakeAgents, agentId: string, handlers = {}) {
  const bridge = fake.bridge(handlers);
  render(<AgentChats client={new CommandClient(bridge)} agentId={agentId} onActivity={() => {}} />);
  return bridge;
}

const request = (bridge: ReturnType<FakeAgents["bridge"]>, command: string) =>
  bridge.callsOf(command).at(-1)?.args.request as Record<string, unknown>;

describe("an Agent's chats", () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it("shows the tabs in their stored order and stores a keyboard move", async () => {
    const fake = new FakeAgents();
    const agent = fake.add("Scout");
    const older = fake.addChat(agent, "Older");
    const placed = fake.addChat(agent, "Placed", { tabOrder: 0 });
    const newer = fake.addChat(agent, "Newer");
    const bridge = show(fake, agent);
    await waitFor(() => expect(tabTitles()).toEqual(["Placed", "Older", "Newer"]));

    fireEvent.keyDown(screen.getByRole("tab", { name: "Placed" }), { key: "ArrowRight", altKey: true });
    await waitFor(() => expect(tabTitles()).toEqual(["Older", "Placed", "Newer"]));
    expect(request(bridge, "reorder_agent_chat_tabs")).toEqual({
      supportedSchemaVersion: 1, agentId: agent, threadIds: [older, placed, newer],
    });
  });

  it("keeps only the tabs in view of a long strip, and moves one by the keyboard", async () => {
    // A strip 600 pixels wide of tabs 100 wide (the test page lays nothing out).
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.getAttribute("role") === "tablist" ? 600 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.getAttribute("role") === "tab" ? 100 : 0;
    });
    const fake = new FakeAgents();
    const agent = fake.add("Scout");
    const ids = Array.from({ length: 150 }, (_, i) => fake.addChat(agent, `Chat ${i}`));
    const bridge = show(fake, agent);
    const strip = await screen.findByRole("tablist", { name: "Agent chats" });
    await waitFor(() => expect(strip.dataset.count).toBe("150"));
    const shown = within(strip).getAllByRole("tab");
    expect(shown.length).toBeGreaterThan(5);
    expect(shown.length).toBeLessThan(30);
    expect(shown[0]!.textContent).toBe("Chat 0");

    fireEvent.keyDown(shown[0]!, { key: "ArrowRight", altKey: true });
    await waitFor(() =>
      expect(request(bridge, "reorder_agent_chat_tabs")).toEqual({
        supportedSchemaVersion: 1, agentId: agent, threadIds: [ids[1], ids[0], ...ids.slice(2)],
      }),
    );
    await waitFor(() => expect(tabTitles().slice(0, 2)).toEqual(["Chat 1", "Chat 0"]));
    expect(document.activeElement?.textContent).toBe("Chat 0");
  });

  describe("a long strip", () => {
    // Tabs in the test page keep their estimated width: 120 pixels and a
    // gap of 2, so tab i spans [122 i, 122 i + 120).
    const kStride = 122;
    let stripWidth = 600;
    const strip = () => screen.getByRole("tablist", { name: "Agent chats" });
    const shownIndexes = () =>
      within(strip())
        .getAllByRole("tab")
        .map((tab) => Number(tab.textContent!.slice("Chat ".length)));
    const scrollTo = async (x: number) => {
      strip().scrollLeft = x;
      fireEvent.scroll(strip());
      await waitFor(() => expect(shownIndexes()).toContain(Math.floor(x / kStride)));
    };

    async function showLong(count: number) {
      vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
        return this.getAttribute("role") === "tablist" ? stripWidth : 0;
      });
      vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockImplementation(function (this: HTMLElement) {
        return this.getAttribute("role") === "tablist" ? count * kStride - 2 : 0;
      });
      // A browser tells of a scroll by script with a scroll event, as of
      // one by the user; the test page only moves the offset.
      const scroll = HTMLElement.prototype.scrollTo;
      vi.spyOn(HTMLElement.prototype, "scrollTo").mockImplementation(function (this: HTMLElement, ...args: unknown[]) {
        (scroll as (...a: unknown[]) => void).apply(this, args);
        setTimeout(() => this.dispatchEvent(new Event("scroll")), 0);
      });
      const fake = new FakeAgents();
      const agent = fake.add("Scout");
      const ids = Array.from({ length: count }, (_, i) => fake.addChat(agent, `Chat ${i}`, { tabOrder: i }));
      const bridge = show(fake, agent);
      await waitFor(() => expect(strip().dataset.count).toBe(String(count)));
      return { agent, ids, bridge };
    }

    it.each([
      { x: 0, width: 600 },
      { x: 122 * 40 + 60, width: 600 },
      { x: 122 * 250, width: 1000 },
      { x: 122 * 512 - 600, width: 600 },
      { x: 122 * 200, width: 244 },
    ])("holds the tabs in view and a few around them, scrolled to $x of a strip $width wide", async ({ x, width }) => {
      stripWidth = width;
      await showLong(512);
      await scrollTo(x);
      const first = Math.floor(x / kStride);
      const last = Math.min(511, Math.floor((x + width - 1) / kStride));
      await waitFor(() => {
        const shown = shownIndexes();
        // Contiguous, in order, every tab in view among them.
        expect(shown).toEqual(Array.from({ length: shown.length }, (_, i) => shown[0]! + i));
        expect(shown[0]).toBeLessThanOrEqual(first);
        expect(shown.at(-1)).toBeGreaterThanOrEqual(last);
        // And only a few out of view.
        expect(shown.length - (last - first + 1)).toBeLessThanOrEqual(20);
      });
    });

    it("brings a tab moved by the keyboard out of the view back into it, focused", async () => {
      stripWidth = 600;
      const { agent, ids, bridge } = await showLong(512);
      await scrollTo(kStride * 300);
      // The last tab held, beyond the view's right edge.
      const edge = shownIndexes().at(-1)!;
      expect(edge).toBeGreaterThan(Math.floor((kStride * 300 + 600) / kStride));
      const tab = within(strip()).getByRole("tab", { name: `Chat ${edge}` });
      tab.focus();
      fireEvent.keyDown(tab, { key: "ArrowRight", altKey: true });
      await waitFor(() => expect(document.activeElement?.textContent).toBe(`Chat ${edge}`));
      expect(shownIndexes()).toContain(edge);
      expect(request(bridge, "reorder_agent_chat_tabs")).toEqual({
        supportedSchemaVersion: 1, agentId: agent,
        threadIds: [...ids.slice(0, edge), ids[edge + 1], ids[edge], ...ids.slice(edge + 2)],
      });
    });

    it("takes Tab from the last tab held to the next one, not out of the strip", async () => {
      stripWidth = 600;
      await showLong(512);
      await scrollTo(kStride * 100);
      const edge = shownIndexes().at(-1)!;
      const tab = within(strip()).getByRole("tab", { name: `Chat ${edge}` });
      tab.focus();
      expect(fireEvent.keyDown(tab, { key: "Tab" })).toBe(false);
      await waitFor(() => expect(document.activeElement?.textContent).toBe(`Chat ${edge + 1}`));
      // Back again with Shift+Tab from the first one held.
      await scrollTo(kStride * 300);
      const first = shownIndexes()[0]!;
      fireEvent.keyDown(within(strip()).getByRole("tab", { name: `Chat ${first}` }), { key: "Tab", shiftKey: true });
      await waitFor(() => expect(document.activeElement?.textContent).toBe(`Chat ${first - 1}`));
    });

    it("sends the whole order when a tab moves near the strip's end, far from its first tabs", async () => {
      stripWidth = 800;
      const { agent, ids, bridge } = await showLong(512);
      await scrollTo(kStride * 512 - 800);
      fireEvent.keyDown(within(strip()).getByRole("tab", { name: "Chat 511" }), { key: "ArrowLeft", altKey: true });
      const moved = [...ids.slice(0, 510), ids[511], ids[510]];
      await waitFor(() =>
        expect(request(bridge, "reorder_agent_chat_tabs")).toEqual({ supportedSchemaVersion: 1, agentId: agent, threadIds: moved }),
      );
      // The strip shows the stored order back: the first tabs as they were.
      await scrollTo(0);
      expect(shownIndexes().slice(0, 3)).toEqual([0, 1, 2]);
      await scrollTo(kStride * 512 - 800);
      await waitFor(() => expect(shownIndexes().slice(-2)).toEqual([511, 510]));
    });
  });

  it("puts the plan-usage meter on the account of the Agent's chat in front", async () => {
    const fake = new FakeAgents();
    const agent = fake.add("Scout");
    const chat = fake.addChat(agent, "Open");
    const subject = { agent: "codex", account: { kind: "external", agent: "codex", home: "/home/u/.codex" }, accountLabel: null };
    const bridge = show(fake, agent, { usage_meter_subject: () => subject });
    await waitFor(() => expect(request(bridge, "usage_meter_subject")).toEqual({ supportedSchemaVersion: 1, threadId: chat }));
  });

  it("tells the window which of the Agent's chats is in front, and nothing once it goes", async () => {
    const { onScreen } = await import("../shell/on_screen");
    const fake = new FakeAgents();
    const agent = fake.add("Scout");
    const chat = fake.addChat(agent, "Open");
    show(fake, agent);
    await waitFor(() => expect(onScreen().agentFace).toEqual({ section: "chats", threadId: chat }));
    cleanup();
    expect(onScreen().agentFace).toBeNull();
  });

  it("opens a new chat, renames it and changes its model and plan through the Agent's commands", async () => {
    const fake = new FakeAgents();
    const agent = fake.add("Scout");
    const bridge = show(fake, agent);
    fireEvent.click(await screen.findByRole("button", { name: "New chat" }));
    const view = await screen.findByRole("region", { name: "New thread" });
    // The run mode comes from the Agent's profile.
    expect(within(view).queryByRole("combobox", { name: "Run mode" })).toBeNull();

    fireEvent.click(within(view).getByRole("checkbox", { name: "Plan mode" }));
    await waitFor(() => expect(request(bridge, "set_agent_chat_plan")).toMatchObject({ agentId: agent, plan: true }));
    fireEvent.change(within(view).getByRole("combobox", { name: "Engine" }), { target: { value: "codex" } });
    await waitFor(() => expect(request(bridge, "set_agent_chat_model")).toMatchObject({ agentId: agent, provider: "codex" }));

    fireEvent.click(within(view).getByRole("button", { name: "Rename" }));
    fireEvent.change(within(view).getByRole("textbox", { name: "Chat title" }), { target: { value: "Research" } });
    fireEvent.click(within(view).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(tabTitles()).toEqual(["Research"]));
    expect(request(bridge, "rename_agent_chat_thread")).toMatchObject({ agentId: agent, title: "Research" });
  });

  it("sends a message as the Agent's turn and follows it with the Agent's reads", async () => {
    const fake = new FakeAgents();
    const agent = fake.add("Scout");
    const chat = fake.addChat(agent, "Chat");
    let read: (reply: unknown) => void = () => {};
    const bridge = show(fake, agent, {
      start_agent_chat_turn: (args: { request: { prompt: string } }) => ({
        schemaVersion: 1,
        runId: "0190c4f2-0000-4000-8000-0000000000aa",
        thread: { ...fake.chats.get(chat)!, status: "running", items: [
          { id: "u", kind: "user", text: args.request.prompt, streaming: false, createdAtUnixMs: 1, attachments: [] },
        ] },
      }),
      read_agent_chat_turn_updates: () => new Promise((resolve) => (read = resolve)),
      cancel_agent_chat_turn: () => {
        read({ schemaVersion: 1, runId: "r", afterSequence: 0, nextSequence: 2, revision: fake.revision(), resyncRequired: false,
          events: [{ kind: "status", status: "idle", sequence: 1 }, { kind: "finished", ok: false, stoppedByBuilder: true, sequence: 2 }] });
        return null;
      },
    });
    const view = await screen.findByRole("region", { name: "Chat" });
    fireEvent.change(within(view).getByRole("textbox", { name: "Message" }), { target: { value: "hello" } });
    fireEvent.click(within(view).getByRole("button", { name: "Send" }));
    await within(view).findByRole("button", { name: "Stop" });
    expect(request(bridge, "start_agent_chat_turn")).toMatchObject({
      agentId: agent, threadId: chat, prompt: "hello", confirmedByBuilder: true,
    });
    await waitFor(() => expect(request(bridge, "read_agent_chat_turn_updates")).toMatchObject({ agentId: agent, threadId: chat }));
    fireEvent.click(within(view).getByRole("button", { name: "Stop" }));
    await within(screen.getByRole("region", { name: "Chat" })).findByRole("button", { name: "Send" });
    expect(request(bridge, "cancel_agent_chat_turn")).toMatchObject({ agentId: agent, threadId: chat });
  });

  it("archives and deletes (after a confirmation) the open chat", async () => {
    const fake = new FakeAgents();
    const agent = fake.add("Scout");
    fake.addChat(agent, "First", { tabOrder: 0 });
    fake.addChat(agent, "Second", { tabOrder: 1 });
    const bridge = show(fake, agent);
    await waitFor(() => expect(tabTitles()).toEqual(["First", "Second"]));
    // The open chat follows the strip's first frame.
    // Both are in the chat header's menu.
    const choose = async (action: string) => {
      fireEvent.click(await screen.findByRole("button", { name: "Chat actions" }));
      fireEvent.click(await screen.findByRole("menuitem", { name: action }));
    };
    await choose("Archive chat");
    await waitFor(() => expect(tabTitles()).toEqual(["Second"]));
    await choose("Delete chat");
    fireEvent.click(screen.getByRole("button", { name: "Keep" }));
    expect(bridge.callsOf("delete_agent_chat_thread")).toHaveLength(0);
    await choose("Delete chat");
    fireEvent.click(within(screen.getByRole("group", { name: "Confirm delete" })).getByRole("button", { name: "Delete chat" }));
    expect(await screen.findByText(/No chats with this Agent yet/)).toBeTruthy();
  });
});
