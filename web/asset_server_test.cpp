/*
 * Checks the request path from URL to response against three asset maps: the front end built into
 * the program, a fixture front end and a default-constructed empty map. The tests follow a request
 * through its stages: the URL becomes a key, the key resolves to an asset or a fallback page, and
 * a page gets its nonces and policy header. The shared options use the production policy and leave
 * the nonce source at its random default, so the nonce test compares the body with the header
 * instead of expecting a fixed value.
 */
#include "web/asset_server.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "web/embedded_frontend.hpp"
#include "web/shell_context.hpp"

namespace vz::web {

const AssetMapDescriptor& shell_fixture_frontend();

namespace {

constexpr std::string_view kOrigin = "velmora://localhost";

// AssetServerOptions holds only a view of the policy, so the text sits in a function-local static
// that outlives each returned value; with a plain local the view would dangle.
AssetServerOptions options() {
  static const std::string policy = production_policy();
  return AssetServerOptions{.origin = kOrigin,
                            .policy = policy,
                            .placeholders = {.script = "__VZ_SCRIPT_NONCE__", .style = "__VZ_STYLE_NONCE__"}};
}

// Compares names byte for byte and returns the first match. An absent header and a header with an
// empty value both come back as an empty string.
std::string header(const AssetResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

TEST(AssetRequest, KeyForRequest) {
  // "%zz" is not a hex escape and stays as written, while "%FF" decodes to a byte that is never
  // valid in UTF-8 and becomes the three bytes EF BF BD. A URL of another origin is not cut down
  // to its path: it gets the index page even though "/boot.css" names an asset.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"velmora://localhost", "/index.html"},
      {"velmora://localhost/", "/index.html"},
      {"velmora://localhost/agents/123", "/agents/123"},
      {"velmora://localhost/agents/123/", "/agents/123"},
      {"velmora://localhost/assets/logo.png?x=1#top", "/assets/logo.png"},
      {"velmora://localhost/boot%2Ecss", "/boot.css"},
      {"velmora://localhost/a%20b", "/a b"},
      {"velmora://localhost/bad%zzescape", "/bad%zzescape"},
      {"velmora://localhost/%FF", "/\xEF\xBF\xBD"},
      {"velmora://localhost//twice", "//twice"},
      {"https://example.com/boot.css", "/index.html"},
      {"velmora://localhost?q=1", "/index.html"},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(asset_key_for_request(url, kOrigin), key) << url;
}

struct ServeCase {
  std::string_view url;
  std::string_view resolved;
  std::string_view content_type;
  bool policy;
};

TEST(AssetRequest, AnswersFromTheEmbeddedFrontEndWithThePolicyOnPagesOnly) {
  const AssetMap assets(embedded_frontend());
  // The last row asks for a real file name in the wrong folder; it must fall back to the index
  // page, because the whole key is looked up and not just its last part.
  const std::vector<ServeCase> cases = {
      {"velmora://localhost", "/index.html", "text/html", true},
      {"velmora://localhost/", "/index.html", "text/html", true},
      {"velmora://localhost/agents/123", "/index.html", "text/html", true},
      {"velmora://localhost/index", "/index.html", "text/html", true},
      {"velmora://localhost/assets/velmora-mark.png?x=1#top", "/assets/velmora-mark.png", "image/png", false},
      {"velmora://localhost/boot%2Ecss", "/boot.css", "text/css", false},
      {"velmora://localhost/theme-preseed.js", "/theme-preseed.js", "text/javascript", false},
      {"velmora://localhost/assets/boot.css", "/index.html", "text/html", true},
  };
  for (const ServeCase& c : cases) {
    const AssetResponse response = answer_asset_request(assets, c.url, options());
    EXPECT_EQ(response.status, 200) << c.url;
    EXPECT_EQ(response.resolved_key, c.resolved) << c.url;
    EXPECT_EQ(response.content_type, c.content_type) << c.url;
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), kOrigin) << c.url;
    const std::string policy = header(response, "Content-Security-Policy");
    // Comparing presence with the row's flag tests both directions: a page without the header
    // fails, and so does an image, style sheet or script that carries it.
    EXPECT_EQ(!policy.empty(), c.policy) << c.url;
    if (c.policy) {
      // Nonces are placed before hashes, so a hash directly after 'self' also shows that no script
      // nonce was stamped into this page.
      EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
      EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    }
  }
}

TEST(AssetRequest, FallsBackThroughPageAndFolderIndexes) {
  const AssetMap assets(shell_fixture_frontend());
  // A key without an exact match may resolve to "<key>.html" or "<key>/index.html" before the root
  // index page is used. "/docs/" loses its slash first and so ends at the same page as "/docs".
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"velmora://localhost/about", "/about.html"},
      {"velmora://localhost/docs", "/docs/index.html"},
      {"velmora://localhost/docs/", "/docs/index.html"},
      {"velmora://localhost/nowhere/at/all", "/index.html"},
  };
  for (const auto& [url, resolved] : cases) {
    EXPECT_EQ(answer_asset_request(assets, url, options()).resolved_key, resolved) << url;
  }
}

TEST(AssetRequest, StampsEveryNoncePlaceholderAndListsIt) {
  const AssetMap assets(shell_fixture_frontend());
  const AssetResponse response = answer_asset_request(assets, "velmora://localhost/nonce.html", options());
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.body.find("__VZ_SCRIPT_NONCE__"), std::string::npos);
  const std::string policy = header(response, "Content-Security-Policy");
  const std::size_t at = response.body.find("nonce=\"");
  ASSERT_NE(at, std::string::npos);
  // 7 is the length of the text nonce=" and 32 the number of hex digits secure_nonce returns, so
  // this cuts out exactly the value of the first nonce attribute.
  const std::string nonce = response.body.substr(at + 7, 32);
  EXPECT_NE(policy.find("'nonce-" + nonce + "'"), std::string::npos) << policy;
}

TEST(AssetRequest, InlineBlocksOfAPageAreAdmittedByTheirHash) {
  const AssetMap assets(shell_fixture_frontend());
  const auto hashes = assets.csp_hashes("/inline.html");
  // The expected list is that of the index page plus one entry, with the page's own hash last;
  // that is why hashes.back() is the one looked for in the header below.
  const auto scripts_of_map = assets.csp_hashes("/index.html").size();
  ASSERT_EQ(hashes.size(), scripts_of_map + 1) << "one inline script on the page";
  const AssetResponse response = answer_asset_request(assets, "velmora://localhost/inline.html", options());
  EXPECT_NE(header(response, "Content-Security-Policy").find(std::string(hashes.back().source)), std::string::npos);
}

TEST(AssetRequest, AMapWithoutAnIndexPageAnswers500) {
  // With no assets even the last fallback, "/index.html", finds nothing, which is the one case
  // here that ends in an error status.
  const AssetMap empty;
  const AssetResponse response = answer_asset_request(empty, "velmora://localhost/", options());
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.content_type, "text/plain");
  EXPECT_FALSE(response.body.empty());
}

TEST(AssetRequest, ContentTypeFromExtensionThenFromBytes) {
  EXPECT_EQ(content_type_for("/assets/pdf.worker.min-abcd1234.mjs", ""), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/bomb-beep-high-abcd1234.wav", ""), "audio/wav");
  EXPECT_EQ(content_type_for("/.vite/manifest.json", ""), "application/json");
  EXPECT_EQ(content_type_for("/image", "\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(content_type_for("/blob", "??"), "application/octet-stream");
}

}  // namespace
}  // namespace vz::web
