// Notices above the screens: what the first load recovered from, a store
// that is read-only, and why the stored state or a save failed. Each can be
// dismissed; a recovery notice is shown once per session.

import type { Failure } from "../bridge/failure";
import type { RecoveryNotice } from "./first_screen";

export interface Notice {
  id: string;
  tone: "info" | "error";
  text: string;
}

export const kReadOnlyNotice = "Velmora opened its data read-only: changes made now are not saved.";

export function noticesFor(recovered: RecoveryNotice[], readOnly: boolean, loadFailure: Failure | null): Notice[] {
  const notices: Notice[] = recovered.map((notice) => ({
    id: `recovery:${notice.code}:${notice.message}`,
    tone: "info",
    text: notice.message,
  }));
  if (readOnly) notices.push({ id: "read-only", tone: "info", text: kReadOnlyNotice });
  if (loadFailure?.kind === "error") {
    notices.push({ id: "load-failure", tone: "error", text: `Your saved settings could not be loaded. ${loadFailure.message}` });
  }
  return notices;
}

const kShownKey = "vzen.shownNotices";

// Drops recovery notices this session has already shown, and remembers the
// rest as shown.
export function unseen(notices: Notice[], storage: Storage | null = sessionStorageOrNull()): Notice[] {
  let shown: string[] = [];
  try {
    shown = JSON.parse(storage?.getItem(kShownKey) ?? "[]") as string[];
  } catch {
    shown = [];
  }
  const fresh = notices.filter((notice) => !notice.id.startsWith("recovery:") || !shown.includes(notice.id));
  try {
    const recovery = fresh.filter((notice) => notice.id.startsWith("recovery:")).map((notice) => notice.id);
    storage?.setItem(kShownKey, JSON.stringify([...shown, ...recovery]));
  } catch {
    // Unsaved, the notice may show again after a reload; nothing is lost.
  }
  return fresh;
}

function sessionStorageOrNull(): Storage | null {
  try {
    return sessionStorage;
  } catch {
    return null;
  }
}

interface Props {
  notices: Notice[];
  onDismiss(id: string): void;
}

export function Notices({ notices, onDismiss }: Props) {
  if (notices.length === 0) return null;
  return (
    <div className="vz-notices">
      {notices.map((notice) => (
        <div key={notice.id} className="vz-notice" data-tone={notice.tone} role={notice.tone === "error" ? "alert" : "status"}>
          <span className="vz-notice-text">{notice.text}</span>
          <button type="button" className="vz-notice-dismiss" aria-label="Dismiss" onClick={() => onDismiss(notice.id)}>
            <svg viewBox="0 0 16 16" aria-hidden="true">
              <path d="M4 4l8 8M12 4l-8 8" />
            </svg>
          </button>
        </div>
      ))}
    </div>
  );
}
