import { describe, expect, it, vi } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { defaultPreferences } from "../shell/preferences";
import type { ShellState } from "../shell/shell_state";
import { appMenuActionOf, appMenuState, performAppMenuAction } from "./app_menu";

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
