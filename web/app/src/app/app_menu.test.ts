import { describe, expect, it, vi } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { defaultPreferences } from "../shell/preferences";
import type { ShellState } from "../shell/shell_state";
import { onNewChatRequest, onWorkspaceRequest } from "../shell/window_requests";
import { MenuStateSender, appMenuActionOf, appMenuState, performAppMenuAction, useAppMenu } from "./app_menu";

describe("the application menu", () => {
  it("reads only the event's own payloads", () => {
    expect(appMenuActionOf({ schemaVersion: 1, action: "toggleSidebar" })).toBe("toggleSidebar");
    for (const payload of [null, "zoomIn", { schemaVersion: 2, action: "zoomIn" }, { schemaVersion: 1, action: "x" }]) {
      expect(appMenuActionOf(payload)).toBeNull();
    }
  });

  it("tells the core a state its reader takes", async () => {
    const bridge = new FakeBridge().on("set_app_menu_state", () => null);
    const outcome = await new CommandClient(bridge).call("set_app_menu_state", { request: appMenuState(true) });
    expect(outcome.ok).toBe(true);
    expect(bridge.callsOf("set_app_menu_state")[0].args).toEqual({
      request: {
        supportedSchemaVersion: 1,
        ready: true,
        blocked: false,
        sidebarOpen: true,
        canShowFiles: false,
        canCheckForUpdates: false,
      },
    });
  });

  it("carries out the actions the window has", () => {
    const update = vi.fn();
    const navigate = vi.fn();
    const shell: ShellState = { preferences: { ...defaultPreferences, zoomPercent: 100 }, update, saveFailure: null };
    expect(performAppMenuAction("zoomIn", shell, navigate)).toBe(true);
    expect(performAppMenuAction("toggleSidebar", shell, navigate)).toBe(true);
    expect(performAppMenuAction("resetZoom", shell, navigate)).toBe(true);
    expect(update.mock.calls).toEqual([
      [{ zoomPercent: 110 }],
      [{ sidebarVisible: !defaultPreferences.sidebarVisible }],
      [{ zoomPercent: 100 }],
    ]);
    expect(performAppMenuAction("settings", shell, navigate)).toBe(true);
    expect(performAppMenuAction("openRoutines", shell, navigate)).toBe(true);
    expect(navigate.mock.calls).toEqual([[{ kind: "settings" }], [{ kind: "destination", destination: "routines" }]]);
    expect(performAppMenuAction("newItem", shell, navigate)).toBe(false);
  });
});

