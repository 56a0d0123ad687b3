// Tells the centre what the window shows (`notifications_report_attention`)
// each time that changes, once the task that changed it has ended: a burst
// of changes (a tab switch redraws several panes in one go) sends only its
// last state, and nothing holds a change back longer, so a chat the user
// just opened counts as in view before a turn in it can end. What is shown
// changes only as the user moves (panes mount and unmount, the focus
// moves), so this sends at the user's pace. A state equal to the one sent
// last is not sent again. One report is on its way at a time, so the centre
// takes them in the order the window made them: a change made meanwhile
// waits for the answer and goes next (only the latest, if several came).

import { useEffect } from "react";

import { LatestOnly } from "../shared/latest_only";
import { type OnScreen, onScreen, onScreenChanges } from "../shell/on_screen";
import type { NotificationInbox } from "./inbox";
import { type AttentionRequest, kNotificationsSchema } from "./snapshot";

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
  // Set while a report waits for the end of the task that changed it.
  private timer: ReturnType<typeof setTimeout> | undefined;
  // What the window showed last.
  private waiting: OnScreen | null = null;
  private sent: string | null = null;
  private stopped = false;
  private readonly reports = new LatestOnly<AttentionRequest>((request) => this.send(request));

  constructor(private readonly inbox: NotificationInbox) {}

  // The window shows `shown` now.
  report(shown: OnScreen) {
    this.waiting = shown;
    if (this.timer !== undefined) return;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      const next = this.waiting;
      this.waiting = null;
      if (next !== null) void this.reports.submit(attentionRequest(next));
    }, 0);
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    this.timer = undefined;
    this.waiting = null;
  }

  private async send(request: AttentionRequest) {
    const text = JSON.stringify(request);
    if (this.stopped || text === this.sent) return;
    this.sent = text;
    const outcome = await this.inbox.commands.reportAttention(request);
    // A report the centre did not take is sent again with the next change.
    if (!this.inbox.take(outcome) && this.sent === text) this.sent = null;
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
