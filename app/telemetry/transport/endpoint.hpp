#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vz::app::telemetry {

// The ingest endpoint of the hosted error tracker, read from its setting:
// "https://<public key>@<host>[:port][/<path>]/<project id>", where the
// public key is 32 lower-case hex digits and the project id is a number.
struct Endpoint {
  std::string public_key;
  std::string project_id;
  std::string store_url;  // where envelopes are posted

  // The authentication header value that goes with every post.
  std::string auth_header(std::string_view client_name) const;
};

// nullopt for anything that is not exactly such a URL (then the client has
// no endpoint and nothing leaves the machine). "http:" is accepted only for a
// service on this machine (allows_plain_http): reports carry failure details
// and the key, and never cross a network in the clear.
std::optional<Endpoint> parse_endpoint(std::string_view text);

// True for an "http:" URL whose host is a loopback address (127.0.0.0/8,
// ::1) or "localhost".
bool allows_plain_http(std::string_view url);

}  // namespace vz::app::telemetry
