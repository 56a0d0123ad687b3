import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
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
    fireEvent.click(await screen.findByRole("button", { name: "Archive chat" }));
    await waitFor(() => expect(tabTitles()).toEqual(["Second"]));
    fireEvent.click(screen.getByRole("button", { name: "Delete chat" }));
    fireEvent.click(screen.getByRole("button", { name: "Keep" }));
    expect(bridge.callsOf("delete_agent_chat_thread")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Delete chat" }));
    fireEvent.click(within(screen.getByRole("group", { name: "Confirm delete" })).getByRole("button", { name: "Delete chat" }));
    expect(await screen.findByText(/No chats with this Agent yet/)).toBeTruthy();
  });
});
