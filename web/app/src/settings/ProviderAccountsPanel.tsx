// The Claude Code and Codex accounts the agent programs run under: each
// provider's list with its default, an account added or signed in again
// through the program's own sign-in (which waits on the browser), and a
// Claude Code account signed out. These commands refuse with a bare
// sentence, shown as it stands beside the action. While a Claude Code
// sign-in waits, the sign-in page it printed is offered again (should the
// browser not have opened) and the sign-in can be cancelled; a sign-out
// shows what Claude Code said beside it.

import { useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { copyText } from "../shared/clipboard";
import { type Dispatch, type Runner, useMachine } from "../shared/screen_machine";
import { useOnSessionChange } from "../shell/session";
import { SignInAction } from "../shell/sign_in_action";
import type { ReplyOf } from "@vz/commands";
import {
  type AccountAction,
  type AccountList,
  type AccountsEffect,
  type AccountsEvent,
  type AccountsState,
  type Provider,
  type SignInOffers,
  reduceAccounts,
  startAccounts,
} from "./provider_accounts_reducer";

type SignInPage = ReplyOf<"claude_sign_in_page">;

// How often a waiting Claude Code sign-in is asked for its page.
const kPagePollMs = 1000;

const v = 1;

function providerCalls(client: CommandClient, provider: Provider) {
  const request = (accountId: string | null) => ({ request: { schemaVersion: v, ...(accountId ? { accountId } : {}) } });
  if (provider === "claude") {
    return {
      list: () => client.call("claude_accounts"),
      setDefault: (accountId: string | null) => client.call("set_default_claude_account", request(accountId)),
      connect: (accountId: string | null) => client.call("connect_claude_account", request(accountId)),
      disconnect: (accountId: string) => client.call("disconnect_claude_account", request(accountId)),
      page: () => client.call("claude_sign_in_page"),
      cancel: () => client.call("cancel_claude_sign_in"),
      open: (url: string) => client.call("open_external_link", { request: { url } }),
    };
  }
  return {
    list: () => client.call("codex_accounts"),
    setDefault: (accountId: string | null) => client.call("set_default_codex_account", request(accountId)),
    connect: (accountId: string | null) => client.call("connect_codex_account", request(accountId)),
    disconnect: null,
    page: null,
    cancel: null,
    open: null,
  };
}

const kTitles: Record<Provider, string> = { claude: "Claude Code", codex: "Codex" };

export function ProviderAccountsPanel({ client }: { client: CommandClient }) {
  return (
    <fieldset className="vz-setting vz-provider-accounts">
      <legend>Provider accounts</legend>
      <ProviderAccounts client={client} provider="claude" />
      <ProviderAccounts client={client} provider="codex" />
    </fieldset>
  );
}

type Calls = ReturnType<typeof providerCalls>;

// What the program's sign-in offers, as its calls say.
const offersOf = (calls: Calls): SignInOffers => ({
  pagedSignIn: calls.page !== null,
  reopensPage: calls.open !== null,
  cancelsSignIn: calls.cancel !== null,
});

function call(calls: Calls, action: AccountAction): Promise<Outcome<unknown>> {
  switch (action.kind) {
    case "setDefault":
      return calls.setDefault(action.accountId);
    case "connect":
      return calls.connect(action.accountId);
    case "disconnect":
      // Offered only where the program signs out.
      return calls.disconnect!(action.accountId);
  }
}

// Calls the provider's commands, and asks a waiting sign-in for its page
// until the sign-in ends (a late answer is dropped).
function accountsRunner(calls: Calls): Runner<AccountsEffect, AccountsEvent> {
  let poll: { timer: ReturnType<typeof setInterval>; stopped: boolean } | null = null;
  const stopPoll = () => {
    if (poll === null) return;
    poll.stopped = true;
    clearInterval(poll.timer);
    poll = null;
  };
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "list":
          void calls.list().then((outcome) => dispatch({ kind: "listed", outcome }));
          return;
        case "call":
          void call(calls, effect.action).then((outcome) => dispatch({ kind: "acted", at: effect.at, outcome }));
          return;
        case "pollPage": {
          stopPoll();
          if (!effect.on || calls.page === null) return;
          const ask = calls.page;
          const mine = { timer: setInterval(() => void asked(), kPagePollMs), stopped: false };
          const asked = async () => {
            const answer: Outcome<SignInPage> = await ask();
            if (!mine.stopped && answer.ok) dispatch({ kind: "pageRead", address: answer.value.address ?? null });
          };
          poll = mine;
          void asked();
          return;
        }
        case "copy":
          void copyText(effect.address).then((ok) => dispatch({ kind: "copied", ok }));
          return;
        case "open":
          void calls.open?.(effect.url);
          return;
        case "cancel":
          void calls.cancel?.();
      }
    },
    stop: stopPoll,
  };
}

