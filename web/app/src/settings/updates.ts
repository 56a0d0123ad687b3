// The in-app updater as the window follows it: a check answers with a
// sentence; a download shows its progress, read every 250 ms while it runs;
// a staged release restarts the application into it. A failed download
// keeps the release found, so it can be downloaded again. The menu's "Check
// for Updates…" is offered while no update step runs, and neither it nor
// the installer's page is offered by a build that has no update target.

import { useSyncExternalStore } from "react";

import type { CommandClient } from "../bridge/command_client";
import { Store, onePer } from "../shared/store";

export const kProgressPollMs = 250;

export type UpdateStage =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "upToDate" }
  | { kind: "available"; version: string }
  | { kind: "downloading"; version: string; downloadedBytes: number; totalBytes: number }
  | { kind: "ready"; version: string }
  | { kind: "restarting"; version: string };

export interface UpdateState {
  stage: UpdateStage;
  // The sentence of the last step that failed, or null.
  failure: string | null;
  // Why this build cannot update at all, or null when it can (or has not
  // said yet).
  unavailable: string | null;
}

export function updateSentence(state: UpdateState): string | null {
  const { stage } = state;
  switch (stage.kind) {
    case "idle":
      return null;
    case "checking":
      return "Checking for updates…";
    case "upToDate":
      return "Velmora is up to date.";
    case "available":
      return `Velmora ${stage.version} is available.`;
    case "downloading":
      return `Downloading Velmora ${stage.version}…`;
    case "ready":
      return `Velmora ${stage.version} is ready to install.`;
    case "restarting":
      return `Restarting into Velmora ${stage.version}…`;
  }
}

// Whether an update step runs now (and the menu's check is off).
export function updateBusy(stage: UpdateStage): boolean {
  return stage.kind === "checking" || stage.kind === "downloading" || stage.kind === "restarting";
}

type StatusView = { available: boolean; version?: string; readyToInstall: boolean };

function stageOf(view: StatusView): UpdateStage {
  if (!view.available || view.version === undefined) return { kind: "upToDate" };
  return view.readyToInstall ? { kind: "ready", version: view.version } : { kind: "available", version: view.version };
}

export class Updater extends Store<UpdateState> {
  constructor(private readonly client: CommandClient) {
    super({ stage: { kind: "idle" }, failure: null, unavailable: null });
    void this.readAvailability();
  }

  // Whether the window may offer a check now.
  canCheck(): boolean {
    return this.state.unavailable === null && !updateBusy(this.state.stage);
  }

  private get state() {
    return this.current();
  }

  async check() {
    if (!this.canCheck()) return;
    const before = this.state.stage;
    this.change({ stage: { kind: "checking" }, failure: null });
    const outcome = await this.client.call("update_check");
    if (outcome.ok) this.change({ stage: stageOf(outcome.value), failure: null });
    else this.change({ stage: before.kind === "ready" ? before : { kind: "idle" }, failure: outcome.failure.message });
  }

  async download() {
    const { stage } = this.state;
    if (stage.kind !== "available") return;
    this.change({ stage: { kind: "downloading", version: stage.version, downloadedBytes: 0, totalBytes: 0 }, failure: null });
    const poll = setInterval(() => void this.readProgress(), kProgressPollMs);
    const outcome = await this.client.call("update_download");
    clearInterval(poll);
    // A failed download starts again from nothing: the bar goes back to empty.
    if (outcome.ok) this.change({ stage: stageOf(outcome.value), failure: null });
    else this.change({ stage: { kind: "available", version: stage.version }, failure: outcome.failure.message });
  }

  async restart() {
    const { stage } = this.state;
    if (stage.kind !== "ready") return;
    this.change({ stage: { kind: "restarting", version: stage.version }, failure: null });
    const outcome = await this.client.call("update_restart");
    if (outcome.ok && outcome.value === "restarting") return;
    this.change({ stage, failure: outcome.ok ? null : outcome.failure.message });
  }

  // A core that does not answer keeps everything offered, as before it could say.
  private async readAvailability() {
    const outcome = await this.client.call("update_availability");
    if (outcome.ok && !outcome.value.available && outcome.value.reason) this.change({ unavailable: outcome.value.reason });
  }

  private change(part: Partial<UpdateState>) {
    this.set({ ...this.state, ...part });
  }

  async openInstallerDownload() {
    const outcome = await this.client.call("update_open_installer_download");
    this.set({ ...this.state, failure: outcome.ok ? null : outcome.failure.message });
  }

  private async readProgress() {
    const outcome = await this.client.call("update_progress");
    const { stage } = this.state;
    if (!outcome.ok || stage.kind !== "downloading") return;
    this.set({ ...this.state, stage: { ...stage, ...outcome.value } });
  }
}

// The one updater of a client: the Updates panel and the menu share it.
export const updaterOf = onePer((client: CommandClient) => new Updater(client));

export function useUpdater(updater: Updater): UpdateState {
  return useSyncExternalStore(updater.subscribe, updater.current);
}
