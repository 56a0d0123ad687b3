// A small stand-in for the core's ticket store and task runs: a board
// document with tasks, comments, history, labels and connections, the write
// tools the board screen uses (with revisions and idempotency keys), and
// the task run commands. Refusals use the store's codes and sentences.

import { FakeBridge, commandError } from "./fake_bridge";

type Json = Record<string, any>;

export const kConflict = "This record changed. Reload before saving your edits.";
export const kTooLong = "Check the task fields and try again.";
export const kBadLink = "Check the parent, project and related tasks. Circular links are not allowed.";
export const kStamp = "2026-01-05T09:00:00.000Z";

export function task(number: number, extra: Json = {}): Json {
  return {
    id: `ZTH-${number}`, uuid: `00000000-0000-4000-8000-${String(number).padStart(12, "0")}`, title: `Task ${number}`,
    description: "", state: "Backlog", priority: 0, labels: [], blocks: [], relatedTo: [], assignee: null, delegate: null,
    projectId: null, parentId: null, duplicateOf: null, dueDate: null, archivedAt: null, createdAt: kStamp, updatedAt: kStamp,
    revision: 1, ...extra,
  };
}

export function run(taskNumber: number, extra: Json = {}): Json {
  return {
    id: `10000000-0000-4000-8000-${String(taskNumber).padStart(12, "0")}`, taskId: `ZTH-${taskNumber}`,
    taskUuid: `00000000-0000-4000-8000-${String(taskNumber).padStart(12, "0")}`, title: `Task ${taskNumber}`, request: "",
    sourceWorkspace: "w1", agentId: "a1", reviewerId: null, receipt: "r", attempt: 1, revision: 0, newProject: false,
    initialTaskRevision: 1, state: "running", reviewing: false, implementationReply: "", summary: "", projectionPending: false,
    announced: false, stopReceipts: [], createdAt: kStamp, updatedAt: kStamp, ...extra,
  };
}

export class FakeTickets {
  board: Json = {
    schemaVersion: 1, revision: 1, nextNumber: 1, id: "20000000-0000-4000-8000-000000000001", name: "My tasks",
    issues: [], comments: [], history: [], projects: [], labels: [], connections: [],
  };
  runs: Json = { schemaVersion: 1, available: true, runs: [], lastError: null };
  // Each applied key's result, answered again for a repeat of its key.
  receipts = new Map<string, Json>();

  add(extra: Json = {}): Json {
    const made = task(this.board.nextNumber++, extra);
    this.board.issues.push(made);
    return made;
  }

  private find(id: string): Json {
    return this.board.issues.find((t: Json) => t.id === id) ?? commandError("not_found", "That task or record is no longer available.");
  }

  private edit(args: Json, change: (found: Json) => void): Json {
    const found = this.find(args.id);
    if (args.expectedRevision !== found.revision) commandError("revision_conflict", kConflict);
    change(found);
    found.revision += 1;
    this.board.revision += 1;
    return found;
  }

  private saveIssue(args: Json): Json {
    if (typeof args.title === "string" && new TextEncoder().encode(args.title).length > 512) commandError("invalid_request", kTooLong);
    const { idempotencyKey: _key, id, expectedRevision: _revision, addLabels = [], removeLabels = [], project, blockedBy, ...fields } = args;
    if (id === undefined) return this.add(fields);
    const saved = this.edit(args, (found) => {
      Object.assign(found, fields);
      if (project !== undefined) found.projectId = project;
      if (typeof found.duplicateOf === "string") found.state = "Duplicate";
      if (found.state === "Duplicate" && found.duplicateOf === null) commandError("invalid_relation", kBadLink);
      const named = (ref: string) => this.board.labels.find((l: Json) => l.id === ref || l.name.toLowerCase() === ref.toLowerCase())?.id;
      found.labels = [...new Set([...found.labels, ...addLabels.map(named)])].filter((l) => !removeLabels.map(named).includes(l));
    });
    this.mirror(saved, fields.relatedTo, blockedBy);
    return saved;
  }

