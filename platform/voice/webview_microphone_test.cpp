// The main web view's microphone policy without a window: the origin of a
// URL and the decision on a user-media request.

#include "platform/voice/webview_microphone.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::platform::webview_microphone {
namespace {

std::string shown(const std::optional<WebKitOrigin>& origin) {
  if (!origin) return "(no origin)";
  return origin->scheme + " " + origin->host + " " + std::to_string(origin->port);
}

TEST(WebKitOrigin, IsTheLowerCasedSchemeAndHostWithTheExplicitOrDefaultPort) {
  struct Case {
    std::string url;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"velmora://localhost/", "velmora localhost 0"},
      {"velmora://localhost/index.html?x=1#y", "velmora localhost 0"},
      {"VELMORA://LocalHost/", "velmora localhost 0"},
      {"http://example.com/", "http example.com 80"},
      {"http://example.com:80/", "http example.com 80"},
      {"HTTP://EXAMPLE.com:8080/a", "http example.com 8080"},
      {"https://example.com/", "https example.com 443"},
      {"https://example.com:443/", "https example.com 443"},
      {"ws://example.com/", "ws example.com 80"},
      {"wss://example.com/", "wss example.com 443"},
      {"ftp://example.com/", "ftp example.com 0"},
      {"http://127.0.0.1:9/", "http 127.0.0.1 9"},
      {"http://[::1]:9/", "http [::1] 9"},
      {"http://user:pass@example.com/", "http example.com 80"},
      {"http://example.com:/", "http example.com 80"},
      {"http://example.com:65535/", "http example.com 65535"},
      // No host, or none that a page could have.
      {"file:///etc/passwd", "(no origin)"},
      {"about:blank", "(no origin)"},
      {"data:text/html,hi", "(no origin)"},
      {"velmora:///index.html", "(no origin)"},
      {"http://example.com:65536/", "(no origin)"},
      {"not a url", "(no origin)"},
      {"", "(no origin)"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(origin_of(c.url)), c.origin) << c.url;
  EXPECT_EQ(origin_of("HTTP://Example.COM"), origin_of("http://example.com:80/"));
  EXPECT_NE(origin_of("http://example.com"), origin_of("https://example.com"));
  EXPECT_NE(origin_of("http://example.com"), origin_of("http://example.com:81"));
}

TEST(MicrophonePolicy, AllowsAudioAloneOnTheTrustedPageAndDeniesTheRest) {
  const WebKitOrigin trusted = *origin_of("velmora://localhost/");
  const std::optional<std::string> app_page = "velmora://localhost/index.html";
  struct Case {
    std::string name;
    MediaRequest request;
    MediaDecision decision;
  };
  const std::vector<Case> cases = {
      {"audio on the application's page", {true, false, false, app_page}, {true, true}},
      {"audio on the page written in capitals", {true, false, false, "VELMORA://LOCALHOST/x"}, {true, true}},
      {"audio and video", {true, true, false, app_page}, {false, true}},
      {"video alone", {false, true, false, app_page}, {false, true}},
      {"the screen with audio", {true, false, true, app_page}, {false, true}},
      {"the screen alone", {false, false, true, app_page}, {false, true}},
      {"nothing at all", {false, false, false, app_page}, {false, true}},
      {"audio on another origin", {true, false, false, "https://example.com/"}, {false, false}},
      {"audio on another port of the same host", {true, false, false, "velmora://localhost:1/"}, {false, false}},
      {"audio on a page without a host", {true, false, false, "velmora:///index.html"}, {false, false}},
      {"audio on a page that does not parse", {true, false, false, "::"}, {false, false}},
      {"audio without a page", {true, false, false, std::nullopt}, {false, false}},
  };
  for (const Case& c : cases) {
    const MediaDecision decision = decide(trusted, c.request);
    EXPECT_EQ(decision.allow, c.decision.allow) << c.name;
    EXPECT_EQ(decision.trusted_page, c.decision.trusted_page) << c.name;
  }
}

}  // namespace
}  // namespace vz::platform::webview_microphone
