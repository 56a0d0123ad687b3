// The Agent commands as a window's page calls them: the program's
// dispatcher over the services the setup step builds, on a real main
// database file. Every refusal is checked to leave the stored Agents as
// they were.

#include <future>

#include <gtest/gtest.h>

#include "account/account_module.hpp"
#include "account/session/local_session.hpp"
#include "account/session/signed_in_session.hpp"
#include "agents/commands/agent_profile_commands.hpp"
#include "agents/commands/agent_request_checks.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/signed_out.hpp"
#include "app/test_support/test_services.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_test_support.hpp"
#include "plugins/authority/gateway_turn.hpp"
#include "plugins/service/plugins_module.hpp"
#include "routines/commands/routines_module.hpp"
#include "routines/routine_scheduler.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::agent_command_tests {
namespace {

using namespace ::vz::agent_commands;

using namespace std::chrono_literals;

using testing::SignedOut;

core::Json failure(std::string_view code, std::string_view message) {
  return core::Json{{"code", std::string(code)}, {"message", std::string(message)}};
}

const core::Json kSurface = failure("invalid_request", "This request is not allowed from this surface.");
const core::Json kNewer = failure("unsupported_schema", "This state was written by a newer Velmora build.");
const core::Json kSignIn = failure("auth_required", "Sign in to continue.");
const core::Json kConfirm = failure("invalid_request", "The agent edit requires builder confirmation.");
const core::Json kSettings = failure("invalid_request", "The agent settings are invalid.");

class AgentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_NE(services_, nullptr);
  }
  void TearDown() override { state_.stop_runtime(); }

  shell::CommandReply call(std::string command, core::Json request, std::string label = "main") {
    core::Json arguments{{"request", std::move(request)}};
    auto answer = std::make_shared<std::promise<shell::CommandReply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatcher_.handle({std::move(command), arguments.dump(), std::move(label), nullptr},
                                   [answer](shell::CommandReply reply) { answer->set_value(std::move(reply)); }));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    // As the page reads it: a reply written as text is read back.
    shell::CommandReply reply = future.get();
    if (!reply) return reply;
    return core::Json::parse(shell::encode_bridge_reply(reply))["ok"];
  }
  core::Json created(core::Json request) {
    auto reply = call("create_agent", std::move(request));
    EXPECT_TRUE(reply.has_value()) << reply.error().dump();
    return reply.value_or(core::Json());
  }
  static core::Json create_request(std::string name, std::string engine = "codex", std::string purpose = "Books") {
    return core::Json{{"supportedSchemaVersion", 1},
                      {"name", std::move(name)},
                      {"engine", std::move(engine)},
                      {"purpose", std::move(purpose)},
                      {"confirmedByBuilder", true}};
  }
  // Every stored row, one line each.
  std::string agents() {
    auto guard = services_->persistence.database().lock();
    return vz::persistence::testing::text_scalar(
        **guard,
        "SELECT COALESCE(group_concat(id || '|' || name || '|' || engine_json || '|' || purpose || '|' || "
        "COALESCE(profile_json, '-'), char(10)), '') FROM (SELECT * FROM agents ORDER BY id)");
  }
  // The commands take the session registered from the services.
  void sign_out() {
    services_->account->sign_in = std::make_shared<SignedOut>();
    state_.registered<account::SignedInSession>()->sign_in = services_->account->sign_in;
  }

  vz::testing::TempDir dir_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

