// The way on from a refusal that asks the user to sign in ("Sign in to
// continue.", "Sign in to Velmora before managing Claude accounts."): a Sign
// in button beside the sentence that starts the browser sign-in, wherever
// the sentence shows. The window's frame says how a sign-in starts; a page
// without one (a test of a single screen) shows the sentence alone.

import { useState } from "react";

import type { Failure, Outcome } from "../bridge/failure";

export const kSignInRequiredCode = "auth_required";
// The provider accounts' refusal comes as a bare sentence of this form.
const kProviderSignIn = /^Sign in to Velmora before /;

export function asksToSignIn(failure: Failure): boolean {
  if (failure.kind !== "error") return false;
  return failure.code === kSignInRequiredCode || kProviderSignIn.test(failure.message);
}

type Begin = () => Promise<Outcome<unknown>>;
let begin: Begin | null = null;

// Set by the frame; null takes it away.
export function offerSignIn(start: Begin | null) {
  begin = start;
}

export function SignInAction({ failure }: { failure: Failure }) {
  const [busy, setBusy] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const start = begin;
  if (start === null || !asksToSignIn(failure)) return null;
  return (
    <>
      {" "}
      <button
        type="button"
        className="vz-button vz-primary vz-sign-in-action"
        disabled={busy}
        onClick={() => {
          setBusy(true);
          void start().then((outcome) => {
            setBusy(false);
            setRefusal(outcome.ok ? null : outcome.failure.message);
          });
        }}
      >
        Sign in
      </button>
      {busy ? <span role="status"> Finish signing in in your browser.</span> : null}
      {refusal !== null ? <span> {refusal}</span> : null}
    </>
  );
}

// The way to Settings, Account (the hosted service and the sign-in), for a
// screen that names a need only the account can meet. Set by the frame.
let openAccount: (() => void) | null = null;

// The id of Settings, Account's section.
export const kAccountSectionId = "vz-settings-account";

export function offerAccountSettings(open: (() => void) | null) {
  openAccount = open;
}

export function AccountSettingsLink() {
  const open = openAccount;
  if (open === null) return null;
  return (
    <button type="button" className="vz-link" onClick={open}>
      Open Settings, Account
    </button>
  );
}
