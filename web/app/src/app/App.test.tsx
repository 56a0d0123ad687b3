import { readFileSync } from "node:fs";

import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { firstScreen } from "../../test/first_screen";
import { CommandClient } from "../bridge/command_client";
import { type ShellPreferences, defaultPreferences } from "../shell/preferences";
import { App } from "./App";
import { loadFirstScreen } from "./first_screen";

function core(overrides: Record<string, unknown> = {}) {
  return new FakeBridge({
    bootstrap: () => firstScreen(overrides),
    save_shell_state: () => null,
    telemetry_preferences: () => ({ diagnostics: true, analytics: false }),
    telemetry_set_preferences: (args) => args.preferences,
    // What a Linux machine without WSL reports.
    list_terminal_profiles: () => ({ schemaVersion: 1, profiles: [{ kind: "default" }] }),
    "plugin:window|is_maximized": () => false,
    "plugin:window|close": () => null,
  });
}

function show(bridge: FakeBridge) {
  return render(<App client={new CommandClient(bridge)} fallback={defaultPreferences} />);
}

// The frame listens for its shortcuts from an effect that React runs a
// moment after the first paint, in the same pass as the effect that writes
// the path: a key pressed before that pass goes unheard, as a loaded machine
// showed. The path says the pass has run.
async function frameListening(path = "/agent") {
  await waitFor(() => expect(location.pathname).toBe(path));
}

// Settings open from the keyboard (the title bar and the rail both have a
// button for them too).
async function openSettings() {
  await screen.findByText("Agents", { selector: "h1" });
  await frameListening();
  fireEvent.keyDown(window, { key: ",", ctrlKey: true });
  await screen.findByText("Settings", { selector: "h1" });
}

// The Agents rail's outline, laid out out of sight half a second after the
// frame shows, holds some of the home's words: they are looked for on screen.
const shownOnly = { ignore: "script, style, .vz-agents-rail-warmup *" };

const saved = (bridge: FakeBridge) =>
  bridge.callsOf("save_shell_state").map((call) => (call.args.request as { preferences: ShellPreferences }).preferences);

beforeEach(() => {
  document.documentElement.dataset.launch = "routine";
  history.replaceState(null, "", "/");
});

describe("the first screen", () => {
  it("shows an empty home after asking for the stored state once", async () => {
    const bridge = core();
    show(bridge);
    expect(await screen.findByText("No Agents yet. Agents you create appear here.")).toBeTruthy();
    expect(screen.getByText("No workspaces yet.", shownOnly)).toBeTruthy();
    expect(bridge.callsOf("bootstrap")).toEqual([{ command: "bootstrap", args: { request: { supportedSchemaVersion: 1 } } }]);
    await waitFor(() => expect(location.pathname).toBe("/agent"));
  });

  it("leads the keyboard past the title bar and the rail to the screen's content", async () => {
    show(core());
    await screen.findByText("Agents", { selector: "h1" });
    const skip = screen.getByRole("link", { name: "Skip to content" });
    expect(document.querySelector(".vz-app a, .vz-app button")).toBe(skip);
    fireEvent.click(skip);
    expect(document.activeElement).toBe(screen.getByRole("main"));
  });

  it("lists the workspaces the core loaded", async () => {
    const workspace = (n: number) => ({
      id: `id-${n}`,
      displayName: `Workspace ${n}`,
      createdAtUnixMs: 1,
      lastOpenedAtUnixMs: 2,
      pinned: false,
      available: true,
    });
    show(core({ workspaces: [workspace(1), workspace(2)] }));
    const home = await screen.findByRole("list", { name: "Workspaces" });
    expect(within(home).getByText("Workspace 2")).toBeTruthy();
    const rail = screen.getByRole("region", { name: "Workspaces" });
    expect(within(rail).getAllByRole("button", { name: /^Workspace \d$/ }).map((b) => b.textContent)).toEqual([
      "Workspace 1",
      "Workspace 2",
    ]);
  });

  it("shows a recovery notice once per session", async () => {
    const notice = { code: "state_recovered", message: "Velmora reset damaged shell settings." };
    const first = show(core({ recoveryNotices: [notice] }));
    expect(await screen.findByText(notice.message)).toBeTruthy();
    first.unmount();
    show(core({ recoveryNotices: [notice] }));
    await screen.findByText("No workspaces yet.", shownOnly);
    expect(screen.queryByText(notice.message)).toBeNull();
  });

  it("opens on the stored route's screen", async () => {
    const preferences = { ...defaultPreferences, workMode: "chat", route: { kind: "destination", destination: "skills" } };
    show(core({ preferences }));
    expect(await screen.findByText("Skills is not built yet in this version of Velmora.")).toBeTruthy();
    // The path is written by an effect after the screen is painted.
    await waitFor(() => expect(location.pathname).toBe("/skills"));
  });

  it.each([
    {
      name: "a core that does not serve the first screen yet shows the defaults without alarm",
      bootstrap: () => commandError("invalid_request", "This request is not allowed from this surface."),
      notice: null,
    },
    {
      name: "a failed load says why in a plain sentence",
      bootstrap: () => commandError("internal_error", "Velmora could not complete that operation."),
      notice: "Your saved settings could not be loaded. Velmora could not complete that operation.",
    },
    {
      name: "a reply that does not fit is refused, not shown half",
      bootstrap: () => ({ ...firstScreen(), workspaces: [{ id: 1 }] }),
      notice: "Your saved settings could not be loaded. Velmora received an answer it could not read.",
    },
  ])("$name", async ({ bootstrap, notice }) => {
    const bridge = core().on("bootstrap", bootstrap);
    show(bridge);
    await screen.findByText("No workspaces yet.", shownOnly);
    if (notice === null) expect(screen.queryByRole("alert")).toBeNull();
    else expect(screen.getByRole("alert").textContent).toContain(notice);
  });
});

