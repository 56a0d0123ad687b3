// A reply's Markdown cut into top-level blocks that parse apart exactly as
// they parse together, so that a reply arriving piece by piece re-parses
// only its last block rather than the whole text on every piece.
//
// A cut falls only on a blank line outside a fenced code block whose next
// line starts a new top-level block that cannot continue the one before: it
// is not indented (no list item, indented code or lazy text goes on) and is
// not a list item (which would join the list before it and loosen it). Text
// with constructs that reach across blocks is never cut: a link reference
// definition (it applies to the whole document) or raw HTML (some HTML
// blocks run over blank lines).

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

// The offsets in `text`, from `from` (a line start outside any fence) on,
// where a new block starts; null when the text must stay whole.
function blockStarts(text: string, from: number): number[] | null {
  const starts: number[] = [];
  let fence: { char: string; length: number } | null = null;
  let previousBlank = false;
  // Blank lines alone make no block of their own.
  let content = false;
  let at = from;
  while (at < text.length) {
    const end = text.indexOf("\n", at);
    const lineEnd = end === -1 ? text.length : end;
    const line = text.slice(at, lineEnd);
    if (fence !== null) {
      const closing = /^ {0,3}(`+|~+)[ \t]*$/.exec(line);
      if (closing && closing[1]![0] === fence.char && closing[1]!.length >= fence.length) fence = null;
      previousBlank = false;
    } else if (kBlank.test(line)) {
      previousBlank = true;
    } else {
      if (kMaybeHtml.test(line)) return null;
      // Only before a whole line: its first characters alone may not tell
      // a list item ("1" of "1. ") from text.
      const whole = end !== -1;
      if (previousBlank && content && whole && !/^[ \t]/.test(line) && !kListItem.test(line)) starts.push(at);
      content = true;
      const opening = kOpeningFence.exec(line);
      // A backtick fence's info string holds no backtick; such a line is text.
      if (opening && !(opening[1]![0] === "`" && opening[2]!.includes("`"))) {
        fence = { char: opening[1]![0]!, length: opening[1]!.length };
      }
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
