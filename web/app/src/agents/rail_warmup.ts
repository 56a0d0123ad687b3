// The rail and the Agents home in outline, laid out and painted once out of
// sight when the window asks soon after it starts, unless the screen has
// been drawn by then. Most of what the first visit to the Agents screen pays
// otherwise (150 to 250 milliseconds, a later one a tenth of that) is the
// page meeting each of their font sizes and weights for the first time: each
// new one is looked up through every family of the font list that the
// machine lacks, and its text is drawn for the first time. The outline comes
// in pieces of about one font each, a few per frame while they are quick, so
// the window never waits long on it. Hidden from assistive technology, inert,
// gone a frame after its last piece.

import { afterPaint } from "./after_paint";

// Each with the elements and classes of the screen's own markup, so that it
// meets the same fonts; their order is the order the screen shows them in.
const kPieces = [
  // The rail's head.
  `<h2 class="vz-agents-side-title">Agents</h2><button type="button" class="vz-agents-new">New Agent</button>`,
  // A rail row: name and program, avatar, activity and pin.
  `<span class="vz-agents-rail-text"><span class="vz-agents-rail-name">Agent 0123456789</span>` +
    `<span class="vz-agents-rail-detail">Claude Code</span></span>`,
  `<span class="vz-agent-avatar" data-form="circle" data-swatch="1">A</span>` +
    `<span class="vz-agent-avatar" data-form="none">B</span>`,
  `<span class="vz-agents-rail-badge" data-kind="needs-you">Needs you</span>` +
    `<span class="vz-agents-rail-badge" data-kind="running">1 running</span>`,
  `<button type="button" class="vz-agents-rail-pin" aria-pressed="true">\u2605</button>` +
    `<button type="button" class="vz-agents-rail-pin" aria-pressed="false">\u2606</button>` +
    `<button type="button" class="vz-agents-home-link">All Agents</button>`,
  // The home.
  `<h1 class="vz-page-title">Agents</h1>`,
  `<ul class="vz-list vz-agents-home-list"><li class="vz-list-row">` +
    `<button type="button" class="vz-list-name vz-link-button">Agent 0123456789</button>` +
    `<span class="vz-list-detail">Claude Code \u00b7 Measures 0123456789</span></li></ul>` +
    `<p class="vz-muted">1,234 more Agents are on the rail.</p>`,
  `<h2 class="vz-section-title">Workspaces</h2><p class="vz-empty">No workspaces yet.</p>`,
];

// A frame's share: pieces are laid out one after another until this much
// time has gone, then the rest wait for the next frame.
const kSliceMs = 4;

let asked = false;
let warmed = false;

// Lays the outline out once, starting after the next frame; stops as soon as
// the screen has been drawn (`markRailWarm`), which did the work itself.
export function warmRail(): void {
  if (asked) return;
  asked = true;
  let holder: HTMLDivElement | null = null;
  let next = 0;
  const step = () => {
    if (warmed || next === kPieces.length) {
      holder?.remove();
      warmed = true;
      return;
    }
    if (holder === null) {
      holder = document.createElement("div");
      holder.className = "vz-agents-rail-warmup";
      holder.setAttribute("aria-hidden", "true");
      holder.inert = true;
      document.body.appendChild(holder);
    }
    const start = performance.now();
    do {
      holder.insertAdjacentHTML("beforeend", kPieces[next++]!);
      void holder.offsetHeight;
    } while (next < kPieces.length && performance.now() - start < kSliceMs);
    afterPaint(step);
  };
  afterPaint(step);
}

// The screen has been drawn: the outline has nothing left to warm.
export function markRailWarm(): void {
  warmed = true;
}