TEST_F(AgentCommands, CreatingAnAgentByHand) {
  core::Json request = create_request("  Ada  ", "codex", "First line\r\nsecond\rthird");
  request["avatar"] = nullptr;
  const core::Json ada = created(request);
  EXPECT_EQ(ada["name"], "Ada");
  EXPECT_EQ(ada["engine"], "codex");
  EXPECT_EQ(ada["purpose"], "First line\nsecond\nthird");
  EXPECT_FALSE(ada.contains("avatar"));
  const auto id = core::Uuid::parse(ada["id"].get<std::string>());
  ASSERT_TRUE(id.has_value());
  {
    auto guard = services_->persistence.database().lock();
    EXPECT_EQ(vz::persistence::testing::scalar(**guard, "SELECT created_at_unix_ms FROM agents"),
              ada["createdAtUnixMs"].get<std::int64_t>());
  }

  core::Json faced = create_request("Bo");
  faced["avatar"] = core::Json{{"form", "hex"}, {"swatch", 3}, {"eyes", "dot"}};
  EXPECT_EQ(created(faced)["avatar"], faced["avatar"]);
}

TEST_F(AgentCommands, CreationRefusalsWriteNothing) {
  created(create_request("Kept"));
  const std::string before = agents();
  const struct {
    const char* name;
    core::Json request;
    std::string label;
    core::Json answer;
  } cases[] = {
      {"a newer schema",
       [] {
         core::Json r = create_request("Ada");
         r["supportedSchemaVersion"] = 2;
         return r;
       }(),
       "main", kNewer},
      {"no confirmation",
       [] {
         core::Json r = create_request("Ada");
         r["confirmedByBuilder"] = false;
         return r;
       }(),
       "main", failure("invalid_request", "The agent creation request is invalid.")},
      {"the terminal engine", create_request("Ada", "terminal"), "main",
       failure("invalid_request", "The agent creation request is invalid.")},
      {"a name of spaces", create_request("   "), "main",
       failure("invalid_request", "Agent names must be 1 to 80 visible characters.")},
      {"another surface", create_request("Ada"), "browser-pane", kSurface},
      {"an unknown engine", create_request("Ada", "vim"), "main",
       failure("invalid_request", "The request could not be read.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call("create_agent", c.request, c.label);
    ASSERT_FALSE(reply.has_value()) << reply->dump();
    if (c.answer["message"] == "The request could not be read.") {
      EXPECT_EQ(reply.error()["code"], "invalid_request");
    } else {
      EXPECT_EQ(reply.error(), c.answer);
    }
    EXPECT_EQ(agents(), before);
  }
  sign_out();
  EXPECT_EQ(call("create_agent", create_request("Ada")), std::unexpected(kSignIn));
  EXPECT_EQ(agents(), before);
}

TEST_F(AgentCommands, ListingAndLoadingShowTheWindowsView) {
  core::Json first = created(create_request("Older"));
  core::Json second = created(create_request("Newer"));
  // Both can be made within one millisecond; the id then decides.
  const auto order = [](const core::Json& agent) {
    return std::pair{agent["createdAtUnixMs"].get<std::int64_t>(), agent["id"].get<std::string>()};
  };
  if (order(second) < order(first)) std::swap(first, second);
  auto listed = call("list_agent_profiles", {{"supportedSchemaVersion", 1}}, "browser-pane");
  ASSERT_TRUE(listed.has_value()) << listed.error().dump();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], first["id"]);
  const core::Json& view = (*listed)[1];
  EXPECT_EQ(view["id"], second["id"]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "engine", "brief", "createdAtUnixMs", "defaultMode",
                                            "defaultPlan", "defaultModel", "defaultProviderOptions",
                                            "placeDisplayNames", "memoryBudget", "disabledPluginIDs", "reflectionMode",
                                            "allowAgentScheduling", "allowAgentMessaging"}));
  EXPECT_TRUE(view["defaultMode"].is_null());
  EXPECT_TRUE(view["memoryBudget"].is_null());
  EXPECT_EQ(call("list_agent_profiles", core::Json::array({1}))->size(), 2u) << "the positional form";

  auto loaded = call("load_agent_profile", {{"supportedSchemaVersion", 1}, {"agentId", second["id"]}});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, view);
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(call("load_agent_profile", {{"supportedSchemaVersion", 1}, {"agentId", nil}}),
            std::unexpected(failure("invalid_request", "The agent is invalid.")));
  EXPECT_EQ(call("load_agent_profile", {{"supportedSchemaVersion", 2}, {"agentId", nil}}), std::unexpected(kNewer));
  EXPECT_EQ(call("load_agent_profile", {{"supportedSchemaVersion", 1}, {"agentId", core::Uuid::v4().to_string()}}),
            std::unexpected(failure("invalid_request", "The agent no longer exists.")));
  EXPECT_EQ(call("list_agent_profiles", {{"supportedSchemaVersion", 0}}), std::unexpected(kNewer));
  sign_out();
  EXPECT_EQ(call("list_agent_profiles", {{"supportedSchemaVersion", 1}}), std::unexpected(kSignIn));
}

