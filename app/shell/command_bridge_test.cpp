#include "app/shell/command_bridge.hpp"

#include <gtest/gtest.h>

namespace vz::app::shell {
namespace {

const std::string kToken(64, 'a');

TEST(CommandBridge, ReadsOnlyTheExactEnvelope) {
  auto call = parse_bridge_message(R"({"token":"t","cmd":"bootstrap","args":{"request":{"x":1}}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->token, "t");
  EXPECT_EQ(call->command, "bootstrap");
  EXPECT_EQ(call->arguments, core::Json::parse(R"({"request":{"x":1}})"));

  for (std::string_view bad : {
           "",
           "not json",
           "[]",
           "\"text\"",
           R"({"cmd":"x","args":{}})",
           R"({"token":"t","args":{}})",
           R"({"token":"t","cmd":"x"})",
           R"({"token":"t","cmd":"x","args":[]})",
           R"({"token":1,"cmd":"x","args":{}})",
           R"({"token":"t","cmd":"x","args":{},"extra":0})",
           R"({"token":"t","token":"u","cmd":"x","args":{}})",
       }) {
    auto refused = parse_bridge_message(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), kCallUnreadable) << bad;
  }
}

TEST(CommandBridge, RefusesAnOversizedCallBeforeReadingIt) {
  const std::string huge = R"({"token":"t","cmd":"x","args":{"a":")" + std::string(kMaxCallBytes, 'x') + R"("}})";
  EXPECT_FALSE(parse_bridge_message(huge).has_value());
}

TEST(CommandBridge, RepliesCarryEitherTheValueOrTheCommandError) {
  EXPECT_EQ(encode_bridge_reply(core::Json{{"a", 1}}), R"({"ok":{"a":1}})");
  EXPECT_EQ(encode_bridge_reply(core::Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(encode_bridge_reply(std::unexpected(domain::CommandError{"workspace_missing", "Gone."})),
            R"({"error":{"code":"workspace_missing","message":"Gone."}})");
}

TEST(CommandBridge, ApplicationOriginUrls) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"velmora://localhost", true},          {"velmora://localhost/", true},
      {"velmora://localhost/agents/1", true}, {"velmora://localhost?x", true},
      {"velmora://localhost#top", true},      {"velmora://localhost.evil.example/", false},
      {"velmora://localhostx/", false},       {"velmora://other/", false},
      {"https://localhost/", false},          {"", false},
  };
  for (const auto& [url, local] : cases) EXPECT_EQ(is_app_origin_url(url, "velmora://localhost"), local) << url;
}

TEST(CommandBridge, AdmitsOnlyTheRightTokenLabelOriginAndCommand) {
  const std::vector<std::string_view> commands = {"bootstrap"};
  const web::CommandAuthority authority = web::main_window_authority(commands);
  const std::string origin = "velmora://localhost";
  struct Case {
    std::string name;
    std::string label;
    std::string page;
    std::string token;
    std::string command;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"main page of the main web view", "main", "velmora://localhost/", kToken, "bootstrap", true},
      {"a deep route of the application", "main", "velmora://localhost/agents/1", kToken, "bootstrap", true},
      {"wrong token", "main", "velmora://localhost/", std::string(64, 'b'), "bootstrap", false},
      {"no token", "main", "velmora://localhost/", "", "bootstrap", false},
      {"token prefix", "main", "velmora://localhost/", kToken.substr(0, 63), "bootstrap", false},
      {"another web view", "browser", "velmora://localhost/", kToken, "bootstrap", false},
      {"a page of another origin", "main", "https://example.com/", kToken, "bootstrap", false},
      {"a command nobody granted", "main", "velmora://localhost/", kToken, "delete_everything", false},
  };
  for (const Case& c : cases) {
    const BridgeCaller caller{.webview_label = c.label, .page_url = c.page, .presented_token = c.token};
    EXPECT_EQ(admits_call(authority, origin, kToken, caller, c.command), c.admitted) << c.name;
  }
  const BridgeCaller caller{.webview_label = "main", .page_url = "velmora://localhost/", .presented_token = ""};
  EXPECT_FALSE(admits_call(authority, origin, "", caller, "bootstrap")) << "an empty process token admits nothing";
}

TEST(CommandBridge, PageScriptCarriesTheTokenAndTheDragRegionMarker) {
  const std::string script = bridge_script(kToken);
  EXPECT_NE(script.find(kToken), std::string::npos);
  EXPECT_NE(script.find("messageHandlers"), std::string::npos);
  EXPECT_NE(script.find("data-vz-drag-region"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos) << "every placeholder is filled";
}

}  // namespace
}  // namespace vz::app::shell
