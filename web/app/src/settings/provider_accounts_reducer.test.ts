import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import { type AccountList, type AccountsEffect, type AccountsEvent, type AccountsState, type SignInOffers, reduceAccounts, startAccounts } from "./provider_accounts_reducer";

const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const failed = (kind: "error" | "unavailable", message: string): Outcome<never> => ({ ok: false, failure: { kind, code: "x", message } as Failure });
// What each program's sign-in offers, as its calls say.
const kOffers: Record<"claude" | "codex", SignInOffers> = {
  claude: { pagedSignIn: true, reopensPage: true, cancelsSignIn: true },
  codex: { pagedSignIn: false, reopensPage: false, cancelsSignIn: false },
};
const list = { accounts: [{ id: "c1", name: "Work", connected: true }], defaultAccountId: null } as unknown as AccountList;

interface Case {
  name: string;
  provider?: keyof typeof kOffers;
  events: AccountsEvent[];
  state: Partial<AccountsState>;
  effects: AccountsEffect[];
}

const cases: Case[] = [
  {
    name: "a build without the accounts shows none; another failed read says why",
    events: [{ kind: "listed", outcome: failed("unavailable", "No accounts here.") }, { kind: "listed", outcome: failed("error", "The accounts could not be read.") }],
    state: { unavailable: true, refusal: { at: "", failure: { kind: "error", code: "x", message: "The accounts could not be read." } as Failure } },
    effects: [],
  },
  {
    name: "a change clears the last refusal and notice, and its answer's notice shows beside its account",
    events: [
      { kind: "listed", outcome: ok(list) },
      { kind: "acted", at: "", outcome: failed("error", "Earlier.") },
      { kind: "act", at: "c1", action: { kind: "disconnect", accountId: "c1" } },
      { kind: "acted", at: "c1", outcome: ok({ notice: "Signed out of Claude Code." }) },
    ],
    state: { busy: null, refusal: null, notice: { at: "c1", text: "Signed out of Claude Code." } },
    effects: [{ kind: "list" }, { kind: "call", at: "c1", action: { kind: "disconnect", accountId: "c1" } }, { kind: "list" }],
  },
  {
    name: "clearing a default is said beside the account it was for",
    events: [{ kind: "act", at: "c1", action: { kind: "setDefault", accountId: null } }, { kind: "acted", at: "c1", outcome: failed("error", "No.") }],
    state: { busy: null, refusal: { at: "c1", failure: { kind: "error", code: "x", message: "No." } as Failure } },
    effects: [{ kind: "call", at: "c1", action: { kind: "setDefault", accountId: null } }, { kind: "list" }],
  },
  {
    name: "a Claude Code sign-in asks for its page while it waits, offers it again and copies it, and forgets it once done",
    events: [
      { kind: "act", at: "", action: { kind: "connect", accountId: null } },
      { kind: "pageRead", address: null },
      { kind: "pageRead", address: "https://claude.example/sign-in" },
      { kind: "openPage" },
      { kind: "copy" },
      { kind: "copied", ok: true },
      { kind: "cancel" },
      { kind: "acted", at: "", outcome: failed("error", "The sign-in was cancelled.") },
      { kind: "pageRead", address: "https://claude.example/late" },
    ],
    state: { busy: null, page: null, copied: false, refusal: { at: "", failure: { kind: "error", code: "x", message: "The sign-in was cancelled." } as Failure } },
    effects: [
      { kind: "call", at: "", action: { kind: "connect", accountId: null } },
      { kind: "pollPage", on: true },
      { kind: "open", url: "https://claude.example/sign-in" },
      { kind: "copy", address: "https://claude.example/sign-in" },
      { kind: "cancel" },
      { kind: "pollPage", on: false },
      { kind: "list" },
    ],
  },
  {
    name: "a Codex sign-in prints no page to ask for",
    provider: "codex",
    events: [{ kind: "act", at: "c1", action: { kind: "connect", accountId: "c1" } }, { kind: "acted", at: "c1", outcome: ok(null) }],
    state: { busy: null, notice: null },
    effects: [{ kind: "call", at: "c1", action: { kind: "connect", accountId: "c1" } }, { kind: "list" }],
  },
  {
    name: "the list refused while signed out is read again once signed in, and its refusal goes",
    events: [
      { kind: "listed", outcome: failed("error", "Sign in to Velmora before managing Claude accounts.") },
      { kind: "sessionChanged" },
      { kind: "listed", outcome: ok(list) },
    ],
    state: { list, refusal: null, notice: null },
    effects: [{ kind: "list" }],
  },
];

describe("a provider's accounts reducer", () => {
  it("starts reading the list", () => {
    expect(startAccounts(kOffers.claude)).toMatchObject({ state: { pagedSignIn: true, list: null }, effects: [{ kind: "list" }] });
    expect(startAccounts(kOffers.codex).state.pagedSignIn).toBe(false);
  });

  it.each(cases)("$name", ({ provider = "claude", events, state, effects }) => {
    const played = play(reduceAccounts, startAccounts(kOffers[provider]).state, events);
    expect(played.state).toMatchObject(state);
    expect(played.effects).toEqual(effects);
  });
});