// An edit that keeps what `view` shows (a rail summary or a profile view).
core::Json update_of(const core::Json& view) {
  core::Json request{{"supportedSchemaVersion", 1},
                     {"agentId", view["id"]},
                     {"name", view["name"]},
                     {"engine", view["engine"]},
                     {"brief", view.contains("brief") ? view["brief"] : view["purpose"]},
                     {"defaultPlan", false},
                     {"defaultProviderOptions", core::Json::array()},
                     {"reflectionMode", "ask"},
                     {"allowAgentScheduling", true},
                     {"allowAgentMessaging", true},
                     {"confirmedByBuilder", true}};
  return request;
}

TEST_F(AgentCommands, AnUpdateReplacesTheEditableStateAndKeepsUnsentOptOuts) {
  const core::Json ada = created(create_request("Ada"));
  core::Json edit = update_of(ada);
  edit["name"] = "Ada II";
  edit["brief"] = "One\r\nTwo";
  edit["avatar"] = core::Json{{"form", "circle"}, {"swatch", 2}, {"eyes", "oval"}};
  edit["memoryBudget"] = 900;
  edit["defaultMode"] = "readOnly";
  edit["disabledPluginIDs"] = core::Json::array({"stripe", "github"});
  auto updated = call("update_agent_profile", edit);
  ASSERT_TRUE(updated.has_value()) << updated.error().dump();
  EXPECT_EQ((*updated)["name"], "Ada II");
  EXPECT_EQ((*updated)["brief"], "One\nTwo");
  EXPECT_EQ((*updated)["memoryBudget"], 900);
  EXPECT_EQ((*updated)["disabledPluginIDs"], core::Json::array({"github", "stripe"})) << "normalized";
  EXPECT_EQ((*updated)["createdAtUnixMs"], ada["createdAtUnixMs"]);

  core::Json plain = update_of(*updated);  // no avatar, mode, budget or opt-outs
  auto cleared = call("update_agent_profile", plain);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().dump();
  EXPECT_FALSE(cleared->contains("avatar"));
  EXPECT_TRUE((*cleared)["memoryBudget"].is_null());
  EXPECT_TRUE((*cleared)["defaultMode"].is_null());
  EXPECT_EQ((*cleared)["disabledPluginIDs"], core::Json::array({"github", "stripe"}));
  auto loaded = call("load_agent_profile", {{"supportedSchemaVersion", 1}, {"agentId", ada["id"]}});
  EXPECT_EQ(loaded, cleared);
}

