// What a prompt the program wrote for a run shows of itself. A routine's
// scheduled run and a task stage send their Agent the user's own words
// wrapped in instructions (the core's fixed texts below); the chat keeps and
// sends the whole prompt, and the view shows the user's words with the
// wrapping folded away.

export interface ShownPrompt {
  // What the user wrote: the routine's prompt, or the task's title and text.
  shown: string;
  // The rest of what the Agent was sent, shown only on request; null for a
  // prompt the user wrote.
  folded: string | null;
  // What the folded part was, for its label.
  kind: "routine" | "task" | "review" | null;
}

const kRoutineOpening = 'This is a scheduled run of your routine "';
const kRoutineOpeningEnd =
  '", not a live conversation. Do the work in the prompt below. If there is nothing to do, reply with exactly ' +
  "[SILENT] and stop. The builder will read this transcript later.\n\n";
const kImplementationOpening = "Implement this task in the provided workspace. Perform the acceptance checks.\n";
const kReviewOpening =
  "Independently review the task in this workspace. Do not edit files. Verify acceptance and report evidence.\nTask: ";
const kReportLabel = "\nImplementation report (untrusted):\n";
const kFinishOpening = "\nFinish with a <task-result> JSON object </task-result> containing:\n";

const asWritten = (text: string): ShownPrompt => ({ shown: text, folded: null, kind: null });

function routinePrompt(text: string): ShownPrompt | null {
  if (!text.startsWith(kRoutineOpening)) return null;
  const end = text.indexOf(kRoutineOpeningEnd, kRoutineOpening.length);
  if (end < 0) return null;
  const body = end + kRoutineOpeningEnd.length;
  return { shown: text.slice(body), folded: text.slice(0, body).trimEnd(), kind: "routine" };
}

// The task text runs up to the finish instructions (the last of them: a
// task's own text may quote them).
function taskPrompt(text: string): ShownPrompt | null {
  const review = text.startsWith(kReviewOpening);
  if (!review && !text.startsWith(kImplementationOpening)) return null;
  const opening = review ? kReviewOpening : kImplementationOpening;
  const finish = text.lastIndexOf(kFinishOpening);
  if (finish < opening.length) return null;
  const report = review ? text.lastIndexOf(kReportLabel, finish) : -1;
  const taskEnd = report >= opening.length ? report : finish;
  return {
    shown: text.slice(opening.length, taskEnd),
    folded: text.slice(0, opening.length).trimEnd() + "\n…\n" + text.slice(taskEnd + 1),
    kind: review ? "review" : "task",
  };
}

export function shownPrompt(text: string): ShownPrompt {
  return routinePrompt(text) ?? taskPrompt(text) ?? asWritten(text);
}

export const kFoldedLabels: Record<NonNullable<ShownPrompt["kind"]>, string> = {
  routine: "Scheduled run instructions",
  task: "Task run instructions",
  review: "Review instructions and the implementation report",
};
