/*
 * Decides whether a web page may use the microphone, by comparing the page's origin with the
 * trusted one. Origins are brought to one form first, with scheme and host in lower case and the
 * port filled in, so that different spellings of an address compare alike.
 */
#include "platform/voice/webview_microphone.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace vz::platform::webview_microphone {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects the scheme in lower case, as from_url passes it; 0 means that the scheme has no default
// known here.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

}  // namespace

std::optional<WebKitOrigin> WebKitOrigin::from_url(const boost::urls::url_view& url) {
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  WebKitOrigin origin{.scheme = ascii_lower(url.scheme()), .host = ascii_lower(url.encoded_host()), .port = 0};
  const std::string_view port = url.port();
  if (port.empty()) {
    origin.port = default_port(origin.scheme);
    return origin;
  }
  // A port beyond 16 bits names no origin that a page could have.
  std::uint32_t value = 0;
  for (char digit : port) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(digit - '0');
    // Tested after every digit, so the value can't overflow however long the port is: 65536 is
    // refused at its last digit.
    if (value > 65'535) return std::nullopt;
  }
  origin.port = static_cast<std::uint16_t>(value);
  return origin;
}

std::optional<WebKitOrigin> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  return WebKitOrigin::from_url(*parsed);
}

MediaDecision decide(const WebKitOrigin& trusted, const MediaRequest& request) {
  MediaDecision decision;
  if (request.page_uri) {
    const std::optional<WebKitOrigin> page = origin_of(*request.page_uri);
    // A page address that doesn't parse counts as not trusted.
    decision.trusted_page = page && *page == trusted;
  }
  // Only sound alone is allowed: a request for audio and video together is refused as a whole,
  // though trusted_page still tells that the page matched.
  decision.allow = !request.screen && request.audio && !request.video && decision.trusted_page;
  return decision;
}

}  // namespace vz::platform::webview_microphone
