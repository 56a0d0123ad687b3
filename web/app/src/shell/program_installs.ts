// What an agent program is, for the line a page adds where the program is
// missing (an Agent's page, a workspace seat that could not start). The
// program's name is the engine catalog's; how to install it is the core's to
// say (plan_agent_install), from the same catalog.

import type { ReplyOf } from "@vz/commands";

type AgentEngine = ReplyOf<"list_agent_arrangement">[number]["engine"];

interface ProgramInstall {
  name: string;
  maker: string | null;
  // The executable the probe looks for.
  command: string;
}

export const kProgramInstalls: Record<AgentEngine, ProgramInstall> = {
  "claude-code": { name: "Claude Code", maker: "Anthropic", command: "claude" },
  codex: { name: "Codex", maker: "OpenAI", command: "codex" },
  cursor: { name: "Cursor Agent", maker: "Cursor", command: "cursor-agent" },
  gemini: { name: "Gemini CLI", maker: "Google", command: "gemini" },
  "github-copilot": { name: "GitHub Copilot", maker: "GitHub", command: "copilot" },
  droid: { name: "Droid", maker: "Factory", command: "droid" },
  "open-code": { name: "OpenCode", maker: "OpenCode", command: "opencode" },
  "deep-seek": { name: "DeepSeek Harness", maker: "DeepSeek", command: "dsh" },
  grok: { name: "Grok Build", maker: "xAI", command: "grok" },
  kimi: { name: "Kimi Code", maker: "Moonshot AI", command: "kimi" },
  amp: { name: "Amp", maker: "Sourcegraph", command: "amp" },
  antigravity: { name: "Antigravity", maker: "Google", command: "agy" },
  aider: { name: "Aider", maker: "Aider", command: "aider" },
  muse: { name: "Muse Code", maker: "Meta", command: "muse" },
  terminal: { name: "Terminal", maker: null, command: "sh" },
};

// The page's own sentence under the core's: which program is missing.
export function missingProgramLine(engine: AgentEngine): { text: string } {
  const program = kProgramInstalls[engine];
  if (engine === "deep-seek") {
    return { text: `${program.name} is not installed, and DeepSeek has not shipped an official command-line program yet.` };
  }
  return { text: `${program.name} (${program.command}) is not installed on this computer.` };
}
