/*
 * Checks the address rules from a table, the docs request's codec on raw JSON, and the docs
 * command against a fake browser that records what it is asked to open. The command is a coroutine
 * run to its end on a local io_context by each call, so results and recorded addresses can be
 * compared straight afterwards.
 */
#include "browser/external_links.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/json/json.hpp"
#include "platform/browser/system_browser.hpp"
#include "tests/support/async_test.hpp"

namespace vz::browser {
namespace {

TEST(ExternalLinkTarget, OnlyPlainSecureLinksPassNormalised) {
  struct Case {
    std::string text;
    std::optional<std::string> target;
  };
  const std::string path_1990(2'048 - 20, 'a');
  const std::vector<Case> cases = {
      {"https://example.com/docs", "https://example.com/docs"},
      {"HTTPS://Example.COM/Docs", "https://example.com/Docs"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"https://example.com/a%20b", "https://example.com/a%20b"},
      {"https://example.com/a b", std::nullopt},
      {" https://example.com/", std::nullopt},
      {"https://example.com/ ", std::nullopt},
      {"https://example.com/\tx", std::nullopt},
      {"https://example.com/\nx", std::nullopt},
      {"https://example.com/\xC2\xA0x", std::nullopt},  // no-break space
      {"https://example.com/\xE2\x80\x8Ax", std::nullopt},  // hair space
      {"http://example.com/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https://user@example.com/", std::nullopt},
      {"https://:secret@example.com/", std::nullopt},
      {"https:///nohost", std::nullopt},
      {"", std::nullopt},
      {"https://example.com/" + path_1990.substr(0, 2'048 - 20), "https://example.com/" + path_1990},
      {"https://example.com/" + std::string(2'049 - 20, 'a'), std::nullopt},
      // 2,048 bytes as sent, longer once the host's root path is added.
      {"https://" + std::string(2'040, 'a'), std::nullopt},
  };
  // Only the first 48 bytes are printed, which keeps the 2 KB rows from flooding a failure
  // message.
  for (const Case& c : cases) EXPECT_EQ(external_link_target(c.text), c.target) << c.text.substr(0, 48);
}

TEST(AgentDocsLinkRequest, NamesOneEngine) {
  const auto& codec = describe(std::type_identity<AgentDocsLinkRequest>{});
  auto read = [&codec](std::string_view text) {
    auto json = core::parse_json(text);
    // A parser error is passed on as the same type as a codec error, so a refused text counts
    // whichever of the two stops it.
    if (!json) return std::expected<AgentDocsLinkRequest, core::JsonError>(std::unexpected(json.error()));
    return codec.read(*json, "$");
  };
  for (std::string_view accepted : {R"({"engine":"codex"})", R"(["codex"])"}) {
    auto request = read(accepted);
    ASSERT_TRUE(request) << accepted;
    EXPECT_EQ(request->engine, domain::AgentEngine::Codex);
  }
  // One text per mistake: no engine, a repeated one, an extra member, two elements, an unknown
  // name, an empty array.
  for (std::string_view refused : {R"({})", R"({"engine":"codex","engine":"gemini"})",
                                   R"({"engine":"codex","url":"https://x.test/"})", R"(["codex","gemini"])",
                                   R"({"engine":"nonesuch"})", R"([])"}) {
    EXPECT_FALSE(read(refused)) << refused;
  }
  // The message has to name the member concerned, both for one too many and for one that is
  // absent.
  auto unknown = read(R"({"engine":"codex","extra":1})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().to_string().find("extra"), std::string::npos) << unknown.error().to_string();
  auto missing = read(R"({})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("engine"), std::string::npos) << missing.error().to_string();
}

// Records the addresses it is asked to open and answers `failing`.
class RecordingSystemBrowser final : public platform::SystemBrowser {
 public:
  bool failing = false;
  std::vector<std::string> opened;

  boost::asio::awaitable<platform::SystemBrowserResult> open_system_browser(std::string address) override {
    // Recorded before `failing` is looked at, so a failed opening leaves its address here too.
    opened.push_back(std::move(address));
    if (failing) co_return std::unexpected(platform::SystemBrowserFailure{});
    co_return platform::SystemBrowserResult();
  }
};

TEST(AgentInstallOpenDocs, OpensTheEnginesCatalogPage) {
  boost::asio::io_context io;
  auto browser = std::make_shared<RecordingSystemBrowser>();
  auto open = [&](domain::AgentEngine engine) {
    return vz::testing::run_to_completion(io, agent_install_open_docs_body(browser, {.engine = engine}));
  };
  ASSERT_TRUE(open(domain::AgentEngine::Codex));
  EXPECT_EQ(browser->opened, std::vector<std::string>{"https://developers.openai.com/codex/cli"});

  auto none = open(domain::AgentEngine::Terminal);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error, (domain::CommandError{"invalid_request", "This agent has no docs page."}));
  // Still one address: an engine without a page is refused before the browser is asked.
  EXPECT_EQ(browser->opened.size(), 1u);

  browser->failing = true;
  // This engine has to have a page in the catalog, or the error would be the one for a missing
  // page instead.
  auto refused = open(domain::AgentEngine::ClaudeCode);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.code, "external_link_unavailable");
}

}  // namespace
}  // namespace vz::browser
