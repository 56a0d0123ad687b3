import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import type { FakeBridge } from "../../test/fake_bridge";
import { FakeTickets, kConflict, kTooLong, run } from "../../test/fake_tickets";
import { CommandClient } from "../bridge/command_client";
import BoardScreen from "./BoardScreen";
import { kRestoreQuestion } from "./ConnectionsPanel";
import { kRunsChanged } from "./board_state";
import { kNewerBoard, kNotOnBoard } from "./board_view";

const kAgents = [
  { id: "a1", name: "Builder" },
  { id: "a2", name: "Cursor reviewer" },
];
const kWorkspaces = [
  { id: "w1", displayName: "velmora" },
  { id: "w2", displayName: "far away", ssh: { host: "h", folder: "/f", agents: [] } },
];

// "New task" once the board has loaded: until then it is there but disabled.
async function newTaskButton() {
  const button = await screen.findByRole("button", { name: "New task" });
  await waitFor(() => expect(button.hasAttribute("disabled")).toBe(false));
  return button;
}

function show(bridge: FakeBridge, opened: string[] = [], agents: readonly { id: string; name: string }[] = kAgents) {
  render(
    <BoardScreen
      client={new CommandClient(bridge)}
      agents={agents}
      workspaces={kWorkspaces}
      onOpenChat={(agent, thread) => opened.push(`${agent}/${thread}`)}
      onMakeAgent={() => opened.push("new agent")}
    />,
  );
}

// An Agent as the core lists it.
const arranged = (id: string, name: string) => ({
  id, name, engine: "codex", purpose: "", createdAtUnixMs: 1, pinned: false, order: 0,
});

const sent = (bridge: FakeBridge, command: string) => bridge.callsOf(command).map((call) => call.args.request as Record<string, any>);
const column = (status: string) => within(screen.getByRole("region", { name: status }));

afterEach(() => window.history.replaceState(null, "", "/"));