  // The other side of related and blocked-by links, kept on the other tasks.
  private mirror(saved: Json, relatedTo: string[] | undefined, blockedBy: string[] | undefined) {
    const side = (list: string[], on: boolean) => (on ? [...new Set([...list, saved.id])].sort() : list.filter((id) => id !== saved.id));
    for (const other of this.board.issues) {
      if (other === saved) continue;
      if (relatedTo !== undefined) other.relatedTo = side(other.relatedTo, relatedTo.includes(other.id));
      if (blockedBy !== undefined) other.blocks = side(other.blocks, blockedBy.includes(other.id));
    }
  }

  tool(name: string, args: Json): Json {
    const repeated = this.receipts.get(args.idempotencyKey);
    if (repeated !== undefined) return structuredClone(repeated);
    const result = this.apply(name, args);
    this.receipts.set(args.idempotencyKey, structuredClone(result));
    return result;
  }

  private apply(name: string, args: Json): Json {
    switch (name) {
      case "save_issue":
        return this.saveIssue(args);
      case "save_comment": {
        const comment = { id: `c${this.board.comments.length + 1}`, issueId: args.issueId, parentId: args.parentId ?? null, author: "You", body: args.body, createdAt: kStamp, updatedAt: kStamp, revision: 1 };
        this.board.comments.push(comment);
        return comment;
      }
      case "save_issue_label": {
        const label = { id: `l${this.board.labels.length + 1}`, name: args.name, description: "", createdAt: kStamp, updatedAt: kStamp, revision: 1 };
        this.board.labels.push(label);
        return label;
      }
      case "archive_issue":
        return this.edit(args, (found) => (found.archivedAt = kStamp));
      case "restore_issue":
        return this.edit(args, (found) => (found.archivedAt = null));
    }
    return commandError("invalid_request", "Check the task fields and try again.");
  }

  configuration(id: string): Json {
    return { mcpServers: { "velmora-tickets": { args: ["mcp", "--directory", "/tickets", "--connection", id], command: "/staged/velmora-tickets" } } };
  }

  bridge(): FakeBridge {
    const request = (args: Json) => args.request as Json;
    return new FakeBridge({
      // The board without its history, which a task's detail reads.
      ticket_snapshot: () => {
        const { history: _history, ...board } = structuredClone(this.board);
        return board;
      },
      ticket_history: (args) => {
        const found = this.find(request(args).issueId);
        return structuredClone(this.board.history.filter((entry: Json) => entry.issueId === found.id));
      },
      ticket_call: (args) => this.tool(request(args).tool, request(args).arguments),
      ticket_connect: (args) => {
        const id = `30000000-0000-4000-8000-${String(this.board.connections.length + 1).padStart(12, "0")}`;
        this.board.connections.push({ id, name: request(args).name, readOnly: request(args).readOnly, createdAt: kStamp, revokedAt: null });
        return this.configuration(id);
      },
      ticket_configuration: (args) => this.configuration(request(args).id),
      ticket_revoke: (args) => {
        this.board.connections.find((c: Json) => c.id === request(args).id).revokedAt = kStamp;
        return null;
      },
      ticket_recover: () => {
        for (const connection of this.board.connections) connection.revokedAt = kStamp;
        return null;
      },
      task_execution_snapshot: () => structuredClone(this.runs),
      task_execution_refresh: () => structuredClone(this.runs),
      task_execution_clear_error: () => ({ ...structuredClone(this.runs), lastError: null }),
      task_validate_selection: () => ({ ok: true }),
      task_execute: (args) => run(Number(String(request(args).taskId).slice(4)), { receipt: request(args).receipt }),
      task_control: (args) => run(Number(String(request(args).taskId).slice(4)), { receipt: request(args).receipt }),
    });
  }
}