interface PartProps {
  state: AccountsState;
  dispatch: Dispatch<AccountsEvent>;
  title: string;
}

function ProviderAccounts({ client, provider }: { client: CommandClient; provider: Provider }) {
  const [calls] = useState(() => providerCalls(client, provider));
  const [state, dispatch] = useMachine(reduceAccounts, () => startAccounts(offersOf(calls)), () => accountsRunner(calls));
  useOnSessionChange(client, () => dispatch({ kind: "sessionChanged" }));
  const { list, busy, unavailable } = state;
  if (unavailable) return null;
  const title = kTitles[provider];
  const part = { state, dispatch, title };
  return (
    <div className="vz-provider" data-provider={provider} aria-label={`${title} accounts`} role="group">
      <h3 className="vz-provider-title">{title}</h3>
      {list === null ? null : list.accounts.length === 0 ? <p className="vz-muted">No {title} accounts yet.</p> : null}
      <ul className="vz-provider-list">
        {(list?.accounts ?? []).map((account) => (
          <AccountRow key={account.id} {...part} account={account} signsOut={calls.disconnect !== null} />
        ))}
      </ul>
      <button
        type="button"
        className="vz-button"
        disabled={busy !== null}
        onClick={() => dispatch({ kind: "act", at: "", action: { kind: "connect", accountId: null } })}
      >
        Add {title} account
      </button>
      <SignInWaiting {...part} accountId={null} />
      <RefusalAt state={state} at="" />
    </div>
  );
}

type Account = AccountList["accounts"][number];

function AccountRow({ state, dispatch, title, account, signsOut }: PartProps & { account: Account; signsOut: boolean }) {
  const { list, busy } = state;
  const isDefault = list?.defaultAccountId === account.id;
  const act = (action: AccountAction) => dispatch({ kind: "act", at: account.id, action });
  return (
    <li data-account-id={account.id}>
      <span className="vz-provider-name">
        <strong>{account.name}</strong>
        {account.email ? <span className="vz-muted"> · {account.email}</span> : null}
        {account.plan ? <span className="vz-muted"> · {account.plan}</span> : null}
        {account.connected ? null : <span className="vz-muted"> · Signed out</span>}
        {isDefault ? <span className="vz-provider-default"> · Default</span> : null}
      </span>
      <span className="vz-provider-actions">
        <button type="button" disabled={busy !== null} onClick={() => act({ kind: "setDefault", accountId: isDefault ? null : account.id })}>
          {isDefault ? "Clear default" : "Make default"}
        </button>
        <button type="button" disabled={busy !== null} onClick={() => act({ kind: "connect", accountId: account.id })}>
          Sign in again
        </button>
        {signsOut && account.connected ? (
          <button type="button" disabled={busy !== null} onClick={() => act({ kind: "disconnect", accountId: account.id })}>
            Sign out
          </button>
        ) : null}
      </span>
      <SignInWaiting state={state} dispatch={dispatch} title={title} accountId={account.id} />
      <RefusalAt state={state} at={account.id} />
      {state.notice?.at === account.id ? (
        <p className="vz-muted vz-provider-notice" role="note">
          {state.notice.text}
        </p>
      ) : null}
    </li>
  );
}

function RefusalAt({ state: { refusal }, at }: { state: AccountsState; at: string }) {
  return refusal?.at === at ? (
    <p className="vz-provider-failure" role="alert">
      {refusal.failure.message}
      <SignInAction failure={refusal.failure} />
    </p>
  ) : null;
}

// A sign-in waiting on the browser, with its page offered again and its
// cancel where the program has them.
function SignInWaiting({ state, dispatch, title, accountId }: PartProps & { accountId: string | null }) {
  const { busy, page, copied, reopensPage, cancelsSignIn } = state;
  if (busy?.kind !== "signIn" || busy.accountId !== accountId) return null;
  return (
    <div className="vz-provider-waiting">
      <p className="vz-muted" role="status">
        Waiting for the browser. Finish signing in to {title} there.
      </p>
      {page !== null && reopensPage ? (
        <p className="vz-provider-page">
          <button type="button" onClick={() => dispatch({ kind: "openPage" })}>
            Open the sign-in page again
          </button>
          <button type="button" onClick={() => dispatch({ kind: "copy" })}>
            {copied ? "Address copied" : "Copy the address"}
          </button>
        </p>
      ) : null}
      {cancelsSignIn ? (
        <button type="button" onClick={() => dispatch({ kind: "cancel" })}>
          Cancel sign-in
        </button>
      ) : null}
    </div>
  );
}
