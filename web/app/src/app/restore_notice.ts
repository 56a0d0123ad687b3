// The first screen's notice of why the application last ended.

import { useEffect } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Notice } from "./Notices";
import { loadRestoreSummary, restoreSentence } from "./restore_summary";

export const kRestoreNoticeId = "restore-summary";

export function useRestoreNotice(client: CommandClient, setNotices: (change: (all: Notice[]) => Notice[]) => void) {
  useEffect(() => {
    let current = true;
    void loadRestoreSummary(client).then((summary) => {
      if (!current || summary === null) return;
      const notice: Notice = { id: kRestoreNoticeId, tone: "info", text: restoreSentence(summary) };
      setNotices((all) => (all.some((one) => one.id === kRestoreNoticeId) ? all : [...all, notice]));
    });
    return () => {
      current = false;
    };
  }, [client, setNotices]);
}
