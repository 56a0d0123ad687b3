// What a pane and a tab are called, and the line a pane shows once its
// agent has handed it back to a shell. Pure: a pane's facts come from the
// core (the start's shell, the reads' hand-back), its launch record from the
// layout.

import type { ExitStatus } from "../terminal/terminal_commands";
import type { PaneFacts } from "./pane_facts";
import { type PaneLeaf, type PaneTab, leavesOf } from "./pane_tree";

// The name of a pane without a program or shell to go by.
export const kTerminalName = "Terminal";
export const kBrowserName = "Browser";

// The program a launched pane runs, "Claude Code", with the Agent or the
// seat's role after it; null for a shell's pane.
export function agentOf(leaf: PaneLeaf): string | null {
  if (leaf.occupant.kind !== "terminal") return null;
  const runtime = leaf.occupant.runtime;
  if (runtime === undefined || runtime.engine === "terminal") return null;
  const program = text(runtime.displayName) ?? String(runtime.engine);
  const who = text(runtime.agentName) ?? text(runtime.roleLabel);
  return who === null ? program : `${program} · ${who}`;
}

// A pane's name: the label the user gave it, else its agent while the agent
// runs, else its shell.
export function paneName(leaf: PaneLeaf, facts: PaneFacts | undefined): string {
  if (leaf.occupant.kind === "browser") return kBrowserName;
  if (leaf.occupant.kind !== "terminal") return leaf.occupant.kind;
  const label = text(leaf.occupant.label);
  if (label !== null) return label;
  const agent = facts?.handedBack === undefined ? agentOf(leaf) : null;
  return agent ?? text(facts?.shell) ?? kTerminalName;
}

// A tab's name: the title it was given (a launch's task, say), else its
// focused pane's name, with how many other panes it holds.
export function tabName(tab: PaneTab, factsOf: (leaf: PaneLeaf) => PaneFacts | undefined): string {
  if (tab.title !== "") return tab.title;
  const leaves = leavesOf(tab.root);
  const focused = leaves.find((leaf) => leaf.id === tab.focusedLeafId) ?? leaves[0];
  const name = paneName(focused, factsOf(focused));
  return leaves.length > 1 ? `${name} +${leaves.length - 1}` : name;
}

// "Claude Code ended (exit 0). This is now a shell."
export function handbackSentence(program: string, agentExit: ExitStatus): string {
  const how = agentExit.signal !== null ? ` (signal ${agentExit.signal})` : agentExit.code !== null ? ` (exit ${agentExit.code})` : "";
  return `${program} ended${how}. This is now a shell.`;
}

// The program a pane's agent ran, without the Agent or role.
export function programOf(leaf: PaneLeaf): string {
  if (leaf.occupant.kind !== "terminal" || leaf.occupant.runtime === undefined) return "The agent";
  const runtime = leaf.occupant.runtime;
  return text(runtime.displayName) ?? String(runtime.engine);
}

function text(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : null;
}
