import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { FakeAgents } from "../../test/fake_agents";
import { firstScreen } from "../../test/first_screen";
import { CommandClient } from "../bridge/command_client";
import { defaultPreferences } from "../shell/preferences";

// Each case loads the window afresh: its Agents screen is readied once per
// page.
async function showWindow() {
  vi.resetModules();
  const { App } = await import("./App");
  const bridge = new FakeAgents().bridge({
    bootstrap: () => firstScreen(),
    save_shell_state: () => null,
    "plugin:window|is_maximized": () => false,
  });
  render(<App client={new CommandClient(bridge)} fallback={defaultPreferences} />);
  return bridge;
}

// The window readies the Agents screen's code a moment after it starts,
// then lays the rail's outline out unless the screen has been drawn. Watched
// from before the window starts, so a quick outline is not missed.
function watchOutline(css = ".vz-agents-rail-warmup") {
  let outline = false;
  // The most text the outline held at once.
  let held = "";
  const watch = new MutationObserver(() => {
    const shown = document.querySelector(css);
    if (shown === null) return;
    outline = true;
    if ((shown.textContent ?? "").length > held.length) held = shown.textContent ?? "";
  });
  watch.observe(document.body, { subtree: true, childList: true });
  return {
    // The outline has come and gone: the screen's code is in.
    async laidOut() {
      await waitFor(() => expect(outline && !document.querySelector(css)).toBe(true), {
        timeout: 30000,
      });
      watch.disconnect();
    },
    held: () => held,
    // A drawn screen lays no outline out; the moment to ready it has passed
    // once the outline would have come (the code's import may take longer on
    // a busy machine, which this case does not depend on).
    async passed() {
      const start = Date.now();
      await waitFor(() => expect(Date.now() - start > 2000).toBe(true), { timeout: 30000 });
      watch.disconnect();
    },
  };
}

const loadingSeen = (line = "Loading Agents…") => {
  const seen = { loading: false };
  new MutationObserver(() => {
    if (document.body.textContent?.includes(line)) seen.loading = true;
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  return seen;
};

beforeEach(() => {
  document.documentElement.dataset.launch = "routine";
});

describe("the Agents screen readied while another screen shows", () => {
  it("shows at once on its first visit, without its loading line", async () => {
    history.replaceState(null, "", "/tickets");
    const outline = watchOutline();
    await showWindow();
    await screen.findByRole("button", { name: "Agents" });
    await outline.laidOut();
    const seen = loadingSeen();
    act(() => {
      fireEvent.click(within(screen.getByRole("list", { name: "Work modes" })).getByRole("button", { name: "Agents" }));
    });
    expect(screen.getByText("No Agents yet. Agents you create appear here.")).toBeTruthy();
    await act(async () => {});
    expect(seen.loading).toBe(false);
  });

  it("leaves a screen shown before then as it is", async () => {
    history.replaceState(null, "", "/agent");
    const outline = watchOutline();
    await showWindow();
    fireEvent.click(await screen.findByRole("button", { name: "New Agent" }));
    await screen.findByRole("form", { name: "New Agent" });
    await outline.passed();
    // The frame draws again (the zoom changes): the open form stays.
    await waitFor(() => expect(location.pathname).toBe("/agent"));
    fireEvent.keyDown(window, { key: "=", ctrlKey: true });
    await waitFor(() => expect(document.documentElement.style.getPropertyValue("--vz-zoom")).not.toBe(""));
    expect(screen.getByRole("form", { name: "New Agent" })).toBeTruthy();
  });
});

describe("the Settings page readied while another screen shows", () => {
  it("shows at once on its first visit, without its loading line", async () => {
    history.replaceState(null, "", "/tickets");
    await showWindow();
    await screen.findByRole("button", { name: "Agents" });
    // Readied a second and a half after the window starts; its import may
    // take longer on a busy machine, so the case waits for that too.
    const start = Date.now();
    await waitFor(() => expect(Date.now() - start > 1800).toBe(true), { timeout: 30000 });
    await import("../settings/SettingsPage");
    await act(async () => {});
    const seen = loadingSeen("Loading settings…");
    act(() => {
      fireEvent.click(screen.getAllByRole("button", { name: "Settings" })[0]!);
    });
    expect(screen.getByText("Settings", { selector: "h1" })).toBeTruthy();
    await act(async () => {});
    expect(seen.loading).toBe(false);
  });

  it("lays the page out once out of sight first, asking the core nothing for it", async () => {
    history.replaceState(null, "", "/tickets");
    const outline = watchOutline(".vz-settings-warmup");
    const bridge = await showWindow();
    await outline.laidOut();
    for (const text of ["Solarized Light", "Active days", "Cursor", "Add Claude Code account"]) expect(outline.held()).toContain(text);
    for (const command of ["agent_usage_snapshot", "telemetry_preferences", "terminal_host_status", "auth_snapshot", "hosted_service_settings"]) {
      expect(bridge.callsOf(command)).toHaveLength(0);
    }
  });
});
