import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import PluginsScreen, { kPollMs } from "./PluginsScreen";
import { kPlugins } from "./plugin_catalog";
import { kCancelledSentence } from "./plugins_api";

type Entry = { id: string; state: string; account: string | null; message: string | null };

const kFailed = "Connection failed. The plugin could not be reached. Try again.";
const kRejected = "Connection failed. The account was rejected. Reconnect this plugin.";
const kRemoval = "Credential removal could not be saved. Retry Disconnect before closing Velmora.";
const kVault = "The credential vault could not save this change. Try again.";
const kBlocked = "This action is blocked by the plugin's permission policy.";

// The tests run in web/app. The core answers these lists for the states its
// own test sets up (app/plugins/plugin_connection_commands_test.cpp).
const kFixtures = resolve(process.cwd(), "../../tests/fixtures/plugins");
const kEveryState: Entry[] = JSON.parse(readFileSync(join(kFixtures, "plugin_connections.json"), "utf8"));
const kCatalog = JSON.parse(readFileSync(join(kFixtures, "plugin_catalog.json"), "utf8"));
// What the list answers with no system credential store to read.
const kStoreUnavailable: string = JSON.parse(
  readFileSync(join(kFixtures, "plugin_connections_without_store.json"), "utf8"),
);

// A list with nothing running: every plugin in its resting state.
function quiet(overrides: Record<string, Partial<Entry>> = {}): Entry[] {
  const preview = new Set(["x", "posthog", "zernio", "paddle"]);
  const unavailable = new Set(["youtube", "gmail", "metaads", "quickbooks", "unity"]);
  return kPlugins.map(({ id }) => {
    const state = preview.has(id) ? "preview" : unavailable.has(id) ? "unavailable" : "disconnected";
    return { id, state, account: null, message: null, ...overrides[id] };
  });
}

function show(bridge: FakeBridge) {
  render(<PluginsScreen client={new CommandClient(bridge)} />);
}

const row = (name: string) => screen.getByRole("listitem", { name });

afterEach(() => vi.useRealTimers());

