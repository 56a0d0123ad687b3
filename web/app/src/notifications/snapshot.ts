// The notification centre as the window sees it: the snapshot every
// notification command answers, read with a check of its own (the core
// writes it by hand), and the inbox's three groups.

import * as c from "../bridge/check";
import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";

export const kNotificationsSchema = 1;

const uuid = c.string;
const source = c.oneOf(["agentChat", "task", "codeThread", "codeTerminal"]);

const kind = c.tagged("kind", {
  needsInput: c.object({ requestKind: c.oneOf(["toolApproval", "question", "unknown"]) }),
  settled: c.object({ outcome: c.oneOf(["completed", "failed", "cancelled"]) }),
});

const record = c.object(
  {
    id: uuid,
    runId: uuid,
    target: c.object({ source, id: c.string }),
    kind,
    createdAtUnixMs: c.integer(),
    isRead: c.boolean,
    isWaitingForInput: c.boolean,
  },
  {
    profileId: uuid,
    routineId: uuid,
    resolution: c.oneOf(["answered", "attended", "runSettled", "abandoned"]),
  },
);

export const notificationSnapshot = c.object(
  {
    schemaVersion: c.integer(0, 65535),
    revision: c.integer(0),
    records: c.array(record),
    unreadCount: c.integer(0),
    openInputRequestCount: c.integer(0),
    authorization: c.oneOf(["notDetermined", "denied", "authorized", "provisional"]),
    preferences: c.object({
      osNotificationsEnabled: c.boolean,
      finishSoundEnabled: c.boolean,
      inputRequestsEnabled: c.boolean,
    }),
    archiveReadOnly: c.boolean,
  },
  { persistenceError: c.string, openRecordId: uuid },
);

export type NotificationSnapshot = c.Checked<typeof notificationSnapshot>;
export type NotificationRecord = NotificationSnapshot["records"][number];
export type NotificationTarget = NotificationRecord["target"];
export type NotificationPreferences = NotificationSnapshot["preferences"];

export interface InboxGroups {
  needsInput: NotificationRecord[];
  unread: NotificationRecord[];
  read: NotificationRecord[];
}

// Each record in one group: an open question first, else by whether it was
// read; every group newest first (the core sends them so, but a tie or an
// older core must not reorder the inbox).
export function inboxGroups(records: readonly NotificationRecord[]): InboxGroups {
  const newestFirst = [...records].sort((a, b) => b.createdAtUnixMs - a.createdAtUnixMs);
  const groups: InboxGroups = { needsInput: [], unread: [], read: [] };
  for (const one of newestFirst) {
    if (one.isWaitingForInput) groups.needsInput.push(one);
    else if (!one.isRead) groups.unread.push(one);
    else groups.read.push(one);
  }
  return groups;
}

// What a record says, as the inbox lists it.
export function recordTitle(one: NotificationRecord): string {
  if (one.kind.kind === "needsInput") {
    if (one.kind.requestKind === "toolApproval") return "Waiting for your approval";
    if (one.kind.requestKind === "question") return "Asking you a question";
    return "Waiting for your input";
  }
  if (one.kind.outcome === "completed") return "Finished";
  if (one.kind.outcome === "failed") return "Failed";
  return "Cancelled";
}

export function targetLabel(target: NotificationTarget): string {
  switch (target.source) {
    case "agentChat":
      return "Agent chat";
    case "task":
      return "Task";
    case "codeThread":
      return "Chat";
    case "codeTerminal":
      return "Terminal";
  }
}

// The notification commands, each answering the whole snapshot.
export class NotificationCommands {
  constructor(private readonly client: CommandClient) {}

  snapshot(): Promise<Outcome<NotificationSnapshot>> {
    return this.client.callWith("notifications_snapshot", notificationSnapshot, {
      request: { supportedSchemaVersion: kNotificationsSchema },
    });
  }

  poll(sinceRevision: number, waitMs: number): Promise<Outcome<NotificationSnapshot>> {
    return this.client.callWith("notifications_poll", notificationSnapshot, {
      request: { supportedSchemaVersion: kNotificationsSchema, sinceRevision, waitMs },
    });
  }

  markRead(recordId: string) {
    return this.client.callWith("notifications_mark_read", notificationSnapshot, { request: { recordId } });
  }

  markReviewed(recordIds: string[]) {
    return this.client.callWith("notifications_mark_reviewed", notificationSnapshot, { request: { recordIds } });
  }

  markAllRead() {
    return this.client.callWith("notifications_mark_all_read", notificationSnapshot);
  }

  setPreferences(patch: Partial<NotificationPreferences>) {
    return this.client.callWith("notifications_set_preferences", notificationSnapshot, { request: patch });
  }

  requestAuthorization() {
    return this.client.callWith("notifications_request_authorization", notificationSnapshot);
  }

  refreshAuthorization() {
    return this.client.callWith("notifications_refresh_authorization", notificationSnapshot);
  }

  playSample() {
    return this.client.call("notifications_play_sample");
  }

  reportAttention(request: AttentionRequest) {
    return this.client.callWith("notifications_report_attention", notificationSnapshot, { request });
  }
}

export interface AttentionRequest {
  supportedSchemaVersion: number;
  overlayUp: boolean;
  agentFace: { section: "chats" | "memory" | "skills" | "settings"; threadId: string | null } | null;
  codePanes: NotificationTarget[];
  focusedPaneId: string | null;
}
