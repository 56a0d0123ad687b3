// The Agent tools a gateway session offers and the checks of every call,
// over the real plugin service, database and chat run registry: which tools
// the session lists by the Agent's switches, the messaging preference and
// the access mode, and when a call is refused before anything runs.

#include "agents/tools/agent_tool_call.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"
#include "plugins/authority/authority_test_support.hpp"
#include "routines/routine_service.hpp"

namespace vz::plugins {
namespace {

using core::Json;

class AgentToolsTest : public testing::AuthorityFixture {
 protected:
  AgentToolsTest() {
    chat_ = std::make_shared<chat::ChatService>(
        chat::ChatService::Options{.persistence = *persistence_, .clock = std::make_shared<core::SystemClock>()});
  }
  void install() { service_->install_agent_tools(chat_, nullptr, nullptr); }
  // A session of the Agent as it is stored now.
  std::shared_ptr<NativeAuthority> session(bool read_only = false, bool tools = true) {
    auto loaded = run(persistence::load_agent_profile(*persistence_, agent_));
    EXPECT_TRUE(loaded && *loaded);
    auto lease = std::make_shared<account::SessionLease>();
    lease->user_id = std::string(testing::kOwner);
    return std::make_shared<NativeAuthority>(
        NativeAuthoritySettings{.service = service_,
                                .lease = std::move(lease),
                                .agent_id = agent_,
                                .thread_id = thread_,
                                .tools_agent_id = tools ? std::optional(agent_) : std::nullopt,
                                .read_only = read_only,
                                .profile_digest = core::sha256(core::write_json(domain::to_json(**loaded))),
                                .upstream = &*upstream_});
  }
  void change_profile(const std::function<void(domain::AgentProfile&)>& change) {
    auto loaded = run(persistence::load_agent_profile(*persistence_, agent_));
    ASSERT_TRUE(loaded && *loaded);
    domain::AgentProfile profile = **loaded;
    change(profile);
    ASSERT_TRUE(run(persistence::update_agent_profile(*persistence_, profile)).value_or(false));
  }
  // A live chat run of the Agent in the session's conversation.
  void live_run() {
    domain::ChatThread thread;
    thread.id = thread_;
    thread.profile_id = agent_;
    auto active = std::make_shared<chat::ActiveChatRun>(
        core::Uuid::v4(), thread_, chat::ActiveChatRunState::create(std::move(thread), "r1", clock_));
    run(chat_->register_run(std::move(active)));
  }
  std::vector<std::string> names(NativeAuthority& authority) {
    auto listed = run(authority.agent_catalog());
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> out;
    for (const Tool& tool : listed.value_or(std::vector<Tool>{})) out.push_back(tool.name);
    return out;
  }
  gateway::Outcome<Json> call(NativeAuthority& authority, std::string tool, Json arguments = Json::object()) {
    return run(authority.agent_call(std::move(tool), std::move(arguments), Json{{"id", 2}, {"jsonrpc", "2.0"}}));
  }

