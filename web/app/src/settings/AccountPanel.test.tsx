import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { terminalEnded, terminalRunning } from "../shell/running_terminals";
import { AccountPanel } from "./AccountPanel";

type Phase = { kind: string; step?: string };

function snapshot(revision: number, phase: Phase, more: Record<string, unknown> = {}) {
  return { schemaVersion: 2, revision, phase, canReopenBrowser: false, ...more };
}

const kLocal = snapshot(0, { kind: "signedIn" }, { local: true });
const kSettings = { schemaVersion: 1, apiOrigin: "https://api.example.test/", webOrigin: "https://example.test/" };
const kNoSetting = { schemaVersion: 1, inUse: false, restartRequired: false, readOnly: false };
const kInUse = { ...kNoSetting, inUse: true, settings: kSettings };
const kCredits = {
  balance: 1250,
  cycleBalance: 1000,
  purchasedBalance: 250,
  currentCycleGranted: 2000,
  currentCycleSpent: 1000,
  lifetimeGranted: 2000,
  lifetimeSpent: 750,
};

// A core whose sign-in moves through `phases`, one step per snapshot asked.
function hostedCore(phases: ReturnType<typeof snapshot>[], more: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  let at = 0;
  const now = () => phases[Math.min(at, phases.length - 1)];
  return new FakeBridge({
    hosted_service_settings: () => kInUse,
    auth_snapshot: () => {
      const current = now();
      at += 1;
      return current;
    },
    auth_prewarm_sign_in: () => now(),
    auth_begin_sign_in: () => snapshot(1, { kind: "signingIn", step: "starting" }),
    auth_sign_in_diagnostics: () => ({ rejections: [] }),
    telemetry_identity: () => ({ revision: 0, ready: true, id: null }),
    credits_balance: () => kCredits,
    terminal_host_sessions_list: () => ({ schemaVersion: 1, sessions: [] }),
    list_live_chat_runs: () => [],
    ...more,
  });
}

const show = (bridge: FakeBridge) => render(<AccountPanel client={new CommandClient(bridge)} />);
const account = () => within(screen.getByRole("group", { name: "Account" }));

afterEach(() => vi.useRealTimers());

