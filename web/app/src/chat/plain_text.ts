// Markdown shown as text where it is not rendered (a search snippet, an
// Agent's activity line), and the words of a search marked in a snippet.
// Both take pieces cut out of longer text, so a marker whose partner was
// cut off goes as well.

const kLink = /!?\[([^\]\n]*)\]\([^)\s]*(?:\s+"[^"]*")?\)/g;
const kReferenceLink = /!?\[([^\]\n]+)\]\[[^\]\n]*\]/g;
const kCode = /`+([^`]*)`+/g;
// Emphasis and strike-through markers standing at the edge of a word; one
// inside a word (snake_case, 2*3) is text.
const kOpening = /(^|[\s([{"'])(?:[*_~]+)(?=\S)/g;
const kClosing = /(\S)(?:[*_~]+)(?=$|[\s)\]}"'.,;:!?])/g;
const kDoubled = /\*\*|__|~~/g;
// Block markers at the start of a line, or where a flattened line put a
// space in place of its break.
const kBlock = /(^|\n)[ \t]*(?:#{1,6}[ \t]+|>[ \t]?|[-*+][ \t]+|\d+[.)][ \t]+)/g;
const kInlineHeading = /(^|\s)#{1,6}\s+/g;
const kEscape = /\\([\\`*_{}[\]()#+\-.!~>|])/g;

export function markdownAsText(text: string): string {
  const escaped: string[] = [];
  return text
    .replace(kEscape, (_, character: string) => {
      escaped.push(character);
      return `\u0000${escaped.length - 1}\u0000`;
    })
    .replace(kCode, "$1")
    .replace(kLink, "$1")
    .replace(kReferenceLink, "$1")
    .replace(kBlock, "$1")
    .replace(kInlineHeading, "$1")
    .replace(kDoubled, "")
    .replace(kOpening, "$1")
    .replace(kClosing, "$1")
    .replace(/\u0000(\d+)\u0000/g, (_, index: string) => escaped[Number(index)] ?? "");
}

export interface TextPiece {
  text: string;
  match: boolean;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// The text in pieces, the words of `query` (any of them, in any letter
// case) marked, as the search matched them.
export function markMatches(text: string, query: string): TextPiece[] {
  const terms = [...new Set(query.trim().split(/\s+/).filter((term) => term !== ""))].sort((a, b) => b.length - a.length);
  if (terms.length === 0 || text === "") return text === "" ? [] : [{ text, match: false }];
  const pattern = new RegExp(terms.map(escapeRegExp).join("|"), "giu");
  const pieces: TextPiece[] = [];
  let at = 0;
  for (const found of text.matchAll(pattern)) {
    const start = found.index;
    if (start > at) pieces.push({ text: text.slice(at, start), match: false });
    pieces.push({ text: found[0], match: true });
    at = start + found[0].length;
  }
  if (at < text.length) pieces.push({ text: text.slice(at), match: false });
  return pieces;
}
