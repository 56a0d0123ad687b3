// What a changes control shows beside it: git's progress while it runs for
// that control, and the failure of its last call.

import { useEffect, useState } from "react";

import type { ChangesState, Control } from "./use_changes";

// While git runs for `control`: what it does and for how long so far.
export function Progress({ changes, control }: { changes: ChangesState; control: Control }) {
  const running = changes.running?.control === control ? changes.running : null;
  const [, tick] = useState(0);
  useEffect(() => {
    if (running === null) return;
    const timer = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [running]);
  if (running === null) return null;
  const seconds = Math.floor((Date.now() - running.sinceMs) / 1000);
  return (
    <p className="vz-changes-progress" role="status" data-control={control}>
      <progress aria-label={running.label} /> {running.label} {seconds > 0 ? `${seconds} s` : ""}
    </p>
  );
}

export function FailureBeside({ changes, control }: { changes: ChangesState; control: Control }) {
  if (changes.failure?.control !== control) return null;
  return (
    <p className="vz-changes-failure" role="alert" data-control={control}>
      {changes.failure.message}
    </p>
  );
}

