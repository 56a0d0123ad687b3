// One dictation take as the window follows it: started when the shortcut
// goes down, stopped when it comes up, read every 100 ms while the take is
// starting, recording or transcribing and never after, cancelled by Escape
// or when its field goes away. The transcript goes to the field once; a
// failure (of a command or of the take) is kept as the sentence to show.

import { newId } from "../shared/ids";
import type { DictationApi } from "./voice_api";
import type { ReplyOf } from "@vz/commands";

export const kPollMs = 100;

type Snapshot = ReplyOf<"read_dictation">;

export type TakeView =
  | { phase: "idle" }
  | { phase: "starting" | "recording" | "transcribing"; level: number; durationMs: number; stopping: boolean }
  | { phase: "error"; message: string };

export class DictationTake {
  private requestId: string | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private released = false;
  private answered = false;
  private view: TakeView = { phase: "idle" };

  constructor(
    private readonly api: DictationApi,
    private readonly show: (view: TakeView) => void,
    private readonly deliver: (text: string) => void,
  ) {}

  get active(): boolean {
    return this.requestId !== null;
  }

  async begin() {
    if (this.requestId !== null) return;
    const requestId = newId();
    this.requestId = requestId;
    this.released = false;
    this.answered = false;
    this.set({ phase: "starting", level: 0, durationMs: 0, stopping: false });
    const started = await this.api.start(requestId);
    if (this.requestId !== requestId) return;
    this.answered = true;
    if (!started.ok) return this.fail(started.failure.message);
    this.apply(started.value);
    // Let go before the start answered: what was said so far is the take.
    if (this.released && this.requestId === requestId) void this.end();
  }

  async end() {
    const requestId = this.requestId;
    this.released = true;
    if (requestId === null || this.view.phase === "idle" || this.view.phase === "error") return;
    // The start's answer sends the stop.
    if (!this.answered) return;
    if (this.view.phase !== "transcribing") this.set({ ...this.view, stopping: true });
    const stopped = await this.api.stop(requestId);
    if (this.requestId === requestId && !stopped.ok) this.fail(stopped.failure.message);
  }

  cancel() {
    const requestId = this.requestId;
    this.halt();
    this.set({ phase: "idle" });
    if (requestId !== null) void this.api.cancel(requestId);
  }

  dismiss() {
    if (this.requestId === null) this.set({ phase: "idle" });
  }

  private apply(snapshot: Snapshot) {
    const requestId = this.requestId;
    if (requestId === null) return;
    switch (snapshot.phase) {
      case "done":
        this.halt();
        this.set({ phase: "idle" });
        if (snapshot.transcript.length > 0) this.deliver(snapshot.transcript);
        return;
      case "cancelled":
        this.halt();
        this.set({ phase: "idle" });
        return;
      case "error":
        return this.fail(snapshot.error?.message ?? "Dictation stopped. Try again.");
      default: {
        const stopping = this.view.phase !== "idle" && this.view.phase !== "error" && this.view.stopping;
        this.set({ phase: snapshot.phase, level: snapshot.level, durationMs: snapshot.durationMs, stopping });
        this.timer = setTimeout(() => void this.poll(requestId), kPollMs);
      }
    }
  }

  private async poll(requestId: string) {
    this.timer = null;
    const read = await this.api.read(requestId);
    if (this.requestId !== requestId) return;
    if (!read.ok) return this.fail(read.failure.message);
    this.apply(read.value);
  }

  private fail(message: string) {
    this.halt();
    this.set({ phase: "error", message });
  }

  private halt() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.requestId = null;
  }

  private set(view: TakeView) {
    this.view = view;
    this.show(view);
  }
}
