// The terminals this window started or joined and has not seen end, by
// session: what a sign-out would end among the terminals that run inside
// the program (the terminal host lists its own).

const running = new Map<string, string>();

export function terminalRunning(sessionId: string, label: string) {
  running.set(sessionId, label);
}

export function terminalEnded(sessionId: string) {
  running.delete(sessionId);
}

// Session id and label of each, in the order they started.
export function runningTerminals(): [string, string][] {
  return [...running.entries()];
}
