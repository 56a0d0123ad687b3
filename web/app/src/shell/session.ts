// The sign-in session as the window follows it: the core's last snapshot
// (auth_snapshot), asked again every half second while a sign-in runs or the
// stored session is being restored, and a count that moves each time the
// window goes from signed out to signed in or back. Whoever starts a sign-in
// (the account's section, a refusal's Sign in) hands its answer here, so
// every screen sees the same session; screens whose state depends on it
// read that state again when the count moves.

import { useEffect, useRef, useSyncExternalStore } from "react";
import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { Store, onePer } from "../shared/store";

export type AuthSnapshot = ReplyOf<"auth_snapshot">;

// How often the window asks for the snapshot while a sign-in runs.
export const kSignInPollMs = 500;

export const isLocal = (snapshot: AuthSnapshot) => snapshot.local === true;
export const isSignedIn = (snapshot: AuthSnapshot) => snapshot.phase.kind === "signedIn" && !isLocal(snapshot);

const moving = (snapshot: AuthSnapshot) => snapshot.phase.kind === "signingIn" || snapshot.phase.kind === "restoring";

export interface SessionState {
  snapshot: AuthSnapshot | null;
  // Moves by one with each sign-in and each sign-out the window saw.
  changes: number;
}

export class SessionWatch extends Store<SessionState> {
  private timer: ReturnType<typeof setInterval> | undefined;

  constructor(private readonly client: CommandClient) {
    super({ snapshot: null, changes: 0 });
  }

  // Asks for the snapshot now.
  async read(): Promise<Outcome<AuthSnapshot>> {
    return this.taking(await this.client.call("auth_snapshot"));
  }

  // Takes an action's answer in (a sign-in begun, a sign-out) and answers it.
  taking(outcome: Outcome<AuthSnapshot>): Outcome<AuthSnapshot> {
    if (outcome.ok) this.take(outcome.value);
    return outcome;
  }

  // Takes a snapshot in unless an older one (by revision) arrives late; the
  // crash reports' user is set again after each sign-in and sign-out.
  take(next: AuthSnapshot) {
    const { snapshot: before, changes } = this.current();
    if (before !== null && next.revision < before.revision) return;
    const changed = before !== null && isSignedIn(before) !== isSignedIn(next);
    this.set({ snapshot: next, changes: changed ? changes + 1 : changes });
    if (changed) void this.client.call("telemetry_identity");
    this.follow(moving(next));
  }

  private follow(on: boolean) {
    if (on === (this.timer !== undefined)) return;
    if (on) {
      this.timer = setInterval(() => void this.read(), kSignInPollMs);
    } else {
      clearInterval(this.timer);
      this.timer = undefined;
    }
  }
}

export const sessionOf = onePer((client: CommandClient) => new SessionWatch(client));

export function useSession(watch: SessionWatch): AuthSnapshot | null {
  return useSyncExternalStore(watch.subscribe, () => watch.current().snapshot);
}

// The count of sign-ins and sign-outs so far, for a screen's effects to
// depend on.
export function useSessionChanges(client: CommandClient): number {
  const watch = sessionOf(client);
  return useSyncExternalStore(watch.subscribe, () => watch.current().changes);
}

// Calls `then` after each sign-in and sign-out while the caller is mounted
// (not when it mounts).
export function useOnSessionChange(client: CommandClient, then: () => void) {
  const changes = useSessionChanges(client);
  const latest = useRef(then);
  latest.current = then;
  const seen = useRef(changes);
  useEffect(() => {
    if (seen.current === changes) return;
    seen.current = changes;
    latest.current();
  }, [changes]);
}
