import { describe, expect, it } from "vitest";

import { handbackSentence, paneName, tabName } from "./pane_names";
import type { PaneFacts } from "./pane_facts";
import type { PaneLeaf, PaneTab } from "./pane_tree";

const seat = (runtime: Record<string, unknown>, label?: string): PaneLeaf => ({
  type: "leaf",
  id: `leaf-${String(runtime.paneId ?? "shell")}`,
  occupant: {
    kind: "terminal",
    sessionId: `session-${String(runtime.paneId ?? "shell")}`,
    ...(runtime.kind === undefined ? {} : { runtime: runtime as PaneLeaf["occupant"] & never }),
    ...(label === undefined ? {} : { label }),
  },
});
const launched = (fields: Record<string, unknown>) => seat({ kind: "workspaceLaunch", paneId: "p1", ...fields });
const shellLeaf = seat({});

describe("pane names", () => {
  const cases: [string, PaneLeaf, PaneFacts | undefined, string][] = [
    ["an agent, after its program", launched({ engine: "claude-code", displayName: "Claude Code" }), undefined, "Claude Code"],
    ["an Agent's pane, after its program and the Agent", launched({ engine: "codex", displayName: "Codex", agentName: "Sentinel", roleLabel: "reviewer" }), undefined, "Codex · Sentinel"],
    ["a seat with a role", launched({ engine: "codex", displayName: "Codex", roleLabel: "reviewer" }), undefined, "Codex · reviewer"],
    ["an agent without a display name, after its engine", launched({ engine: "gemini", displayName: "" }), undefined, "gemini"],
    ["an agent handed back, after its shell", launched({ engine: "claude-code", displayName: "Claude Code" }), { shell: "bash", handedBack: { code: 0, signal: null } }, "bash"],
    ["a shell seat, after its shell", launched({ engine: "terminal", displayName: "Terminal" }), { shell: "zsh" }, "zsh"],
    ["a plain shell", shellLeaf, { shell: "bash" }, "bash"],
    ["a shell whose name is not known yet", shellLeaf, undefined, "Terminal"],
    ["a pane the user labelled", seat({}, "logs"), { shell: "bash" }, "logs"],
  ];
  it.each(cases)("names %s", (_, leaf, facts, name) => {
    expect(paneName(leaf, facts)).toBe(name);
  });

  it("names a tab by its title, else by its focused pane and how many others it holds", () => {
    const agent = launched({ engine: "claude-code", displayName: "Claude Code" });
    const tab = (title: string, focused: string): PaneTab => ({
      id: "t",
      title,
      root: { type: "split", id: "s", axis: "horizontal", children: [shellLeaf, agent], ratios: [0.5, 0.5] },
      focusedLeafId: focused,
    });
    const facts = () => ({ shell: "bash" });
    expect(tabName(tab("Fix the build", agent.id), facts)).toBe("Fix the build");
    expect(tabName(tab("", agent.id), facts)).toBe("Claude Code +1");
    expect(tabName(tab("", shellLeaf.id), facts)).toBe("bash +1");
    expect(tabName({ id: "t", title: "", root: agent, focusedLeafId: agent.id }, facts)).toBe("Claude Code");
  });

  it("says how the agent ended above the shell", () => {
    expect(handbackSentence("Claude Code", { code: 0, signal: null })).toBe("Claude Code ended (exit 0). This is now a shell.");
    expect(handbackSentence("Codex", { code: null, signal: "SIGTERM" })).toBe("Codex ended (signal SIGTERM). This is now a shell.");
    expect(handbackSentence("Codex", { code: null, signal: null })).toBe("Codex ended. This is now a shell.");
  });
});
