import { describe, expect, it } from "vitest";

import { kEmptyAddressMessage, kUnreadableAddressMessage, normaliseAddress } from "./address";

describe("the address field", () => {
  it.each([
    ["a bare host", "example.com", "https://example.com/"],
    ["a host with a path", "example.com/docs?q=1#top", "https://example.com/docs?q=1#top"],
    ["a host and port", "example.com:8443", "https://example.com:8443/"],
    ["a host on port 80", "example.com:80/x", "https://example.com:80/x"],
    // A local address typed bare is http, as browsers take it.
    ["localhost", "localhost", "http://localhost/"],
    ["localhost and port", "localhost:5173", "http://localhost:5173/"],
    ["localhost in capitals", "LOCALHOST:3000/app", "http://localhost:3000/app"],
    ["a loopback address, port and path", "127.0.0.1:8000/index.html", "http://127.0.0.1:8000/index.html"],
    ["another loopback address", "127.1.2.3", "http://127.1.2.3/"],
    ["a short loopback address", "127.1:9000", "http://127.0.0.1:9000/"],
    ["the IPv6 loopback address", "[::1]:8080/a", "http://[::1]:8080/a"],
    ["a name under .localhost", "app.localhost:4000", "http://app.localhost:4000/"],
    ["a local port 443", "localhost:443", "http://localhost:443/"],
    ["a local port 80", "localhost:80/x", "http://localhost/x"],
    ["a name that only starts like one", "localhost.example.com", "https://localhost.example.com/"],
    ["a name that only ends like one", "notlocalhost", "https://notlocalhost/"],
    ["an address outside loopback", "10.0.0.1:8080", "https://10.0.0.1:8080/"],
    ["an https local address, kept", "https://localhost:8443/", "https://localhost:8443/"],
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
