// What a changes control shows beside it: git's progress while it runs for
// that control, and the failure of its last call.

import { useEffect, useState } from "react";

import type { ChangesState, Control } from "./changes_reducer";

// While git runs for `control`: what it does and for how long so far.
export function Progress({ state, control }: { state: ChangesState; control: Control }) {
  const { running } = state;
  if (running?.control !== control) return null;
  return <Ticking key={running.call} label={running.label} control={control} />;
}

// Counts the seconds from when its call was sent.
function Ticking({ label, control }: { label: string; control: Control }) {
  const [sinceMs] = useState(Date.now);
  const [, tick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, []);
  const seconds = Math.floor((Date.now() - sinceMs) / 1000);
  return (
    <p className="vz-changes-progress" role="status" data-control={control}>
      <progress aria-label={label} /> {label} {seconds > 0 ? `${seconds} s` : ""}
    </p>
  );
}

export function FailureBeside({ state, control }: { state: ChangesState; control: Control }) {
  if (state.failure?.control !== control) return null;
  return (
    <p className="vz-changes-failure" role="alert" data-control={control}>
      {state.failure.message}
    </p>
  );
}
