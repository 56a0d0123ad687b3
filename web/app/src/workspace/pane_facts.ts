// What the core has said about a pane's terminal beside its output: the
// shell it runs (from the start), whether its agent waits for the user and
// whether the agent has handed the pane back to a shell (from every read).
// The watcher sits on the pane's read loop, so it only compares and passes
// a change on.

import type { ExitStatus, TerminalObserver } from "../terminal/terminal_commands";

export interface PaneFacts {
  // The shell it runs, or hands back to when its agent ends ("bash").
  shell?: string;
  // Set once its agent ended and a shell took the pane over: how the agent
  // ended (code and signal null when not known).
  handedBack?: ExitStatus;
  // The agent waits for a permission or for input.
  waiting?: boolean;
}

// An observer of one pane's replies that calls `changed` with the pane's
// facts whenever one of them changes.
export function paneWatcher(changed: (facts: PaneFacts) => void): TerminalObserver {
  let facts: PaneFacts = {};
  const update = (next: PaneFacts) => {
    facts = next;
    changed(next);
  };
  return {
    started(result) {
      if (result.shell !== undefined && result.shell !== facts.shell) update({ ...facts, shell: result.shell });
    },
    read(reply) {
      const waiting = reply.waitingForInput === true;
      const back = reply.handedBack;
      const handedBack = back === undefined ? undefined : { code: back.code ?? null, signal: back.signal ?? null };
      if (waiting === (facts.waiting === true) && sameExit(handedBack, facts.handedBack)) return;
      update({ ...facts, waiting, handedBack });
    },
  };
}

function sameExit(a: ExitStatus | undefined, b: ExitStatus | undefined): boolean {
  return a === b || (a !== undefined && b !== undefined && a.code === b.code && a.signal === b.signal);
}