describe("the menu state", () => {
  // Animation frames the test runs by hand.
  function frames() {
    const queued: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => queued.push(callback));
    vi.spyOn(window, "cancelAnimationFrame").mockImplementation(() => {});
    return async () => {
      for (const callback of queued.splice(0)) callback(performance.now());
      await Promise.resolve();
    };
  }
  const sentStates = (bridge: FakeBridge) =>
    bridge.callsOf("set_app_menu_state").map((call) => (call.args as { request: { sidebarOpen: boolean } }).request);

  it("is sent at most once per frame, the frame's last, and only when it changed", async () => {
    const frame = frames();
    const bridge = new FakeBridge().on("set_app_menu_state", () => null);
    const sender = new MenuStateSender(new CommandClient(bridge));
    sender.send(appMenuState(true));
    sender.send(appMenuState(false));
    await frame();
    sender.send(appMenuState(false));
    await frame();
    sender.send(appMenuState({ sidebarOpen: false, workspaceShown: true }));
    await frame();
    sender.send(appMenuState(true));
    sender.send(appMenuState({ sidebarOpen: false, workspaceShown: true }));
    await frame();
    expect(sentStates(bridge)).toEqual([
      appMenuState(false),
      { ...appMenuState(false), newItem: "terminal", canShowFiles: true },
    ]);
    vi.restoreAllMocks();
  });

  it("sends a state the core did not take again with the next change", async () => {
    const frame = frames();
    let fail = true;
    const bridge = new FakeBridge().on("set_app_menu_state", () => {
      if (fail) throw { code: "internal_error", message: "Velmora could not complete that operation." };
      return null;
    });
    const sender = new MenuStateSender(new CommandClient(bridge));
    sender.send(appMenuState(true));
    await frame();
    await Promise.resolve();
    fail = false;
    sender.send(appMenuState(true));
    await frame();
    expect(sentStates(bridge)).toHaveLength(2);
    vi.restoreAllMocks();
  });

  it.each([
    [{ sidebarOpen: true }, { blocked: false, sidebarOpen: true, canShowFiles: false, canCheckForUpdates: false }],
    [{ sidebarOpen: false, blocked: true, canCheckForUpdates: true }, { blocked: true, canCheckForUpdates: true }],
    [{ sidebarOpen: false, workspaceShown: true }, { newItem: "terminal", canShowFiles: true }],
    [{ sidebarOpen: false, chatShown: true }, { newItem: "chat", canShowFiles: false }],
  ])("follows the window: %o", (facts, want) => {
    expect(appMenuState(facts)).toMatchObject({ supportedSchemaVersion: 1, ready: true, ...want });
  });

  it("asks the workspace in view for a new terminal or its files, the Chat screen for a new chat, and checks for updates from Settings", () => {
    const shell: ShellState = { preferences: defaultPreferences, update: vi.fn(), saveFailure: null };
    const navigate = vi.fn();
    const requests: [string, string][] = [];
    const stop = onWorkspaceRequest((id, request) => requests.push([id, request]));
    const workspace = { kind: "workspace", workspaceId: "w1" } as const;
    expect(performAppMenuAction("newItem", shell, navigate, workspace)).toBe(true);
    expect(performAppMenuAction("showFiles", shell, navigate, workspace)).toBe(true);
    expect(performAppMenuAction("showFiles", shell, navigate, { kind: "settings" })).toBe(false);
    stop();
    expect(requests).toEqual([["w1", "newTerminal"], ["w1", "showFiles"]]);
    let newChats = 0;
    const stopChats = onNewChatRequest(() => void (newChats += 1));
    expect(performAppMenuAction("newItem", shell, navigate, { kind: "work", mode: "chat" })).toBe(true);
    expect(performAppMenuAction("newItem", shell, navigate, { kind: "work", mode: "agent" })).toBe(false);
    stopChats();
    expect(newChats).toBe(1);
    const check = vi.fn();
    expect(performAppMenuAction("checkForUpdates", shell, navigate, workspace, check)).toBe(true);
    expect(check).toHaveBeenCalledOnce();
    expect(navigate).toHaveBeenCalledWith({ kind: "settings" });
  });
});

describe("the window's menu state", () => {
  it("takes the update check off while a check runs and on again after it", async () => {
    const { renderHook, waitFor } = await import("@testing-library/react");
    const { updaterOf } = await import("../settings/updates");
    let answer: (value: unknown) => void = () => {};
    const bridge = new FakeBridge()
      .on("set_app_menu_state", () => null)
      .on("update_check", () => new Promise((resolve) => (answer = resolve)));
    const client = new CommandClient(bridge);
    const shell: ShellState = { preferences: defaultPreferences, update: vi.fn(), saveFailure: null };
    renderHook(() => useAppMenu(client, shell, vi.fn(), { kind: "settings" }));
    const checks = () =>
      bridge.callsOf("set_app_menu_state").map((call) => (call.args as { request: { canCheckForUpdates: boolean } }).request.canCheckForUpdates);
    await waitFor(() => expect(checks()).toEqual([true]));
    const checking = updaterOf(client).check();
    await waitFor(() => expect(checks()).toEqual([true, false]));
    answer({ available: false, version: null, readyToInstall: false, nativeUi: false });
    await checking;
    await waitFor(() => expect(checks()).toEqual([true, false, true]));
  });
});