TEST_F(AgentCommands, UpdateRefusalsChangeNothing) {
  const core::Json ada = created(create_request("Ada", "claude-code"));
  const std::string before = agents();
  const auto with = [&](const std::function<void(core::Json&)>& edit) {
    core::Json request = update_of(ada);
    edit(request);
    return request;
  };
  std::vector<std::string> all_plugins = {
      "x",          "diruru",     "vidiq",     "higgsfield", "fal",     "youtube", "github", "linear",     "stripe",
      "revenuecat", "cloudflare", "gmail",     "supabase",   "vercel",  "shopify", "slack",  "notion",     "sentry",
      "resend",     "metaads",    "googleads", "ryze",       "blender", "unreal",  "unity",  "quickbooks", "posthog"};
  const struct {
    const char* name;
    core::Json request;
    std::string label;
    std::optional<core::Json> answer;  // none: the request does not read
  } cases[] = {
      {"a nil agent", with([](core::Json& r) { r["agentId"] = "00000000-0000-0000-0000-000000000000"; }), "main",
       kConfirm},
      {"no confirmation", with([](core::Json& r) { r["confirmedByBuilder"] = false; }), "main", kConfirm},
      {"a nil agent under a newer schema", with([](core::Json& r) {
         r["agentId"] = "00000000-0000-0000-0000-000000000000";
         r["supportedSchemaVersion"] = 2;
       }),
       "main", kConfirm},
      {"a newer schema", with([](core::Json& r) { r["supportedSchemaVersion"] = 2; }), "main", kNewer},
      {"an Agent that is gone", with([](core::Json& r) { r["agentId"] = core::Uuid::v4().to_string(); }), "main",
       failure("invalid_request", "The agent no longer exists.")},
      {"a switch to the terminal", with([](core::Json& r) { r["engine"] = "terminal"; }), "main", kSettings},
      {"an empty name", with([](core::Json& r) { r["name"] = " "; }), "main", kSettings},
      {"a memory budget of 0", with([](core::Json& r) { r["memoryBudget"] = 0; }), "main", kSettings},
      {"27 opt-outs", with([&](core::Json& r) { r["disabledPluginIDs"] = all_plugins; }), "main",
       failure("invalid_request", "The plugin selection is invalid.")},
      {"an opt-out in another case", with([](core::Json& r) { r["disabledPluginIDs"] = {"GitHub"}; }), "main",
       failure("invalid_request", "The plugin selection is invalid.")},
      {"an opt-out outside the catalog", with([](core::Json& r) { r["disabledPluginIDs"] = {"myspace"}; }), "main",
       failure("invalid_request", "The plugin selection is invalid.")},
      {"a negative memory budget", with([](core::Json& r) { r["memoryBudget"] = -1; }), "main", std::nullopt},
      {"another surface", with([](core::Json& r) { r["name"] = "Framed"; }), "browser-pane", kSurface},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call("update_agent_profile", c.request, c.label);
    ASSERT_FALSE(reply.has_value()) << reply->dump();
    if (c.answer) {
      EXPECT_EQ(reply.error(), *c.answer);
    } else {
      EXPECT_EQ(reply.error()["message"], "The request could not be read.") << reply.error().dump();
    }
    EXPECT_EQ(agents(), before);
  }
  all_plugins.pop_back();
  auto accepted = call("update_agent_profile", with([&](core::Json& r) { r["disabledPluginIDs"] = all_plugins; }));
  EXPECT_TRUE(accepted.has_value()) << "26 catalog ids are accepted: " << accepted.error().dump();
  sign_out();
  EXPECT_EQ(call("update_agent_profile", update_of(ada)), std::unexpected(kSignIn));
}

// A live gateway session of an agent program, as a turn opens it.
plugins::gateway::Turn live_session(AppState& state, const AppModules& services, const core::Json& agent) {
  auto lease = std::make_shared<account::SessionLease>();
  lease->user_id = "local";
  auto started = vz::testing::run_on(
      state.runtime().executor(),
      plugins::start_gateway_turn(state.clock(),
                                  plugins::GatewayLaunch{.service = services.plugins->service,
                                                         .lease = std::move(lease),
                                                         .agent_id = *core::Uuid::parse(agent["id"].get<std::string>()),
                                                         .thread_id = core::Uuid::v4(),
                                                         .tools_agent_id = std::nullopt,
                                                         .connected = {},
                                                         .access = {},
                                                         .upstream = services.plugins->connection_ports()->upstream}));
  EXPECT_TRUE(started.has_value());
  return std::move(started.value());
}