describe("the Plugins screen", () => {
  it("names and sums up each plugin as the core's catalog does", () => {
    expect(kPlugins.map(({ id, name, summary }) => ({ id, name, summary }))).toEqual(kCatalog);
  });

  it("shows the 29 plugins in catalog order, each with its state", async () => {
    show(new FakeBridge({ plugin_connections: () => kEveryState, plugin_connection_action: () => null }));
    await screen.findByRole("listitem", { name: "GitHub" });
    const names = screen.getAllByRole("listitem").map((item) => within(item).getByRole("heading").textContent);
    expect(names).toEqual(kPlugins.map((plugin) => plugin.name));
    expect(names).toHaveLength(29);

    expect(row("GitHub").textContent).toContain("Connected · GitHub · 3 tools");
    expect(within(row("GitHub")).getByRole("button").textContent).toBe("Disconnect");
    expect(row("Vercel").textContent).toContain("Finish in your browser");
    expect(within(row("Vercel")).getByRole("button").textContent).toBe("Cancel");
    expect(row("Blender").textContent).not.toContain("Finish in your browser");
    expect(within(row("Notion")).getByRole("button", { name: "Sign in again" })).toBeTruthy();
    expect(row("Notion").textContent).toContain(kRejected);
    expect(row("Stripe").textContent).toContain(kRemoval);
    expect(within(row("Stripe")).getByRole("button").textContent).toBe("Retry");
    expect(row("fal").textContent).toContain(kFailed);
    expect(within(row("fal")).getByRole("button").textContent).toBe("Connect");
    for (const name of ["X", "PostHog", "Zernio", "Paddle"]) {
      expect(row(name).textContent).toContain("Preview");
      expect(within(row(name)).queryByRole("button")).toBeNull();
    }
    expect(row("Unity").textContent).toContain("relay program");
    expect(row("Gmail").textContent).toContain("Unavailable");
    expect(within(row("Gmail")).queryByRole("button")).toBeNull();
  });

  it("reads the list every second while a plugin is connecting, and at no other time", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    let entries = quiet({ github: { state: "connecting" } });
    const bridge = new FakeBridge({ plugin_connections: () => entries });
    show(bridge);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf("plugin_connections")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(kPollMs * 3));
    expect(bridge.callsOf("plugin_connections")).toHaveLength(4);

    entries = quiet({ github: { state: "connected", account: "octo" } });
    await act(() => vi.advanceTimersByTimeAsync(kPollMs));
    expect(bridge.callsOf("plugin_connections")).toHaveLength(5);
    await act(() => vi.advanceTimersByTimeAsync(kPollMs * 5));
    expect(bridge.callsOf("plugin_connections")).toHaveLength(5);
    expect(row("GitHub").textContent).toContain("octo");
  });

  it("sends each button's action for its plugin and reads the list again", async () => {
    const bridge = new FakeBridge({
      plugin_connections: () => kEveryState,
      plugin_connection_action: () => null,
    });
    show(bridge);
    await screen.findByRole("listitem", { name: "GitHub" });
    // Vercel is connecting, so the screen also reads the list every second:
    // what counts is a read after the action was sent.
    const readAfterLastAction = () =>
      bridge.calls.map((call) => call.command).lastIndexOf("plugin_connections") >
      bridge.calls.map((call) => call.command).lastIndexOf("plugin_connection_action");
    const press = async (name: string, button: string) => {
      const actions = bridge.callsOf("plugin_connection_action").length;
      fireEvent.click(within(row(name)).getByRole("button", { name: button }));
      await waitFor(() => expect(bridge.callsOf("plugin_connection_action")).toHaveLength(actions + 1));
      await waitFor(() => expect(readAfterLastAction()).toBe(true));
    };
    await press("Resend", "Connect");
    await press("Vercel", "Cancel");
    await press("GitHub", "Disconnect");
    await press("Notion", "Sign in again");
    await press("Stripe", "Retry");
    expect(bridge.callsOf("plugin_connection_action").map((call) => call.args)).toEqual(
      [
        ["resend", "connect"],
        ["vercel", "cancel"],
        ["github", "disconnect"],
        ["notion", "connect"],
        ["stripe", "disconnect"],
      ].map(([id, action]) => ({ request: { schemaVersion: 1, id, action } })),
    );
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows a refused action's sentence, but nothing for a disconnect the user kept", async () => {
    let answer: unknown = kBlocked;
    const bridge = new FakeBridge({
      plugin_connections: () => kEveryState,
      plugin_connection_action: () => {
        throw answer;
      },
    });
    show(bridge);
    await screen.findByRole("listitem", { name: "GitHub" });
    fireEvent.click(within(row("Resend")).getByRole("button", { name: "Connect" }));
    expect((await screen.findByRole("alert")).textContent).toBe(kBlocked);

    answer = kCancelledSentence;
    fireEvent.click(within(row("GitHub")).getByRole("button", { name: "Disconnect" }));
    await waitFor(() => expect(bridge.callsOf("plugin_connection_action")).toHaveLength(2));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("shows a failed list's sentence with a Retry that reads it again", async () => {
    let fail = true;
    const bridge = new FakeBridge({
      plugin_connections: () => {
        if (fail) throw kVault;
        return quiet();
      },
    });
    show(bridge);
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(kVault);
    fail = false;
    fireEvent.click(within(alert).getByRole("button", { name: "Retry" }));
    await screen.findByRole("listitem", { name: "GitHub" });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("says the credential store is unavailable, not that a change failed, when there is none to read", async () => {
    const bridge = new FakeBridge({
      plugin_connections: () => {
        throw kStoreUnavailable;
      },
    });
    show(bridge);
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("Your system credential store is unavailable");
    expect(alert.textContent).not.toContain(kVault);
    expect(alert.textContent).not.toContain(kCancelledSentence);
    expect(screen.queryByRole("listitem")).toBeNull();
    expect(screen.queryByText("Loading plugins…")).toBeNull();
    fireEvent.click(within(alert).getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(bridge.callsOf("plugin_connections")).toHaveLength(2));
    expect((await screen.findByRole("alert")).textContent).toContain(kStoreUnavailable);
  });
});