describe("settings", () => {
  it("asks for the token usage scan once as the page opens, and its panel shows that answer", async () => {
    const bridge = core().on("agent_usage_snapshot", () => ({ generatedAtMs: Date.UTC(2025, 5, 14, 12), refreshIncomplete: false, scannedFiles: 0, agents: [] }));
    show(bridge);
    await openSettings();
    await screen.findByRole("table", { name: "Tokens by agent program" });
    await screen.findByRole("img", { name: "Tokens per day, last 30 days" });
    expect(bridge.callsOf("agent_usage_snapshot")).toHaveLength(1);
  });

  it("switches the palette live, mirrors it for the boot frame and saves it", async () => {
    const bridge = core();
    show(bridge);
    await openSettings();
    fireEvent.click(await screen.findByRole("radio", { name: "Nord" }));
    expect(document.documentElement.dataset.palette).toBe("nord");
    expect(localStorage.getItem("vzen.palette")).toBe("nord");
    expect(localStorage.getItem("vzen.canvas")).toBe("#2e3440");
    await waitFor(() => expect(saved(bridge).at(-1)).toMatchObject({ appearance: "dark", darkTheme: "nord" }));

    fireEvent.click(screen.getByRole("radio", { name: "Solarized Light" }));
    expect(document.documentElement.dataset.theme).toBe("light");
    await waitFor(() => expect(saved(bridge).at(-1)).toMatchObject({ appearance: "light", lightTheme: "solarized-light", darkTheme: "nord" }));
  });

  it("says so when a save fails, and clears it when one succeeds", async () => {
    const bridge = core().on("save_shell_state", () => commandError("unsupported_schema", "This state was written by a newer Velmora build."));
    show(bridge);
    await openSettings();
    fireEvent.click(await screen.findByRole("radio", { name: "End terminal sessions" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Your settings could not be saved. This state was written by a newer Velmora build.",
    );
    bridge.on("save_shell_state", () => null);
    fireEvent.click(screen.getByRole("radio", { name: "Keep terminal sessions running" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  // The radios of "Terminals start with": label, checked, disabled.
  async function terminalChoices(settled: string) {
    const group = await screen.findByRole("group", { name: "Terminals start with" });
    await within(group).findByRole("radio", { name: settled });
    return within(group)
      .getAllByRole("radio")
      .map((radio) => {
        const input = radio as HTMLInputElement;
        return [input.labels?.[0]?.textContent, input.checked, input.disabled];
      });
  }

  it("offers only the terminal profiles this machine reports", async () => {
    const bridge = core().on("list_terminal_profiles", () => ({
      schemaVersion: 1,
      profiles: [{ kind: "default" }, { kind: "wsl", distribution: "Ubuntu" }],
    }));
    show(bridge);
    await openSettings();
    expect(await terminalChoices("WSL: Ubuntu")).toEqual([
      ["The system's default shell", true, false],
      ["WSL: Ubuntu", false, false],
    ]);
    expect(bridge.callsOf("list_terminal_profiles")).toEqual([{ command: "list_terminal_profiles", args: {} }]);
    fireEvent.click(screen.getByRole("radio", { name: "WSL: Ubuntu" }));
    await waitFor(() => expect(saved(bridge).at(-1)?.terminalPreference).toEqual({ kind: "wsl", distribution: "Ubuntu" }));
  });

  it.each([
    { stored: { kind: "powerShell" }, label: "PowerShell (not available on this computer)" },
    { stored: { kind: "commandPrompt" }, label: "Command Prompt (not available on this computer)" },
    { stored: { kind: "wsl", distribution: "Debian" }, label: "WSL: Debian (not available on this computer)" },
  ])("keeps a stored $stored.kind profile this machine cannot start, shown as unavailable", async ({ stored, label }) => {
    const bridge = core({ preferences: { ...defaultPreferences, terminalPreference: stored } });
    show(bridge);
    await openSettings();
    expect(await terminalChoices(label)).toEqual([
      ["The system's default shell", false, false],
      [label, true, true],
    ]);
    expect(saved(bridge)).toEqual([]);
    fireEvent.click(screen.getByRole("radio", { name: "The system's default shell" }));
    await waitFor(() => expect(saved(bridge).at(-1)?.terminalPreference).toEqual({ kind: "default" }));
    expect(screen.queryByRole("radio", { name: label })).toBeNull();
  });

  it("keeps the stored profile and says why when the profiles cannot be listed", async () => {
    const bridge = core({ preferences: { ...defaultPreferences, terminalPreference: { kind: "powerShell" } } }).on(
      "list_terminal_profiles",
      () => commandError("terminal_unavailable", "The requested terminal is not available on this system."),
    );
    show(bridge);
    await openSettings();
    const group = await screen.findByRole("group", { name: "Terminals start with" });
    expect(await within(group).findByText("The requested terminal is not available on this system.")).toBeTruthy();
    expect(within(group).getAllByRole("radio").map((radio) => [radio.getAttribute("value"), (radio as HTMLInputElement).checked])).toEqual([
      ["powerShell", true],
    ]);
    expect(saved(bridge)).toEqual([]);
  });

  it("refuses a WSL distribution the core would refuse, without saving it", async () => {
    const bridge = core().on("list_terminal_profiles", () => ({
      schemaVersion: 1,
      profiles: [{ kind: "default" }, { kind: "wsl", distribution: "-d" }, { kind: "wsl", distribution: "Debian" }],
    }));
    show(bridge);
    await openSettings();
    fireEvent.click(await screen.findByRole("radio", { name: "WSL: -d" }));
    expect((await screen.findByRole("alert")).textContent).toBe("The terminal preference is invalid.");
    fireEvent.click(screen.getByRole("radio", { name: "WSL: Debian" }));
    await waitFor(() => expect(saved(bridge).at(-1)?.terminalPreference).toEqual({ kind: "wsl", distribution: "Debian" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(saved(bridge).some((p) => p.terminalPreference.kind === "wsl" && p.terminalPreference.distribution !== "Debian")).toBe(false);
  });

  it.each([
    { name: "shows and saves the crash-report choices", answer: undefined, text: null },
    { name: "shows crash reports as unavailable in a build without them", answer: () => commandError("invalid_request", "This request is not allowed from this surface."), text: "This is not available in this build of Velmora." },
    { name: "shows why crash-report choices cannot be read", answer: () => commandError("invalid_request", "Telemetry settings are unavailable."), text: "Telemetry settings are unavailable." },
  ])("$name", async ({ answer, text }) => {
    const bridge = core();
    if (answer) bridge.on("telemetry_preferences", answer);
    show(bridge);
    await openSettings();
    if (text !== null) {
      const section = await screen.findByRole("group", { name: "Crash reports" });
      expect(await within(section).findByText(text)).toBeTruthy();
      return;
    }
    const analytics = await screen.findByRole("checkbox", { name: "Share anonymous usage analytics" });
    expect((analytics as HTMLInputElement).checked).toBe(false);
    fireEvent.click(analytics);
    await waitFor(() => expect((analytics as HTMLInputElement).checked).toBe(true));
    expect(bridge.callsOf("telemetry_set_preferences")[0].args).toEqual({ preferences: { diagnostics: true, analytics: true } });
  });
});

describe("the frame", () => {
  it("zooms with the keyboard within its bounds and closes the window from the title bar", async () => {
    const bridge = core();
    show(bridge);
    await screen.findByText("No workspaces yet.", shownOnly);
    await frameListening();
    for (let i = 0; i < 12; ++i) fireEvent.keyDown(window, { key: "=", ctrlKey: true });
    await waitFor(() => expect(saved(bridge).at(-1)?.zoomPercent).toBe(200));
    expect(document.documentElement.style.getPropertyValue("--vz-zoom")).toBe("2");
    fireEvent.keyDown(window, { key: "0", ctrlKey: true });
    await waitFor(() => expect(saved(bridge).at(-1)?.zoomPercent).toBe(100));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(bridge.callsOf("plugin:window|close")).toHaveLength(1));
  });

  it("tells the menu its state and carries out the menu's choices", async () => {
    const bridge = core({}).on("set_app_menu_state", () => null);
    show(bridge);
    await screen.findByText("No workspaces yet.", shownOnly);
    await frameListening();
    const reported = () =>
      bridge.callsOf("set_app_menu_state").map((call) => (call.args.request as { sidebarOpen: boolean }).sidebarOpen);
    await waitFor(() => expect(reported()).toEqual([true]));
    expect(screen.getByRole("navigation", { name: "Main" })).toBeTruthy();
    act(() => bridge.emit("app-menu-action", { schemaVersion: 1, action: "toggleSidebar" }));
    await waitFor(() => expect(reported()).toEqual([true, false]));
    expect(screen.queryByRole("navigation", { name: "Main" })).toBeNull();
    expect(saved(bridge).at(-1)?.sidebarVisible).toBe(false);
    act(() => bridge.emit("app-menu-action", { schemaVersion: 1, action: "zoomIn" }));
    await waitFor(() => expect(saved(bridge).at(-1)?.zoomPercent).toBe(110));
    act(() => bridge.emit("app-menu-action", { schemaVersion: 1, action: "settings" }));
    await screen.findByText("Settings", { selector: "h1" });
  });

  it("plays the intro once on a first launch, then remembers it", async () => {
    document.documentElement.dataset.launch = "intro";
    const { container } = show(core());
    const launch = container.querySelector(".vz-launch[data-intro]");
    expect(launch).not.toBeNull();
    act(() => {
      launch!.dispatchEvent(Object.assign(new Event("animationend", { bubbles: true }), { animationName: "vz-intro-out" }));
    });
    expect(await screen.findByText("No workspaces yet.", shownOnly)).toBeTruthy();
    expect(localStorage.getItem("vzen.introSplashPlayed")).toBe("1");
    expect(sessionStorage.getItem("vzen.introSplashPlayed")).toBe("1");
  });

  it("takes the place of the boot frame's static first screen, whose rail names the frame's own", async () => {
    const page = new DOMParser().parseFromString(readFileSync("index.html", "utf8"), "text/html");
    document.body.innerHTML = page.body.innerHTML;
    const root = document.getElementById("root")!;
    const rail = (item: string) => [...root.querySelectorAll(`.vz-rail ${item}`)].map((node) => node.textContent);
    const staticRail = rail(".boot-rail-item, .vz-rail-heading");
    expect(root.querySelector(".boot-screen .vz-rail-item, .boot-screen button")).toBeNull();

    const client = new CommandClient(core());
    const loaded = await loadFirstScreen(client, defaultPreferences);
    render(<App client={client} fallback={defaultPreferences} loaded={loaded} />, { container: root });
    await screen.findByText("No workspaces yet.", shownOnly);
    expect(root.querySelector(".boot")).toBeNull();
    expect(rail(".vz-rail-group > li > .vz-rail-item, .vz-rail-heading > span")).toEqual(staticRail);
  });
});
