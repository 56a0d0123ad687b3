// The rail and the Agents home in outline, laid out and painted once out of
// sight when the window asks soon after it starts, unless the screen has
// been drawn by then (shared/outline_warmup.ts): without it the first visit
// to the Agents screen pays 150 to 250 milliseconds, a later one a tenth of
// that, mostly for meeting the screen's fonts for the first time.

import { outlineWarmup } from "../shared/outline_warmup";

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

const rail = outlineWarmup("vz-agents-rail-warmup", kPieces);

// Lays the outline out once, starting after the next frame; stops as soon as
// the screen has been drawn (`markRailWarm`), which did the work itself.
export const warmRail: () => void = rail.warm;

// The screen has been drawn: the outline has nothing left to warm.
export const markRailWarm: () => void = rail.markWarm;
