// Settings, Account: working offline with no account (the default), or the
// hosted service in use with its sign-in, sign-out and credit balance; and
// the hosted service setting itself, which applies after a restart.

import { useEffect, useMemo, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure } from "../bridge/failure";
import { formatCount } from "../shared/number_format";
import {
  AccountCommands,
  type AuthSnapshot,
  type CreditBalance,
  type RunningWork,
  isLocal,
  isSignedIn,
  stepSentence,
  userLabel,
} from "./account";
import { HostedServiceForm } from "./HostedServiceForm";
import { type AuthState, useAuth } from "./use_auth";
import { kAccountSectionId } from "../shell/sign_in_action";

export function AccountPanel({ client }: { client: CommandClient }) {
  const account = useMemo(() => new AccountCommands(client), [client]);
  const auth = useAuth(account);
  const { snapshot } = auth;
  return (
    <fieldset className="vz-setting vz-account" id={kAccountSectionId} aria-busy={snapshot === null}>
      <legend>Account</legend>
      {snapshot === null && auth.failure === null && <p className="vz-hint">Loading…</p>}
      {snapshot !== null && isLocal(snapshot) && <p>Working offline, no account</p>}
      {snapshot !== null && !isLocal(snapshot) && <SessionSection account={account} auth={auth} snapshot={snapshot} />}
      {auth.failure && <Problem failure={auth.failure} />}
      <HostedServiceForm account={account} />
    </fieldset>
  );
}

function Problem({ failure }: { failure: Failure }) {
  if (failure.kind === "unavailable") return <p className="vz-hint">{failure.message}</p>;
  return (
    <p className="vz-error" role="alert">
      {failure.message}
    </p>
  );
}

interface SessionProps {
  account: AccountCommands;
  auth: AuthState;
  snapshot: AuthSnapshot;
}

function SessionSection({ account, auth, snapshot }: SessionProps) {
  // A listener made ready while the screen shows, so a sign-in starts at once.
  useEffect(() => {
    if (snapshot.phase.kind === "signedOut") void account.prewarm();
    // Once per screen, not on each snapshot.
  }, [account]);
  const signedIn = isSignedIn(snapshot);
  return (
    <div className="vz-account-session">
      {signedIn ? <SignedIn account={account} auth={auth} snapshot={snapshot} /> : <SignIn account={account} auth={auth} snapshot={snapshot} />}
      {snapshot.problem && !signedIn && (
        <p className="vz-error" role="alert">
          {snapshot.problem.message}
        </p>
      )}
      {auth.rejections.length > 0 && (
        <details className="vz-account-details">
          <summary>Details</summary>
          <ul>
            {auth.rejections.map((rejection, index) => (
              <li key={index}>{rejection}</li>
            ))}
          </ul>
        </details>
      )}
      <span className="vz-row">
        {!signedIn && (
          <button type="button" className="vz-button" onClick={() => void account.open("signup")}>
            Create an account
          </button>
        )}
        <button type="button" className="vz-button" onClick={() => void account.open("terms")}>
          Terms
        </button>
        <button type="button" className="vz-button" onClick={() => void account.open("privacy")}>
          Privacy
        </button>
      </span>
    </div>
  );
}

function SignIn({ account, auth, snapshot }: SessionProps) {
  const step = stepSentence(snapshot);
  if (snapshot.phase.kind === "restoring") return <p className="vz-hint">Restoring your session…</p>;
  if (step === null) {
    return (
      <span className="vz-row">
        <span>Not signed in</span>
        <button type="button" className="vz-button vz-primary" disabled={auth.busy} onClick={() => void auth.act(() => account.begin())}>
          Sign in
        </button>
      </span>
    );
  }
  return (
    <span className="vz-row">
      <span role="status">{step}</span>
      {snapshot.canReopenBrowser && (
        <button type="button" className="vz-button" onClick={() => void auth.act(() => account.reopen())}>
          Open the page again
        </button>
      )}
      <button type="button" className="vz-button" onClick={() => void auth.act(() => account.cancel())}>
        Cancel
      </button>
    </span>
  );
}

function SignedIn({ account, auth, snapshot }: SessionProps) {
  const [confirming, setConfirming] = useState<RunningWork | null>(null);
  const ask = async () => setConfirming(await account.runningWork());
  const signOut = async () => {
    setConfirming(null);
    await auth.act(() => account.signOut());
  };
  return (
    <>
      <span className="vz-row">
        <span>Signed in as {userLabel(snapshot)}</span>
        {confirming === null && (
          <button type="button" className="vz-button" disabled={auth.busy} onClick={() => void ask()}>
            Sign out
          </button>
        )}
      </span>
      <Credits account={account} />
      {confirming !== null && <SignOutConfirmation work={confirming} onConfirm={() => void signOut()} onKeep={() => setConfirming(null)} />}
    </>
  );
}

interface ConfirmationProps {
  work: RunningWork;
  onConfirm(): void;
  onKeep(): void;
}

function SignOutConfirmation({ work, onConfirm, onKeep }: ConfirmationProps) {
  const running = [...work.terminals.map((title) => `Terminal: ${title}`), ...work.chats.map((title) => `Chat: ${title}`)];
  return (
    <div className="vz-account-confirm" role="alertdialog" aria-label="Sign out?">
      <p>{running.length === 0 ? "Sign out of Velmora?" : "Signing out ends these running terminals and chats:"}</p>
      {running.length > 0 && (
        <ul>
          {running.map((line, index) => (
            <li key={index}>{line}</li>
          ))}
        </ul>
      )}
      <span className="vz-row">
        <button type="button" className="vz-button vz-danger" onClick={onConfirm}>
          Sign out
        </button>
        <button type="button" className="vz-button" onClick={onKeep}>
          Stay signed in
        </button>
      </span>
    </div>
  );
}

type CreditView = { state: "loading" } | { state: "ready"; value: CreditBalance } | { state: "failed"; failure: Failure };

function Credits({ account }: { account: AccountCommands }) {
  const [view, setView] = useState<CreditView>({ state: "loading" });
  useEffect(() => {
    let current = true;
    void account.credits().then((outcome) => {
      if (current) setView(outcome.ok ? { state: "ready", value: outcome.value } : { state: "failed", failure: outcome.failure });
    });
    return () => {
      current = false;
    };
  }, [account]);
  if (view.state === "loading") return <p className="vz-hint">Reading your credits…</p>;
  if (view.state === "failed") return <p className={view.failure.kind === "unavailable" ? "vz-hint" : "vz-error"}>{view.failure.message}</p>;
  return <p className="vz-account-credits">Credits: {formatCount(view.value.balance)}</p>;
}
