// Discord presence as the window drives it: it reads the presence view and,
// while the view allows presence (configured, readable, a level other than
// "off"), tells the service what the user is doing every 15 s: the work
// mode, the workspace in view in mode "code", the Agent in view in mode
// "agent". The service counts running agents and open terminals itself, so
// the window sends 0 for both. The cycle stops when the view no longer
// allows presence and runs again at once after a change of level and after
// each sign-in and sign-out; a status that could not be read (signed out,
// say) is asked for again at the next round.

import { useEffect, useSyncExternalStore } from "react";
import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { Store, onePer } from "../shared/store";
import { useSessionChanges } from "../shell/session";

export type PresenceView = ReplyOf<"discord_presence_status">;
export type PresenceLevel = PresenceView["level"];

export const kPresenceCadenceMs = 15_000;

export interface PresenceActivity {
  mode: "agent" | "code" | "chat";
  workspaceId: string | null;
  agentId: string | null;
}

export function presenceAllowed(view: PresenceView): boolean {
  return view.configured && !view.readOnly && view.level !== "off";
}

export class PresenceFollower extends Store<Outcome<PresenceView> | null> {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private running = false;
  activity: () => PresenceActivity = () => ({ mode: "agent", workspaceId: null, agentId: null });

  constructor(private readonly client: CommandClient) {
    super(null);
  }

  // Starts the cycle (again at once when it runs).
  start() {
    this.running = true;
    clearTimeout(this.timer);
    void this.round();
  }

  stop() {
    this.running = false;
    clearTimeout(this.timer);
  }

  async setLevel(level: PresenceLevel): Promise<Outcome<PresenceView>> {
    const outcome = await this.client.call("set_discord_presence", { request: { schemaVersion: 1, level } });
    this.set(outcome);
    if (outcome.ok && this.running) this.start();
    return outcome;
  }

  // Status, then a sync while the view allows it; the next round 15 s later.
  private async round() {
    const status = await this.client.call("discord_presence_status");
    this.set(status);
    if (!this.running) return;
    if (!status.ok) return this.next();
    if (!presenceAllowed(status.value)) return;
    const { mode, workspaceId, agentId } = this.activity();
    const synced = await this.client.call("sync_discord_presence", {
      request: {
        schemaVersion: 1,
        activity: {
          mode,
          workspaceId: mode === "code" ? workspaceId : null,
          agentId: mode === "agent" ? agentId : null,
          runningAgents: 0,
          openTerminals: 0,
        },
      },
    });
    this.set(synced);
    if (this.running) this.next();
  }

  private next() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.round(), kPresenceCadenceMs);
  }
}

export const presenceOf = onePer((client: CommandClient) => new PresenceFollower(client));

// Runs the cycle while the window runs, with what it shows now.
export function usePresenceSync(client: CommandClient, activity: PresenceActivity) {
  const follower = presenceOf(client);
  follower.activity = () => activity;
  // The presence is the signed-in user's: a new session starts it again.
  const session = useSessionChanges(client);
  useEffect(() => {
    follower.start();
    return () => follower.stop();
  }, [follower, session]);
}

export function usePresenceView(follower: PresenceFollower): Outcome<PresenceView> | null {
  return useSyncExternalStore(follower.subscribe, follower.current);
}
