// The workspaces that are task runs' worktrees, each with the project it was
// made from and its branch, so that the rail shows them under their project
// rather than as projects of their own. Read from the task runs when the
// rail shows and again whenever the runs change.

import { useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";

export interface TaskWorktree {
  project: string;
  branch: string | null;
}

const kRunsChanged = "task-execution-changed";

type Runs = readonly { workspace?: string; sourceWorkspace: string; branch?: string }[];

export function worktreesOf(runs: Runs): ReadonlyMap<string, TaskWorktree> {
  const found = new Map<string, TaskWorktree>();
  for (const run of runs) {
    if (run.workspace === undefined || run.workspace === run.sourceWorkspace) continue;
    found.set(run.workspace, { project: run.sourceWorkspace, branch: run.branch ?? null });
  }
  return found;
}

// The list in the rail's order: each project followed by its task worktrees;
// a worktree whose project is not in the list stays where it was.
export function nestedOrder<T extends { id: string }>(list: readonly T[], worktrees: ReadonlyMap<string, TaskWorktree>): T[] {
  const ids = new Set(list.map((entry) => entry.id));
  const nested = (entry: T) => {
    const project = worktrees.get(entry.id)?.project;
    return project !== undefined && ids.has(project);
  };
  const out: T[] = [];
  for (const entry of list) {
    if (nested(entry)) continue;
    out.push(entry);
    for (const child of list) if (nested(child) && worktrees.get(child.id)!.project === entry.id) out.push(child);
  }
  return out;
}

export function useTaskWorktrees(client: CommandClient): ReadonlyMap<string, TaskWorktree> {
  const [worktrees, setWorktrees] = useState<ReadonlyMap<string, TaskWorktree>>(new Map());
  useEffect(() => {
    let current = true;
    let stop: (() => Promise<void>) | null = null;
    const read = async () => {
      const snapshot = await client.call("task_execution_snapshot");
      if (current && snapshot.ok) setWorktrees(worktreesOf(snapshot.value.runs));
    };
    void read();
    void client
      .listen(kRunsChanged, () => void read())
      .then((unlisten) => (current ? (stop = unlisten) : void unlisten()))
      .catch(() => {});
    return () => {
      current = false;
      void stop?.();
    };
  }, [client]);
  return worktrees;
}
