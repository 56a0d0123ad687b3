// The board as the screens show it: tasks by status column, the filters,
// a task's links, comments and history, and the latest run of a task. Pure
// functions over the board the core answered (a task's history comes with
// its detail) and the runs it reported.

import type { ReplyOf } from "@vz/commands";

export type Board = ReplyOf<"ticket_snapshot">;
export type Task = Board["issues"][number];
export type Comment = Board["comments"][number];
export type HistoryEntry = ReplyOf<"ticket_history">[number];
export type Connection = Board["connections"][number];
export type Run = ReplyOf<"task_execute">;
export type RunSnapshot = ReplyOf<"task_execution_snapshot">;

export const kStatuses = ["Backlog", "Todo", "In Progress", "In Review", "Done", "Canceled", "Duplicate"] as const;
export type Status = (typeof kStatuses)[number];

// The board format this build writes; a newer one is shown read-only.
export const kBoardSchemaVersion = 1;
export const kNewerBoard = "These tasks were saved by a newer app. Update Velmora Zenth.";
export const kNotOnBoard = "That task is not on the board.";

export interface Filters {
  projectId: string;
  labelId: string;
  assignee: string;
  text: string;
  archived: boolean;
}

export const kNoFilters: Filters = { projectId: "", labelId: "", assignee: "", text: "", archived: false };

export function isReadOnly(board: Board): boolean {
  return board.schemaVersion > kBoardSchemaVersion;
}

// The number of a task identifier ("ZTH-12" is 12), for ordering.
function numberOf(id: string): number {
  const number = Number(id.slice(id.indexOf("-") + 1));
  return Number.isFinite(number) ? number : 0;
}

function matches(task: Task, filters: Filters, text: string): boolean {
  if ((task.archivedAt !== undefined) !== filters.archived) return false;
  if (filters.projectId !== "" && task.projectId !== filters.projectId) return false;
  if (filters.labelId !== "" && !task.labels.includes(filters.labelId)) return false;
  if (filters.assignee !== "" && task.assignee !== filters.assignee) return false;
  if (text === "") return true;
  return [task.id, task.title, task.description].some((field) => field.toLowerCase().includes(text));
}

// The tasks the filters let through, by status in board order, lowest
// number first.
export function columnsOf(board: Board, filters: Filters): Map<Status, Task[]> {
  const columns = new Map<Status, Task[]>(kStatuses.map((status) => [status, []]));
  const text = filters.text.trim().toLowerCase();
  for (const task of board.issues) {
    if (matches(task, filters, text)) columns.get(task.state as Status)?.push(task);
  }
  for (const tasks of columns.values()) tasks.sort((a, b) => numberOf(a.id) - numberOf(b.id));
  return columns;
}

// The people tasks are assigned to, for the assignee filter.
export function assigneesOf(board: Board): string[] {
  return [...new Set(board.issues.flatMap((task) => (task.assignee === undefined ? [] : [task.assignee])))].sort();
}

export interface Links {
  blocks: Task[];
  blockedBy: Task[];
  related: Task[];
  duplicateOf: Task | null;
  children: Task[];
}

export function linksOf(board: Board, task: Task): Links {
  const byId = new Map(board.issues.map((other) => [other.id, other]));
  const known = (ids: readonly string[]) => ids.flatMap((id) => byId.get(id) ?? []);
  return {
    blocks: known(task.blocks),
    blockedBy: board.issues.filter((other) => other.blocks.includes(task.id)),
    related: known(task.relatedTo),
    duplicateOf: task.duplicateOf === undefined ? null : (byId.get(task.duplicateOf) ?? null),
    children: board.issues.filter((other) => other.parentId === task.id),
  };
}

// The kinds of link a task's detail edits, in the order it shows them.
export const kLinkKinds = [
  ["parent", "Parent"],
  ["blocks", "Blocks"],
  ["blockedBy", "Blocked by"],
  ["related", "Related"],
  ["duplicateOf", "Duplicate of"],
  ["subtask", "Subtasks"],
] as const;
export type LinkKind = (typeof kLinkKinds)[number][0];

// One save_issue a link change takes: the task it saves and the members
// it sends besides the id and the revision.
export interface LinkEdit {
  task: Task;
  fields: Record<string, unknown>;
}

const withId = (ids: readonly string[], id: string) => (ids.includes(id) ? [...ids] : [...ids, id]);
const withoutId = (ids: readonly string[], id: string) => ids.filter((other) => other !== id);

// The save that links `other` to `task` (or unlinks it) as `kind`. A
// subtask is the other task's parent link; "blocked by" is kept on the
// blocking tasks, so the whole list is sent. A task stops being a
// duplicate only with a status of its own: back to the first one.
export function linkEdit(board: Board, task: Task, kind: LinkKind, other: Task, linked: boolean): LinkEdit {
  const list = linked ? withId : withoutId;
  switch (kind) {
    case "parent":
      return { task, fields: { parentId: linked ? other.id : null } };
    case "blocks":
      return { task, fields: { blocks: list(task.blocks, other.id) } };
    case "blockedBy": {
      const blockers = board.issues.filter((each) => each.blocks.includes(task.id)).map((each) => each.id);
      return { task, fields: { blockedBy: list(blockers, other.id) } };
    }
    case "related":
      return { task, fields: { relatedTo: list(task.relatedTo, other.id) } };
    case "duplicateOf":
      if (linked) return { task, fields: { duplicateOf: other.id } };
      return { task, fields: task.state === "Duplicate" ? { duplicateOf: null, state: kStatuses[0] } : { duplicateOf: null } };
    case "subtask":
      return { task: other, fields: { parentId: linked ? task.id : null } };
  }
}

