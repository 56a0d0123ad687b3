// What the routine commands answer, as the core's contract types them, and
// the cadence editor's own model: every N minutes, hours or days, or a time
// of day on chosen weekdays.

import type { ReplyOf } from "@vz/commands";

import type { Sendable } from "../bridge/check";

export type RoutineSnapshot = ReplyOf<"list_routines">;
export type Routine = RoutineSnapshot["routines"][number];
export type Cadence = Routine["cadence"];
// A cadence as an edit sends it (every day is a null `weekdays`).
export type CadenceRequest = Sendable<Cadence>;

// The revision an edit of one Agent's routines names; an Agent without
// routines yet has one as well.
export function revisionOf(snapshot: RoutineSnapshot, agentId: string): string {
  return snapshot.agentRevisions.find((entry) => entry.agentId === agentId)?.revision ?? "";
}

// Weekdays as the core numbers them: 1 is Sunday, 7 Saturday.
export const kWeekdays = [
  { day: 2, label: "Mon" },
  { day: 3, label: "Tue" },
  { day: 4, label: "Wed" },
  { day: 5, label: "Thu" },
  { day: 6, label: "Fri" },
  { day: 7, label: "Sat" },
  { day: 1, label: "Sun" },
] as const;

export type CadenceUnit = "minutes" | "hours" | "days";
const kUnitSeconds: Record<CadenceUnit, number> = { minutes: 60, hours: 3_600, days: 86_400 };

export interface CadenceForm {
  kind: "interval" | "clock";
  every: string;
  unit: CadenceUnit;
  // "HH:MM", as a time input gives it.
  time: string;
  // Empty for every day.
  weekdays: readonly number[];
}

export const kNewCadenceForm: CadenceForm = { kind: "interval", every: "1", unit: "hours", time: "09:00", weekdays: [] };

const pad = (n: number) => String(n).padStart(2, "0");

export function formOfCadence(cadence: Cadence): CadenceForm {
  if (cadence.kind === "clock") {
    return { ...kNewCadenceForm, kind: "clock", time: `${pad(cadence.hour)}:${pad(cadence.minute)}`, weekdays: cadence.weekdays ?? [] };
  }
  const unit = (["days", "hours", "minutes"] as const).find((u) => cadence.seconds % kUnitSeconds[u] === 0) ?? "minutes";
  return { ...kNewCadenceForm, every: String(cadence.seconds / kUnitSeconds[unit]), unit };
}

// The cadence the form asks for, or the sentence that says what is wrong.
// How tight a schedule may be is the core's to say.
export function cadenceOfForm(form: CadenceForm): { cadence: CadenceRequest } | { problem: string } {
  if (form.kind === "interval") {
    const every = form.every.trim();
    if (!/^[1-9]\d{0,5}$/.test(every)) return { problem: "Enter how often as a whole number above zero." };
    return { cadence: { kind: "interval", seconds: Number(every) * kUnitSeconds[form.unit] } };
  }
  const time = /^(\d{2}):(\d{2})$/.exec(form.time);
  if (time === null || Number(time[1]) > 23 || Number(time[2]) > 59) return { problem: "Enter a time of day." };
  const weekdays = [...new Set(form.weekdays)].sort((a, b) => a - b);
  return {
    cadence: {
      kind: "clock",
      hour: Number(time[1]),
      minute: Number(time[2]),
      weekdays: weekdays.length === 0 || weekdays.length === 7 ? null : weekdays,
    },
  };
}

function plural(count: number, unit: string): string {
  return count === 1 ? `Every ${unit}` : `Every ${count} ${unit}s`;
}

export function describeCadence(cadence: Cadence): string {
  if (cadence.kind === "interval") {
    const form = formOfCadence(cadence);
    return plural(Number(form.every), form.unit.slice(0, -1));
  }
  const at = `${pad(cadence.hour)}:${pad(cadence.minute)}`;
  const days = cadence.weekdays ?? [];
  if (days.length === 0) return `Every day at ${at}`;
  if (days.join() === "2,3,4,5,6") return `Weekdays at ${at}`;
  const labels = kWeekdays.filter((w) => days.includes(w.day)).map((w) => w.label);
  return `${labels.join(", ")} at ${at}`;
}

// A moment in the builder's own time zone. One formatter for every row: a
// list of thousands of routines would otherwise make thousands.
let localFormat: Intl.DateTimeFormat | null = null;
export function localTime(unixMs: number): string {
  localFormat ??= new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
  return localFormat.format(new Date(unixMs));
}
