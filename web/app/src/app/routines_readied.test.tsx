import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { FakeAgents } from "../../test/fake_agents";
import { firstScreen } from "../../test/first_screen";
import { CommandClient } from "../bridge/command_client";
import { defaultPreferences } from "../shell/preferences";

const kRoutines = {
  schemaVersion: 1,
  routines: [],
  agentRevisions: [],
  runNowAvailability: { available: true, reason: "" },
};

// A window loaded afresh (its Routines screen is readied once per page),
// watched from before it starts so a quick outline is not missed.
async function showWindow() {
  vi.resetModules();
  let outline = false;
  const watch = new MutationObserver(() => {
    if (document.querySelector(".vz-routines-warmup")) outline = true;
  });
  watch.observe(document.body, { subtree: true, childList: true });
  const { App } = await import("./App");
  const bridge = new FakeAgents().bridge({
    bootstrap: () => firstScreen(),
    save_shell_state: () => null,
    "plugin:window|is_maximized": () => false,
    list_routines: () => kRoutines,
  });
  render(<App client={new CommandClient(bridge)} fallback={defaultPreferences} />);
  return {
    bridge,
    // The outline has come and gone: the screen's code is in and warm.
    async warmed() {
      await waitFor(() => expect(outline && !document.querySelector(".vz-routines-warmup")).toBe(true), {
        timeout: 30000,
      });
      watch.disconnect();
    },
  };
}

beforeEach(() => {
  document.documentElement.dataset.launch = "routine";
});

describe("the Routines screen readied while another screen shows", () => {
  it("asks for the routines with the click and lists them, the outline gone", async () => {
    history.replaceState(null, "", "/tickets");
    const window = await showWindow();
    await screen.findByRole("button", { name: "Routines" });
    await window.warmed();
    expect(window.bridge.callsOf("list_routines")).toHaveLength(0);
    act(() => {
      fireEvent.click(within(screen.getByRole("list", { name: "Destinations" })).getByRole("button", { name: "Routines" }));
    });
    // The screen mounted with the click rather than a moment later.
    expect(window.bridge.callsOf("list_routines")).toHaveLength(1);
    expect(await screen.findByText("No routines yet.")).toBeTruthy();
    expect(document.querySelectorAll(".vz-routines-page")).toHaveLength(1);
  });
});