  std::shared_ptr<chat::ChatService> chat_;
};

const std::vector<std::string> kAlways = {"memory_add",    "memory_update",  "memory_forget",
                                          "memory_search", "session_search", "skill_used"};

std::vector<std::string> with(std::vector<std::string> names, std::initializer_list<std::string> more) {
  names.insert(names.end(), more);
  return names;
}

TEST_F(AgentToolsTest, TheCatalogFollowsTheAgentsSwitchesThePreferenceAndTheAccess) {
  install();
  struct Row {
    const char* what;
    bool scheduling;
    bool messaging;
    bool preference;
    bool read_only;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"everything on", true, true, true, false, with(kAlways, {"schedule", "agents_list", "agent_send"})},
      {"scheduling off", false, true, true, false, with(kAlways, {"agents_list", "agent_send"})},
      {"messaging off", true, false, true, false, with(kAlways, {"schedule"})},
      {"preference off", true, true, false, false, with(kAlways, {"schedule"})},
      {"read only", true, true, true, true, {"memory_search", "session_search"}},
  };
  std::string revision = "default";
  for (const Row& row : rows) {
    change_profile([&](domain::AgentProfile& profile) {
      profile.allow_agent_scheduling = row.scheduling;
      profile.allow_agent_messaging = row.messaging;
    });
    auto preference = run(persistence::set_agent_messaging_preference(*persistence_, revision, row.preference));
    ASSERT_TRUE(preference.has_value()) << row.what;
    revision = preference->revision;
    auto authority = session(row.read_only);
    EXPECT_EQ(names(*authority), row.expected) << row.what;
  }
  const auto listed = run(session()->agent_catalog());
  ASSERT_TRUE(listed && !listed->empty());
  EXPECT_EQ(listed->front().description,
            "First-party Agent memory_add. Owner and grants are checked natively. Follow nextCursor for "
            "session_search.");
  EXPECT_EQ(listed->front().input_schema,
            Json::parse(R"({"type":"object","properties":{"text":{"type":"string"},"target":{"type":"string"},)"
                        R"("kind":{"type":"string"},"why":{"type":"string"}},"required":["text"]})"));
  // The hints a program reads to tell a look from a change.
  std::vector<std::string> read_only;
  std::vector<std::string> destructive;
  for (const Tool& tool : *listed) {
    ASSERT_TRUE(tool.annotations) << tool.name;
    if (tool.annotations->at("readOnlyHint").get<bool>()) read_only.push_back(tool.name);
    if (tool.annotations->at("destructiveHint").get<bool>()) destructive.push_back(tool.name);
    EXPECT_EQ(to_json(tool)["annotations"], *tool.annotations) << tool.name;
  }
  EXPECT_EQ(read_only, (std::vector<std::string>{"memory_search", "session_search", "agents_list"}));
  EXPECT_EQ(destructive, (std::vector<std::string>{"memory_forget"}));
}

TEST_F(AgentToolsTest, CallsAreRefusedBeforeAnythingRuns) {
  auto uninstalled = session();
  EXPECT_EQ(names(*uninstalled), std::vector<std::string>{});
  EXPECT_EQ(call(*uninstalled, "memory_search", Json{{"query", "x"}}).error(), PluginError::PolicyBlocked);
  install();
  auto without_tools_agent = session(false, false);
  EXPECT_EQ(names(*without_tools_agent), std::vector<std::string>{});
  EXPECT_EQ(call(*without_tools_agent, "memory_search", Json{{"query", "x"}}).error(), PluginError::PolicyBlocked);

  auto authority = session();
  // No live run of the conversation yet.
  EXPECT_EQ(call(*authority, "agents_list").error(), PluginError::PolicyBlocked);
  live_run();
  EXPECT_TRUE(call(*authority, "agents_list").has_value());
  EXPECT_EQ(call(*authority, "no_such_tool").error(), PluginError::PolicyBlocked);
  EXPECT_EQ(run(authority->agent_call("agents_list", Json::object(), Json{{"jsonrpc", "2.0"}})).error(),
            PluginError::InvalidRequest);
  EXPECT_EQ(call(*authority, "agents_list", Json{{"extra", "x"}}).error(), PluginError::InvalidRequest);

  // Scheduling switched off: the broker knows the tool, the session does not.
  change_profile([](domain::AgentProfile& profile) { profile.allow_agent_scheduling = false; });
  auto unscheduled = session();
  EXPECT_EQ(call(*unscheduled, "schedule", Json{{"action", "list"}}).error(), PluginError::PolicyBlocked);
  // A profile edited after the session started turns its tools off.
  change_profile([](domain::AgentProfile& profile) { profile.brief = "Edited."; });
  EXPECT_EQ(call(*unscheduled, "agents_list").error(), PluginError::PolicyBlocked);
  EXPECT_EQ(run(unscheduled->agent_catalog()).error(), PluginError::PolicyBlocked);
  // A signed-out owner: the session is over.
  leases_->signed_in = false;
  EXPECT_EQ(call(*session(), "agents_list").error(), PluginError::Cancelled);
}

TEST_F(AgentToolsTest, TheAgentListNamesAtMostSixtyFourMessagingAgents) {
  install();
  for (int i = 0; i < 70; ++i) {
    auto profile = domain::AgentProfile::create(core::Uuid::v4(), "Agent " + std::to_string(i),
                                                domain::AgentEngine::Codex, "", 2'000 + i);
    ASSERT_TRUE(profile);
    if (i == 0) profile->allow_agent_messaging = false;
    ASSERT_TRUE(run(persistence::create_agent_profile(*persistence_, *profile)));
  }
  live_run();
  auto listed = call(*session(), "agents_list");
  ASSERT_TRUE(listed.has_value());
  const Json names = Json::parse(listed->at("content").at(0).at("text").get<std::string>());
  ASSERT_EQ(names.size(), 64u);
  EXPECT_EQ(names[0], (Json{{"name", "Scout"}}));
  EXPECT_EQ(names[1], (Json{{"name", "Agent 1"}}));
}

TEST_F(AgentToolsTest, TheScheduleToolChangesTheAgentsRoutinesUnderTheRoutineService) {
  auto routines = std::make_shared<routines::RoutineService>(routines::RoutineServiceParts{
      .persistence = *persistence_,
      .calendar = std::make_shared<domain::ZonedRoutineCalendar>(domain::ZonedRoutineCalendar::for_zone("UTC")),
      .clock = std::make_shared<domain::CoreRoutineClock>(clock_),
  });
  service_->install_agent_tools(chat_, routines, nullptr);
  live_run();
  auto authority = session();
  auto created = call(*authority, "schedule",
                      Json{{"action", "create"}, {"name", "Digest"}, {"prompt", "Sum up."}, {"every", "1h"}});
  ASSERT_TRUE(created.has_value()) << message(created.error());
  const Json summaries = Json::parse(created->at("content").at(0).at("text").get<std::string>());
  ASSERT_EQ(summaries.size(), 1u) << summaries;
  EXPECT_EQ(summaries[0]["name"], "Digest");
  EXPECT_EQ(summaries[0]["agentId"], agent_.to_string());
  EXPECT_TRUE(summaries[0]["enabled"].get<bool>());

  auto paused = run(authority->agent_call("schedule", Json{{"action", "pause"}, {"name", "Digest"}},
                                          Json{{"id", 3}, {"jsonrpc", "2.0"}}));
  ASSERT_TRUE(paused.has_value()) << message(paused.error());
  EXPECT_FALSE(Json::parse(paused->at("content").at(0).at("text").get<std::string>())[0]["enabled"].get<bool>());
  // Every refusal of the routine service is a blocked call: a cadence
  // tighter than 15 minutes, a routine that does not exist.
  for (const Json& arguments : {Json{{"action", "create"}, {"name", "Fast"}, {"prompt", "Go."}, {"every", "5m"}},
                                Json{{"action", "run"}, {"name", "Missing"}}}) {
    auto refused = run(authority->agent_call("schedule", arguments, Json{{"id", "other"}, {"jsonrpc", "2.0"}}));
    ASSERT_FALSE(refused.has_value()) << arguments;
    EXPECT_EQ(refused.error(), PluginError::PolicyBlocked) << arguments;
  }
  auto listed = run(authority->agent_call("schedule", Json{{"action", "list"}}, Json{{"id", 9}, {"jsonrpc", "2.0"}}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(Json::parse(listed->at("content").at(0).at("text").get<std::string>()).size(), 1u);
}

TEST(AgentCallKey, CoversTheToolsAgentTheConversationTheSessionAndTheRequestId) {
  const core::Uuid agent = core::Uuid::v4();
  const core::Uuid thread = core::Uuid::v4();
  const std::array<std::uint8_t, 16> nonce{1, 2, 3};
  const core::Uuid key = agent_call_key(agent, thread, nonce, Json(2));
  EXPECT_EQ(agent_call_key(agent, thread, nonce, Json(2)), key);  // a retry in the session
  struct Row {
    const char* what;
    core::Uuid key;
  };
  const std::array<std::uint8_t, 16> other_nonce{1, 2, 4};
  for (const Row& row : {Row{"another session", agent_call_key(agent, thread, other_nonce, Json(2))},
                         Row{"another conversation", agent_call_key(agent, core::Uuid::v4(), nonce, Json(2))},
                         Row{"another Agent", agent_call_key(core::Uuid::v4(), thread, nonce, Json(2))},
                         Row{"another id", agent_call_key(agent, thread, nonce, Json(3))},
                         Row{"the id as text", agent_call_key(agent, thread, nonce, Json("2"))}}) {
    EXPECT_NE(row.key, key) << row.what;
  }
}

}  // namespace
}  // namespace vz::plugins