describe("the account panel", () => {
  it("works offline with no account by default and saves a hosted service, told a restart applies it", async () => {
    const saved: unknown[] = [];
    const bridge = new FakeBridge({
      auth_snapshot: () => kLocal,
      hosted_service_settings: () => kNoSetting,
      save_hosted_service_settings: (args) => {
        saved.push(args.request);
        const request = args.request as { settings?: unknown };
        return request.settings
          ? { ...kNoSetting, restartRequired: true, settings: request.settings, notice: "Restart Velmora to apply the hosted service setting." }
          : kNoSetting;
      },
    });
    show(bridge);
    expect(await waitFor(() => account().getByText("Working offline, no account"))).toBeTruthy();
    expect(bridge.callsOf("auth_prewarm_sign_in")).toHaveLength(0);
    fireEvent.click(account().getByRole("button", { name: "Use a hosted service" }));
    fireEvent.change(account().getByLabelText("API origin"), { target: { value: " https://api.example.test/ " } });
    fireEvent.change(account().getByLabelText("Web origin"), { target: { value: "https://example.test/" } });
    fireEvent.change(account().getByLabelText("Certificate authority file (optional)"), { target: { value: "/tmp/ca.pem" } });
    fireEvent.click(account().getByRole("button", { name: "Save hosted service" }));
    expect((await waitFor(() => account().getByRole("status"))).textContent).toBe("Restart Velmora to apply the hosted service setting.");
    expect(saved[0]).toEqual({ schemaVersion: 1, settings: { ...kSettings, caFile: "/tmp/ca.pem" } });
    fireEvent.click(account().getByRole("button", { name: "Remove hosted service" }));
    await waitFor(() => expect(account().getByText("No hosted service is set.")).toBeTruthy());
    expect(saved[1]).toEqual({ schemaVersion: 1 });
  });

  it("shows the core's refusal of a setting as it stands and keeps the form", async () => {
    const bridge = new FakeBridge({
      auth_snapshot: () => kLocal,
      hosted_service_settings: () => kNoSetting,
      save_hosted_service_settings: () => commandError("hosted_service_invalid", "The API origin must use https."),
    });
    show(bridge);
    fireEvent.click(await waitFor(() => account().getByRole("button", { name: "Use a hosted service" })));
    fireEvent.change(account().getByLabelText("API origin"), { target: { value: "http://api.example.test/" } });
    fireEvent.change(account().getByLabelText("Web origin"), { target: { value: "https://example.test/" } });
    fireEvent.click(account().getByRole("button", { name: "Save hosted service" }));
    expect((await waitFor(() => account().getByRole("alert"))).textContent).toBe("The API origin must use https.");
    expect((account().getByLabelText("API origin") as HTMLInputElement).value).toBe("http://api.example.test/");
  });

  it("prewarms, signs in following the snapshot, offers the page again while it can, then shows the account and its credits", async () => {
    // The reopen loses the race with the browser finishing: its refusal goes once the sign-in is through.
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const bridge = hostedCore([
      snapshot(0, { kind: "signedOut" }),
      snapshot(2, { kind: "signingIn", step: "waitingForBrowser" }, { canReopenBrowser: true }),
      snapshot(3, { kind: "signingIn", step: "exchanging" }),
      snapshot(4, { kind: "signedIn" }, { user: { email: "ada@example.com", name: "Ada" } }),
    ]);
    bridge.on("auth_reopen_sign_in", () => commandError("auth_conflict", "Authentication state changed. Try again."));
    show(bridge);
    fireEvent.click(await waitFor(() => account().getByRole("button", { name: "Sign in" })));
    expect(bridge.callsOf("auth_prewarm_sign_in")).toHaveLength(1);
    expect((await waitFor(() => account().getByRole("status"))).textContent).toBe("Starting sign-in…");
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(account().getByRole("status").textContent).toBe("Waiting for the browser. Finish signing in there.");
    fireEvent.click(account().getByRole("button", { name: "Open the page again" }));
    expect((await waitFor(() => account().getByRole("alert"))).textContent).toBe("Authentication state changed. Try again.");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(await waitFor(() => account().getByText("Signed in as Ada (ada@example.com)"))).toBeTruthy();
    expect(account().queryByRole("alert")).toBeNull();
    expect(await waitFor(() => account().getByText("Credits: 1,250"))).toBeTruthy();
    expect(bridge.callsOf("telemetry_identity")).toHaveLength(1);
    const polls = bridge.callsOf("auth_snapshot").length;
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(bridge.callsOf("auth_snapshot")).toHaveLength(polls);
  });

  it("shows a failed sign-in's problem with the listener's rejections under Details", async () => {
    const bridge = hostedCore(
      [snapshot(5, { kind: "signedOut" }, { problem: { code: "sign_in_timed_out", message: "Sign-in took too long. Try again." } })],
      { auth_sign_in_diagnostics: () => ({ rejections: ["wrong_state", "connection_timeout"] }) },
    );
    show(bridge);
    expect((await waitFor(() => account().getByRole("alert"))).textContent).toBe("Sign-in took too long. Try again.");
    const details = await waitFor(() => account().getByText("Details").closest("details")!);
    expect([...details.querySelectorAll("li")].map((item) => item.textContent)).toEqual(["wrong_state", "connection_timeout"]);
  });

  it("lists the running terminals and chats before signing out, and signs out only when confirmed", async () => {
    const signedIn = snapshot(4, { kind: "signedIn" }, { user: { email: "ada@example.com" } });
    const bridge = hostedCore([signedIn], {
      terminal_host_sessions_list: () => ({
        schemaVersion: 1,
        sessions: [
          { sessionId: "s1", kind: "shell", alive: true, attached: true, title: "build" },
          { sessionId: "s2", kind: "shell", alive: false, attached: false, title: "ended" },
        ],
      }),
      list_live_chat_runs: () => [{ threadId: "t1", provider: "codex", title: "Fix the parser", needsYou: false, startedAtUnixMs: 1, runId: "r1" }],
      auth_sign_out: () => snapshot(6, { kind: "signedOut" }),
    });
    // A terminal of this window beside the terminal host's.
    terminalRunning("w1", "Workspace terminal");
    terminalRunning("w2", "Agent terminal");
    terminalEnded("w2");
    show(bridge);
    fireEvent.click(await waitFor(() => account().getByRole("button", { name: "Sign out" })));
    const dialog = await waitFor(() => account().getByRole("alertdialog", { name: "Sign out?" }));
    terminalEnded("w1");
    expect([...dialog.querySelectorAll("li")].map((item) => item.textContent)).toEqual([
      "Terminal: Workspace terminal",
      "Terminal: build",
      "Chat: Fix the parser",
    ]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Stay signed in" }));
    expect(bridge.callsOf("auth_sign_out")).toHaveLength(0);
    fireEvent.click(account().getByRole("button", { name: "Sign out" }));
    fireEvent.click(within(await waitFor(() => account().getByRole("alertdialog"))).getByRole("button", { name: "Sign out" }));
    expect(await waitFor(() => account().getByRole("button", { name: "Sign in" }))).toBeTruthy();
    expect(bridge.callsOf("auth_sign_out")).toHaveLength(1);
    expect(bridge.callsOf("telemetry_identity")).toHaveLength(1);
  });

  it("shows a sign-out the core refused with its message and stays signed in", async () => {
    const bridge = hostedCore([snapshot(4, { kind: "signedIn" }, { user: { email: "ada@example.com" } })], {
      auth_sign_out: () => commandError("auth_persistence_unavailable", "Velmora could not securely save this session."),
    });
    show(bridge);
    fireEvent.click(await waitFor(() => account().getByRole("button", { name: "Sign out" })));
    fireEvent.click(within(await waitFor(() => account().getByRole("alertdialog"))).getByRole("button", { name: "Sign out" }));
    expect((await waitFor(() => account().getByRole("alert"))).textContent).toBe("Velmora could not securely save this session.");
    expect(account().getByText("Signed in as ada@example.com")).toBeTruthy();
  });

  it.each([
    { button: "Create an account", command: "auth_open_signup" },
    { button: "Terms", command: "auth_open_terms" },
    { button: "Privacy", command: "auth_open_privacy" },
  ])("opens the service's page from $button", async ({ button, command }) => {
    const bridge = hostedCore([snapshot(0, { kind: "signedOut" })], { [command]: () => snapshot(0, { kind: "signedOut" }) });
    show(bridge);
    fireEvent.click(await waitFor(() => account().getByRole("button", { name: button })));
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
  });
});
