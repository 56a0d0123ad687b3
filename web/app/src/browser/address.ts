// What the address field makes of the text typed into it. The page's own
// WHATWG `URL` parser normalises it; a text without a scheme ("example.com",
// "localhost:5173/app") is taken as an https address. Which schemes may load
// is the core's decision: a text with another scheme is passed on as typed
// (normalised), and the core's refusal is what the pane shows.

export type Address = { ok: true; url: string } | { ok: false; message: string };

export const kEmptyAddressMessage = "Type a web address to open.";
export const kUnreadableAddressMessage = "That is not a web address.";

// A scheme and its colon at the start of the text. "localhost:3000" looks
// like one too: a colon followed by a port is a host's, not a scheme's.
const kScheme = /^([a-z][a-z0-9+.-]*):(.*)$/is;
const kPortAfterColon = /^\d+(?:[/?#]|$)/;

export function normaliseAddress(typed: string): Address {
  const text = typed.trim();
  if (text === "") return { ok: false, message: kEmptyAddressMessage };
  const scheme = kScheme.exec(text);
  const hasScheme = scheme !== null && !kPortAfterColon.test(scheme[2]!);
  const candidate = hasScheme ? text : `https://${text}`;
  // A space inside a host name, say, fails to parse.
  if (!URL.canParse(candidate)) return { ok: false, message: kUnreadableAddressMessage };
  const url = new URL(candidate);
  if (!hasScheme && url.hostname === "") return { ok: false, message: kUnreadableAddressMessage };
  return { ok: true, url: url.href };
}
