// A refusal of the core, shown by the control that asked: its own sentence,
// "unavailable" as such, and a reload where the chat changed meanwhile.

import type { Failure } from "../bridge/failure";
import { SignInAction } from "../shell/sign_in_action";

export const kConflictCode = "chat_conflict";

export function FailureLine({ failure, onReload }: { failure: Failure; onReload?: () => void }) {
  return (
    <p className="vz-chat-failure" role="alert" data-kind={failure.kind} data-code={failure.kind === "error" ? failure.code : undefined}>
      {failure.message}
      <SignInAction failure={failure} />
      {failure.kind === "error" && failure.code === kConflictCode && onReload ? (
        <>
          {" "}
          <button type="button" onClick={onReload}>
            Reload
          </button>
        </>
      ) : null}
    </p>
  );
}
