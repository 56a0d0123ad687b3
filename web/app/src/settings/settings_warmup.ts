// The Settings page in outline, laid out and painted once out of sight soon
// after the window starts, unless the page has been drawn by then
// (shared/outline_warmup.ts): without it the page's first showing spends a
// few hundred milliseconds meeting its fonts, numerals, form controls and
// palette cards, a later showing a fraction of that. Nothing in it asks the
// core anything.

import { outlineWarmup } from "../shared/outline_warmup";
import { palettesOf } from "../theme/palettes";
import { engineLabels } from "./token_usage";

const palettePiece = (appearance: "dark" | "light") =>
  `<div class="vz-palettes">` +
  palettesOf(appearance)
    .map(
      (palette, index) =>
        `<button type="button" class="vz-palette" aria-checked="${index === 0}"><span class="vz-swatch">` +
        `<span style="background: ${palette.canvas}"></span><span style="background: ${palette.accent}"></span></span>` +
        `${palette.label}</button>`,
    )
    .join("") +
  `</div>`;

const usageTablePiece =
  `<fieldset class="vz-setting"><legend>Token usage</legend><table class="vz-usage-table"><thead><tr>` +
  ["Program", "Today", "7 days", "30 days", "All time", "Active days"].map((head) => `<th scope="col">${head}</th>`).join("") +
  `</tr></thead><tbody>` +
  Object.values(engineLabels)
    .map((label) => `<tr><th scope="row">${label}</th><td>\u2026</td><td>420,000</td><td>2,940,000</td><td>12,345,678</td><td>30</td></tr>`)
    .join("") +
  `</tbody></table></fieldset>`;

const chartPiece =
  `<svg class="vz-usage-chart" viewBox="0 0 600 120">` +
  Array.from({ length: 30 }, (_, day) => `<rect x="${day * 20 + 1}" y="${20 + (day % 5) * 10}" width="18" height="${100 - (day % 5) * 10}" fill="currentColor"></rect>`).join("") +
  `</svg>`;

// In the order the page shows them, each with the page's own elements and
// classes so that it meets the same fonts.
const kPieces = [
  `<h1 class="vz-page-title">Settings</h1>`,
  `<fieldset class="vz-setting"><legend>Appearance</legend><div class="vz-choice">` +
    `<label class="vz-radio"><input type="radio" checked>Dark</label><label class="vz-radio"><input type="radio">Light</label></div></fieldset>`,
  palettePiece("dark"),
  palettePiece("light"),
  `<div class="vz-row"><button type="button" class="vz-button">\u2212</button><output class="vz-zoom-value">100%</output>` +
    `<button type="button" class="vz-button" disabled>Reset</button><span class="vz-hint">Ctrl+= and Ctrl+\u2212 zoom, Ctrl+0 resets.</span></div>`,
  `<p>Terminals run inside Velmora and end when it quits.</p>` +
    `<label class="vz-check"><input type="checkbox">Keep terminals running after Velmora quits</label>` +
    `<label class="vz-check"><input type="checkbox" checked>Save terminal scrollback on this computer</label>`,
  `<h3 class="vz-subtitle">Sessions</h3><p class="vz-empty">The terminal host holds no sessions.</p>`,
  usageTablePiece,
  chartPiece,
  `<div class="vz-provider"><h3 class="vz-provider-title">Claude Code</h3><p class="vz-muted">No Claude Code accounts yet.</p>` +
    `<button type="button" class="vz-button">Add Claude Code account</button></div>`,
  `<p class="vz-hint">Reading the agent programs' logs\u2026</p><p class="vz-error">The hosted service could not be reached.</p>` +
    `<p>Working offline, no account</p>`,
];

const settings = outlineWarmup("vz-page vz-settings-warmup", kPieces);

// Lays the outline out once, starting after the next frame; stops as soon as
// the page has been drawn (`markSettingsWarm`).
export const warmSettings: () => void = settings.warm;

// The page has been drawn: the outline has nothing left to warm.
export const markSettingsWarm: () => void = settings.markWarm;