// A task named as the user typed it: its identifier in either case, or its
// UUID.
export function namedTask(board: Board, typed: string): Task | null {
  const name = typed.trim();
  if (name === "") return null;
  return taskById(board, name) ?? taskById(board, name.toUpperCase());
}

export function commentsOf(board: Board, task: Task): Comment[] {
  return board.comments.filter((comment) => comment.issueId === task.id);
}

export interface Thread {
  root: Comment;
  replies: Comment[];
}

// A task's comments as threads: each top-level comment with its replies,
// oldest first. A reply whose root is not among them stands alone.
export function threadsOf(board: Board, task: Task): Thread[] {
  const comments = commentsOf(board, task);
  const roots = new Map<string, Thread>();
  for (const comment of comments) if (comment.parentId === undefined) roots.set(comment.id, { root: comment, replies: [] });
  const threads: Thread[] = [];
  for (const comment of comments) {
    const thread = comment.parentId === undefined ? undefined : roots.get(comment.parentId);
    if (thread !== undefined) thread.replies.push(comment);
    else threads.push(roots.get(comment.id) ?? { root: comment, replies: [] });
  }
  return threads;
}

// The task a create answered with: save_issue answers with the saved task,
// whose identifier the store gave it.
export function savedTaskId(reply: unknown): string | null {
  if (typeof reply !== "object" || reply === null) return null;
  const id = (reply as { id?: unknown }).id;
  return typeof id === "string" && id !== "" ? id : null;
}

// A task's history, newest first.
export function historyOf(history: readonly HistoryEntry[], task: Task): HistoryEntry[] {
  return history
    .filter((entry) => entry.issueId === task.id)
    .sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
}

// A task's members as the history names them; the store's own bookkeeping
// (ids, times, revisions) goes unnamed.
const kMemberWords: Record<string, string> = {
  title: "the title",
  description: "the description",
  state: "the status",
  priority: "the priority",
  assignee: "the assignee",
  delegate: "the delegate",
  dueDate: "the due date",
  labels: "the labels",
  project: "the project",
  parentId: "the parent task",
  blocks: "the links",
  blockedBy: "the links",
  relatedTo: "the links",
  duplicateOf: "the links",
  archivedAt: "the archive",
};

// "a", "a and b", "a, b and c".
function listed(words: readonly string[]): string {
  if (words.length <= 1) return words[0] ?? "";
  return `${words.slice(0, -1).join(", ")} and ${words.at(-1)}`;
}

// What a history entry did, in words: "created the task", "changed the
// title and the status", "added a comment".
export function historyLine(entry: HistoryEntry): string {
  if (entry.collection === "comments") return entry.action === "created" ? "added a comment" : "edited a comment";
  if (entry.action === "created") return "created the task";
  const changes = entry.changes;
  const members = typeof changes === "object" && changes !== null ? Object.keys(changes) : [];
  const words = [...new Set(members.map((member) => kMemberWords[member]).filter((word) => word !== undefined))];
  return words.length === 0 ? "updated the task" : `changed ${listed(words)}`;
}

// An ISO time in the user's own zone, or the text as it came.
export function localStamp(iso: string): string {
  const time = Date.parse(iso);
  if (Number.isNaN(time)) return iso;
  return new Date(time).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

// The priorities by name, 0 to 4.
export const kPriorityNames = ["No priority", "Urgent", "High", "Medium", "Low"] as const;

export function priorityName(priority: number): string {
  return kPriorityNames[priority] ?? String(priority);
}

// The stages a task run adds under its task: "<title> · Implementation" and
// "<title> · Review".
const kStageTails = [" · Implementation", " · Review"] as const;

export interface StageOf {
  parent: Task;
  stage: "Implementation" | "Review";
}

export function stageOf(board: Board, task: Task): StageOf | null {
  if (task.parentId === undefined) return null;
  const parent = taskById(board, task.parentId);
  const tail = kStageTails.find((ending) => task.title.endsWith(ending));
  if (parent === null || tail === undefined) return null;
  return { parent, stage: tail === " · Review" ? "Review" : "Implementation" };
}

export function taskById(board: Board, id: string): Task | null {
  return board.issues.find((task) => task.id === id || task.uuid === id) ?? null;
}

// The run states in which an attempt is still under way.
const kActiveStates = new Set(["preparing", "queued", "running", "validating", "waitingForInput", "cancelRequested"]);

export function isActive(run: Run): boolean {
  return kActiveStates.has(String(run.state));
}

// A task's latest attempt: the highest attempt number, the newest on a tie.
export function latestRun(runs: readonly Run[], task: Task): Run | null {
  let latest: Run | null = null;
  for (const run of runs) {
    if (run.taskId !== task.id && run.taskUuid !== task.uuid) continue;
    if (latest === null || run.attempt > latest.attempt || (run.attempt === latest.attempt && run.createdAt > latest.createdAt)) {
      latest = run;
    }
  }
  return latest;
}

const kStateLabels: Record<string, string> = {
  preparing: "Preparing",
  queued: "Queued",
  running: "Running",
  validating: "Reviewing",
  waitingForInput: "Waiting for input",
  cancelRequested: "Stopping",
  succeeded: "Succeeded",
  needsReview: "Needs review",
  failed: "Failed",
  cancelled: "Stopped",
  interrupted: "Interrupted",
};

export function runStateLabel(run: Run): string {
  const state = String(run.state);
  return kStateLabels[state] ?? state;
}
