#pragma once

// Web addresses as a browser reads them: Boost.URL parses the text, and the
// few rules in which a browser's URL parser differs from the generic URI
// grammar are applied on top, so that every check and every comparison of
// an address (sign-in pages, plugin services, the relay's request proofs)
// sees the form the browser and the service see:
//   - the scheme and a domain host are lower-cased;
//   - an empty port (":" with no digits) and the scheme's default port
//     (80 for http, 443 for https) leave no port at all;
//   - an empty path of http or https is "/";
//   - a query is decoded as a form: "&"-separated pairs, empty pieces
//     skipped, the name ending at the first "=", "+" read as a space, and
//     percent escapes decoded (a malformed escape stays as it is).
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vz::core {

struct WebUrl {
  std::string scheme;  // lower case
  bool has_user = false;
  bool has_password = false;
  std::string host;                   // as written, a domain lower-cased
  bool host_is_ipv4 = false;          // four dotted decimal octets
  std::optional<std::uint16_t> port;  // none when absent or the default
  std::string path;
  std::optional<std::string> query;  // raw, without "?"
  bool has_fragment = false;
  std::string serialized;  // the whole address in this form
};

// An absolute URL with a host, or none.
std::optional<WebUrl> parse_web_url(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The decoded name and value pairs of a form-encoded query, in order.
FormPairs decode_form(std::string_view query);

}  // namespace vz::core
