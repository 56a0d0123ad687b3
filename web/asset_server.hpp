#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/asset_map.hpp"
#include "web/content_security_policy.hpp"

// Answers the web view's requests to the application origin from the
// embedded asset map. No file is ever read from disk: a path that names no
// asset is answered with "/index.html", so the front end's own routes (deep
// links) load the application.
namespace vz::web {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  // Besides the content type, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string resolved_key;  // empty on status 500
};

struct AssetServerOptions {
  std::string_view origin;  // "velmora://localhost", no trailing slash
  std::string_view policy;  // the content security policy in force
  NoncePlaceholders placeholders;
  NonceSource next_nonce = secure_nonce;
};

// The asset key a request URL asks for: query and fragment cut, origin
// removed, one trailing "/" dropped, percent-decoded (ill-formed UTF-8
// becomes U+FFFD), "/index.html" for the bare origin.
std::string asset_key_for_request(std::string_view url, std::string_view origin);

// The media type of an asset, from its key's extension and, for an unknown
// extension, from its first bytes.
std::string_view content_type_for(std::string_view key, std::string_view bytes);

// Pure: answers one request. HTML pages carry the policy header; nothing
// else does. Any thread.
AssetResponse answer_asset_request(const AssetMap& assets, std::string_view url, const AssetServerOptions& options);

}  // namespace vz::web