// The first granted edit starts the stopped routine scheduler; an edit that
// changes an Agent's plugin opt-outs ends every live gateway session, any
// Agent's, so that no running turn keeps a plugin the user withdrew, and
// one that keeps them (left out, or the same list in another order) ends
// none.
TEST_F(AgentCommands, ChangedOptOutsEndEveryLiveGatewaySessionAndAnEditStartsTheScheduler) {
  routines::RoutineScheduler& scheduler = *services_->routines->scheduler;
  EXPECT_FALSE(scheduler.running());
  const core::Json ada = created(create_request("Ada", "claude-code"));
  const core::Json bo = created(create_request("Bo"));
  core::Json first = update_of(ada);
  first["disabledPluginIDs"] = core::Json::array({"stripe", "github"});
  ASSERT_TRUE(call("update_agent_profile", first).has_value());
  EXPECT_TRUE(pty::testing::eventually([&] { return scheduler.passes() == 1; })) << "the edit started the scheduler";

  const struct {
    const char* name;
    std::optional<core::Json> opt_outs;  // none: left out
    bool ends;
  } steps[] = {
      {"left out", std::nullopt, false},
      {"the same list in another order", core::Json::array({"github", "stripe"}), false},
      {"one added", core::Json::array({"github", "stripe", "linear"}), true},
      {"one removed", core::Json::array({"github", "linear"}), true},
      {"the last removed", core::Json::array(), true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    plugins::gateway::Turn own = live_session(state_, *services_, ada);
    plugins::gateway::Turn other = live_session(state_, *services_, bo);
    core::Json edit = update_of(ada);
    if (step.opt_outs) edit["disabledPluginIDs"] = *step.opt_outs;
    auto updated = call("update_agent_profile", edit);
    ASSERT_TRUE(updated.has_value()) << updated.error().dump();
    EXPECT_EQ(own.control()->is_cancelled(), step.ends);
    EXPECT_EQ(other.control()->is_cancelled(), step.ends);
    if (step.ends) {
      EXPECT_TRUE(pty::testing::eventually([&] { return services_->plugins->service->gateway_sessions().running() == 0; }))
          << "the sessions' servers ended";
    }
  }
  EXPECT_EQ(call("load_agent_profile", {{"supportedSchemaVersion", 1}, {"agentId", ada["id"]}}).value()["disabledPluginIDs"],
            core::Json::array());
}

TEST_F(AgentCommands, TheStartersCatalog) {
  auto listed = call("list_agent_starters", {{"supportedCatalogVersion", 1}}, "browser-pane");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const core::Json& starter : *listed) {
    ids.push_back(starter["id"].get<std::string>());
    EXPECT_EQ(starter.size(), 3u) << "id, title and summary, never the document";
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"keep-a-memory", "write-a-skill", "research-a-question",
                                           "draft-for-a-reader", "root-cause"}));
  EXPECT_EQ((*listed)[4], (core::Json{{"id", "root-cause"},
                                      {"title", "Root cause"},
                                      {"summary", "Narrow a problem to its cause before proposing a fix."}}));
  sign_out();
  EXPECT_EQ(call("list_agent_starters", {{"supportedCatalogVersion", 2}}), std::unexpected(kNewer));
  EXPECT_EQ(call("list_agent_starters", {{"supportedCatalogVersion", 1}}), std::unexpected(kSignIn));
}

