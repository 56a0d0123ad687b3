// Tells the centre what the window shows (`notifications_report_attention`)
// each time that changes, at most once per 250 ms: a burst of changes (a
// tab switch redraws several panes) sends only its last state, and a state
// equal to the one sent last is not sent again.

import { useEffect } from "react";

import { type OnScreen, onScreen, onScreenChanges } from "../shell/on_screen";
import type { NotificationInbox } from "./inbox";
import { type AttentionRequest, kNotificationsSchema } from "./snapshot";

export const kAttentionDebounceMs = 250;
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
  private timer: ReturnType<typeof setTimeout> | undefined;
  private sent: string | null = null;

  constructor(private readonly inbox: NotificationInbox) {}

  // The window shows `shown` now.
  report(shown: OnScreen) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.send(attentionRequest(shown)), kAttentionDebounceMs);
  }

  stop() {
    clearTimeout(this.timer);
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
