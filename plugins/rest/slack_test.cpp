// The Slack adapter through the real transport to a scripted Web API.

#include "plugins/rest/slack.hpp"

#include <gtest/gtest.h>

#include "plugins/rest/rest_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::plugins::rest {
namespace {

using core::Json;
using Answer = testing::FakeHostedService::Answer;

constexpr const char* kBotToken = "xoxb-1234-5678-abcdef";

class SlackTest : public RestServiceTest {
 protected:
  void SetUp() override { ASSERT_NE(http_, nullptr); }
  void answer(std::string method, Answer scripted) { service_.answer("POST", "/api/" + method, std::move(scripted)); }
  std::expected<Json, PluginError> slack(std::string tool, Json arguments, std::string token = kBotToken) {
    return call(PluginId::Slack, std::move(tool), std::move(arguments), key_credential(std::move(token)));
  }
};

TEST_F(SlackTest, SendsEachRequestAsSlacksOwnMethodWithTheBotToken) {
  answer("users.list", {.body = R"({"ok":true,"members":[],"response_metadata":{"next_cursor":"c2"}})"});
  auto listed = slack("slack_users_list", Json{{"cursor", "c1"}});
  ASSERT_TRUE(listed.has_value()) << code(listed.error());
  EXPECT_EQ(listed->at("isError"), false);
  EXPECT_EQ(listed->at("structuredContent").at("response_metadata").at("next_cursor"), "c2");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/users.list");
  EXPECT_EQ(sent[0].headers.at("host"), "slack.com");
  EXPECT_EQ(sent[0].headers.at("authorization"), std::string("Bearer ") + kBotToken);
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"cursor":"c1","limit":20})");
}

TEST_F(SlackTest, FillsAndClampsWhatEachMethodSendsTable) {
  struct Case {
    const char* tool;
    const char* method;
    Json arguments;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"slack_users_list", "users.list", Json{{"limit", 500}}, R"({"limit":100})"},
      {"slack_users_list", "users.list", Json{{"limit", 0}}, R"({"limit":1})"},
      {"slack_users_list", "users.list", Json{{"limit", -5}}, R"({"limit":1})"},
      {"slack_conversations_history", "conversations.history", Json{{"channel", "C1"}, {"limit", 80}},
       R"({"channel":"C1","limit":50})"},
      {"slack_conversations_list", "conversations.list", Json::object(),
       R"({"limit":20,"types":"public_channel,private_channel","exclude_archived":true})"},
      {"slack_conversations_list", "conversations.list", Json{{"exclude_archived", false}, {"types", "im"}},
       R"({"exclude_archived":false,"types":"im","limit":20})"},
      {"slack_add_reaction", "reactions.add", Json{{"channel", "C1"}, {"timestamp", "1.2"}, {"name", " :thumbsup: "}},
       R"({"channel":"C1","timestamp":"1.2","name":"thumbsup"})"},
      {"slack_add_reaction", "reactions.add", Json{{"channel", "C1"}, {"timestamp", "1.2"}, {"name", ":::"}},
       R"({"channel":"C1","timestamp":"1.2","name":""})"},
      {"slack_create_channel", "conversations.create", Json{{"name", " team_a-1 "}}, R"({"name":" team_a-1 "})"},
      {"slack_create_channel", "conversations.create", Json{{"name", std::string(80, 'c')}},
       R"({"name":")" + std::string(80, 'c') + R"("})"},
      {"slack_post_message", "chat.postMessage", Json{{"channel", "C1"}, {"text", "  hi  "}},
       R"({"channel":"C1","text":"  hi  "})"},
      {"slack_auth_test", "auth.test", Json::object(), "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
    answer(c.method, {.body = R"({"ok":true})"});
    const std::size_t before = requests().size();
    ASSERT_TRUE(slack(c.tool, c.arguments).has_value());
    const auto sent = requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().target, std::string("/api/") + c.method);
    EXPECT_EQ(sent.back().body, c.body);
  }
}

