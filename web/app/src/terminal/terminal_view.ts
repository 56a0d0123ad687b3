// The screen of a terminal pane: xterm.js with its fit addon, behind a small
// interface so the pane's logic runs in tests against a stand-in.

import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";

import { findFileLinks } from "../shell/file_links";
import type { TerminalSize } from "./terminal_commands";

export interface TerminalView {
  open(element: HTMLElement): void;
  // Paints `bytes`; `painted` runs once they are parsed.
  write(bytes: Uint8Array | string, painted?: () => void): void;
  onData(listener: (data: string) => void): void;
  onResize(listener: (size: TerminalSize) => void): void;
  // Fits the grid to the element; null while the element has no size.
  fit(): TerminalSize | null;
  // Sets the grid to `size` whatever the element's.
  resize(size: TerminalSize): void;
  size(): TerminalSize;
  focus(): void;
  selection(): string;
  paste(text: string): void;
  // Keys the view should leave to the page (return false to keep them from
  // the terminal).
  filterKeys(filter: (event: KeyboardEvent) => boolean): void;
  // Shows path-like words of the screen as links; a click hands the word
  // (with the line after it, if any) to `follow`.
  linkFiles?(follow: (text: string) => void): void;
  // Hears the shell integration's mark that a command ended.
  onCommandEnd?(listener: () => void): void;
  dispose(): void;
}

export type ViewFactory = () => TerminalView;

// Rows a pane keeps above the screen.
export const kScrollbackRows = 10_000;

// The terminal's fonts, first choice first. Symbola (scripts/install-deps)
// draws the symbols the agent programs use that the monospace fonts lack,
// "⏵" and "⎿" among them.
export const kTerminalFonts = '"DejaVu Sans Mono", "Ubuntu Mono", "Noto Sans Mono", "Symbola", monospace';

export const createXtermView: ViewFactory = () => {
  const terminal = new Terminal({
    scrollback: kScrollbackRows,
    fontFamily: kTerminalFonts,
    fontSize: 13,
    cursorBlink: false,
    theme: themeFromPage(),
  });
  const fitter = new FitAddon();
  terminal.loadAddon(fitter);
  let element: HTMLElement | null = null;
  return {
    open(target) {
      element = target;
      terminal.open(target);
    },
    write: (bytes, painted) => terminal.write(bytes, painted),
    onData: (listener) => void terminal.onData(listener),
    onResize: (listener) => void terminal.onResize(({ cols, rows }) => listener({ columns: cols, rows })),
    fit() {
      if (element === null || element.clientWidth === 0 || element.clientHeight === 0) return null;
      const proposed = fitter.proposeDimensions();
      if (proposed === undefined || !Number.isFinite(proposed.cols) || !Number.isFinite(proposed.rows)) return null;
      fitter.fit();
      return { columns: terminal.cols, rows: terminal.rows };
    },
    resize: ({ columns, rows }) => terminal.resize(columns, rows),
    size: () => ({ columns: terminal.cols, rows: terminal.rows }),
    focus: () => terminal.focus(),
    selection: () => terminal.getSelection(),
    paste: (text) => terminal.paste(text),
    filterKeys: (filter) => terminal.attachCustomKeyEventHandler(filter),
    linkFiles(follow) {
      terminal.registerLinkProvider({
        provideLinks(row, answer) {
          const text = terminal.buffer.active.getLine(row - 1)?.translateToString(true) ?? "";
          const links = findFileLinks(text).map((found) => ({
            range: { start: { x: found.start + 1, y: row }, end: { x: found.start + found.shown.length, y: row } },
            text: found.shown,
            activate: (_event: MouseEvent, linked: string) => follow(linked),
          }));
          answer(links.length > 0 ? links : undefined);
        },
      });
    },
    onCommandEnd(listener) {
      // OSC 133;D[;status[;token]]: the mark is only heard, never kept from
      // the screen's own handling.
      terminal.parser.registerOscHandler(kPromptMarks, (data) => {
        if (isCommandEnd(data)) listener();
        return false;
      });
    },
    dispose: () => terminal.dispose(),
  };
};

// The shell integration's prompt marks (FinalTerm's, as the scripts write them).
const kPromptMarks = 133;

export const isCommandEnd = (data: string) => data === "D" || data.startsWith("D;");

// The terminal's colours from the palette tokens in force.
function themeFromPage() {
  const style = getComputedStyle(document.documentElement);
  const token = (name: string) => style.getPropertyValue(name).trim() || undefined;
  return {
    background: token("--vz-canvas"),
    foreground: token("--vz-text"),
    cursor: token("--vz-accent"),
    selectionBackground: token("--vz-hover"),
  };
}
