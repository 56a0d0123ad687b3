// One provider's accounts as a state machine: the list as last read, the
// refusal and the notice of the last action (beside the account it was for,
// "" for the provider's own), what is under way (a sign-in waiting on the
// browser, or a quick change), the sign-in page a waiting Claude Code
// sign-in printed (asked for every second while it waits), whether its
// address was copied, and whether this build has these accounts at all. A
// sign-in or sign-out reads the list again.
// What the provider's program offers around a sign-in comes from its calls.

import type { Failure, Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import type { ReplyOf } from "@vz/commands";

export type AccountList = ReplyOf<"claude_accounts">;
export type Provider = "claude" | "codex";

export type Busy = { kind: "signIn"; accountId: string | null } | { kind: "change" } | null;

export type AccountAction =
  | { kind: "setDefault"; accountId: string | null }
  | { kind: "connect"; accountId: string | null }
  | { kind: "disconnect"; accountId: string };

// What a provider's sign-in offers: a page it prints, asked for while it
// waits; that page opened again; a cancel.
export interface SignInOffers {
  pagedSignIn: boolean;
  reopensPage: boolean;
  cancelsSignIn: boolean;
}

export interface AccountsState extends SignInOffers {
  list: AccountList | null;
  refusal: { at: string; failure: Failure } | null;
  busy: Busy;
  notice: { at: string; text: string } | null;
  page: string | null;
  copied: boolean;
  unavailable: boolean;
}

export type AccountsEvent =
  | { kind: "listed"; outcome: Outcome<AccountList> }
  | { kind: "act"; at: string; action: AccountAction }
  | { kind: "acted"; at: string; outcome: Outcome<unknown> }
  | { kind: "pageRead"; address: string | null }
  | { kind: "copied"; ok: boolean }
  | { kind: "copy" }
  | { kind: "openPage" }
  | { kind: "cancel" }
  // Signed in or out since the list was read.
  | { kind: "sessionChanged" };

export type AccountsEffect =
  | { kind: "list" }
  | { kind: "call"; at: string; action: AccountAction }
  // Asks for the sign-in page now and every second while on.
  | { kind: "pollPage"; on: boolean }
  | { kind: "copy"; address: string }
  | { kind: "open"; url: string }
  | { kind: "cancel" };

export function startAccounts(offers: SignInOffers): Step<AccountsState, AccountsEffect> {
  return step({ ...offers, list: null, refusal: null, busy: null, notice: null, page: null, copied: false, unavailable: false }, { kind: "list" });
}

const running = (action: AccountAction): Busy =>
  action.kind === "connect" ? { kind: "signIn", accountId: action.accountId } : { kind: "change" };

function acted(state: AccountsState, at: string, outcome: Outcome<unknown>): Step<AccountsState, AccountsEffect> {
  const said = outcome.ok ? (outcome.value as { notice?: unknown } | null)?.notice : undefined;
  const next: AccountsState = {
    ...state,
    busy: null,
    refusal: outcome.ok ? state.refusal : { at, failure: outcome.failure },
    notice: typeof said === "string" ? { at, text: said } : state.notice,
  };
  if (state.busy?.kind !== "signIn" || !state.pagedSignIn) return step(next, { kind: "list" });
  return step({ ...next, page: null, copied: false }, { kind: "pollPage", on: false }, { kind: "list" });
}

export function reduceAccounts(state: AccountsState, event: AccountsEvent): Step<AccountsState, AccountsEffect> {
  switch (event.kind) {
    case "listed": {
      const { outcome } = event;
      if (outcome.ok) return step({ ...state, list: outcome.value });
      if (outcome.failure.kind === "unavailable") return step({ ...state, unavailable: true });
      return step({ ...state, refusal: { at: "", failure: outcome.failure } });
    }
    case "act": {
      const busy = running(event.action);
      const next = { ...state, busy, refusal: null, notice: null };
      const call: AccountsEffect = { kind: "call", at: event.at, action: event.action };
      const polls = busy?.kind === "signIn" && state.pagedSignIn;
      return polls ? step<AccountsState, AccountsEffect>(next, call, { kind: "pollPage", on: true }) : step<AccountsState, AccountsEffect>(next, call);
    }
    case "acted":
      return acted(state, event.at, event.outcome);
    case "pageRead":
      return step(state.busy?.kind === "signIn" && event.address ? { ...state, page: event.address } : state);
    case "copy":
      return state.page === null ? step(state) : step(state, { kind: "copy", address: state.page });
    case "copied":
      return step({ ...state, copied: event.ok && state.page !== null });
    case "openPage":
      return state.page === null ? step(state) : step(state, { kind: "open", url: state.page });
    case "cancel":
      return step(state, { kind: "cancel" });
    case "sessionChanged":
      // What was refused or said was for the session before; the list is
      // read again for this one.
      return step({ ...state, refusal: null, notice: null }, { kind: "list" });
  }
}