TEST_F(SlackTest, RefusesBeforeSendingTable) {
  struct Case {
    const char* what;
    const char* tool;
    Json arguments;
    std::string token;
    PluginError error;
  };
  const std::vector<Case> cases = {
      {"a user token", "slack_auth_test", Json::object(), "xoxp-1234", PluginError::InvalidRequest},
      {"a token shorter than the prefix", "slack_auth_test", Json::object(), "xoxb", PluginError::InvalidRequest},
      {"an 81-byte channel name", "slack_create_channel", Json{{"name", std::string(81, 'c')}}, kBotToken,
       PluginError::InvalidRequest},
      {"an upper-case channel name", "slack_create_channel", Json{{"name", "Team"}}, kBotToken,
       PluginError::InvalidRequest},
      {"a channel name with a space", "slack_create_channel", Json{{"name", "a b"}}, kBotToken,
       PluginError::InvalidRequest},
      {"a channel name with a dot", "slack_create_channel", Json{{"name", "a.b"}}, kBotToken,
       PluginError::InvalidRequest},
      {"a blank reaction", "slack_add_reaction", Json{{"channel", "C"}, {"timestamp", "1"}, {"name", "  "}}, kBotToken,
       PluginError::InvalidRequest},
      {"a message of spaces", "slack_post_message", Json{{"channel", "C"}, {"text", "   "}}, kBotToken,
       PluginError::InvalidRequest},
      {"a fractional limit", "slack_users_list", Json{{"limit", 30.5}}, kBotToken, PluginError::InvalidRequest},
      {"the unlisted search", "slack_search_messages", Json{{"query", "q"}}, kBotToken, PluginError::PolicyBlocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(testing::error_of(slack(c.tool, c.arguments, c.token)), c.error);
  }
  const Credential oauth{Credential::OAuth{}};
  EXPECT_EQ(testing::error_of(call(PluginId::Slack, "slack_auth_test", Json::object(), oauth)),
            PluginError::AccountRejected);
  EXPECT_TRUE(requests().empty());
}

TEST_F(SlackTest, JudgesSlacksAnswersTable) {
  const Json refused = Json{{"error", std::string(kSlackRefusal)}};
  struct Case {
    const char* what;
    const char* tool;
    Answer answer;
    std::optional<PluginError> error;  // none: a refusal result with "isError"
  };
  const std::vector<Case> cases = {
      {"invalid_auth",
       "slack_users_info",
       {.body = R"({"ok":false,"error":"invalid_auth"})"},
       PluginError::AccountRejected},
      {"token_revoked",
       "slack_users_info",
       {.body = R"({"ok":false,"error":"token_revoked"})"},
       PluginError::AccountRejected},
      {"auth.test not ok",
       "slack_auth_test",
       {.body = R"({"ok":false,"error":"channel_not_found"})"},
       PluginError::AccountRejected},
      {"auth.test without ok", "slack_auth_test", {.body = R"({"ok":"true"})"}, PluginError::AccountRejected},
      {"401", "slack_users_info", {.status = 401}, PluginError::AccountRejected},
      {"403", "slack_users_info", {.status = 403}, PluginError::AccountRejected},
      {"429",
       "slack_users_info",
       {.status = 429, .body = R"({"ok":false,"error":"ratelimited"})"},
       PluginError::Unreachable},
      {"500", "slack_users_info", {.status = 500}, PluginError::Unreachable},
      {"not JSON", "slack_users_info", {.body = "<html>"}, PluginError::InvalidResponse},
      {"another error code", "slack_users_info", {.body = R"({"ok":false,"error":"user_not_found"})"}, std::nullopt},
      {"no ok at all", "slack_users_info", {.body = R"([1,2])"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string method(*slack_method(c.tool));
    answer(method, c.answer);
    auto result = slack(c.tool, c.tool == std::string("slack_auth_test") ? Json::object() : Json{{"user", "U1"}});
    if (c.error) {
      EXPECT_EQ(testing::error_of(result), *c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->at("isError"), true);
    EXPECT_EQ(result->at("structuredContent"), refused);
    EXPECT_EQ(result->at("content").at(0).at("text"), refused.dump());
  }
}

}  // namespace
}  // namespace vz::plugins::rest
