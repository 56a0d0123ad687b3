// What an Agent's program is and how a user installs it on Linux, for the
// line the page adds where a program is missing. The program's name is the
// engine catalog's; an install line is given only where its maker publishes
// one for a plain shell.

import type { AgentEngine } from "./agent_types";

interface ProgramInstall {
  name: string;
  maker: string | null;
  // The executable the probe looks for.
  command: string;
  install: string | null;
}

export const kProgramInstalls: Record<AgentEngine, ProgramInstall> = {
  "claude-code": { name: "Claude Code", maker: "Anthropic", command: "claude", install: "curl -fsSL https://claude.ai/install.sh | bash" },
  codex: { name: "Codex", maker: "OpenAI", command: "codex", install: "npm install -g @openai/codex" },
  cursor: { name: "Cursor Agent", maker: "Cursor", command: "cursor-agent", install: "curl https://cursor.com/install -fsS | bash" },
  gemini: { name: "Gemini CLI", maker: "Google", command: "gemini", install: "npm install -g @google/gemini-cli" },
  "github-copilot": { name: "GitHub Copilot", maker: "GitHub", command: "copilot", install: "npm install -g @github/copilot" },
  droid: { name: "Droid", maker: "Factory", command: "droid", install: null },
  "open-code": { name: "OpenCode", maker: "OpenCode", command: "opencode", install: "npm install -g opencode-ai" },
  "deep-seek": { name: "DeepSeek Harness", maker: "DeepSeek", command: "dsh", install: null },
  grok: { name: "Grok Build", maker: "xAI", command: "grok", install: null },
  kimi: { name: "Kimi Code", maker: "Moonshot AI", command: "kimi", install: null },
  amp: { name: "Amp", maker: "Sourcegraph", command: "amp", install: "npm install -g @sourcegraph/amp" },
  antigravity: { name: "Antigravity", maker: "Google", command: "agy", install: null },
  aider: { name: "Aider", maker: "Aider", command: "aider", install: "python3 -m pip install aider-install && aider-install" },
  muse: { name: "Muse Code", maker: "Meta", command: "muse", install: null },
  terminal: { name: "Terminal", maker: null, command: "sh", install: null },
};

// The page's own sentence under the core's: which program is missing and how
// to get it.
export function missingProgramLine(engine: AgentEngine): { text: string; command: string | null } {
  const program = kProgramInstalls[engine];
  if (engine === "deep-seek") {
    return { text: `${program.name} is not installed, and DeepSeek has not shipped an official command-line program yet.`, command: null };
  }
  if (program.install !== null) {
    return { text: `${program.name} (${program.command}) is not installed on this computer. Install it in a terminal with:`, command: program.install };
  }
  const from = program.maker ? ` by following ${program.maker}'s instructions` : "";
  return { text: `${program.name} is not installed on this computer. Install it${from} so that ${program.command} is on your PATH.`, command: null };
}
