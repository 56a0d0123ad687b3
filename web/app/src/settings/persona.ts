// The persona commands of the Tavren settings: its settings, its two
// memories, the call journal and the call review.

import type { ReplyOf, RequestOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";

export type PersonaView = ReplyOf<"tavren_persona_get">;
export type Persona = PersonaView["persona"];
export type MemoryView = ReplyOf<"tavren_memory_read">;
export type MemoryTarget = RequestOf<"tavren_memory_remember">["request"]["target"];
export type JournalEntry = MemoryView["journal"][number];
export type ReviewView = ReplyOf<"tavren_reflection_get">;
export type JournalInput = RequestOf<"tavren_journal_record">["request"]["entry"];
export type ReviewTurn = RequestOf<"tavren_reflection_start">["request"]["turns"][number];

// The core counts a match in user-perceived characters and takes at most 300.
const kMatchGraphemes = 300;

export class PersonaCommands {
  constructor(private readonly client: CommandClient) {}

  persona(): Promise<Outcome<PersonaView>> {
    return this.client.call("tavren_persona_get");
  }

  updatePersona(persona: Persona): Promise<Outcome<PersonaView>> {
    return this.client.call("tavren_persona_update", { request: { persona } });
  }

  memory(): Promise<Outcome<MemoryView>> {
    return this.client.call("tavren_memory_read");
  }

  remember(target: MemoryTarget, text: string): Promise<Outcome<MemoryView>> {
    return this.client.call("tavren_memory_remember", { request: { target, text } });
  }

  // Replaces `entry`, found by its own text.
  replace(target: MemoryTarget, entry: string, text: string): Promise<Outcome<MemoryView>> {
    return this.client.call("tavren_memory_replace", { request: { target, match: matchOf(entry), text } });
  }

  forget(target: MemoryTarget, entry: string): Promise<Outcome<MemoryView>> {
    return this.client
      .call("tavren_memory_forget", { request: { target, match: matchOf(entry) } })
      .then((outcome) => (outcome.ok ? { ok: true, value: outcome.value.memory } : outcome));
  }

  // Only ever called from the confirmation the user clicked.
  forgetEverything(): Promise<Outcome<MemoryView>> {
    return this.client.call("tavren_memory_forget_all", { request: { confirmedByBuilder: true } });
  }

  reveal(): Promise<Outcome<null>> {
    return this.client.call("tavren_memory_reveal");
  }

  review(): Promise<Outcome<ReviewView>> {
    return this.client.call("tavren_reflection_get");
  }

  configureReview(enabled: boolean): Promise<Outcome<ReviewView>> {
    return this.client.call("tavren_reflection_configure", { request: { enabled } });
  }

  decide(pendingId: string, keep: string[]): Promise<Outcome<ReviewView>> {
    return this.client.call("tavren_reflection_decide", { request: { pendingId, keep } });
  }

  cancelReview(): Promise<Outcome<null>> {
    return this.client.call("tavren_reflection_cancel");
  }

  recordCall(entry: JournalInput): Promise<Outcome<MemoryView>> {
    return this.client.call("tavren_journal_record", { request: { entry } });
  }

  // Answers the view at once when there is nothing to review (review off,
  // memory off, too little said); otherwise after the hosted review.
  startReview(callId: string, turns: ReviewTurn[]): Promise<Outcome<ReviewView>> {
    return this.client.call("tavren_reflection_start", { request: { callId, turns } });
  }
}

// The text that finds an entry: the entry itself, or its first 300
// characters when it is longer (a file edited by hand can hold one).
export function matchOf(entry: string): string {
  const text = entry.trim();
  const segments = [...new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)];
  if (segments.length <= kMatchGraphemes) return text;
  return segments
    .slice(0, kMatchGraphemes)
    .map((segment) => segment.segment)
    .join("");
}

export const kVoices: readonly Persona["voice"][] = [
  "marin", "quartz", "ripple", "vesper", "willow", "stone", "gleam", "meridian", "bossa", "tempo", "beacon", "delta", "cinder",
];

export const kTones: readonly [Persona["tone"], string][] = [
  ["direct", "Direct"],
  ["friendly", "Friendly"],
  ["playful", "Playful"],
];

export const kBrevities: readonly [Persona["brevity"], string][] = [
  ["terse", "Terse"],
  ["brief", "Brief"],
  ["talkative", "Talkative"],
];

export const kReviewModes: readonly [Persona["reflection"], string][] = [
  ["review", "Ask me before changing memory"],
  ["auto", "Change memory without asking"],
  ["off", "Never review calls"],
];

// Why the settings cannot be changed, when the core gave no problem of its own.
export const kNewerSettings = "Tavren's settings were saved by a newer version of the app and can't be changed here.";
