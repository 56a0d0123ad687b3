// The first screen's line on why the application last ended, until the
// user dismisses it.

import { useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { loadRestoreSummary, restoreSentence } from "./restore_summary";

export function RestoreSummaryLine({ client }: { client: CommandClient }) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    void loadRestoreSummary(client).then((summary) => {
      if (current && summary !== null) setText(restoreSentence(summary));
    });
    return () => {
      current = false;
    };
  }, [client]);
  if (text === null) return null;
  return (
    <div className="vz-notice vz-restore-summary" data-tone="info" role="status">
      <span>{text}</span>
      <button type="button" className="vz-notice-dismiss" aria-label="Dismiss" onClick={() => setText(null)}>
        <svg viewBox="0 0 16 16" aria-hidden="true">
          <path d="M4 4l8 8M12 4l-8 8" />
        </svg>
      </button>
    </div>
  );
}
