// The commit box: the message with its byte count against the 8 KB limit,
// "Stage all" to commit every change of the workspace folder, and the
// commit's progress while git runs. A message the core would refuse is
// refused here before anything is sent.

import { useState } from "react";

import { commitMessageRefusal, kMaxCommitBytes, utf8Bytes } from "./changes_api";
import { FailureBeside, Progress } from "./StatusLines";
import type { ChangesState } from "./use_changes";

export function CommitBox({ changes }: { changes: ChangesState }) {
  const [message, setMessage] = useState("");
  const [stageAll, setStageAll] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const bytes = utf8Bytes(message.trim());
  const busy = changes.running !== null;
  const { view } = changes;
  const nothingStaged = view !== null && !view.files.some((file) => file.staged);

  const commit = async () => {
    const problem = commitMessageRefusal(message);
    setRefusal(problem);
    if (problem !== null) return;
    if (await changes.write("commit", "Committing…", () => changes.commands.commit(message, stageAll))) setMessage("");
  };

  return (
    <form
      className="vz-commit"
      aria-label="Commit"
      onSubmit={(event) => {
        event.preventDefault();
        void commit();
      }}
    >
      <textarea
        aria-label="Commit message"
        placeholder="Commit message"
        value={message}
        rows={3}
        onChange={(event) => {
          setMessage(event.target.value);
          setRefusal(null);
        }}
      />
      <div className="vz-commit-row">
        <label>
          <input type="checkbox" checked={stageAll} onChange={(event) => setStageAll(event.target.checked)} /> Stage all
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
      <Progress changes={changes} control="commit" />
      <FailureBeside changes={changes} control="commit" />
    </form>
  );
}
