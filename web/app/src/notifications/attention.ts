// Tells the centre what the window shows (`notifications_report_attention`)
// each time that changes: a change after a quiet spell goes at once, so a
// chat the user just opened counts as in view before a turn in it can end;
// then at most once per 250 ms, a burst of changes (a tab switch redraws
// several panes) sending only its last state. A state equal to the one sent
// last is not sent again.

import { useEffect } from "react";

import { type OnScreen, onScreen, onScreenChanges } from "../shell/on_screen";
import type { NotificationInbox } from "./inbox";
import { type AttentionRequest, kNotificationsSchema } from "./snapshot";

export const kAttentionSpacingMs = 250;
// The centre takes at most this many panes.
const kMaxPanes = 64;

export function attentionRequest(shown: OnScreen): AttentionRequest {
  return {
    supportedSchemaVersion: kNotificationsSchema,
    overlayUp: shown.overlayUp,
    agentFace: shown.agentFace,
    codePanes: shown.codePanes.slice(0, kMaxPanes),
    focusedPaneId: shown.focusedPaneId,
  };
}

export class AttentionReporter {
  // Set while a report went out less than 250 ms ago.
  private timer: ReturnType<typeof setTimeout> | undefined;
  // What the window showed last while the timer ran.
  private waiting: OnScreen | null = null;
  private sent: string | null = null;

  constructor(private readonly inbox: NotificationInbox) {}

  // The window shows `shown` now.
  report(shown: OnScreen) {
    if (this.timer !== undefined) {
      this.waiting = shown;
      return;
    }
    this.send(attentionRequest(shown));
    this.timer = setTimeout(() => {
      this.timer = undefined;
      const next = this.waiting;
      this.waiting = null;
      if (next !== null) this.report(next);
    }, kAttentionSpacingMs);
  }

  stop() {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.waiting = null;
  }

  private send(request: AttentionRequest) {
    const text = JSON.stringify(request);
    if (text === this.sent) return;
    this.sent = text;
    void this.inbox.commands.reportAttention(request).then((outcome) => {
      // A report the centre did not take is sent again with the next change.
      if (!this.inbox.take(outcome) && this.sent === text) this.sent = null;
    });
  }
}

// Reports what the screens show while the window runs.
export function useAttentionReports(inbox: NotificationInbox) {
  useEffect(() => {
    const reporter = new AttentionReporter(inbox);
    reporter.report(onScreen());
    const stop = onScreenChanges(() => reporter.report(onScreen()));
    return () => {
      stop();
      reporter.stop();
    };
  }, [inbox]);
}