describe("the board", () => {
  it("shows tasks by status as plain text and filters them", async () => {
    const tickets = new FakeTickets();
    tickets.board.labels.push({ id: "l1", name: "Urgent", description: "", createdAt: "", updatedAt: "", revision: 1 });
    tickets.add({ title: "<b>Bold</b> claim", state: "Todo", labels: ["l1"] });
    tickets.add({ title: "Ship it", state: "Done", assignee: "Ada" });
    tickets.add({ title: "Old news", archivedAt: "2026-01-01T00:00:00.000Z" });
    show(tickets.bridge());
    await screen.findByText("<b>Bold</b> claim");
    expect(column("Todo").getByText("<b>Bold</b> claim")).toBeTruthy();
    expect(document.querySelector(".vz-board-page b")).toBeNull();
    expect(column("Done").getByText("Ship it")).toBeTruthy();
    expect(screen.queryByText("Old news")).toBeNull();

    fireEvent.change(screen.getByLabelText("Label"), { target: { value: "l1" } });
    expect(screen.queryByText("Ship it")).toBeNull();
    fireEvent.change(screen.getByLabelText("Label"), { target: { value: "" } });
    fireEvent.change(screen.getByLabelText("Assignee"), { target: { value: "Ada" } });
    expect(screen.queryByText("<b>Bold</b> claim")).toBeNull();
    fireEvent.change(screen.getByLabelText("Assignee"), { target: { value: "" } });
    fireEvent.change(screen.getByLabelText("Search"), { target: { value: "SHIP" } });
    expect(screen.getByText("Ship it")).toBeTruthy();
    expect(screen.queryByText("<b>Bold</b> claim")).toBeNull();
    fireEvent.change(screen.getByLabelText("Search"), { target: { value: "" } });
    fireEvent.click(screen.getByLabelText("Archived"));
    expect(screen.getByText("Old news")).toBeTruthy();
  });

  it("creates a task with a key of its own and opens it; a refused title shows the store's sentence", async () => {
    const tickets = new FakeTickets();
    const bridge = tickets.bridge();
    show(bridge);
    fireEvent.click(await newTaskButton());
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "é".repeat(257) } });
    fireEvent.click(screen.getByRole("button", { name: "Create task" }));
    expect(await screen.findByText(kTooLong)).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "Write the docs" } });
    fireEvent.click(screen.getByRole("button", { name: "Create task" }));
    const detail = await screen.findByRole("complementary", { name: "Task ZTH-1" });
    expect(within(detail).getByDisplayValue("Write the docs")).toBeTruthy();
    const keys = sent(bridge, "ticket_call").map((request) => request.arguments.idempotencyKey);
    expect(new Set(keys).size).toBe(2);
    await waitFor(() => expect(window.location.pathname).toBe("/tickets/ZTH-1"));
  });

  it("asks again with the same key when an answer is lost, so the store makes one task", async () => {
    const tickets = new FakeTickets();
    const bridge = tickets.bridge();
    const answer = bridge.handlerOf("ticket_call");
    let calls = 0;
    bridge.on("ticket_call", (args) => {
      const value = answer(args);
      if (++calls === 1) throw new Error("lost");
      return value;
    });
    show(bridge);
    fireEvent.click(await newTaskButton());
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "Once only" } });
    fireEvent.click(screen.getByRole("button", { name: "Create task" }));
    await screen.findByRole("complementary", { name: "Task ZTH-1" });
    const keys = sent(bridge, "ticket_call").map((request) => request.arguments.idempotencyKey);
    expect(keys).toHaveLength(2);
    expect(keys[0]).toBe(keys[1]);
    expect(tickets.board.issues).toHaveLength(1);
  });

  it("sends only the changed fields with the revision shown, and shows a conflict over the task as it now stands", async () => {
    const tickets = new FakeTickets();
    tickets.add({ title: "First title", description: "Keep me" });
    const bridge = tickets.bridge();
    window.history.replaceState(null, "", "/tickets/ZTH-1");
    show(bridge);
    const detail = within(await screen.findByRole("complementary", { name: "Task ZTH-1" }));
    fireEvent.change(detail.getByLabelText("Title"), { target: { value: "Second title" } });
    fireEvent.click(detail.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(tickets.board.issues[0].title).toBe("Second title"));
    expect(sent(bridge, "ticket_call")[0]).toMatchObject({ tool: "save_issue", arguments: { id: "ZTH-1", expectedRevision: 1, title: "Second title" } });
    expect(sent(bridge, "ticket_call")[0]!.arguments).not.toHaveProperty("description");

    await detail.findByDisplayValue("Second title");
    // Someone else edits the task while it is shown.
    tickets.board.issues[0].title = "Their title";
    tickets.board.issues[0].revision = 5;
    fireEvent.change(detail.getByLabelText("Title"), { target: { value: "My title" } });
    fireEvent.click(detail.getByRole("button", { name: "Save" }));
    expect(await detail.findByText(kConflict)).toBeTruthy();
    expect(await detail.findByDisplayValue("Their title")).toBeTruthy();
    fireEvent.change(detail.getByLabelText("Title"), { target: { value: "My title" } });
    fireEvent.click(detail.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(tickets.board.issues[0].title).toBe("My title"));
    expect(sent(bridge, "ticket_call").at(-1)!.arguments.expectedRevision).toBe(5);
  });

  it("keeps what was typed while the task changes underneath; the untouched fields follow it", async () => {
    const tickets = new FakeTickets();
    tickets.add({ title: "First title", description: "Before" });
    const bridge = tickets.bridge();
    window.history.replaceState(null, "", "/tickets/ZTH-1");
    show(bridge);
    const detail = within(await screen.findByRole("complementary", { name: "Task ZTH-1" }));
    fireEvent.change(detail.getByLabelText("Delegate"), { target: { value: "Builder" } });
    // A run's projection saves the task, and the board is read again.
    tickets.board.issues[0].description = "Changed by a run";
    tickets.board.issues[0].revision = 4;
    bridge.emit(kRunsChanged, null);
    expect(await detail.findByDisplayValue("Changed by a run")).toBeTruthy();
    expect(detail.getByLabelText<HTMLInputElement>("Delegate").value).toBe("Builder");
    fireEvent.change(detail.getByLabelText("Due date"), { target: { value: "2027-03-01" } });
    fireEvent.click(detail.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(tickets.board.issues[0]).toMatchObject({ delegate: "Builder", dueDate: "2027-03-01" }));
    expect(sent(bridge, "ticket_call").at(-1)!.arguments).toEqual({
      id: "ZTH-1", expectedRevision: 4, delegate: "Builder", dueDate: "2027-03-01", idempotencyKey: expect.any(String),
    });
    // Saved, the edit is over: a later change elsewhere shows.
    tickets.board.issues[0].delegate = "Cursor reviewer";
    tickets.board.issues[0].revision = 9;
    bridge.emit(kRunsChanged, null);
    expect(await detail.findByDisplayValue("Cursor reviewer")).toBeTruthy();
    expect(detail.getByRole<HTMLButtonElement>("button", { name: "Save" }).disabled).toBe(true);
  });

  it("reads a task's history with its detail, newest first, and again when the board changes", async () => {
    const tickets = new FakeTickets();
    tickets.add({ title: "Mine" });
    tickets.add({ title: "Other" });
    const entry = (id: string, issueId: string, action: string, createdAt: string, changes: Record<string, unknown>) => ({
      id, issueId, action, actor: "Ada", collection: "issues", createdAt, recordId: issueId, changes,
    });
    tickets.board.history.push(
      entry("h1", "ZTH-1", "created", "2026-01-05T09:00:00.000Z", { title: { after: "Mine", before: null } }),
      entry("h2", "ZTH-2", "created", "2026-01-05T09:00:00.000Z", { title: { after: "Other", before: null } }),
      entry("h3", "ZTH-1", "updated", "2026-01-06T09:00:00.000Z", { state: { after: "Todo", before: "Backlog" } }),
    );
    const bridge = tickets.bridge();
    window.history.replaceState(null, "", "/tickets/ZTH-1");
    show(bridge);
    const detail = within(await screen.findByRole("complementary", { name: "Task ZTH-1" }));
    const lines = () => within(detail.getByRole("region", { name: "History" })).queryAllByRole("listitem").map((item) => item.textContent);
    await waitFor(() => expect(lines()).toHaveLength(2));
    expect(lines()[0]).toMatch(/Ada changed the status$/);
    expect(lines()[1]).toMatch(/Ada created the task$/);
    expect(sent(bridge, "ticket_history")).toEqual([{ issueId: "ZTH-1" }]);

    // An edit adds to the history: it is read again with the board.
    tickets.board.history.push(entry("h4", "ZTH-1", "updated", "2026-01-07T09:00:00.000Z", { title: { after: "Mine!", before: "Mine" } }));
    fireEvent.change(detail.getByLabelText("Title"), { target: { value: "Mine!" } });
    fireEvent.click(detail.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(lines()).toHaveLength(3));
    expect(lines()[0]).toMatch(/Ada changed the title$/);
  });

  it("comments, labels, archives and restores a task, and shows its links", async () => {
    const tickets = new FakeTickets();
    tickets.add({ title: "Parent", blocks: ["ZTH-3"] });
    tickets.add({ title: "Child", parentId: "ZTH-1" });
    tickets.add({ title: "Blocked one" });
    window.history.replaceState(null, "", "/tickets/ZTH-1");
    show(tickets.bridge());
    const detail = within(await screen.findByRole("complementary", { name: "Task ZTH-1" }));
    expect(within(detail.getByRole("region", { name: "Links" })).getByText("ZTH-2 Child")).toBeTruthy();
    expect(within(detail.getByRole("region", { name: "Links" })).getByText("ZTH-3 Blocked one")).toBeTruthy();

    fireEvent.change(detail.getByLabelText("New comment"), { target: { value: "<script>no</script> *plain*" } });
    fireEvent.click(detail.getByRole("button", { name: "Comment" }));
    expect(await detail.findByText("<script>no</script> *plain*")).toBeTruthy();

    fireEvent.change(detail.getByLabelText("Label name"), { target: { value: "Urgent" } });
    fireEvent.click(detail.getByRole("button", { name: "Add label" }));
    expect(await detail.findByRole("button", { name: "Remove the label Urgent" })).toBeTruthy();
    expect(tickets.board.issues[0].labels).toEqual(["l1"]);

    fireEvent.click(detail.getByRole("button", { name: "Archive" }));
    fireEvent.click(await detail.findByRole("button", { name: "Restore" }));
    await detail.findByRole("button", { name: "Archive" });
    expect(tickets.board.issues[0].archivedAt).toBeNull();
  });

  it("opens the task the store answered with, though another task was made since the board was read", async () => {
    const tickets = new FakeTickets();
    show(tickets.bridge());
    fireEvent.click(await newTaskButton());
    tickets.add({ title: "Made by an agent" });
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "Mine" } });
    fireEvent.click(screen.getByRole("button", { name: "Create task" }));
    const detail = await screen.findByRole("complementary", { name: "Task ZTH-2" });
    expect(within(detail).getByDisplayValue("Mine")).toBeTruthy();
  });

  it("opens a task just made though an older read of the board is answered after the create's own", async () => {
    const tickets = new FakeTickets();
    const bridge = tickets.bridge();
    const read = bridge.handlerOf("ticket_snapshot");
    let release = () => {};
    let hold = false;
    bridge.on("ticket_snapshot", (args) => {
      if (!hold) return read(args);
      hold = false;
      const older = read(args);
      return new Promise((resolve) => (release = () => resolve(older)));
    });
    show(bridge);
    fireEvent.click(await newTaskButton());
    // Another program's run changed: the board is read, and that read's
    // answer is held until the create's own read is answered.
    hold = true;
    bridge.emit(kRunsChanged, null);
    await waitFor(() => expect(hold).toBe(false));
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "Mine" } });
    fireEvent.click(screen.getByRole("button", { name: "Create task" }));
    await waitFor(() => expect(bridge.callsOf("ticket_snapshot").length).toBe(3));
    release();
    const detail = within(await screen.findByRole("complementary", { name: "Task ZTH-1" }));
    expect(detail.getByDisplayValue("Mine")).toBeTruthy();
    expect(screen.queryByText(kNotOnBoard)).toBeNull();
  });

  it("links and unlinks tasks of every kind from a task's detail, and refuses a task the board lacks", async () => {
    const tickets = new FakeTickets();
    for (let i = 0; i < 3; i++) tickets.add();
    const bridge = tickets.bridge();
    window.history.replaceState(null, "", "/tickets/ZTH-1");
    show(bridge);
    const detail = within(await screen.findByRole("complementary", { name: "Task ZTH-1" }));
    const link = async (kind: string, typed: string) => {
      fireEvent.change(detail.getByLabelText("Link kind"), { target: { value: kind } });
      fireEvent.change(detail.getByLabelText("Linked task"), { target: { value: typed } });
      fireEvent.click(detail.getByRole("button", { name: "Link" }));
      await waitFor(() => expect((detail.getByLabelText("Linked task") as HTMLInputElement).value).toBe(""));
    };
    await link("blockedBy", "ZTH-2");
    expect(tickets.board.issues[1].blocks).toEqual(["ZTH-1"]);
    expect(within(detail.getByRole("group", { name: "Blocked by" })).getByText("ZTH-2 Task 2")).toBeTruthy();
    await link("subtask", "zth-3");
    expect(tickets.board.issues[2].parentId).toBe("ZTH-1");
    await link("related", "ZTH-3");
    expect(tickets.board.issues[2].relatedTo).toEqual(["ZTH-1"]);
    await link("duplicateOf", "ZTH-2");
    expect(tickets.board.issues[0].state).toBe("Duplicate");

    fireEvent.click(await detail.findByRole("button", { name: "Unlink ZTH-3 from Subtasks" }));
    await waitFor(() => expect(tickets.board.issues[2].parentId).toBeNull());
    fireEvent.click(await detail.findByRole("button", { name: "Unlink ZTH-2 from Duplicate of" }));
    await waitFor(() => expect(tickets.board.issues[0].duplicateOf).toBeNull());
    expect(tickets.board.issues[0].state).toBe("Backlog");
    fireEvent.click(await detail.findByRole("button", { name: "Unlink ZTH-2 from Blocked by" }));
    await waitFor(() => expect(tickets.board.issues[1].blocks).toEqual([]));
    const saved = sent(bridge, "ticket_call").filter((request) => request.tool === "save_issue");
    expect(saved.find((request) => request.arguments.parentId === "ZTH-1")!.arguments).toMatchObject({ id: "ZTH-3", expectedRevision: 1 });

    fireEvent.change(detail.getByLabelText("Linked task"), { target: { value: "ZTH-9" } });
    fireEvent.click(detail.getByRole("button", { name: "Link" }));
    expect(await detail.findByText(kNotOnBoard)).toBeTruthy();
  });

  it("saves a delegate and a due date and clears them when emptied; shows the store's sentence for a bad date", async () => {
    const tickets = new FakeTickets();
    tickets.add();
    const bridge = tickets.bridge();
    bridge.on("ticket_call", (args) => {
      const request = args.request as Record<string, any>;
      if (request.arguments.dueDate === "2027-02-30") throw { code: "invalid_request", message: kTooLong };
      return tickets.tool(request.tool, request.arguments);
    });
    window.history.replaceState(null, "", "/tickets/ZTH-1");
    show(bridge);
    const detail = within(await screen.findByRole("complementary", { name: "Task ZTH-1" }));
    const save = async (fields: Record<string, string>) => {
      for (const [label, value] of Object.entries(fields)) fireEvent.change(detail.getByLabelText(label), { target: { value } });
      fireEvent.click(detail.getByRole("button", { name: "Save" }));
      await waitFor(() => expect(bridge.callsOf("ticket_call").length).toBeGreaterThan(0));
    };
    await save({ "Due date": "2027-02-30" });
    expect(await detail.findByText(kTooLong)).toBeTruthy();
    await save({ Delegate: "Builder", "Due date": "2027-02-14" });
    await waitFor(() => expect(tickets.board.issues[0]).toMatchObject({ delegate: "Builder", dueDate: "2027-02-14" }));
    await detail.findByDisplayValue("2027-02-14");
    await save({ Delegate: " ", "Due date": "" });
    await waitFor(() => expect(tickets.board.issues[0]).toMatchObject({ delegate: null, dueDate: null }));
    expect(sent(bridge, "ticket_call").at(-1)!.arguments).toEqual({
      id: "ZTH-1", expectedRevision: 2, delegate: null, dueDate: null, idempotencyKey: expect.any(String),
    });
  });

  it("replies to a comment in its thread", async () => {
    const tickets = new FakeTickets();
    tickets.add();
    const bridge = tickets.bridge();
    window.history.replaceState(null, "", "/tickets/ZTH-1");
    show(bridge);
    const detail = within(await screen.findByRole("complementary", { name: "Task ZTH-1" }));
    fireEvent.change(detail.getByLabelText("New comment"), { target: { value: "Which branch?" } });
    fireEvent.click(detail.getByRole("button", { name: "Comment" }));
    fireEvent.click(await detail.findByRole("button", { name: "Reply" }));
    fireEvent.change(detail.getByLabelText("Reply"), { target: { value: "The <main> one" } });
    fireEvent.click(detail.getByRole("button", { name: "Send reply" }));
    const replies = within(await detail.findByRole("list", { name: "Replies to You" }));
    expect(replies.getByText("The <main> one")).toBeTruthy();
    expect(sent(bridge, "ticket_call").at(-1)).toMatchObject({ tool: "save_comment", arguments: { issueId: "ZTH-1", parentId: "c1" } });
    expect(detail.queryByLabelText("Reply")).toBeNull();
  });

  it("holds only the cards in view of a long column, and the later ones once it is scrolled", async () => {
    const tickets = new FakeTickets();
    for (let i = 0; i < 400; i++) tickets.add();
    show(tickets.bridge());
    const backlog = await screen.findByRole("region", { name: "Backlog" });
    const cards = () => [...backlog.querySelectorAll(".vz-board-card-id")].map((card) => card.textContent);
    await waitFor(() => expect(cards()).toContain("ZTH-1"));
    expect(cards().length).toBeLessThan(40);
    const scroller = backlog.querySelector(".vz-board-cards")!;
    scroller.scrollTop = 200 * 80;
    fireEvent.scroll(scroller);
    await waitFor(() => expect(cards()).toContain("ZTH-201"));
    expect(cards()).not.toContain("ZTH-1");
  });

  it("shows the open ticket again when the board comes back, and marks a run's stage cards", async () => {
    const tickets = new FakeTickets();
    const parent = tickets.add({ title: "Fix the spinner" });
    tickets.add({ title: "Fix the spinner · Review", parentId: parent.uuid, state: "In Review" });
    const client = new CommandClient(tickets.bridge());
    const board = () => <BoardScreen client={client} agents={kAgents} workspaces={kWorkspaces} onOpenChat={() => {}} onMakeAgent={() => {}} />;
    const first = render(board());
    fireEvent.click(await screen.findByText("Fix the spinner"));
    await screen.findByRole("complementary", { name: "Task ZTH-1" });
    expect(column("In Review").getByText("Review stage of ZTH-1")).toBeTruthy();
    first.unmount();
    // Another screen wrote its own address meanwhile.
    window.history.replaceState(null, "", "/agent");
    render(board());
    expect(await screen.findByRole("complementary", { name: "Task ZTH-1" })).toBeTruthy();
  });

  it("says so for a task the board does not have, and shows a newer board read-only", async () => {
    const tickets = new FakeTickets();
    tickets.add();
    tickets.board.schemaVersion = 2;
    window.history.replaceState(null, "", "/tickets/ZTH-99");
    show(tickets.bridge());
    expect(await screen.findByText("That task is not on the board.")).toBeTruthy();
    expect(screen.getByText(kNewerBoard)).toBeTruthy();
    expect((screen.getByRole("button", { name: "New task" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText("Task 1"));
    const detail = within(await screen.findByRole("complementary", { name: "Task ZTH-1" }));
    expect(detail.queryByRole("button", { name: "Save" })).toBeNull();
    expect(detail.queryByRole("button", { name: "Archive" })).toBeNull();
    expect(detail.queryByRole("button", { name: "Link" })).toBeNull();
    expect(detail.queryByRole("button", { name: "Reply" })).toBeNull();
  });
});

describe("the connections", () => {
  it("makes one and shows its configuration, revokes it, and restores only after the question", async () => {
    const tickets = new FakeTickets();
    const bridge = tickets.bridge();
    show(bridge);
    fireEvent.click(await screen.findByRole("button", { name: "Connections" }));
    const panel = within(screen.getByRole("complementary", { name: "Connections" }));
    fireEvent.change(panel.getByLabelText("Name"), { target: { value: "Claude on the laptop" } });
    fireEvent.click(panel.getByLabelText("Read only"));
    fireEvent.click(panel.getByRole("button", { name: "Create connection" }));
    const shown = await panel.findByLabelText("Client configuration");
    expect(JSON.parse(shown.textContent!).mcpServers["velmora-tickets"].args).toContain("--connection");
    expect(sent(bridge, "ticket_connect")).toEqual([{ name: "Claude on the laptop", readOnly: true }]);
    expect(await panel.findByText("Read only", { selector: ".vz-board-tag" })).toBeTruthy();

    fireEvent.click(panel.getByRole("button", { name: "Revoke" }));
    await waitFor(() => expect(panel.queryByRole("button", { name: "Revoke" })).toBeNull());

    fireEvent.click(panel.getByRole("button", { name: "Restore the previous copy" }));
    expect(panel.getByText(kRestoreQuestion)).toBeTruthy();
    fireEvent.click(panel.getByRole("button", { name: "Cancel" }));
    expect(bridge.callsOf("ticket_recover")).toHaveLength(0);
    fireEvent.click(panel.getByRole("button", { name: "Restore the previous copy" }));
    fireEvent.click(panel.getByRole("button", { name: "Restore" }));
    await waitFor(() => expect(bridge.callsOf("ticket_recover")).toHaveLength(1));
  });
});

describe("task runs", () => {
  it("checks the choice as it changes and starts one run per dialog", async () => {
    const tickets = new FakeTickets();
    tickets.add();
    const bridge = tickets.bridge();
    bridge.on("task_validate_selection", (args) => {
      const request = args.request as Record<string, unknown>;
      if (request.reviewerId === "a2") throw { code: "execution_failed", message: "Choose a Claude Code or Codex reviewer." };
      return { ok: true };
    });
    window.history.replaceState(null, "", "/tickets/ZTH-1");
    show(bridge);
    const detail = within(await screen.findByRole("complementary", { name: "Task ZTH-1" }));
    fireEvent.click(detail.getByRole("button", { name: "Run…" }));
    const dialog = within(detail.getByRole("dialog", { name: "Run ZTH-1" }));
    expect(dialog.queryByRole("option", { name: "far away" })).toBeNull();
    fireEvent.change(dialog.getByLabelText("Reviewer"), { target: { value: "a2" } });
    expect(await dialog.findByText("Choose a Claude Code or Codex reviewer.")).toBeTruthy();
    const start = dialog.getByRole("button", { name: "Start" }) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    fireEvent.change(dialog.getByLabelText("Reviewer"), { target: { value: "" } });
    await waitFor(() => expect(start.disabled).toBe(false));
    fireEvent.click(dialog.getByLabelText("New project (task folder)"));
    fireEvent.click(start);
    fireEvent.click(start);
    await waitFor(() => expect(detail.queryByRole("dialog")).toBeNull());
    const starts = sent(bridge, "task_execute");
    expect(starts.length).toBeGreaterThanOrEqual(1);
    expect(new Set(starts.map((request) => request.receipt)).size).toBe(1);
    expect(starts[0]).toEqual({ taskId: "ZTH-1", workspaceId: "w1", agentId: "a1", receipt: starts[0]!.receipt, newProject: true });
  });

  it("follows runs from the core's events and controls them with a fresh receipt per click", async () => {
    const tickets = new FakeTickets();
    tickets.add();
    const bridge = tickets.bridge();
    const opened: string[] = [];
    window.history.replaceState(null, "", "/tickets/ZTH-1");
    show(bridge, opened);
    const detail = within(await screen.findByRole("complementary", { name: "Task ZTH-1" }));
    const reads = bridge.callsOf("ticket_snapshot").length;
    tickets.board.issues[0].state = "In Progress";
    // The run works in a worktree of its own, named after its project.
    const running = run(1, { workspace: "0190c4f2-0000-4000-8000-0000000000ff", branch: "zenth/task-1", threadId: "t1", summary: "Working on <it>" });
    bridge.emit("task-execution-changed", { schemaVersion: 1, available: true, runs: [running], lastError: null });
    const latest = within(await detail.findByLabelText("Latest run"));
    expect(latest.getByText(/Attempt 1 · velmora · zenth\/task-1/)).toBeTruthy();
    expect(latest.getByText("Working on <it>")).toBeTruthy();
    await waitFor(() => expect(bridge.callsOf("ticket_snapshot").length).toBe(reads + 1));
    await waitFor(() => expect(column("In Progress").getByText("Task 1")).toBeTruthy());

    fireEvent.click(latest.getByRole("button", { name: "Open the stage's chat" }));
    expect(opened).toEqual(["a1/t1"]);
    fireEvent.click(latest.getByRole("button", { name: "Stop" }));
    fireEvent.click(latest.getByRole("button", { name: "Stop" }));
    await waitFor(() => expect(bridge.callsOf("task_control")).toHaveLength(2));
    const receipts = sent(bridge, "task_control").map((request) => request.receipt);
    expect(receipts[0]).not.toBe(receipts[1]);

    bridge.emit("task-execution-completed", { ...running, state: "succeeded", title: "Task 1" });
    expect(await screen.findByText("ZTH-1 finished: Task 1")).toBeTruthy();
  });

  it("offers the Agents as they stand when the dialog opens, and with none says to make one", async () => {
    const tickets = new FakeTickets();
    tickets.add();
    const bridge = tickets.bridge();
    let listed: ReturnType<typeof arranged>[] = [];
    bridge.on("list_agent_arrangement", () => listed);
    window.history.replaceState(null, "", "/tickets/ZTH-1");
    const opened: string[] = [];
    show(bridge, opened, []);
    const detail = within(await screen.findByRole("complementary", { name: "Task ZTH-1" }));
    fireEvent.click(detail.getByRole("button", { name: "Run…" }));
    let dialog = within(detail.getByRole("dialog", { name: "Run ZTH-1" }));
    expect(await dialog.findByText(/Make an Agent first/)).toBeTruthy();
    expect((dialog.getByRole("button", { name: "Start" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(dialog.getByRole("button", { name: "New Agent" }));
    expect(opened).toEqual(["new agent"]);

    // Escape closes the dialog; an Agent made meanwhile is offered and chosen
    // when it opens again.
    fireEvent.keyDown(detail.getByRole("dialog", { name: "Run ZTH-1" }), { key: "Escape" });
    expect(detail.queryByRole("dialog")).toBeNull();
    listed = [arranged("a9", "Fresh builder")];
    fireEvent.click(detail.getByRole("button", { name: "Run…" }));
    dialog = within(detail.getByRole("dialog", { name: "Run ZTH-1" }));
    await waitFor(() => expect((dialog.getByLabelText("Agent") as HTMLSelectElement).value).toBe("a9"));
    expect(dialog.queryByText(/Make an Agent first/)).toBeNull();
    await waitFor(() => expect((dialog.getByRole("button", { name: "Start" }) as HTMLButtonElement).disabled).toBe(false));
  });

  it("shows the last failure with Dismiss and Refresh, and disables Start while runs are unavailable", async () => {
    const tickets = new FakeTickets();
    tickets.add();
    tickets.runs = { schemaVersion: 1, available: false, runs: [], lastError: "Task execution storage is unavailable." };
    const bridge = tickets.bridge();
    window.history.replaceState(null, "", "/tickets/ZTH-1");
    show(bridge);
    const detail = within(await screen.findByRole("complementary", { name: "Task ZTH-1" }));
    expect(await detail.findByText("Task execution storage is unavailable.")).toBeTruthy();
    expect((detail.getByRole("button", { name: "Run…" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await waitFor(() => expect(bridge.callsOf("task_execution_refresh")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(bridge.callsOf("task_execution_clear_error")).toHaveLength(1));
  });
});
