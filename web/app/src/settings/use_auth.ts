// The sign-in state as the account panel follows it: the core's snapshot,
// asked again every half second while a sign-in runs or the stored session
// is being restored, the listener's rejections once a sign-in failed, and
// the crash reports' user set again after each sign-in and sign-out.

import { useCallback, useEffect, useRef, useState } from "react";

import type { Failure, Outcome } from "../bridge/failure";
import { type AccountCommands, type AuthSnapshot, isSignedIn, kSignInPollMs } from "./account";

export interface AuthState {
  snapshot: AuthSnapshot | null;
  // The last action's failure (its message is shown as it stands).
  failure: Failure | null;
  // The listener's rejections of the last failed sign-in.
  rejections: string[];
  busy: boolean;
  act(action: () => Promise<Outcome<AuthSnapshot>>): Promise<void>;
}

const following = (snapshot: AuthSnapshot | null) => snapshot?.phase.kind === "signingIn" || snapshot?.phase.kind === "restoring";

export function useAuth(account: AccountCommands): AuthState {
  const [snapshot, setSnapshot] = useState<AuthSnapshot | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [busy, setBusy] = useState(false);
  const last = useRef<AuthSnapshot | null>(null);

  // Takes a snapshot in unless an older one (by revision) arrives late.
  const take = useCallback(
    (next: AuthSnapshot) => {
      const before = last.current;
      if (before !== null && next.revision < before.revision) return;
      last.current = next;
      setSnapshot(next);
      // An action's refusal is old news once the state has moved on (a
      // reopen that lost the race with the browser finishing, say).
      if (before !== null && before.phase.kind !== next.phase.kind) setFailure(null);
      if (before === null || isSignedIn(before) === isSignedIn(next)) return;
      void account.identity();
    },
    [account],
  );

  useFollowing(account, snapshot, take, setFailure);
  // A sign-in that ended signed out with a problem: what the listener refused.
  const failedSignIn = snapshot?.phase.kind === "signedOut" && snapshot.problem !== undefined;
  const rejections = useRejections(account, failedSignIn, snapshot?.revision);

  const act = useCallback(
    async (action: () => Promise<Outcome<AuthSnapshot>>) => {
      setBusy(true);
      setFailure(null);
      const outcome = await action();
      setBusy(false);
      if (outcome.ok) take(outcome.value);
      else setFailure(outcome.failure);
    },
    [take],
  );

  return { snapshot, failure, rejections: failedSignIn ? rejections : [], busy, act };
}

// Reads the snapshot once, then again every half second while it moves.
function useFollowing(account: AccountCommands, snapshot: AuthSnapshot | null, take: (next: AuthSnapshot) => void, fail: (failure: Failure) => void) {
  useEffect(() => {
    let current = true;
    void account.snapshot().then((outcome) => {
      if (!current) return;
      if (outcome.ok) take(outcome.value);
      else fail(outcome.failure);
    });
    return () => {
      current = false;
    };
  }, [account, take, fail]);

  const polling = following(snapshot);
  useEffect(() => {
    if (!polling) return;
    const timer = window.setInterval(() => {
      void account.snapshot().then((outcome) => outcome.ok && take(outcome.value));
    }, kSignInPollMs);
    return () => window.clearInterval(timer);
  }, [account, polling, take]);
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
