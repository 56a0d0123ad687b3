#pragma once

// The main web view's microphone policy: the page may open a microphone
// only, for audio only, and only while the web view shows a page of the
// application's own origin (the trusted origin, fixed at start-up). The
// origin compared is the page's, not that of the frame that asked. Every
// other media request is denied; other kinds of permission request are
// left to the web view. The user is never asked.
//
// This part is the pure one: an origin and its derivation from a URL, and
// the decision. The handler on the web view and its installation live with
// the window (app/shell/webview_microphone_policy.hpp). Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace boost::urls {
class url_view;
}

namespace vz::platform::webview_microphone {

struct WebKitOrigin {
  std::string scheme;  // ASCII letters lower-cased
  std::string host;    // as serialised in the URL, ASCII letters lower-cased; never empty
  // The explicit port, else 80 for "http" and "ws", 443 for "https" and
  // "wss", 0 for every other scheme.
  std::uint16_t port = 0;

  friend bool operator==(const WebKitOrigin&, const WebKitOrigin&) = default;

  // None when the URL has no host or an empty one.
  static std::optional<WebKitOrigin> from_url(const boost::urls::url_view& url);
};

// The origin of a URL's text, none when it does not parse as a URL with a
// host. The web view's URIs are already serialised by the WHATWG rules, so
// a default port written out does not reach this.
std::optional<WebKitOrigin> origin_of(std::string_view url);

// One user-media request as the handler sees it.
struct MediaRequest {
  bool audio = false;
  bool video = false;
  bool screen = false;
  // The web view's current URI; none when it has none.
  std::optional<std::string> page_uri;
};

struct MediaDecision {
  bool allow = false;
  // The current page has the trusted origin (false without a URI or when
  // it does not parse).
  bool trusted_page = false;
};

MediaDecision decide(const WebKitOrigin& trusted, const MediaRequest& request);

}  // namespace vz::platform::webview_microphone
