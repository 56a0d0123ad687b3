// The words of an import report: what each source is, why rows were left
// out (one sentence per reason) and counts as the user's locale writes them.

import { defaultLocales, numberFormat } from "../shared/number_format";
import type { ImportReport, SkipReason, SourceReport } from "./import_api";

export type SourceName = "agents" | "workspaces" | "routines" | "chats";

export const kSources: readonly { name: SourceName; label: string; file: string }[] = [
  { name: "agents", label: "Agents", file: "agents.json" },
  { name: "workspaces", label: "Places", file: "workspaces.json" },
  { name: "routines", label: "Routines", file: "routines.json" },
  { name: "chats", label: "Chats", file: "chats.json" },
];

export const kSkipSentences: Readonly<Record<SkipReason, string>> = {
  "invalid-json": "The file is not readable JSON.",
  "invalid-shape": "The entry is not laid out the way the Mac app writes it.",
  "invalid-id": "The entry's identifier is not valid.",
  "duplicate-source-id": "The same identifier appears more than once in the file.",
  "unknown-enum": "The entry names something this app does not know, such as an unknown agent program.",
  "invalid-timestamp": "A date or time in the entry could not be read.",
  "unsafe-path": "A folder path in the entry was refused as unsafe.",
  "limit-exceeded": "A size or count limit was exceeded.",
  "missing-owner": "The entry belongs to something that is not part of this import.",
  "missing-routine": "The entry names a routine that is not part of this import.",
  "id-collision": "Something with the same identifier already exists here.",
  "unsupported-location": "The entry points to a location this app cannot use.",
};

export function count(value: number): string {
  return numberFormat(defaultLocales(), "count").format(value);
}

// "1 Agent", "2 Agents"; `one` and `many` as the noun reads.
export function counted(value: number, one: string, many: string): string {
  return `${count(value)} ${value === 1 ? one : many}`;
}

export function sourceOf(report: ImportReport, name: SourceName): SourceReport {
  return report[name];
}

// The sources that left something out, in the report's order.
export function sourcesWithSkips(report: ImportReport) {
  return kSources.filter(({ name }) => {
    const source = sourceOf(report, name);
    return source.outcome === "rejected" || source.rowsSkipped > 0;
  });
}

// The files the folder did not hold.
export function missingFiles(report: ImportReport): string[] {
  return kSources.filter(({ name }) => sourceOf(report, name).outcome === "missing").map(({ file }) => file);
}
