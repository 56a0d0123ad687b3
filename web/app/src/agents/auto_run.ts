// One run of Auto on an Agent's terminal pane: the service is asked for the
// next step (autopilot_next) with what the pane shows, and each decision is
// carried out in the pane. A run has a mode: a task the user types, or one
// of the service's own aims (complete, harden, review, and dream, where the
// service sets objectives one after another). A prompt is typed as one
// bracketed paste, and only while the pane's agent is still running; moving
// on to the next objective restarts the terminal for the engines that take
// a fresh one per objective and types the decision's prompt into the others.
// The user stops a run, or it stops by itself with a sentence: done, stuck,
// a refusal, or the agent gone.

import type { ReplyOf, RequestOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import { newId } from "../workspace/ids";
import type { AgentEngine } from "./agent_types";

export type AutoDecision = ReplyOf<"autopilot_next">;
export type AutoMode = RequestOf<"autopilot_next">["request"]["turn"]["mode"];

// The modes a user can start a run in, as the screen offers them; only the
// task mode carries a text of the user's.
export const kAutoModes: readonly { mode: AutoMode; label: string }[] = [
  { mode: "task", label: "Work on a task" },
  { mode: "complete", label: "Complete the work" },
  { mode: "harden", label: "Harden" },
  { mode: "review", label: "Review" },
  { mode: "dream", label: "Dream up objectives" },
];

// What a run works towards: a mode, and the task in the task mode.
export interface AutoGoal {
  mode: AutoMode;
  task: string;
}

// The goal a run is started with: the task trimmed, and dropped in every
// mode but the task mode, where it must not be blank (null then).
export function goalOf(mode: AutoMode, task: string): AutoGoal | null {
  if (mode !== "task") return { mode, task: "" };
  const trimmed = task.trim();
  return trimmed === "" ? null : { mode, task: trimmed };
}

// Limits the core enforces on a turn.
const kTranscriptBytes = 16_000;
const kPromptBytes = 1_000;
const kPreviousPrompts = 5;
const kCompletedObjectives = 12;
// How long a "wait" decision waits, and the pause after a typed prompt
// before the screen is read again.
export const kWaitMs = 5_000;
export const kAfterPromptMs = 3_000;

// The engines that start a fresh terminal for each objective.
const kRestartingEngines: ReadonlySet<string> = new Set(["gemini", "github-copilot", "droid", "kimi", "aider", "amp", "antigravity", "deep-seek", "muse"]);

const kEscape = "\u001b";
// Escape sequences (CSI, OSC, and the two-byte ones) a terminal's output holds.
const kSequences = /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)|\u001b[@-Z\\-_]/g;
// Control characters the service refuses: all but tab and line feed.
const kControls = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g;

// The last `limit` bytes of `text` in UTF-8, cut at a character boundary.
export function tailBytes(text: string, limit: number): string {
  const bytes = new TextEncoder().encode(text);
  if (bytes.length <= limit) return text;
  let start = bytes.length - limit;
  while (start < bytes.length && (bytes[start]! & 0xc0) === 0x80) start++;
  return new TextDecoder().decode(bytes.subarray(start));
}

function headBytes(text: string, limit: number): string {
  const bytes = new TextEncoder().encode(text);
  if (bytes.length <= limit) return text;
  let end = limit;
  while (end > 0 && (bytes[end]! & 0xc0) === 0x80) end--;
  return new TextDecoder().decode(bytes.subarray(0, end));
}

// What the pane showed as plain text: escape sequences dropped, CRLF and CR
// made LF, other controls dropped, the last 16,000 bytes.
export function transcriptOf(output: string): string {
  const plain = output.replace(kSequences, "").replace(/\r\n?/g, "\n").replace(kControls, "");
  return tailBytes(plain, kTranscriptBytes);
}

// The prompt as one bracketed paste followed by Enter; a paste end inside
// the prompt could not end the paste early, as escapes are dropped.
export function bracketedPaste(prompt: string): string {
  const text = prompt.replace(/\r\n?/g, "\n").replace(kSequences, "").split(kEscape).join("");
  return `${kEscape}[200~${text}${kEscape}[201~\r`;
}

// What the pane tells the run, read when it needs them.
export interface AutoPane {
  agentId: string;
  paneId: string;
  engine: AgentEngine;
  sessionId(): string;
  running(): boolean;
  output(): string;
  size(): { columns: number; rows: number };
  restarted(sessionId: string): void;
}

export type AutoEnd = { kind: "stopped" } | { kind: "ended"; sentence: string };

export interface AutoProgress {
  turns: number;
  objective: string | null;
}

interface RunFacts {
  turns: number;
  previousPrompts: string[];
  completedObjectives: string[];
  objective: string | null;
}

export class AutoRun {
  private generation = 0;
  private stopped = false;
  private readonly facts: RunFacts = { turns: 0, previousPrompts: [], completedObjectives: [], objective: null };
  private wake: (() => void) | null = null;

