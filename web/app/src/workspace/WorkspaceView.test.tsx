import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { layoutOf, terminalTab } from "../../test/fake_layouts";
import { FakeTerminals, FakeView, fakeViews } from "../../test/fake_terminals";
import { CommandClient } from "../bridge/command_client";
import { PaneAttention } from "./pane_attention";
import { type PaneNode, type WorkspaceLayout, layoutIsValid, leavesOf } from "./pane_tree";
import { WorkspaceView } from "./WorkspaceView";

const kWorkspace = "0190c4f2-5a3b-7c1d-8e9f-000000000001";

function core(
  stored: { layout: WorkspaceLayout | null; readOnly?: boolean; recoveryNotices?: object[] } = { layout: null },
  shell?: string,
) {
  const bridge = new FakeBridge({
    load_workspace_layout: () => ({ recoveryNotices: [], readOnly: false, ...stored }),
    save_workspace_layout: () => null,
  });
  const terminals = new FakeTerminals(shell).install(bridge);
  return { bridge, terminals };
}

function show(bridge: FakeBridge, attention?: PaneAttention) {
  return render(
    <WorkspaceView
      client={new CommandClient(bridge)}
      workspaceId={kWorkspace}
      workspaceName="velmora"
      profile={{ kind: "default" }}
      createView={fakeViews}
      attention={attention}
    />,
  );
}

const kProgramNames: Record<string, string> = { "claude-code": "Claude Code", codex: "Codex", terminal: "Terminal" };

// A launch whose seats answer as the core does, each named by its engine
// unless `name` says otherwise.
function answerLaunches(bridge: FakeBridge, name = (engine: string, _index: number) => kProgramNames[engine]) {
  bridge.on("launch_workspace_terminals", (args) => {
    const request = args.request as { seats: { engine: string }[] };
    return {
      requestId: "r",
      attachedToExisting: false,
      slots: request.seats.map((seat, index) => ({
        index,
        sessionId: `0190c4f2-5a3b-7c1d-8e9f-00000000d00${index}`,
        paneId: `0190c4f2-5a3b-7c1d-8e9f-00000000e00${index}`,
        engine: seat.engine,
        displayName: name(seat.engine, index),
        roleLabel: null,
        workTitle: null,
      })),
    };
  });
}

const tabNames = () => screen.getAllByRole("tab").map((tab) => tab.querySelector(".vz-tab-name")?.textContent);

const savedLayouts = (bridge: FakeBridge) =>
  bridge.callsOf("save_workspace_layout").map((call) => (call.args.request as { layout: WorkspaceLayout }).layout);
const lastSaved = (bridge: FakeBridge) => savedLayouts(bridge).at(-1)!;
const sessionsOf = (node: PaneNode) => leavesOf(node).map((leaf) => (leaf.occupant as { sessionId: string }).sessionId);
const started = (bridge: FakeBridge) =>
  bridge.callsOf("start_terminal").map((call) => call.args.request as { sessionId: string; owner: unknown; columns: number; rows: number; confirmedByBuilder: boolean });

beforeEach(() => {
  FakeView.made = [];
});

