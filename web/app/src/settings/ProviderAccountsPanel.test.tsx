import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { ProviderAccountsPanel } from "./ProviderAccountsPanel";

const kWork = "a0000000-0000-4000-8000-000000000001";
const kHome = "a0000000-0000-4000-8000-000000000002";

function accounts(defaultAccountId: string | null) {
  return {
    schemaVersion: 1,
    accounts: [
      { id: kWork, name: "Work", connected: true, email: "me@work.example", plan: "Max" },
      { id: kHome, name: "Home", connected: false },
    ],
    defaultAccountId,
  };
}

const kEmpty = { schemaVersion: 1, accounts: [], defaultAccountId: null };

function show(bridge: FakeBridge) {
  render(<ProviderAccountsPanel client={new CommandClient(bridge)} />);
  return {
    claude: () => within(screen.getByRole("group", { name: "Claude Code accounts" })),
    codex: () => within(screen.getByRole("group", { name: "Codex accounts" })),
  };
}

describe("the provider accounts panel", () => {
  it("lists each provider's accounts with the default and changes it", async () => {
    let chosen: string | null = kWork;
    const bridge = new FakeBridge({
      claude_accounts: () => accounts(chosen),
      codex_accounts: () => kEmpty,
      set_default_claude_account: (args) => {
        chosen = (args.request as { accountId?: string }).accountId ?? null;
        return null;
      },
    });
    const { claude, codex } = show(bridge);
    await waitFor(() => expect(claude().getByText(/Default/)).toBeTruthy());
    expect(claude().getByText(/Signed out/)).toBeTruthy();
    expect(codex().getByText("No Codex accounts yet.")).toBeTruthy();
    const home = claude().getByText("Home").closest("li")!;
    fireEvent.click(within(home).getByRole("button", { name: "Make default" }));
    await waitFor(() => expect(within(home).getByText(/Default/)).toBeTruthy());
    expect(bridge.callsOf("set_default_claude_account")[0]!.args).toEqual({ request: { schemaVersion: 1, accountId: kHome } });
  });

  it("says the browser is waiting while an account signs in, then shows the bare refusal as its sentence", async () => {
    let refuse: (reason: unknown) => void = () => {};
    const bridge = new FakeBridge({
      claude_accounts: () => kEmpty,
      codex_accounts: () => kEmpty,
      connect_codex_account: () => new Promise((_, reject) => (refuse = reject)),
    });
    const { codex } = show(bridge);
    fireEvent.click(await waitFor(() => codex().getByRole("button", { name: "Add Codex account" })));
    expect((await waitFor(() => codex().getByRole("status"))).textContent).toBe(
      "Waiting for the browser. Finish signing in to Codex there.",
    );
    expect((codex().getByRole("button", { name: "Add Codex account" }) as HTMLButtonElement).disabled).toBe(true);
    refuse("Codex sign-in was cancelled.");
    expect((await waitFor(() => codex().getByRole("alert"))).textContent).toBe("Codex sign-in was cancelled.");
    expect(codex().queryByRole("status")).toBeNull();
    expect(bridge.callsOf("connect_codex_account")[0]!.args).toEqual({ request: { schemaVersion: 1 } });
  });

  it("signs a Claude Code account in again or out; Codex accounts have no sign-out", async () => {
    const bridge = new FakeBridge({
      claude_accounts: () => accounts(null),
      codex_accounts: () => accounts(null),
      connect_claude_account: () => null,
      disconnect_claude_account: () => ({ schemaVersion: 1 }),
    });
    const { claude, codex } = show(bridge);
    const work = await waitFor(() => claude().getByText("Work").closest("li")!);
    fireEvent.click(within(work).getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(bridge.callsOf("disconnect_claude_account")).toHaveLength(1));
    // The account's actions are off until the sign-out has been answered.
    const again = within(work).getByRole("button", { name: "Sign in again" }) as HTMLButtonElement;
    await waitFor(() => expect(again.disabled).toBe(false));
    fireEvent.click(again);
    await waitFor(() =>
      expect(bridge.callsOf("connect_claude_account")[0]!.args).toEqual({ request: { schemaVersion: 1, accountId: kWork } }),
    );
    expect(codex().queryByRole("button", { name: "Sign out" })).toBeNull();
    expect(claude().queryByRole("note")).toBeNull();
  });

  it("shows what Claude Code said beside a sign-out it could not confirm", async () => {
    const said = "Logged out on this computer, but Anthropic didn't confirm the login was revoked.";
    const bridge = new FakeBridge({
      claude_accounts: () => accounts(null),
      codex_accounts: () => kEmpty,
      disconnect_claude_account: () => ({ schemaVersion: 1, notice: said }),
    });
    const { claude } = show(bridge);
    const work = await waitFor(() => claude().getByText("Work").closest("li")!);
    fireEvent.click(within(work).getByRole("button", { name: "Sign out" }));
    expect((await waitFor(() => within(work).getByRole("note"))).textContent).toBe(said);
    expect(within(work).queryByRole("alert")).toBeNull();
  });

  it("offers the page of a waiting Claude Code sign-in again and cancels it", async () => {
    const address = "https://claude.ai/oauth/authorize?code=true&state=s";
    let refuse: (reason: unknown) => void = () => {};
    let printed = false;
    const bridge = new FakeBridge({
      claude_accounts: () => kEmpty,
      codex_accounts: () => kEmpty,
      connect_claude_account: () => new Promise((_, reject) => (refuse = reject)),
      claude_sign_in_page: () => ({ schemaVersion: 1, signingIn: true, ...(printed ? { address } : {}) }),
      cancel_claude_sign_in: () => {
        refuse("Claude sign-in was cancelled.");
        return null;
      },
      open_external_link: () => null,
    });
    const { claude } = show(bridge);
    fireEvent.click(await waitFor(() => claude().getByRole("button", { name: "Add Claude Code account" })));
    await waitFor(() => expect(bridge.callsOf("claude_sign_in_page").length).toBeGreaterThan(0));
    expect(claude().queryByRole("button", { name: "Open the sign-in page again" })).toBeNull();
    printed = true;
    const again = await waitFor(() => claude().getByRole("button", { name: "Open the sign-in page again" }), {
      timeout: 3000,
    });
    fireEvent.click(again);
    await waitFor(() => expect(bridge.callsOf("open_external_link")[0]!.args).toEqual({ request: { url: address } }));
    fireEvent.click(claude().getByRole("button", { name: "Cancel sign-in" }));
    expect((await waitFor(() => claude().getByRole("alert"))).textContent).toBe("Claude sign-in was cancelled.");
    expect(claude().queryByRole("status")).toBeNull();
    expect(claude().queryByRole("button", { name: "Open the sign-in page again" })).toBeNull();
    expect((claude().getByRole("button", { name: "Add Claude Code account" }) as HTMLButtonElement).disabled).toBe(false);
  });
});
