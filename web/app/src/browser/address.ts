// What the address field makes of the text typed into it. The page's own
// WHATWG `URL` parser normalises it; a text without a scheme ("example.com",
// "localhost:5173/app") is taken as an https address, except that a local
// one (localhost, a name under .localhost, a loopback address) is taken as
// http, as browsers do: a server on this machine rarely speaks TLS. Which
// schemes may load is the core's decision: a text with another scheme is
// passed on as typed (normalised), and the core's refusal is what the pane
// shows.

export type Address = { ok: true; url: string } | { ok: false; message: string };

export const kEmptyAddressMessage = "Type a web address to open.";
export const kUnreadableAddressMessage = "That is not a web address.";

// A scheme and its colon at the start of the text. "localhost:3000" looks
// like one too: a colon followed by a port is a host's, not a scheme's.
const kScheme = /^([a-z][a-z0-9+.-]*):(.*)$/is;
const kPortAfterColon = /^\d+(?:[/?#]|$)/;

// A host the pane calls local: the parser has already lower-cased a name and
// written an IPv4 address out in full ("127.1" is 127.0.0.1).
export function isLocalHost(hostname: string): boolean {
  return hostname === "localhost" || hostname.endsWith(".localhost") || /^127\.\d+\.\d+\.\d+$/.test(hostname) || hostname === "[::1]";
}

export function normaliseAddress(typed: string): Address {
  const text = typed.trim();
  if (text === "") return { ok: false, message: kEmptyAddressMessage };
  const scheme = kScheme.exec(text);
  const hasScheme = scheme !== null && !kPortAfterColon.test(scheme[2]!);
  if (hasScheme) return URL.canParse(text) ? { ok: true, url: new URL(text).href } : { ok: false, message: kUnreadableAddressMessage };
  // Parsed as http first, so that a port typed for a local host stays: as
  // https, port 443 would be dropped as the default and then lost to http.
  // A space inside a host name, say, fails to parse.
  if (!URL.canParse(`http://${text}`)) return { ok: false, message: kUnreadableAddressMessage };
  const url = new URL(`http://${text}`);
  if (url.hostname === "") return { ok: false, message: kUnreadableAddressMessage };
  if (isLocalHost(url.hostname)) return { ok: true, url: url.href };
  return { ok: true, url: new URL(`https://${text}`).href };
}
