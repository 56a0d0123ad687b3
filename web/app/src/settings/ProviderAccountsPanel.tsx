// The Claude Code and Codex accounts the agent programs run under: each
// provider's list with its default, an account added or signed in again
// through the program's own sign-in (which waits on the browser), and a
// Claude Code account signed out. These commands refuse with a bare
// sentence, shown as it stands beside the action. While a Claude Code
// sign-in waits, the sign-in page it printed is offered again (should the
// browser not have opened) and the sign-in can be cancelled; a sign-out
// shows what Claude Code said beside it.

import { useCallback, useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure, Outcome } from "../bridge/failure";
import { SignInAction } from "../shell/sign_in_action";
import type { ReplyOf } from "@vz/commands";

type AccountList = ReplyOf<"claude_accounts">;
type SignInPage = ReplyOf<"claude_sign_in_page">;
type Provider = "claude" | "codex";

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

// What is under way: a sign-in waiting on the browser, or a quick change.
type Busy = { kind: "signIn"; accountId: string | null } | { kind: "change" } | null;

function ProviderAccounts({ client, provider }: { client: CommandClient; provider: Provider }) {
  const [calls] = useState(() => providerCalls(client, provider));
  const [list, setList] = useState<AccountList | null>(null);
  // A refusal, beside the account it was for ("" for the provider's own actions).
  const [refusal, setRefusal] = useState<{ at: string; failure: Failure } | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  // What a finished action said beside its success, beside the account.
  const [notice, setNotice] = useState<{ at: string; text: string } | null>(null);
  // The page of the Claude Code sign-in under way, once it printed one.
  const [page, setPage] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  // A build without these accounts shows none of their controls.
  const [unavailable, setUnavailable] = useState(false);

  const reload = useCallback(async () => {
    const listed = await calls.list();
    if (listed.ok) setList(listed.value);
    else if (listed.failure.kind === "unavailable") setUnavailable(true);
    else setRefusal({ at: "", failure: listed.failure });
  }, [calls]);
  useEffect(() => void reload(), [reload]);

  const signingIn = busy?.kind === "signIn";
  useEffect(() => {
    if (!signingIn || calls.page === null) return;
    const ask = calls.page;
    let stopped = false;
    const poll = async () => {
      const answer: Outcome<SignInPage> = await ask();
      if (!stopped && answer.ok && answer.value.address) setPage(answer.value.address);
    };
    void poll();
    const timer = setInterval(() => void poll(), kPagePollMs);
    return () => {
      stopped = true;
      clearInterval(timer);
      setPage(null);
      setCopied(false);
    };
  }, [signingIn, calls]);

  const act = async (at: string, running: Busy, action: () => Promise<Outcome<unknown>>) => {
    setBusy(running);
    setRefusal(null);
    setNotice(null);
    const outcome = await action();
    setBusy(null);
    if (!outcome.ok) setRefusal({ at, failure: outcome.failure });
    else {
      const said = (outcome.value as { notice?: unknown } | null)?.notice;
      if (typeof said === "string") setNotice({ at, text: said });
    }
    await reload();
  };
  if (unavailable) return null;
  const title = kTitles[provider];
  const refusalAt = (at: string) =>
    refusal?.at === at ? (
      <p className="vz-provider-failure" role="alert">
        {refusal.failure.message}
        <SignInAction failure={refusal.failure} />
      </p>
    ) : null;
  const noticeAt = (at: string) =>
    notice?.at === at ? (
      <p className="vz-muted vz-provider-notice" role="note">
        {notice.text}
      </p>
    ) : null;
  const copy = async (address: string) => {
    try {
      await navigator.clipboard.writeText(address);
      setCopied(true);
    } catch {
      setCopied(false);
    }
  };
  const waiting = (accountId: string | null) =>
    busy?.kind === "signIn" && busy.accountId === accountId ? (
      <div className="vz-provider-waiting">
        <p className="vz-muted" role="status">
          Waiting for the browser. Finish signing in to {title} there.
        </p>
        {page !== null && calls.open !== null ? (
          <p className="vz-provider-page">
            <button type="button" onClick={() => void calls.open!(page)}>
              Open the sign-in page again
            </button>
            <button type="button" onClick={() => void copy(page)}>
              {copied ? "Address copied" : "Copy the address"}
            </button>
          </p>
        ) : null}
        {calls.cancel !== null ? (
          <button type="button" onClick={() => void calls.cancel!()}>
            Cancel sign-in
          </button>
        ) : null}
      </div>
    ) : null;

  return (
    <div className="vz-provider" data-provider={provider} aria-label={`${title} accounts`} role="group">
      <h3 className="vz-provider-title">{title}</h3>
      {list === null ? null : list.accounts.length === 0 ? <p className="vz-muted">No {title} accounts yet.</p> : null}
      <ul className="vz-provider-list">
        {(list?.accounts ?? []).map((account) => {
          const isDefault = list?.defaultAccountId === account.id;
          return (
            <li key={account.id} data-account-id={account.id}>
              <span className="vz-provider-name">
                <strong>{account.name}</strong>
                {account.email ? <span className="vz-muted"> · {account.email}</span> : null}
                {account.plan ? <span className="vz-muted"> · {account.plan}</span> : null}
                {account.connected ? null : <span className="vz-muted"> · Signed out</span>}
                {isDefault ? <span className="vz-provider-default"> · Default</span> : null}
              </span>
              <span className="vz-provider-actions">
                <button
                  type="button"
                  disabled={busy !== null}
                  onClick={() => void act(account.id, { kind: "change" }, () => calls.setDefault(isDefault ? null : account.id))}
                >
                  {isDefault ? "Clear default" : "Make default"}
                </button>
                <button
                  type="button"
                  disabled={busy !== null}
                  onClick={() => void act(account.id, { kind: "signIn", accountId: account.id }, () => calls.connect(account.id))}
                >
                  Sign in again
                </button>
                {calls.disconnect !== null && account.connected ? (
                  <button
                    type="button"
                    disabled={busy !== null}
                    onClick={() => void act(account.id, { kind: "change" }, () => calls.disconnect!(account.id))}
                  >
                    Sign out
                  </button>
                ) : null}
              </span>
              {waiting(account.id)}
              {refusalAt(account.id)}
              {noticeAt(account.id)}
            </li>
          );
        })}
      </ul>
      <button
        type="button"
        className="vz-button"
        disabled={busy !== null}
        onClick={() => void act("", { kind: "signIn", accountId: null }, () => calls.connect(null))}
      >
        Add {title} account
      </button>
      {waiting(null)}
      {refusalAt("")}
    </div>
  );
}
