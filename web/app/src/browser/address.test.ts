import { describe, expect, it } from "vitest";

import { kEmptyAddressMessage, kUnreadableAddressMessage, normaliseAddress } from "./address";

describe("the address field", () => {
  it.each([
    ["a bare host", "example.com", "https://example.com/"],
    ["a host with a path", "example.com/docs?q=1#top", "https://example.com/docs?q=1#top"],
    ["a host and port", "localhost:5173", "https://localhost:5173/"],
    ["a host, port and path", "127.0.0.1:8080/app", "https://127.0.0.1:8080/app"],
    ["an http address, kept", "http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"],
    ["surrounding blanks", "  https://example.com  ", "https://example.com/"],
    ["an upper-case scheme and host", "HTTPS://EXAMPLE.COM/A", "https://example.com/A"],
    ["a space in the path", "example.com/a b", "https://example.com/a%20b"],
    ["an international name", "bücher.example", "https://xn--bcher-kva.example/"],
    // The core decides which schemes load; the field passes them on.
    ["a script address", "javascript:alert(1)", "javascript:alert(1)"],
    ["a file address", "file:///etc/passwd", "file:///etc/passwd"],
  ])("reads %s", (_, typed, url) => {
    expect(normaliseAddress(typed)).toEqual({ ok: true, url });
  });

  it.each([
    ["nothing", "", kEmptyAddressMessage],
    ["blanks", "   ", kEmptyAddressMessage],
    ["a space in the host", "exa mple.com", kUnreadableAddressMessage],
    ["a bad port", "example.com:99999", kUnreadableAddressMessage],
  ])("refuses %s", (_, typed, message) => {
    expect(normaliseAddress(typed)).toEqual({ ok: false, message });
  });
});
