// Tells the core where a pane's surface is to sit and whether it shows,
// at most once per animation frame however often the pane asks (a divider
// drag moves the pane every pointer event). Asks that arrive while a call is
// out are folded into the newest and sent in a later frame, once that call
// answered, so the core always ends at the pane's last placement; a
// placement equal to the last one sent is not sent again.

import type { Bounds } from "./surface_client";

export interface Placement {
  bounds: Bounds;
  visible: boolean;
}

export type FrameScheduler = (callback: () => void) => void;

const nextFrame: FrameScheduler = (callback) => {
  requestAnimationFrame(() => callback());
};

export function samePlacement(a: Placement | null, b: Placement | null): boolean {
  if (a === null || b === null) return a === b;
  const [p, q] = [a.bounds, b.bounds];
  return a.visible === b.visible && p.x === q.x && p.y === q.y && p.width === q.width && p.height === q.height && p.zoom === q.zoom;
}

export class Presenter {
  private wanted: Placement | null = null;
  private sent: Placement | null = null;
  private framed = false;
  private sending = false;
  private stopped = false;

  constructor(
    private readonly send: (placement: Placement) => Promise<boolean>,
    private readonly frame: FrameScheduler = nextFrame,
  ) {}

  // The placement the pane wants now; sent in the next frame.
  place(placement: Placement) {
    this.wanted = placement;
    this.schedule();
  }

  // Forgets what was sent: the next placement goes out even when it equals
  // it (a new surface starts hidden wherever the core put it).
  reset() {
    this.sent = null;
    if (this.wanted !== null) this.schedule();
  }

  stop() {
    this.stopped = true;
  }

  private schedule() {
    if (this.framed || this.sending || this.stopped) return;
    this.framed = true;
    this.frame(() => {
      this.framed = false;
      void this.flush();
    });
  }

  private async flush() {
    const placement = this.wanted;
    if (this.stopped || placement === null || samePlacement(placement, this.sent)) return;
    this.sending = true;
    let landed = false;
    try {
      landed = await this.send(placement);
    } finally {
      this.sending = false;
    }
    // A refused placement is tried again at the next change only.
    this.sent = landed ? placement : this.sent;
    if (!samePlacement(this.wanted, placement)) this.schedule();
  }
}
