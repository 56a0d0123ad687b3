// The board in outline, laid out and painted once out of sight when the
// window readies the board's code soon after it starts, unless the board has
// been drawn by then (shared/outline_warmup.ts): its first visit otherwise
// pays a frame of 100 to 300 milliseconds under software drawing for meeting
// the board's fonts, columns and cards for the first time.

import { outlineWarmup } from "../shared/outline_warmup";

// Each with the elements and classes of the board's own markup, so that it
// meets the same fonts; their order is the order the board shows them in.
// Not the board page's own class: nothing that looks for the board finds it.
const page = (inner: string) => `<section class="vz-page">${inner}</section>`;
const kPieces = [
  // The head and its actions.
  page(
    `<header class="vz-board-head"><h1>Tickets</h1><button type="button">New task</button>` +
      `<button type="button">Connections</button><button type="button">Reload</button></header>`,
  ),
  // The filters.
  page(
    `<div class="vz-board-filters" role="search"><label>Project<select><option>All projects</option></select></label>` +
      `<label>Search<input type="search"></label>` +
      `<label class="vz-board-check"><input type="checkbox">Archived</label></div>`,
  ),
  // A column's head, and a card with its stage and run.
  page(
    `<div class="vz-board-body"><div class="vz-board-columns"><section class="vz-board-column">` +
      `<h2>In Progress <span class="vz-board-count">1234</span></h2>` +
      `<div class="vz-board-cards"><ul><li><button type="button" class="vz-board-card" aria-pressed="false">` +
      `<span class="vz-board-card-head"><span class="vz-board-card-id">ZTH-1234</span>` +
      `<span class="vz-board-card-stage">2 stage of ZTH-12</span><span class="vz-board-card-run">Running</span></span>` +
      `<span class="vz-board-card-title">Task 0123456789</span></button></li></ul></div></section></div></div>`,
  ),
];

const board = outlineWarmup("vz-board-warmup", kPieces);

// Lays the outline out once, starting after the next frame; stops as soon as
// the board has been drawn (`markBoardWarm`), which did the work itself.
export const warmBoard: () => void = board.warm;

// The board has been drawn: the outline has nothing left to warm.
export const markBoardWarm: () => void = board.markWarm;
