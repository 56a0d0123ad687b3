// The Files pane's unsaved edits, kept in the core per workspace and pane
// (its scope) so they outlive a restart. Edits are stored a moment after the
// typing stops, one save at a time, each naming the revision of the stored
// drafts it replaces; a save that fails is tried again later with that same
// revision. Stored drafts this build cannot read stay read-only.

import type { Failure } from "../bridge/failure";
import { type DraftEntry, type FilesCommands, kMaxDrafts } from "./files_api";

export const kDraftDelayMs = 700;
export const kDraftRetryMs = 3000;

export interface DraftsState {
  entries: DraftEntry[];
  readOnly: boolean;
  recoveryMessage: string | null;
  failure: string | null;
}

export const pathKey = (path: readonly string[]) => path.join("/");

export class Drafts {
  private revision = 0;
  private entries = new Map<string, DraftEntry>();
  private selected: string[] | null = null;
  private readOnly = false;
  private recoveryMessage: string | null = null;
  private failure: string | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private saving = false;
  private dirty = false;

  constructor(
    private readonly commands: FilesCommands,
    private readonly scopeId: string,
    private readonly onChange: (state: DraftsState) => void,
  ) {}

  async load(): Promise<void> {
    const outcome = await this.commands.loadDrafts(this.scopeId);
    if (!outcome.ok) {
      this.failure = outcome.failure.message;
    } else {
      const document = outcome.value;
      this.revision = document.revision;
      this.readOnly = document.readOnly;
      this.recoveryMessage = document.recoveryMessage ?? null;
      this.selected = document.selectedPath ?? null;
      this.entries = new Map(document.files.filter((entry) => entry.draftText !== undefined).map((entry) => [pathKey(entry.path), entry]));
    }
    this.report();
  }

  get state(): DraftsState {
    return { entries: [...this.entries.values()], readOnly: this.readOnly, recoveryMessage: this.recoveryMessage, failure: this.failure };
  }

  draftOf(path: readonly string[]): DraftEntry | undefined {
    return this.entries.get(pathKey(path));
  }

  // Keeps `text` as the draft of `path`, edited from the file at `baseline`.
  keep(path: string[], text: string, baseline: string): void {
    const key = pathKey(path);
    if (!this.entries.has(key) && this.entries.size >= kMaxDrafts) {
      this.failure = `At most ${kMaxDrafts} files keep unsaved drafts; save or close one to keep this one.`;
      this.report();
      return;
    }
    this.entries.set(key, { path, draftText: text, baselineRevision: baseline });
    this.selected = path;
    this.schedule(kDraftDelayMs);
  }

  drop(path: readonly string[]): void {
    const key = pathKey(path);
    if (!this.entries.delete(key)) return;
    if (this.selected !== null && pathKey(this.selected) === key) this.selected = null;
    this.schedule(0);
  }

  // Stores what is waiting at once (the pane closes).
  flush(): void {
    if (this.timer !== undefined) this.schedule(0);
  }

  dispose(): void {
    clearTimeout(this.timer);
  }

  private schedule(ms: number) {
    this.dirty = true;
    if (this.readOnly) return this.report();
    clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.save(), ms);
  }

  private async save(): Promise<void> {
    this.timer = undefined;
    if (this.saving) return;
    this.saving = true;
    this.dirty = false;
    const files = [...this.entries.values()];
    const selected = this.selected !== null && this.entries.has(pathKey(this.selected)) ? this.selected : null;
    const outcome = await this.commands.saveDrafts(this.scopeId, this.revision, files, selected);
    this.saving = false;
    if (outcome.ok) {
      this.revision = outcome.value.revision;
      this.failure = null;
      if (this.dirty) this.schedule(0);
    } else {
      this.failure = failureText(outcome.failure);
      this.dirty = true;
      this.timer = setTimeout(() => void this.save(), kDraftRetryMs);
    }
    this.report();
  }

  private report() {
    this.onChange(this.state);
  }
}

const failureText = (failure: Failure) => `Unsaved edits could not be kept for a restart. ${failure.message}`;
