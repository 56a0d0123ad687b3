// Upstream sessions against a scripted hosted MCP server on this machine
// (TLS under the vendor's host name, through the real transport): the
// handshake's versions, the bounded tool listing, calls, closing and
// swapping credentials; and the built-in adapters, which open offline.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "platform/network/name_resolver.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/upstream/upstream.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/public_names.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::plugins {
namespace {

using core::Json;
using testing::FakeHostedService;

// The resolver must know this name and the test certificate must be issued for it, or the real
// transport could not reach the fake server under it.
constexpr const char* kVendorHost = "mcp.linear.app";

// A tool with the fields the listing needs to accept it, so that in the tests only names, counts
// and cursors decide.
Json tool(const std::string& name) {
  return Json{{"name", name}, {"description", "d"}, {"inputSchema", Json{{"type", "object"}}}};
}

// A page of tools/list for the cursor asked (none on the first page).
using Pages = std::function<Json(const std::optional<std::string>& cursor)>;

// Sends the real transport to a local server: the resolver knows the vendor's host, the port is
// the fake service's, and the test authority is trusted in addition. The context refers to the
// transport and the clock, so both are declared before it and outlive it.
class UpstreamTest : public ::testing::Test {
 protected:
  UpstreamTest() {
    auto made = PluginHttp::create_for_tests(
        runtime_.blocking(), clock_,
        {.resolver = std::make_shared<vz::testing::PublicNames>(std::vector<std::string>{kVendorHost}),
         .tls_port = service_.port(),
         .extra_trust_pem = authority_.authority_pem});
    if (made) http_ = std::move(*made);
    // The context has reference members, which cannot be set later, so it is built in place once
    // the transport exists.
    context_.emplace(UpstreamContext{.http = *http_, .clock = clock_, .rest = {.http = *http_, .clock = clock_}});
  }

  // The hosted server: `version` answers initialize, `pages` the listing.
  void serve(Json version, Pages pages) {
    // The handler is called long after `serve` has returned, so it keeps copies of the version and
    // the page function.
    service_.on("POST", "/mcp", [version, pages](const FakeHostedService::Request& request) {
      const Json body = Json::parse(request.body);
      const std::string method = body.at("method");
      // A message without an id is a notification: it gets a bare 202 and no JSON-RPC answer.
      if (!body.contains("id")) return FakeHostedService::Answer{.status = 202, .body = ""};
      Json result = Json::object();
      if (method == "initialize") {
        result = Json{{"protocolVersion", version},
                      {"capabilities", Json::object()},
                      {"serverInfo", Json{{"name", "s"}, {"version", "1"}}}};
      } else if (method == "tools/list") {
        const Json& params = body.at("params");
        // The first request has params without a cursor, which the page function sees as none.
        result = pages(params.contains("cursor") ? std::optional<std::string>(params.at("cursor")) : std::nullopt);
      } else if (method == "tools/call") {
        result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", "ok"}}})}, {"isError", false}};
      }
      // The session id sent with each answer is what later gives `close` something to delete.
      return FakeHostedService::Answer{
          .headers = {{"content-type", "application/json"}, {"mcp-session-id", "session-1"}},
          .body = Json{{"jsonrpc", "2.0"}, {"id", body.at("id")}, {"result", result}}.dump()};
    });
    // Deleting the session fails on purpose, to show that closing does not depend on the server's
    // answer.
    service_.answer("DELETE", "/mcp", {.status = 500, .body = ""});
  }

  // The lambda captures by reference, which holds because `get` blocks until the coroutine is
  // done. The home is a path that need not exist, as only a Unity session uses it.
  std::expected<Upstream::Opened, PluginError> open(PluginId plugin, Credential credential) {
    auto wrapped = [&]() -> boost::asio::awaitable<std::optional<std::expected<Upstream::Opened, PluginError>>> {
      co_return co_await Upstream::open(*context_, plugin, std::move(credential), "/nonexistent");
    };
    return std::move(*testing::start_future(runtime_.executor(), wrapped()).get());
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return testing::run_on(runtime_.executor(), std::move(operation));
  }
  std::size_t requests_of(const std::string& rpc) const {
    std::size_t count = 0;
    for (const auto& request : service_.requests()) {
      // The method is tested first because a DELETE has no JSON body to parse.
      if (request.method == "POST" && Json::parse(request.body).at("method") == rpc) ++count;
    }
    return count;
  }