  constructor(
    private readonly client: CommandClient,
    private readonly pane: AutoPane,
    private readonly goal: AutoGoal,
    readonly runId: string,
    private readonly onProgress: (progress: AutoProgress) => void = () => {},
  ) {}

  // Runs until the run ends; answers how.
  async run(): Promise<AutoEnd> {
    while (!this.stopped) {
      if (!this.pane.running()) return ended("The agent is no longer running, so Auto stopped.");
      const outcome = await this.client.call("autopilot_next", { request: this.request() });
      if (this.stopped) break;
      if (!outcome.ok) return ended(outcome.failure.message);
      const end = await this.carryOut(outcome.value);
      if (end !== null) return end;
    }
    return { kind: "stopped" };
  }

  // Stops the run; the request the core holds for it is cancelled.
  async stop(): Promise<void> {
    if (this.stopped) return;
    this.stopped = true;
    this.wake?.();
    if (this.generation === 0) return;
    await this.client.call("cancel_autopilot", { request: { ...this.ids(), generation: this.generation } });
  }

  private ids() {
    return { supportedSchemaVersion: 1, agentId: this.pane.agentId, paneId: this.pane.paneId, sessionId: this.pane.sessionId(), runId: this.runId };
  }

  private request() {
    this.generation += 1;
    const { turns, previousPrompts, completedObjectives, objective } = this.facts;
    const turn = {
      supportedSchemaVersion: 1,
      task: this.goal.task,
      mode: this.goal.mode,
      engine: this.pane.engine,
      transcript: transcriptOf(this.pane.output()),
      turnsCompleted: turns,
      previousPrompts,
      objectivesCompleted: completedObjectives.length,
      completedObjectives,
      ...(objective === null ? {} : { objective }),
    };
    return { ...this.ids(), generation: this.generation, turn };
  }

  // Carries one decision out; answers the run's end, or null to go on.
  private async carryOut(decision: AutoDecision): Promise<AutoEnd | null> {
    switch (decision.action) {
      case "prompt":
        return this.type(decision.prompt);
      case "wait":
        await this.pause(kWaitMs);
        return null;
      case "advance":
        return this.advance(decision);
      case "complete":
        return ended(decision.reason === "" ? "Auto finished." : `Auto finished: ${decision.reason}`);
      default:
        return ended(decision.reason === "" ? "Auto is stuck and stopped." : `Auto is stuck and stopped: ${decision.reason}`);
    }
  }

  private async type(prompt: string): Promise<AutoEnd | null> {
    if (!this.pane.running()) return ended("The agent is no longer running, so Auto stopped.");
    const owner = { kind: "agent", agentId: this.pane.agentId, paneId: this.pane.paneId };
    const written = await this.client.call("write_terminal", { request: { sessionId: this.pane.sessionId(), owner, input: bracketedPaste(prompt) } });
    if (!written.ok) return ended(written.failure.message);
    this.facts.turns += 1;
    this.facts.previousPrompts = [...this.facts.previousPrompts, headBytes(transcriptOf(prompt), kPromptBytes)].slice(-kPreviousPrompts);
    this.onProgress({ turns: this.facts.turns, objective: this.facts.objective });
    await this.pause(kAfterPromptMs);
    return null;
  }

  // The next objective: the current one counts as completed. An engine that
  // takes a fresh terminal per objective gets one with the objective (or,
  // without one, the decision's prompt) pasted in; the others are typed the
  // decision's prompt.
  private async advance(decision: AutoDecision): Promise<AutoEnd | null> {
    if (this.facts.objective !== null) {
      this.facts.completedObjectives = [...this.facts.completedObjectives, this.facts.objective].slice(-kCompletedObjectives);
    }
    this.facts.objective = decision.objective.trim() === "" ? null : decision.objective;
    this.onProgress({ turns: this.facts.turns, objective: this.facts.objective });
    if (!kRestartingEngines.has(this.pane.engine)) return this.type(decision.prompt);
    if (!this.pane.running()) return ended("The agent is no longer running, so Auto stopped.");
    const restarted = await this.client.call("restart_agent_terminal_for_autopilot", {
      request: { oldSessionId: this.pane.sessionId(), newSessionId: newId(), agentId: this.pane.agentId, paneId: this.pane.paneId,
        runId: this.runId, generation: this.generation, prompt: this.facts.objective ?? decision.prompt, ...this.pane.size() },
    });
    if (!restarted.ok) return ended(restarted.failure.message);
    this.pane.restarted(restarted.value.sessionId);
    // The new terminal starts with the objective pasted in: it is read again
    // once it has had a moment to work.
    await this.pause(kAfterPromptMs);
    return null;
  }

  private pause(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.wake = null;
        resolve();
      }, ms);
      this.wake = () => {
        clearTimeout(timer);
        resolve();
      };
    });
  }
}

const ended = (sentence: string): AutoEnd => ({ kind: "ended", sentence });