describe("a workspace's panes", () => {
  it("opens a terminal, shows its output and sends what is typed", async () => {
    const { bridge, terminals } = core();
    show(bridge);
    fireEvent.click(await screen.findByText("Open a terminal"));
    await waitFor(() => expect(started(bridge)).toHaveLength(1));
    const [start] = started(bridge);
    expect(start).toMatchObject({
      owner: { kind: "workspace", workspaceId: kWorkspace, profile: { kind: "default" } },
      columns: 100,
      rows: 30,
      confirmedByBuilder: true,
    });
    // The new tab was saved, with the started session in its one leaf.
    await waitFor(() => expect(savedLayouts(bridge)).toHaveLength(1));
    expect(layoutIsValid(lastSaved(bridge))).toBe(true);
    expect(sessionsOf(lastSaved(bridge).tabs[0].root)).toEqual([start.sessionId]);

    terminals.get(start.sessionId).emit("$ ");
    await waitFor(() => expect(FakeView.made[0].painted).toBe("$ "));
    FakeView.made[0].type("echo hello\r");
    await waitFor(() => expect(terminals.get(start.sessionId).input).toBe("echo hello\r"));
  });

  it("splits the focused pane and closes a pane, ending its terminal", async () => {
    const { bridge, terminals } = core();
    show(bridge);
    fireEvent.click(await screen.findByText("Open a terminal"));
    fireEvent.click(await screen.findByText("Split right"));
    await waitFor(() => expect(started(bridge)).toHaveLength(2));
    const root = lastSaved(bridge).tabs[0].root;
    expect(root).toMatchObject({ type: "split", axis: "horizontal", ratios: [0.5, 0.5] });
    const [first, second] = sessionsOf(root);
    expect(started(bridge).map((s) => s.sessionId)).toEqual([first, second]);

    // The new pane has the focus; closing it ends its terminal only.
    fireEvent.keyDown(window, { key: "X", ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(terminals.terminated).toEqual([second]));
    await waitFor(() => expect(sessionsOf(lastSaved(bridge).tabs[0].root)).toEqual([first]));
    expect(FakeView.made[1].disposed).toBe(true);
  });

  it("opens a browser beside the focused pane, and forgets its page when it closes", async () => {
    const { bridge } = core();
    const views: unknown[] = [];
    bridge.on("create_browser_surface", (args) => {
      const request = args.request as { descriptorId: string; url: string };
      const view = { schemaVersion: 1, surfaceId: "0190c4f2-5a3b-7c1d-8e9f-0000000000aa", descriptorId: request.descriptorId, revision: 0,
        displayUrl: request.url, transportSecurity: "secure", title: "Example", loading: false, canGoBack: false, canGoForward: false,
        visible: false, designMode: false };
      views.push(view);
      return view;
    });
    bridge.on("read_browser_surface", () => new Promise(() => {}));
    bridge.on("update_browser_surface_presentation", () => views.at(-1));
    bridge.on("close_browser_surface", () => ({ closed: true }));
    show(bridge);
    fireEvent.click(await screen.findByText("Open a terminal"));
    fireEvent.click(screen.getByRole("button", { name: "Browser" }));
    await waitFor(() => expect(leavesOf(lastSaved(bridge).tabs[0].root).map((leaf) => leaf.occupant.kind)).toEqual(["terminal", "browser"]));
    const browser = leavesOf(lastSaved(bridge).tabs[0].root)[1]!;
    expect(layoutIsValid(lastSaved(bridge))).toBe(true);
    expect(tabNames()).toEqual(["Browser +1"]);

    fireEvent.change(screen.getByRole("textbox", { name: "Address" }), { target: { value: "example.com" } });
    fireEvent.submit(screen.getByRole("textbox", { name: "Address" }).closest("form")!);
    fireEvent.click(screen.getByRole("button", { name: "Open page" }));
    await waitFor(() => expect(bridge.callsOf("create_browser_surface")).toHaveLength(1));
    const request = bridge.callsOf("create_browser_surface")[0]!.args.request as Record<string, string>;
    expect(request).toMatchObject({ workspaceId: kWorkspace, paneId: browser.id, descriptorId: (browser.occupant as { surfaceId: string }).surfaceId });
    await screen.findByText("Example", { selector: ".vz-browser-title" });

    // The browser has the focus: closing the pane closes its surface.
    fireEvent.click(screen.getByRole("button", { name: "Close pane" }));
    await waitFor(() => expect(bridge.callsOf("close_browser_surface")).toHaveLength(1));
    expect(localStorage.length).toBe(0);
  });

  it("moves a divider from the keyboard and saves the new shares", async () => {
    const { bridge } = core();
    show(bridge);
    fireEvent.click(await screen.findByText("Open a terminal"));
    fireEvent.click(await screen.findByText("Split down"));
    const divider = await screen.findByRole("separator");
    fireEvent.keyDown(divider, { key: "ArrowDown" });
    await waitFor(() => expect((lastSaved(bridge).tabs[0].root as { ratios: number[] }).ratios[0]).toBeCloseTo(0.52));
  });

  it("makes its tabs one stop of the Tab key, which the arrow keys bring forward", async () => {
    const { bridge } = core();
    show(bridge);
    fireEvent.click(await screen.findByText("Open a terminal"));
    fireEvent.click(await screen.findByRole("button", { name: "New terminal tab" }));
    await waitFor(() => expect(screen.getAllByRole("tab")).toHaveLength(2));
    const [first, second] = screen.getAllByRole("tab");
    expect([first!.tabIndex, second!.tabIndex]).toEqual([-1, 0]);
    expect(screen.getByRole("tabpanel", { name: second!.textContent! })).toBeTruthy();
    fireEvent.keyDown(second!, { key: "ArrowRight" });
    await waitFor(() => expect(first!.getAttribute("aria-selected")).toBe("true"));
    expect(document.activeElement).toBe(first);
    expect(lastSaved(bridge).activeTabId).toBe(lastSaved(bridge).tabs[0].id);
  });

  it("rejoins the terminals of the stored layout", async () => {
    const stored = {
      schemaVersion: 2,
      workspaceId: kWorkspace,
      tabs: [
        {
          id: "0190c4f2-5a3b-7c1d-8e9f-0000000000a1",
          title: "",
          root: {
            type: "split" as const,
            id: "0190c4f2-5a3b-7c1d-8e9f-0000000000a2",
            axis: "vertical" as const,
            children: [
              { type: "leaf" as const, id: "0190c4f2-5a3b-7c1d-8e9f-0000000000a3", occupant: { kind: "terminal" as const, sessionId: "0190c4f2-5a3b-7c1d-8e9f-0000000000b1" } },
              { type: "leaf" as const, id: "0190c4f2-5a3b-7c1d-8e9f-0000000000a4", occupant: { kind: "terminal" as const, sessionId: "0190c4f2-5a3b-7c1d-8e9f-0000000000b2" } },
            ],
            ratios: [0.7, 0.3],
          },
          focusedLeafId: "0190c4f2-5a3b-7c1d-8e9f-0000000000a4",
        },
      ],
      activeTabId: "0190c4f2-5a3b-7c1d-8e9f-0000000000a1",
      fullscreenLeafId: null,
    };
    const { bridge } = core({ layout: stored });
    show(bridge);
    await waitFor(() => expect(started(bridge).map((s) => s.sessionId).sort()).toEqual(["0190c4f2-5a3b-7c1d-8e9f-0000000000b1", "0190c4f2-5a3b-7c1d-8e9f-0000000000b2"]));
    // Opening changes nothing, so nothing is saved.
    expect(savedLayouts(bridge)).toEqual([]);
  });

  it("shows the exit and restarts the pane with a new terminal", async () => {
    const { bridge, terminals } = core();
    show(bridge);
    fireEvent.click(await screen.findByText("Open a terminal"));
    await waitFor(() => expect(started(bridge)).toHaveLength(1));
    const first = started(bridge)[0].sessionId;
    terminals.get(first).exit(0);
    expect(await screen.findByText("The process exited with code 0.")).toBeTruthy();
    fireEvent.click(screen.getByText("Restart"));
    await waitFor(() => expect(started(bridge)).toHaveLength(2));
    const second = started(bridge)[1].sessionId;
    expect(second).not.toBe(first);
    await waitFor(() => expect(sessionsOf(lastSaved(bridge).tabs[0].root)).toEqual([second]));
  });

  it("never saves over a layout of a newer build", async () => {
    const notice = { code: "future_workspace_layout", message: "This workspace layout was created by a newer build and is read-only." };
    const { bridge } = core({ layout: null, readOnly: true, recoveryNotices: [notice] });
    show(bridge);
    expect(await screen.findByText(notice.message)).toBeTruthy();
    expect(screen.getByText("Changes to these panes are not saved.")).toBeTruthy();
    fireEvent.click(screen.getByText("Open a terminal"));
    await waitFor(() => expect(started(bridge)).toHaveLength(1));
    expect(savedLayouts(bridge)).toEqual([]);
  });

  it("launches four seats into a new tab of two rows, each pane its seat's", async () => {
    const { bridge } = core();
    answerLaunches(bridge, (_engine, index) => `Seat ${index + 1}`);
    show(bridge);
    fireEvent.click(await screen.findByText("Launch…"));
    fireEvent.change(screen.getByRole("combobox", { name: "Seats" }), { target: { value: "4" } });
    const seats = screen.getAllByRole("group", { name: /^Seat / });
    expect(seats).toHaveLength(4);
    fireEvent.change(within(seats[1]).getByRole("combobox", { name: "Program" }), { target: { value: "codex" } });
    fireEvent.change(within(seats[1]).getByRole("textbox", { name: "Label" }), { target: { value: "reviewer" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Task" }), { target: { value: "Fix the build\nthen test" } });
    fireEvent.click(screen.getByRole("button", { name: "Launch" }));

    await waitFor(() => expect(started(bridge)).toHaveLength(4));
    const [request] = bridge.callsOf("launch_workspace_terminals").map((c) => c.args.request as Record<string, unknown>);
    expect(request).toMatchObject({ workspaceId: kWorkspace, task: "Fix the build\nthen test", confirmedByBuilder: true });
    expect(request.seats).toEqual([
      { engine: "terminal", startup: null, label: null },
      { engine: "codex", startup: null, label: "reviewer" },
      { engine: "terminal", startup: null, label: null },
      { engine: "terminal", startup: null, label: null },
    ]);
    expect(started(bridge)[1].owner).toEqual({
      kind: "workspaceLaunch",
      workspaceId: kWorkspace,
      paneId: "0190c4f2-5a3b-7c1d-8e9f-00000000e001",
      engine: "codex",
    });
    await waitFor(() => expect(savedLayouts(bridge)).toHaveLength(1));
    const tab = lastSaved(bridge).tabs[0];
    expect(tab.title).toBe("Fix the build");
    expect(tab.root).toMatchObject({ type: "split", axis: "vertical", children: [{ axis: "horizontal" }, { axis: "horizontal" }] });
    expect(layoutIsValid(lastSaved(bridge))).toBe(true);
  });

  it("names an agent's tab after its program, marks it while the agent waits and says when a shell took over", async () => {
    const { bridge, terminals } = core({ layout: null }, "bash");
    answerLaunches(bridge);
    const asked: boolean[] = [];
    const attention = new PaneAttention((wanted) => asked.push(wanted));
    show(bridge, attention);
    fireEvent.click(await screen.findByText("Launch…"));
    fireEvent.change(screen.getByRole("combobox", { name: "Program" }), { target: { value: "claude-code" } });
    fireEvent.click(screen.getByRole("button", { name: "Launch" }));
    await waitFor(() => expect(started(bridge)).toHaveLength(1));
    await waitFor(() => expect(tabNames()).toEqual(["Claude Code"]));
    const agent = terminals.get(started(bridge)[0].sessionId);

    agent.say({ waitingForInput: true });
    await waitFor(() => expect(screen.getByRole("tab").closest(".vz-tab")?.hasAttribute("data-waiting")).toBe(true));
    expect(attention.workspaceWaits(kWorkspace)).toBe(true);
    agent.say({ waitingForInput: false });
    await waitFor(() => expect(screen.getByRole("tab").closest(".vz-tab")?.hasAttribute("data-waiting")).toBe(false));
    expect(asked).toEqual([true, false]);

    // The agent ended; its hooks went with it.
    agent.say({ handedBack: { code: 0, signal: null } });
    expect(await screen.findByText("Claude Code ended (exit 0). This is now a shell.")).toBeTruthy();
    expect(tabNames()).toEqual(["bash"]);
    fireEvent.click(screen.getByText("Claude Code ended (exit 0). This is now a shell."));
    expect(screen.queryByText("Claude Code ended (exit 0). This is now a shell.")).toBeNull();
    // A name is shown, never stored: the tab's title stays empty.
    await waitFor(() => expect(savedLayouts(bridge)).toHaveLength(1));
    expect(lastSaved(bridge).tabs[0].title).toBe("");
  });

  it("names a shell's tab after its shell, with how many other panes the tab holds", async () => {
    const { bridge } = core({ layout: null }, "zsh");
    show(bridge);
    fireEvent.click(await screen.findByText("Open a terminal"));
    await waitFor(() => expect(tabNames()).toEqual(["zsh"]));
    fireEvent.click(screen.getByText("Split right"));
    await waitFor(() => expect(tabNames()).toEqual(["zsh +1"]));
    fireEvent.click(screen.getByRole("button", { name: "New terminal tab" }));
    await waitFor(() => expect(tabNames()).toEqual(["zsh +1", "zsh"]));
  });

  it("forgets a closed pane's mark", async () => {
    const { bridge, terminals } = core({ layout: null }, "bash");
    answerLaunches(bridge);
    const attention = new PaneAttention(() => {});
    show(bridge, attention);
    fireEvent.click(await screen.findByText("Launch…"));
    fireEvent.change(screen.getByRole("combobox", { name: "Program" }), { target: { value: "codex" } });
    fireEvent.click(screen.getByRole("button", { name: "Launch" }));
    await waitFor(() => expect(started(bridge)).toHaveLength(1));
    terminals.get(started(bridge)[0].sessionId).say({ waitingForInput: true });
    await waitFor(() => expect(attention.workspaceWaits(kWorkspace)).toBe(true));
    fireEvent.keyDown(screen.getByRole("tab", { name: /^Codex/ }), { key: "Delete" });
    await waitFor(() => expect(attention.workspaceWaits(kWorkspace)).toBe(false));
  });
});

describe("a workspace's resumable sessions", () => {
  const kCarried = "0190c4f2-5a3b-7c1d-8e9f-0000000000c1";
  const kOwn = "0190c4f2-5a3b-7c1d-8e9f-0000000000c2";
  const kNotCarried =
    "This pane's Codex account didn't carry over from the Mac app, so its conversation can't reopen here. Start fresh to begin a new one.";
  const kSignedOut =
    "This pane's Claude account isn't signed in here. Sign it in under Settings → Agents, then Retry — the conversation only runs on that account.";

  // The core's resume list: a carried Codex pane and a Claude pane of this
  // app, newest first; the carried pane's first start is `refusal`.
  function resumable(refusal: { code: string; message: string } | null) {
    const { bridge, terminals } = core();
    bridge.on("legacy_agent_sessions", () => ({
      schemaVersion: 1,
      sessions: [
        { paneId: kCarried, engine: "codex", title: "Fix the parser", updatedAtUnixMs: 1_700_000_100_000 },
        { paneId: kOwn, engine: "claude-code", title: null, updatedAtUnixMs: 1_700_000_000_000 },
      ],
    }));
    bridge.on("agent_pane_resume_choice", () => ({ schemaVersion: 1, changed: true }));
    const start = bridge.handlerOf("start_terminal");
    let refused = false;
    bridge.on("start_terminal", (args) => {
      const owner = (args.request as { owner: { paneId?: string } }).owner;
      if (refusal !== null && owner.paneId === kCarried && !refused) {
        refused = true;
        throw refusal;
      }
      return start(args);
    });
    return { bridge, terminals };
  }

  async function resume(label: RegExp) {
    fireEvent.click(await screen.findByRole("button", { name: "Resume…" }));
    const menu = await screen.findByRole("menu", { name: "Sessions to resume" });
    fireEvent.click(within(menu).getByRole("menuitem", { name: label }));
  }

  it("lists carried sessions beside the app's own and reopens one in its own pane, once", async () => {
    const { bridge } = resumable(null);
    show(bridge);
    fireEvent.click(await screen.findByRole("button", { name: "Resume…" }));
    const menu = await screen.findByRole("menu", { name: "Sessions to resume" });
    expect(within(menu).getAllByRole("menuitem").map((item) => item.textContent?.split(" · ").slice(0, 2).join(" · "))).toEqual([
      "Codex · Fix the parser",
      "Claude Code · Untitled conversation",
    ]);
    expect(bridge.callsOf("legacy_agent_sessions").map((call) => call.args.request)).toEqual([{ schemaVersion: 1, workspaceId: kWorkspace }]);

    fireEvent.click(within(menu).getByRole("menuitem", { name: /^Codex/ }));
    await waitFor(() => expect(started(bridge)).toHaveLength(1));
    expect(started(bridge)[0].owner).toEqual({ kind: "workspaceLaunch", workspaceId: kWorkspace, paneId: kCarried, engine: "codex" });
    await waitFor(() => expect(tabNames()).toEqual(["Codex"]));

    // Open already: the pane is shown, not opened twice.
    await resume(/^Codex/);
    await waitFor(() => expect(savedLayouts(bridge).length).toBeGreaterThan(0));
    expect(tabNames()).toEqual(["Codex"]);
    expect(started(bridge)).toHaveLength(1);
  });

  it("shows a carried pane's refusal with Start fresh, which drops its conversation and starts it again", async () => {
    const { bridge } = resumable({ code: "terminal_account_not_carried", message: kNotCarried });
    show(bridge);
    await resume(/^Codex/);
    expect(await screen.findByText(kNotCarried)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Restart" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Start fresh" }));
    await waitFor(() => expect(started(bridge)).toHaveLength(2));
    expect(bridge.callsOf("agent_pane_resume_choice").map((call) => call.args.request)).toEqual([
      { schemaVersion: 1, workspaceId: kWorkspace, paneId: kCarried, engine: "codex", choice: { kind: "startFresh" } },
    ]);
    const [first, second] = started(bridge);
    expect(second.sessionId).not.toBe(first.sessionId);
    expect(second.owner).toEqual(first.owner);
    await waitFor(() => expect(screen.queryByText(kNotCarried)).toBeNull());
  });

  it("offers Restart, not Start fresh, when the pane only waits for its account to sign in", async () => {
    const { bridge } = resumable({ code: "terminal_account_signed_out", message: kSignedOut });
    show(bridge);
    await resume(/^Codex/);
    expect(await screen.findByText(kSignedOut)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Restart" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Start fresh" })).toBeNull();
  });

  it("says so when the workspace has nothing to resume", async () => {
    const { bridge } = core();
    bridge.on("legacy_agent_sessions", () => ({ schemaVersion: 1, sessions: [] }));
    show(bridge);
    fireEvent.click(await screen.findByRole("button", { name: "Resume…" }));
    expect((await screen.findByRole("status")).textContent).toBe("No agent sessions to resume in this workspace.");
  });
});

describe("the workspace and the window's notifications", () => {
  const pane = (n: number) => `0190c4f2-5a3b-7c1d-8e9f-0000000001d${n}`;
  const stored = layoutOf(kWorkspace, [terminalTab(1, pane(1)), terminalTab(2, pane(2))]);

  it("tells the window the shown tab's agent panes, and brings a requested pane's tab forward", async () => {
    const { onScreen } = await import("../shell/on_screen");
    const { focusPaneWhenShown } = await import("../shell/window_requests");
    const { bridge } = core({ layout: stored });
    const { unmount } = show(bridge);
    await waitFor(() => expect(onScreen().codePanes).toEqual([{ source: "codeTerminal", id: pane(1) }]));
    expect(onScreen().focusedPaneId).toBe(pane(1));
    focusPaneWhenShown(kWorkspace, pane(2));
    await waitFor(() => expect(onScreen().codePanes).toEqual([{ source: "codeTerminal", id: pane(2) }]));
    expect(onScreen().focusedPaneId).toBe(pane(2));
    unmount();
    expect(onScreen().codePanes).toEqual([]);
  });
});
