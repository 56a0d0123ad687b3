/*
 * Turns a request URL into a complete response from the embedded assets. The URL becomes a key,
 * resolve tries that key and its fallbacks, and the key that was found, not the one requested,
 * decides the content type and the policy. HTML pages also get a Content-Security-Policy header
 * built from their hashes. Failures are answered with status 500 and a short text.
 */
#include "web/asset_server.hpp"

#include <array>
#include <optional>

#include "libs/core/log.hpp"
#include "libs/core/text/percent_encoding.hpp"

namespace vz::web {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct Resolved {
  std::string key;
  std::string bytes;
};

// Tries the exact key first and the index page last. "/settings" is looked up as "/settings",
// "/settings.html", "/settings/index.html" and then "/index.html", so a path known only to the
// front end still opens the application. An unknown image path ends at the index page in the same
// way.
std::optional<Resolved> resolve(const AssetMap& assets, const std::string& key) {
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto bytes = assets.get(candidates[i])) return Resolved{candidates[i], std::move(*bytes)};
    if (i + 1 < candidates.size()) {
      core::log_debug("asset.not_found", {{"path", candidates[i]}, {"fallback", candidates[i + 1]}});
    }
  }
  return std::nullopt;
}

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// Each extension includes its dot, so ".js" does not match "a.mjs" and the order of rows is free.
// Keep the array size equal to the number of rows: a spare row would have an empty extension,
// which matches any key.
constexpr std::array<MediaType, 22> kMediaTypes = {{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".wav", "audio/wav"},
    {".mp3", "audio/mpeg"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pfb", "application/x-font-type1"},
    {".bcmap", "application/octet-stream"},
    {".txt", "text/plain"},
}};

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

constexpr std::array<Signature, 5> kSignatures = {{
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF8", "image/gif"},
    {"wOF2", "font/woff2"},
    {"%PDF-", "application/pdf"},
}};

}  // namespace

std::string asset_key_for_request(std::string_view url, std::string_view origin) {
  // Cut before decoding, so that an encoded "%3F" stays part of the file name.
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path;
  if (url.size() > origin.size() && url.starts_with(origin)) path = url.substr(origin.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = core::percent_decode_lossy(path);
  if (decoded.empty()) return "/index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return "/" + decoded;
}

// The name decides first, and matching is case-sensitive; leading bytes count only for keys whose
// extension is not in the table.
std::string_view content_type_for(std::string_view key, std::string_view bytes) {
  for (const MediaType& media : kMediaTypes) {
    if (ends_with(key, media.extension)) return media.type;
  }
  for (const Signature& signature : kSignatures) {
    if (bytes.starts_with(signature.prefix)) return signature.type;
  }
  return "application/octet-stream";
}

AssetResponse answer_asset_request(const AssetMap& assets, std::string_view url, const AssetServerOptions& options) {
  // Empty only when the index page, the last fallback, could not be read either.
  auto resolved = resolve(assets, asset_key_for_request(url, options.origin));
  if (!resolved) {
    return AssetResponse{.status = 500,
                         .content_type = "text/plain",
                         .headers = {},
                         .body = "The application's pages are missing from this build.",
                         .resolved_key = {}};
  }
  AssetResponse response{.status = 200,
                         .content_type = {},
                         .headers = {},
                         .body = std::move(resolved->bytes),
                         .resolved_key = std::move(resolved->key)};
  if (ends_with(response.resolved_key, ".html")) {
    // Looked up by the resolved key, so a path that fell back to the index page gets that page's
    // hashes.
    const auto hashes = assets.csp_hashes(response.resolved_key);
    auto policy = policy_for_page(options.policy, response.body, hashes, options.placeholders, options.next_nonce);
    // Without a policy the page is withheld, not sent without the header.
    if (!policy) {
      return AssetResponse{.status = 500,
                           .content_type = "text/plain",
                           .headers = {},
                           .body = "The page could not be prepared.",
                           .resolved_key = {}};
    }
    response.headers.emplace_back("Content-Security-Policy", std::move(*policy));
  }
  // "/settings" has no extension, but the resolved "/index.html" gives "text/html".
  response.content_type = content_type_for(response.resolved_key, response.body);
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(options.origin));
  return response;
}

}  // namespace vz::web
