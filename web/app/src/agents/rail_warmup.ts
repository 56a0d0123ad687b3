// The rail and the Agents home in outline, laid out once out of sight when
// the window asks a while after it starts, unless the screen has been drawn
// by then: the first layout of their styles and text costs the first visit
// to the Agents screen 150 to 250 milliseconds otherwise, a later one a
// tenth of that. Hidden from assistive technology, inert, gone a frame later.

import { afterPaint } from "./after_paint";

const kOutline = `
<div class="vz-agents-screen">
  <aside class="vz-agents-side">
    <div class="vz-agents-side-head">
      <h2 class="vz-agents-side-title">Agents</h2>
      <button type="button" class="vz-agents-new">New Agent</button>
    </div>
    <div class="vz-agents-rail-scroll">
      <ul class="vz-agents-rail">
        <li class="vz-agents-rail-row" data-pinned="">
          <button type="button" class="vz-agents-rail-item">
            <span class="vz-agent-avatar" data-form="circle" data-swatch="1">A</span>
            <span class="vz-agents-rail-text">
              <span class="vz-agents-rail-name">Agent 0123456789</span>
              <span class="vz-agents-rail-detail">Claude Code</span>
            </span>
            <span class="vz-agents-rail-badge" data-kind="needs-you">Needs you</span>
          </button>
          <button type="button" class="vz-agents-rail-pin" aria-pressed="true">\u2605</button>
        </li>
        <li class="vz-agents-rail-row vz-agents-rail-break">
          <button type="button" class="vz-agents-rail-item">
            <span class="vz-agent-avatar" data-form="none">B</span>
            <span class="vz-agents-rail-text">
              <span class="vz-agents-rail-name">Agent 0123456789</span>
              <span class="vz-agents-rail-detail">Codex</span>
            </span>
            <span class="vz-agents-rail-badge" data-kind="running">1 running</span>
          </button>
          <button type="button" class="vz-agents-rail-pin" aria-pressed="false">\u2606</button>
        </li>
      </ul>
    </div>
    <button type="button" class="vz-agents-home-link">All Agents</button>
  </aside>
  <div class="vz-agents-main">
    <section class="vz-page">
      <h1 class="vz-page-title">Agents</h1>
      <ul class="vz-list vz-agents-home-list">
        <li class="vz-list-row">
          <button type="button" class="vz-list-name vz-link-button">Agent 0123456789</button>
          <span class="vz-list-detail">Claude Code \u00b7 Measures 0123456789</span>
        </li>
      </ul>
      <p class="vz-muted">1,234 more Agents are on the rail.</p>
      <h2 class="vz-section-title">Workspaces</h2>
      <p class="vz-empty">No workspaces yet.</p>
    </section>
  </div>
</div>`;

let warmed = false;

// Lays the outline out once, after the next frame; a screen shown before
// then has done the work itself (`markRailWarm`).
export function warmRail(): void {
  afterPaint(() => {
    if (warmed) return;
    warmed = true;
    const holder = document.createElement("div");
    holder.className = "vz-agents-rail-warmup";
    holder.setAttribute("aria-hidden", "true");
    holder.inert = true;
    holder.innerHTML = kOutline;
    document.body.appendChild(holder);
    void holder.offsetHeight;
    afterPaint(() => holder.remove());
  });
}

export function markRailWarm(): void {
  warmed = true;
}