TEST_F(AgentCommands, ArrangementRefusalsComeBeforeTheStore) {
  const core::Json ada = created(create_request("Ada"));
  const core::Json bo = created(create_request("Bo"));
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  const core::Json position = failure("invalid_request", "The agent position is invalid.");
  const struct {
    const char* name;
    std::string command;
    core::Json request;
    std::string label;
    core::Json answer;
  } cases[] = {
      {"another surface", "list_agent_arrangement", {{"supportedSchemaVersion", 1}}, "browser-pane", kSurface},
      {"schema 0", "list_agent_arrangement", {{"supportedSchemaVersion", 0}}, "main", kNewer},
      {"schema 2",
       "move_agent",
       {{"supportedSchemaVersion", 2}, {"agentId", ada["id"]}, {"toIndex", 0}},
       "main",
       kNewer},
      {"a move of the nil id",
       "move_agent",
       {{"supportedSchemaVersion", 1}, {"agentId", nil}, {"toIndex", 0}},
       "main",
       position},
      {"index 2000",
       "move_agent",
       {{"supportedSchemaVersion", 1}, {"agentId", ada["id"]}, {"toIndex", 2000}},
       "main",
       position},
      {"index 1999 past the group",
       "move_agent",
       {{"supportedSchemaVersion", 1}, {"agentId", ada["id"]}, {"toIndex", 1999}},
       "main",
       position},
      {"a pin of the nil id",
       "set_agent_pinned",
       {{"supportedSchemaVersion", 1}, {"agentId", nil}, {"pinned", true}},
       "main",
       failure("invalid_request", "The agent identifier is invalid.")},
      {"a pin of an Agent that is gone",
       "set_agent_pinned",
       {{"supportedSchemaVersion", 1}, {"agentId", core::Uuid::v4().to_string()}, {"pinned", true}},
       "main",
       failure("invalid_request", "The agent no longer exists.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.command, c.request, c.label), std::unexpected(c.answer));
  }
  EXPECT_FALSE(call("list_agent_arrangement", {{"supportedSchemaVersion", 1}, {"extra", 1}}).has_value());
  auto moved = call("move_agent", {{"supportedSchemaVersion", 1}, {"agentId", bo["id"]}, {"toIndex", 0}});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ((*moved)[0]["name"], "Bo");
  sign_out();
  EXPECT_EQ(call("set_agent_pinned", {{"supportedSchemaVersion", 1}, {"agentId", ada["id"]}, {"pinned", true}}),
            std::unexpected(kSignIn));
  auto guard = services_->persistence.database().lock();
  EXPECT_EQ(vz::persistence::testing::text_scalar(**guard,
                                                  "SELECT document_json FROM documents WHERE key = "
                                                  "'agent-arrangement'")
                .find("\"pinned\":true"),
            std::string::npos);
}

TEST_F(AgentCommands, TheResumePreferenceCommands) {
  EXPECT_EQ(call("agent_resume_preferences_get", {{"schemaVersion", 1}})->dump(),
            R"({"schemaVersion":1,"alwaysResume":false,"readOnly":false})");
  EXPECT_EQ(call("agent_resume_preferences_set", {{"schemaVersion", 1}, {"alwaysResume", true}})->dump(),
            R"({"schemaVersion":1,"alwaysResume":true,"readOnly":false})");
  EXPECT_EQ(call("agent_resume_preferences_get", {{"schemaVersion", 2}}), std::unexpected(kNewer));
  EXPECT_EQ(call("agent_resume_preferences_set", {{"schemaVersion", 1}, {"alwaysResume", false}}, "browser-pane"),
            std::unexpected(kSurface));
  {
    auto guard = services_->persistence.database().lock();
    vz::persistence::testing::exec(**guard,
                                   "UPDATE documents SET schema_version = 2 WHERE key = 'agent-resume-preferences'");
  }
  EXPECT_EQ(call("agent_resume_preferences_get", {{"schemaVersion", 1}})->dump(),
            R"({"schemaVersion":1,"alwaysResume":false,"readOnly":true})");
  EXPECT_EQ(call("agent_resume_preferences_set", {{"schemaVersion", 1}, {"alwaysResume", false}}),
            std::unexpected(kNewer));
}

TEST(AgentRequestChecks, SkillAndDraftRequestsAnswerTheFirstFailingCheck) {
  const core::Uuid agent = core::Uuid::v4();
  const std::string revision(64, 'a');
  const auto write = [&](std::function<void(WriteAgentSkillRequest&)> edit) {
    WriteAgentSkillRequest request{1, agent, "research", "# Research\n", std::nullopt, true};
    edit(request);
    auto checked = validate(request);
    return checked ? std::string("ok") : std::string(checked.error().message);
  };
  const auto remove = [&](std::function<void(RemoveAgentSkillRequest&)> edit) {
    RemoveAgentSkillRequest request{1, agent, "research", revision, true};
    edit(request);
    auto checked = validate(request);
    return checked ? std::string("ok") : std::string(checked.error().message);
  };
  const auto draft = [&](std::function<void(CreateAgentDraftRequest&)> edit) {
    CreateAgentDraftRequest request{1, core::Uuid::v4(), "  A bookkeeper\tthat reconciles\n  ",
                                    domain::AgentEngine::Codex};
    edit(request);
    auto checked = validate(request);
    return checked ? std::string("ok") : std::string(checked.error().message);
  };
  const std::string newer = "This state was written by a newer Velmora build.";
  EXPECT_EQ(write([](auto&) {}), "ok");
  EXPECT_EQ(write([](auto& r) {
              r.supported_schema_version = 2;
              r.agent_id = {};
            }),
            newer);
  EXPECT_EQ(write([](auto& r) { r.agent_id = {}; }), "The agent is invalid.");
  EXPECT_EQ(write([](auto& r) { r.confirmed_by_builder = false; }), "The agent edit requires builder confirmation.");
  EXPECT_EQ(write([](auto& r) { r.skill_id = "Research"; }), "The agent skill id is invalid.");
  EXPECT_EQ(write([](auto& r) { r.skill_id = " research"; }), "The agent skill id is invalid.");
  EXPECT_EQ(write([](auto& r) { r.skill_id = std::string(129, 'a'); }), "The agent skill id is invalid.");
  EXPECT_EQ(write([](auto& r) { r.source = std::string(1'048'576, 'x'); }), "ok");
  EXPECT_EQ(write([](auto& r) { r.source = std::string(1'048'577, 'x'); }), "The agent skill edit is invalid.");
  EXPECT_EQ(write([&](auto& r) { r.expected_revision = revision; }), "ok");
  EXPECT_EQ(write([&](auto& r) { r.expected_revision = "A" + revision.substr(1); }),
            "The agent skill edit is invalid.");
  EXPECT_EQ(remove([](auto&) {}), "ok");
  EXPECT_EQ(remove([&](auto& r) { r.expected_revision = revision.substr(1) + "F"; }),
            "The agent skill removal is invalid.");
  EXPECT_EQ(remove([](auto& r) { r.skill_id = "Research"; }), "The agent skill id is invalid.");
  EXPECT_FALSE(read_remove_agent_skill_request({{"supportedSchemaVersion", 1},
                                                {"agentId", agent.to_string()},
                                                {"skillId", "a"},
                                                {"confirmedByBuilder", true}},
                                               "$")
                   .has_value())
      << "a removal names its revision";

  const std::string invalid = "The Create-with-AI request is invalid.";
  EXPECT_EQ(draft([](auto&) {}), "ok");
  EXPECT_EQ(draft([](auto& r) {
              r.supported_schema_version = 2;
              r.request_id = {};
            }),
            newer);
  EXPECT_EQ(draft([](auto& r) { r.request_id = {}; }), invalid);
  EXPECT_EQ(draft([](auto& r) { r.desired_engine = domain::AgentEngine::Terminal; }), invalid);
  EXPECT_EQ(draft([](auto& r) { r.seed = " \n\t "; }), invalid);
  EXPECT_EQ(draft([](auto& r) { r.seed = "one\r\ntwo"; }), invalid);
  EXPECT_EQ(draft([](auto& r) { r.seed = " " + std::string(8'192, 's') + "\n"; }), "ok");
  EXPECT_EQ(draft([](auto& r) { r.seed = std::string(8'193, 's'); }), invalid);
}

}  // namespace
}  // namespace vz::app::agent_command_tests