  static Credential key(std::string secret) { return Credential{Credential::Key{VaultSecret(std::move(secret))}}; }

  testing::TestAuthority authority_ = testing::TestAuthority::create({kVendorHost});
  FakeHostedService service_{authority_};
  core::SystemClock clock_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::unique_ptr<PluginHttp> http_;
  std::optional<UpstreamContext> context_;
};

// `with_cursor` tells a page without "nextCursor" from one whose "nextCursor" is null. Both must
// end the listing.
Json page(std::vector<std::string> names, Json cursor = nullptr, bool with_cursor = false) {
  Json tools = Json::array();
  for (const std::string& name : names) tools.push_back(tool(name));
  Json out{{"tools", tools}};
  if (with_cursor) out["nextCursor"] = cursor;
  return out;
}

TEST_F(UpstreamTest, TheHandshakeAcceptsOnlyTheKnownVersions) {
  struct Case {
    Json version;
    bool accepted;
  };
  // The refused versions are near misses: one day past a known version, a known one with a
  // trailing space, and a number in place of text. So the match must be exact, in type as well.
  for (const Case& c : {Case{"2025-11-25", true}, Case{"2024-11-05", true}, Case{"2025-11-26", false},
                        Case{"2025-06-18 ", false}, Case{20250618, false}}) {
    SCOPED_TRACE(c.version.dump());
    serve(c.version, [](const auto&) { return page({"a"}); });
    auto opened = open(PluginId::Linear, key("lin_api"));
    EXPECT_EQ(opened.has_value(), c.accepted);
    if (!opened) {
      EXPECT_EQ(opened.error(), PluginError::InvalidResponse);
      continue;
    }
    EXPECT_EQ(opened->session.mcp()->protocol_version(), c.version);
    // Later requests carry the version the server chose.
    const auto listed = service_.requests().back();
    EXPECT_EQ(listed.headers.at("mcp-protocol-version"), c.version.get<std::string>());
    EXPECT_EQ(listed.headers.at("authorization"), "Bearer lin_api");
  }
}

TEST_F(UpstreamTest, TheListingIsBoundedInPagesToolsAndCursors) {
  struct Case {
    const char* what;
    Pages pages;
    std::optional<std::size_t> tools;  // none: InvalidResponse
  };
  // Names run from t<first> on without a gap, so hundred(200, 50) is t200 to t249 and no name
  // repeats across pages.
  auto hundred = [](int first, int count = 100) {
    std::vector<std::string> names;
    for (int i = first; i < first + count; ++i) names.push_back("t" + std::to_string(i));
    return names;
  };
  // Exactly the longest cursor allowed; one more byte is added below for the refused case. The
  // page functions refer to this string and to `hundred`, so both must live until the last case
  // has run.
  const std::string long_cursor(kMaxCursorBytes, 'c');
  const std::vector<Case> cases = {
      {"an empty object", [](const auto&) { return Json::object(); }, std::nullopt},
      {"no tools", [](const auto&) { return page({}); }, 0},
      {"a null cursor", [](const auto&) { return page({}, nullptr, true); }, 0},
      {"a name on two pages", [](const auto& cursor) { return cursor ? page({"a"}) : page({"a"}, "next", true); },
       std::nullopt},
      {"250 tools over three pages",
       [&](const auto& cursor) {
         // The pages hold 100, 100 and 50 tools, which fills the limit of 250 exactly.
         if (!cursor) return page(hundred(0), "p2", true);
         if (*cursor == "p2") return page(hundred(100), "p3", true);
         return page(hundred(200, 50));
       },
       250},
      {"a 251st tool",
       [&](const auto& cursor) {
         if (!cursor) return page(hundred(0), "p2", true);
         if (*cursor == "p2") return page(hundred(100), "p3", true);
         // The 51st name of this page, t250, is the 251st tool. The whole listing is refused, not
         // cut to 250.
         return page(hundred(200, 51));
       },
       std::nullopt},
      {"a repeated cursor", [](const auto& cursor) { return page({cursor ? "b" : "a"}, "same", true); }, std::nullopt},
      {"a 4,096-byte cursor", [&](const auto& cursor) { return cursor ? page({"b"}) : page({"a"}, long_cursor, true); },
       2},
      {"a 4,097-byte cursor", [&](const auto&) { return page({"a"}, long_cursor + "c", true); }, std::nullopt},
      {"an empty cursor", [](const auto&) { return page({"a"}, "", true); }, std::nullopt},
      {"a numeric cursor", [](const auto&) { return page({"a"}, 5, true); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve("2025-06-18", c.pages);
    auto opened = open(PluginId::Linear, key("lin_api"));
    // Both sides are optionals, so a refused listing (none) is kept apart from an accepted one
    // with no tools (0).
    EXPECT_EQ(opened ? std::optional(opened->tools.size()) : std::nullopt, c.tools);
    if (!opened) {
      EXPECT_EQ(opened.error(), PluginError::InvalidResponse);
    }
  }
}

TEST_F(UpstreamTest, AFreshCursorOnEveryPageStopsAfter32Requests) {
  int served = 0;
  serve("2025-06-18", [&served](const auto&) {
    ++served;
    // Each page brings a new name and a new cursor, and 32 pages hold only 32 tools. No other
    // limit can end the listing, so this tests the page count alone.
    return page({"t" + std::to_string(served)}, "c" + std::to_string(served), true);
  });
  EXPECT_EQ(open(PluginId::Linear, key("lin_api")).error(), PluginError::InvalidResponse);
  // The cursor from the 32nd page is valid but is never asked for.
  EXPECT_EQ(requests_of("tools/list"), kMaxToolPages);
}

TEST_F(UpstreamTest, CallsClosesAndTakesFreshCredentials) {
  serve("2025-06-18", [](const auto&) { return page({"a"}); });
  auto opened = open(PluginId::Linear, key("lin_api"));
  ASSERT_TRUE(opened);
  Upstream& session = opened->session;
  // This plugin is not Google Ads and there is no approval, so the call takes the ordinary path.
  auto result = run(session.call_authorized("a", Json::object(), std::nullopt));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("content").at(0).at("text"), "ok");

  OAuthGrant grant;
  grant.access = VaultSecret("fresh-access");
  // The credential changes kind as well, from a key to a grant, and the session goes on without a
  // new handshake.
  session.refresh_credential(Credential{Credential::OAuth{std::move(grant)}});
  ASSERT_TRUE(run(session.call("a", Json::object())));
  EXPECT_EQ(service_.requests().back().headers.at("authorization"), "Bearer fresh-access");
  session.refresh_credential(Credential{Credential::Local{}});
  // A Local credential has no bearer, so the refresh must drop the old token and not keep it.
  EXPECT_FALSE(session.mcp()->has_token());

  // One DELETE for the session the server gave; the id goes even though
  // the DELETE fails, so a second close sends nothing.
  run(session.close());
  run(session.close());
  std::size_t deletes = 0;
  for (const auto& request : service_.requests()) deletes += request.method == "DELETE" ? 1 : 0;
  EXPECT_EQ(deletes, 1u);
  // Forgetting the id is what keeps the second close silent.
  EXPECT_FALSE(session.mcp()->session_id());
}

TEST_F(UpstreamTest, BuiltInAdaptersOpenWithoutTraffic) {
  for (PluginId plugin : {PluginId::Blender, PluginId::Shopify, PluginId::Slack}) {
    SCOPED_TRACE(plugin.as_str());
    // The keys are made up, and opening succeeds all the same, because an adapter does not try its
    // credential when it opens.
    auto opened = open(plugin, plugin == PluginId::Blender ? Credential{Credential::Local{}} : key("xoxb-old"));
    ASSERT_TRUE(opened);
    // `kind` is cast from the variant's index, so this also fails if the order of the session's
    // alternatives and that of UpstreamKind drift apart. Rest is 1 in both.
    EXPECT_EQ(opened->session.kind(), UpstreamKind::Rest);
    EXPECT_FALSE(opened->tools.empty());
    opened->session.refresh_credential(key("xoxb-new"));
    // The stored credential is replaced whole, also for the plugin that was opened with a Local
    // one.
    EXPECT_EQ(std::get<Credential::Key>(opened->session.rest_credential()->kind).secret, "xoxb-new");
    run(opened->session.close());
  }
  // Neither opening nor refreshing nor closing may have sent a request to the service.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(upstream_kind(PluginId::Unity), UpstreamKind::Unity);
  // This id is in no list, so it shows the fallback to a hosted MCP session.
  EXPECT_EQ(upstream_kind(PluginId::Unreal), UpstreamKind::Mcp);
  EXPECT_EQ(upstream_kind(PluginId::GoogleAds), UpstreamKind::Rest);
}

}  // namespace
}  // namespace vz::plugins
