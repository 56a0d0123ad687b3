// The commit box: the message with its byte count against the 8 KB limit,
// "Stage all" to commit every change of the workspace folder, and the
// commit's progress while git runs. A message the core would refuse is
// refused before anything is sent.

import { kMaxCommitBytes, utf8Bytes } from "./changes_api";
import type { PaneProps } from "./ChangesPane";
import { FailureBeside, Progress } from "./StatusLines";

export function CommitBox({ state, dispatch }: PaneProps) {
  const { message, stageAll, refusal, view } = state;
  const bytes = utf8Bytes(message.trim());
  const busy = state.running !== null;
  const nothingStaged = view !== null && !view.files.some((file) => file.staged);

  return (
    <form
      className="vz-commit"
      aria-label="Commit"
      onSubmit={(event) => {
        event.preventDefault();
        dispatch({ kind: "commit" });
      }}
    >
      <textarea aria-label="Commit message" placeholder="Commit message" value={message} rows={3} onChange={(event) => dispatch({ kind: "typeMessage", text: event.target.value })} />
      <div className="vz-commit-row">
        <label>
          <input type="checkbox" checked={stageAll} onChange={(event) => dispatch({ kind: "setStageAll", on: event.target.checked })} /> Stage all
        </label>
        <span className="vz-commit-bytes" data-over={bytes > kMaxCommitBytes ? "" : undefined}>
          {bytes} / {kMaxCommitBytes} bytes
        </span>
        <button type="submit" className="vz-button vz-primary" data-action="commit" disabled={busy || (nothingStaged && !stageAll)}>
          Commit
        </button>
      </div>
      {refusal !== null ? (
        <p className="vz-changes-failure" role="alert" data-control="commit">
          {refusal}
        </p>
      ) : null}
      <Progress state={state} control="commit" />
      <FailureBeside state={state} control="commit" />
    </form>
  );
}
