// Loading and saving a workspace's pane layout through the core.

import type { CommandClient } from "../bridge/command_client";
import { type Check, ReplyShapeError, array, integer, nullable, number, object, oneOf, string } from "../bridge/check";
import { type Failure, kUnreadableReplyMessage } from "../bridge/failure";
import { LatestOnly } from "../shared/latest_only";
import type { Occupant, PaneNode, PaneTab, WorkspaceLayout } from "./pane_tree";
import { kMaxDepth, layoutIsValid } from "./pane_tree";

const occupantKinds = ["terminal", "browser", "thread", "files", "apps", "canvas"] as const;

// Occupants stay as the core sent them (their members are the core's); only
// a terminal's and a browser's members are read here.
const occupant: Check<Occupant> = (value, path = "$") => {
  const { kind } = object({ kind: oneOf(occupantKinds) })(value, path);
  if (kind === "terminal") object({ sessionId: string }, { label: string })(value, path);
  if (kind === "browser") object({ surfaceId: string })(value, path);
  return value as Occupant;
};

// Twice the deepest tree the core accepts: deeper trees are refused before
// the recursion gets far.
const kReadDepth = 2 * kMaxDepth;

function paneNode(depth: number): Check<PaneNode> {
  return (value, path = "$") => {
    if (depth > kReadDepth) throw new ReplyShapeError(path, "a shallower pane tree");
    const { type } = object({ type: oneOf(["leaf", "split"] as const) })(value, path);
    if (type === "leaf") return { type, ...object({ id: string, occupant })(value, path) };
    const split = object({
      id: string,
      axis: oneOf(["vertical", "horizontal"] as const),
      children: array(paneNode(depth + 1)),
      ratios: array(number),
    })(value, path);
    return { type, ...split };
  };
}

const paneTab: Check<PaneTab> = object({ id: string, title: string, root: paneNode(0), focusedLeafId: string });

export const workspaceLayout: Check<WorkspaceLayout> = (value, path = "$") => {
  const layout = object({
    schemaVersion: integer(0, 65535),
    workspaceId: string,
    tabs: array(paneTab),
    activeTabId: nullable(string),
    fullscreenLeafId: nullable(string),
  })(value, path);
  return { ...layout, activeTabId: layout.activeTabId ?? null, fullscreenLeafId: layout.fullscreenLeafId ?? null };
};


export interface LoadedLayout {
  // null when nothing usable is stored.
  layout: WorkspaceLayout | null;
  notices: string[];
  // The stored layout was written by a newer build: it must not be saved over.
  readOnly: boolean;
}

export async function loadLayout(client: CommandClient, workspaceId: string): Promise<LoadedLayout> {
  const reply = await client.call("load_workspace_layout", { request: { workspaceId } });
  if (!reply.ok) {
    const notices = reply.failure.kind === "unavailable" ? [] : [reply.failure.message];
    return { layout: null, notices, readOnly: false };
  }
  const { recoveryNotices, readOnly } = reply.value;
  // The core sends the pane tree in its own form: read it here.
  let layout: WorkspaceLayout | null;
  try {
    layout = reply.value.layout === undefined ? null : nullable(workspaceLayout)(reply.value.layout, "$.layout");
  } catch (error) {
    if (!(error instanceof ReplyShapeError)) throw error;
    console.error(`The reply of load_workspace_layout did not fit: ${error.message}`);
    return { layout: null, notices: [kUnreadableReplyMessage], readOnly: false };
  }
  const notices = recoveryNotices.map((notice) => notice.message);
  if (layout !== null && (layout.workspaceId !== workspaceId || !layoutIsValid(layout))) {
    return { layout: null, notices: [...notices, "The saved pane layout of this workspace could not be used."], readOnly };
  }
  return { layout, notices, readOnly };
}

// Saves layouts one at a time, the newest last; reports each outcome.
export class LayoutSaver {
  private readonly latest: LatestOnly<WorkspaceLayout>;

  constructor(client: CommandClient, onSaved: (failure: Failure | null) => void) {
    this.latest = new LatestOnly(async (layout) => {
      const outcome = await client.call("save_workspace_layout", { request: { layout } });
      onSaved(outcome.ok ? null : outcome.failure);
    });
  }

  save(layout: WorkspaceLayout): Promise<void> {
    return this.latest.submit(layout);
  }
}
