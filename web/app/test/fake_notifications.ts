// Notification snapshots as the core writes them, for the inbox's tests.

let next = 0;

// A record id that sorts after the one made before.
export function recordId(n = ++next): string {
  return `0190c4f2-5a3b-7c1d-8e9f-${n.toString(16).padStart(12, "0")}`;
}

export interface RecordShape {
  id?: string;
  at: number;
  read?: boolean;
  waiting?: boolean;
  source?: "agentChat" | "task" | "codeThread" | "codeTerminal";
  targetId?: string;
  profileId?: string | null;
}

export function record({ id = recordId(), at, read = false, waiting = false, source = "codeTerminal", targetId, profileId = null }: RecordShape) {
  return {
    id,
    runId: recordId(),
    target: { source, id: targetId ?? recordId() },
    profileId,
    routineId: null,
    kind: waiting ? { kind: "needsInput", requestKind: "toolApproval" } : { kind: "settled", outcome: "completed" },
    resolution: waiting ? null : "runSettled",
    createdAtUnixMs: at,
    isRead: read,
    isWaitingForInput: waiting,
  };
}

export function snapshot(records: ReturnType<typeof record>[], extra: Record<string, unknown> = {}) {
  return {
    schemaVersion: 1,
    revision: 1,
    records,
    unreadCount: records.filter((one) => !one.isRead).length,
    openInputRequestCount: records.filter((one) => one.isWaitingForInput).length,
    authorization: "notDetermined",
    preferences: { schemaVersion: 1, osNotificationsEnabled: false, finishSoundEnabled: true, inputRequestsEnabled: true },
    persistenceError: null,
    archiveReadOnly: false,
    openRecordId: null,
    ...extra,
  };
}
