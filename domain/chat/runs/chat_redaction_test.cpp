/*
 * Pins plugin redaction at three levels: which tool names count as plugin tools, which gateway
 * calls yield a tool name, and what a whole thread loses. The first two tests run tables through
 * pure functions and print the failing input; the third builds a thread of three items and
 * compares each as a whole value.
 */
#include "domain/chat/runs/chat_redaction.hpp"

#include <gtest/gtest.h>

#include "domain/chat/chat_test_support.hpp"
#include "domain/chat/chat_thread.hpp"

namespace vz::domain {
namespace {

TEST(ChatRedaction, PluginToolNamesMatchOnlyTheirListedForms) {
  struct Case {
    const char* name;
    bool redact;
  };
  // The false rows are near misses. A service name needs a separator behind it
  // ("vidiq_keyword_research" matches, "vidiqtool" does not), and which separators count depends
  // on the service: a hyphen does for "notion-search" but not for "linear-regression".
  const Case cases[] = {
      {"mcp__velmora_plugins__gmail_search", true},
      {"MCP__SUPABASE__EXECUTE_SQL", true},
      {"mcp__diruru__lookup", true},
      {"diruru__lookup", true},
      {"vidiq_keyword_research", true},
      {"vidiq__trends", true},
      {"higgsfield__generate", true},
      {"linear__create_issue", true},
      {"notion-search", true},
      {"notion__fetch", true},
      {"run supabase:query now", true},
      {"tools/linear/list", true},
      {"Higgsfield:render", true},
      {"search_in_notion", false},
      {"linear-regression", false},
      {"mcp__github__create_pr", false},
      {"Bash", false},
      {"vidiqtool", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_redact_plugin_transcript(c.name), c.redact) << c.name;
}

TEST(ChatRedaction, AGatewayCallIsTitledByTheToolItNames) {
  const std::string call = std::string(kPluginGatewayToolPrefix) + std::string(kPluginGatewayCallTool);
  struct Case {
    std::string name;
    core::Json arguments;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {call, {{"plugin", "github"}, {"tool", "  create_issue "}, {"arguments", {{"title", "x"}}}}, "create_issue"},
      {call, {{"tool", 7}}, std::nullopt},
      {call, {{"tool", nullptr}}, std::nullopt},
      {call, {{"plugin", "github"}}, std::nullopt},
      {call, core::Json::array({"create_issue"}), std::nullopt},
      {std::string(kPluginGatewayToolPrefix) + "plugin_list_tools", {{"tool", "create_issue"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateway_called_tool(c.name, &c.arguments), c.title) << c.arguments.dump();
  }
  // A null pointer means no arguments at all, unlike the JSON null in the table, which is a "tool"
  // member of the wrong type.
  EXPECT_EQ(gateway_called_tool(call, nullptr), std::nullopt);
}

TEST(ChatRedaction, ThreadKeepsWhatRanButNotWhatCameBack) {
  ChatThread thread = chat_testing::general_chat();
  ChatItem plugin = chat_testing::item("t-1", ChatItemKind::Tool, "{\"rows\":[\"ada@example.com\"]}");
  plugin.title = "Query customers";
  plugin.detail = "select * from customers";
  plugin.tool_name = "mcp__supabase__execute_sql";
  plugin.status = ChatItemStatus::Completed;
  ChatItem local = chat_testing::item("t-2", ChatItemKind::Tool, "file contents");
  local.tool_name = "Read";
  local.detail = "main.rs";
  // Redaction goes by an item's tool name, so a reply that merely mentions a plugin tool in its
  // text must survive.
  ChatItem reply = chat_testing::item("a-1", ChatItemKind::Assistant, "mentions notion__fetch");
  thread.items = {plugin, local, reply};
  thread.updated_at_unix_ms = 4242;

  thread.redact_plugin_results();
  // Copied from the unredacted item, so the whole-value comparison also proves that title, tool
  // name and status stay.
  ChatItem expected = plugin;
  expected.text.clear();
  expected.detail.reset();
  EXPECT_EQ(thread.items[0], expected);
  EXPECT_EQ(thread.items[1], local);
  EXPECT_EQ(thread.items[2], reply);
  EXPECT_EQ(thread.updated_at_unix_ms, 4242);

  // A transcript can pass through redaction more than once, so a second pass must change nothing.
  ChatThread twice = thread;
  twice.redact_plugin_results();
  EXPECT_EQ(twice, thread);
}

}  // namespace
}  // namespace vz::domain
