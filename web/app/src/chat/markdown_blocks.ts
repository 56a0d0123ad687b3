// A reply's Markdown cut into top-level blocks that parse apart exactly as
// they parse together, so that a reply arriving piece by piece re-parses
// only its last block rather than the whole text on every piece.
//
// A cut falls only outside a fenced code block, before a line that starts a
// new top-level block that cannot continue the one before: after a blank
// line, a line that is not indented (no list item, indented code or lazy
// text goes on) and is not a list item (which would join the list before it
// and loosen it); or, blank line or not, a code fence that is not indented
// (a fence ends the paragraph, list or quote before it). Text with
// constructs that reach across blocks is never cut: a link reference
// definition (it applies to the whole document) or raw HTML (some HTML
// blocks run over blank lines).
//
// A block that is one fenced code block, alone, can be shown as its code's
// text (fencedCode), so that a long listing arriving piece by piece needs no
// parse of the whole listing for each piece.

export interface MarkdownBlocks {
  text: string;
  blocks: string[];
}

const kBlank = /^[ \t]*$/;
const kOpeningFence = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const kListItem = /^(?:[*+-]|\d{1,9}[.)])(?:[ \t]|$)/;
// Conservative: any line whose first character after spaces, quote and
// list markers is "<" might open an HTML block.
const kMaybeHtml = /^[\s>*+\-\d.)]*</;

interface Fence {
  char: string;
  length: number;
}

function openingFence(line: string): Fence | null {
  const opening = kOpeningFence.exec(line);
  // A backtick fence's info string holds no backtick; such a line is text.
  if (opening === null || (opening[1]![0] === "`" && opening[2]!.includes("`"))) return null;
  return { char: opening[1]![0]!, length: opening[1]!.length };
}

function closesFence(line: string, fence: Fence): boolean {
  const closing = /^ {0,3}(`+|~+)[ \t]*$/.exec(line);
  return closing !== null && closing[1]![0] === fence.char && closing[1]!.length >= fence.length;
}

// The offsets in `text`, from `from` (a line start outside any fence) on,
// where a new block starts; null when the text must stay whole.
function blockStarts(text: string, from: number): number[] | null {
  const starts: number[] = [];
  let fence: Fence | null = null;
  let previousBlank = false;
  // Blank lines alone make no block of their own.
  let content = false;
  let at = from;
  while (at < text.length) {
    const end = text.indexOf("\n", at);
    const lineEnd = end === -1 ? text.length : end;
    const line = text.slice(at, lineEnd);
    if (fence !== null) {
      if (closesFence(line, fence)) fence = null;
      previousBlank = false;
    } else if (kBlank.test(line)) {
      previousBlank = true;
    } else {
      if (kMaybeHtml.test(line)) return null;
      // Only before a whole line: its first characters alone may not tell
      // a list item ("1" of "1. ") from text.
      const whole = end !== -1;
      const opening = openingFence(line);
      const indented = /^[ \t]/.test(line);
      if (content && whole && !indented && ((previousBlank && !kListItem.test(line)) || opening !== null)) starts.push(at);
      content = true;
      if (opening !== null) fence = opening;
      previousBlank = false;
    }
    at = lineEnd + 1;
  }
  return starts;
}

function cut(text: string, from: number, starts: number[]): string[] {
  const edges = [from, ...starts, text.length];
  return edges.slice(0, -1).map((start, i) => text.slice(start, edges[i + 1]));
}

// The blocks of `text`. Given the blocks of the text before it, and `text`
// only adds to that text, the earlier blocks but the last are kept (the same
// strings, so their rendering is reused) and only the rest is looked at.
export function markdownBlocks(text: string, previous?: MarkdownBlocks): MarkdownBlocks {
  if (text.includes("]:")) return { text, blocks: [text] };
  if (previous && previous.blocks.length > 1 && text.startsWith(previous.text)) {
    const kept = previous.blocks.slice(0, -1);
    const from = kept.reduce((sum, block) => sum + block.length, 0);
    const starts = blockStarts(text, from);
    if (starts !== null) return { text, blocks: [...kept, ...cut(text, from, starts)] };
    return { text, blocks: [text] };
  }
  const starts = blockStarts(text, 0);
  return { text, blocks: starts === null ? [text] : cut(text, 0, starts) };
}

// The first of `blocks` (the pieces of one text, in order) from which the
// rest holds at most `limit` characters: the start of the text's end that a
// long reply shows. `blocks.length` when its last block alone is longer.
export function firstShownBlock(blocks: readonly string[], limit: number): number {
  let length = 0;
  let first = blocks.length;
  while (first > 0 && length + blocks[first - 1]!.length <= limit) length += blocks[--first]!.length;
  return first;
}

// At most the last `limit` characters of `text`, from the start of a line
// where one begins in them, never from the middle of a character.
export function plainTail(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let start = text.length - limit;
  const line = text.indexOf("\n", start - 1);
  if (line !== -1 && line + 1 < text.length) start = line + 1;
  const unit = text.charCodeAt(start);
  if (unit >= 0xdc00 && unit <= 0xdfff) start++;
  return text.slice(start);
}

// A block that is one fenced code block and nothing more (blank lines aside):
// its opening line and the text its code element holds, as the whole
// text's rendering has it. Null for any other block, and for fences whose
// content Markdown changes on the way (an indented fence takes indentation
// off its lines; carriage returns and NUL are rewritten).
export function fencedCode(block: string): { opening: string; code: string } | null {
  if (block.includes("\r") || block.includes("\0")) return null;
  const firstEnd = block.indexOf("\n");
  const opening = firstEnd === -1 ? block : block.slice(0, firstEnd);
  const fence = /^[`~]/.test(opening) ? openingFence(opening) : null;
  if (fence === null) return null;
  if (firstEnd === -1) return { opening, code: "" };
  // The content runs to the closing line, or to the end of an open fence;
  // its last line break ends the content's last line.
  let contentEnd = block.length;
  let at = firstEnd + 1;
  while (at < block.length) {
    const end = block.indexOf("\n", at);
    const lineEnd = end === -1 ? block.length : end;
    if (closesFence(block.slice(at, lineEnd), fence)) {
      if (!/^[ \t\n]*$/.test(block.slice(lineEnd))) return null;
      contentEnd = at;
      break;
    }
    at = lineEnd + 1;
  }
  let content = block.slice(firstEnd + 1, contentEnd);
  if (content.endsWith("\n")) content = content.slice(0, -1);
  return { opening, code: content === "" ? "" : `${content}\n` };
}
