// What the core accepts as a prompt, checked as the user types so that the
// send button can say why it is off.

export const kPromptMaxBytes = 262_144;
export const kPromptMaxGraphemes = 64_000;

// Control characters other than tab, line feed and carriage return.
const kForbidden = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;

const encoder = new TextEncoder();

function graphemes(text: string): number {
  if (typeof Intl.Segmenter !== "function") return [...text].length;
  let count = 0;
  for (const _ of new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)) count++;
  return count;
}

// Null when the prompt can be sent, else the sentence to show.
export function promptProblem(prompt: string): string | null {
  const trimmed = prompt.trim();
  if (trimmed.length === 0) return "Type a message to send.";
  if (kForbidden.test(trimmed)) return "The message holds a control character that cannot be sent.";
  if (encoder.encode(trimmed).length > kPromptMaxBytes) return "The message is longer than 256 KiB.";
  // Graphemes are counted only when the text could be that long.
  if (trimmed.length > kPromptMaxGraphemes && graphemes(trimmed) > kPromptMaxGraphemes)
    return "The message is longer than 64,000 characters.";
  return null;
}
