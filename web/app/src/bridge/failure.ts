// How a call that did not succeed reaches the screens: a plain sentence to
// show, never an exception.

export type Failure =
  // The command answered with a CommandError; its message is the sentence.
  | { kind: "error"; code: string; message: string }
  // The running core does not serve this command (or there is no shell).
  | { kind: "unavailable"; message: string };

export type Outcome<T> = { ok: true; value: T } | { ok: false; failure: Failure };

export const kUnavailableMessage = "This is not available in this build of Velmora.";
export const kUnreadableReplyMessage = "Velmora received an answer it could not read.";
export const kInternalErrorMessage = "Velmora could not complete that operation.";

// What the shell answers the main window for a command it does not let
// through. From the main window that only happens for a command that this
// build does not serve, so the feature is unavailable rather than failed.
const kUnavailableCode = "unavailable";
// The code given to a failure that came as a bare sentence.
export const kSentenceOnlyCode = "sentence";
const kShellRefusal = { code: "invalid_request", message: "This request is not allowed from this surface." };

export function failureFrom(rejection: unknown): Failure {
  // A few commands answer every failure with one bare sentence of their own.
  if (typeof rejection === "string" && rejection.trim().length > 0) return { kind: "error", code: kSentenceOnlyCode, message: rejection };
  if (typeof rejection === "object" && rejection !== null) {
    const { code, message } = rejection as { code?: unknown; message?: unknown };
    if (typeof code === "string" && typeof message === "string" && message.length > 0) {
      if (code === kShellRefusal.code && message === kShellRefusal.message) {
        return { kind: "unavailable", message: kUnavailableMessage };
      }
      // A command of the catalog whose feature this build does not have yet.
      if (code === kUnavailableCode) return { kind: "unavailable", message };
      return { kind: "error", code, message };
    }
  }
  return { kind: "error", code: "internal_error", message: kInternalErrorMessage };
}
