// The sign-in state as the account panel follows it: the window's session
// (shell/session.ts), which a sign-in begun here or anywhere else moves, the
// listener's rejections once a sign-in failed, and the last action's
// failure.

import { useCallback, useEffect, useRef, useState } from "react";

import type { Failure, Outcome } from "../bridge/failure";
import { useSession } from "../shell/session";
import type { AccountCommands, AuthSnapshot } from "./account";

export interface AuthState {
  snapshot: AuthSnapshot | null;
  // The last action's failure (its message is shown as it stands).
  failure: Failure | null;
  // The listener's rejections of the last failed sign-in.
  rejections: string[];
  busy: boolean;
  act(action: () => Promise<Outcome<AuthSnapshot>>): Promise<void>;
}

export function useAuth(account: AccountCommands): AuthState {
  const snapshot = useSession(account.session);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [busy, setBusy] = useState(false);
  useReadOnce(account, setFailure);

  // An action's refusal is old news once the state has moved on (a reopen
  // that lost the race with the browser finishing, say).
  const phase = snapshot?.phase.kind;
  const seenPhase = useRef(phase);
  useEffect(() => {
    if (seenPhase.current !== undefined && seenPhase.current !== phase) setFailure(null);
    seenPhase.current = phase;
  }, [phase]);

  // A sign-in that ended signed out with a problem: what the listener refused.
  const failedSignIn = snapshot?.phase.kind === "signedOut" && snapshot.problem !== undefined;
  const rejections = useRejections(account, failedSignIn, snapshot?.revision);

  const act = useCallback(
    async (action: () => Promise<Outcome<AuthSnapshot>>) => {
      setBusy(true);
      setFailure(null);
      const outcome = account.session.taking(await action());
      setBusy(false);
      if (!outcome.ok) setFailure(outcome.failure);
    },
    [account],
  );

  return { snapshot, failure, rejections: failedSignIn ? rejections : [], busy, act };
}

// Reads the snapshot once as the panel opens; the session follows it on.
function useReadOnce(account: AccountCommands, fail: (failure: Failure) => void) {
  useEffect(() => {
    let current = true;
    void account.snapshot().then((outcome) => {
      if (current && !outcome.ok) fail(outcome.failure);
    });
    return () => {
      current = false;
    };
  }, [account, fail]);
}

// The listener's rejections of a failed sign-in, read once per snapshot.
function useRejections(account: AccountCommands, failedSignIn: boolean, revision: number | undefined): string[] {
  const [rejections, setRejections] = useState<string[]>([]);
  useEffect(() => {
    if (!failedSignIn) return;
    let current = true;
    void account.rejections().then((outcome) => current && outcome.ok && setRejections(outcome.value));
    return () => {
      current = false;
    };
  }, [account, failedSignIn, revision]);
  return rejections;
}
