#include "chat/acp/acp_session_acquisition.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/acp/acp_session_test_support.hpp"
#include "chat/runs/provider_failures.hpp"

namespace vz::chat {
namespace {

namespace fs = std::filesystem;
using acp::AcpAgentKind;
using acp::AcpSessionError;
using core::Json;
using domain::ChatRunMode;

std::string acquisition_error_text(const domain::ChatApplicationError& error) {
  if (error.kind() == domain::ChatApplicationErrorKind::ProviderFailed) {
    return std::string(provider_failure_reason(error.diagnostic()));
  }
  if (error.kind() == domain::ChatApplicationErrorKind::ProviderUnavailable) return "unavailable";
  return "other";
}

TEST(AcpStartError, SessionFailuresBecomeTheStartsChatErrors) {
  struct Case {
    AcpSessionError error;
    AcpAgentKind kind;
    std::string expected;
  };
  const acp::AcpError timeout{acp::AcpError::Timeout{"session/new"}};
  const acp::AcpError signed_out{acp::AcpError::Rpc{-32000, "Authentication required", std::nullopt}};
  const acp::AcpError refused{acp::AcpError::Rpc{-32603, "boom", std::nullopt}};
  const std::vector<Case> cases = {
      {{AcpSessionError::Launch{agents::ProviderProcessError::InvalidLaunch}}, AcpAgentKind::Grok, "cli-launch-failed"},
      {{AcpSessionError::Launch{agents::ProviderProcessError::ExecutableUnavailable}},
       AcpAgentKind::Grok,
       "cli-not-installed"},
      {{AcpSessionError::Launch{agents::ProviderProcessError::UnresolvableBatchShim}},
       AcpAgentKind::Grok,
       "unavailable"},
      {{AcpSessionError::AuthRequired{AcpAgentKind::Cursor}}, AcpAgentKind::Cursor, "cli-not-signed-in"},
      {{AcpSessionError::Rpc{signed_out}}, AcpAgentKind::OpenCode, "cli-not-signed-in"},
      {{AcpSessionError::Rpc{timeout}}, AcpAgentKind::OpenCode, "cli-unresponsive"},
      {{AcpSessionError::Rpc{refused}}, AcpAgentKind::OpenCode, "cli-stream-unreadable"},
      {{AcpSessionError::Closed{}}, AcpAgentKind::OpenCode, "cli-stream-unreadable"},
      {{AcpSessionError::ModelUnavailable{}}, AcpAgentKind::OpenCode, "model-unavailable"},
      {{AcpSessionError::ModeUnavailable{AcpAgentKind::OpenCode}}, AcpAgentKind::OpenCode, "acp-mode-unavailable"},
      {{AcpSessionError::NotEstablished{}}, AcpAgentKind::OpenCode, "unavailable"},
      {{AcpSessionError::NotInitialized{}}, AcpAgentKind::OpenCode, "unavailable"},
      {{AcpSessionError::TurnInProgress{}}, AcpAgentKind::OpenCode, "unavailable"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(acquisition_error_text(acp_start_error(cases[i].kind, cases[i].error)), cases[i].expected);
  }
  EXPECT_EQ(domain::provider_diagnostic_sentence(
                acp_start_error(AcpAgentKind::Grok, AcpSessionError{AcpSessionError::AuthRequired{AcpAgentKind::Grok}})
                    .diagnostic()),
            "Grok isn't signed in — run `grok login` and try again");
}

class AcpAcquisitionTest : public acp::AcpAgentTest {
 protected:
  AcpAcquisitionTest() {
    fs::copy_file(vz::testing::fixture_path("acp/scripted_agent.py"), program_);
    fs::permissions(program_, fs::perms::owner_all);
  }

  void script(const Json& value) {
    dir_.write("work/agent-script.json", value.dump());
    fs::remove(work_dir() / "received.jsonl");
  }

  AcpSessionRequest request(AcpAgentKind kind, ChatRunMode mode = ChatRunMode::AcceptEdits, bool read_only = false) {
    auto directory = agents::ProviderWorkingDirectory::try_from_backend_path(work_dir());
    return AcpSessionRequest{
        .thread_id = thread_,
        .key = AcpSessionKey{work_dir(), read_only, kind, mode},
        .working_directory = *directory,
        .backend = backend_,
        .model = std::nullopt,
        .selections = {},
        .stored_session_id = std::nullopt,
    };
  }

  std::expected<SharedAcpSession, domain::ChatApplicationError> acquire(AcpSessionRequest with) {
    return run(acquire_acp_session(AcpAcquisitionContext{runtime_, nullptr, context()}, std::move(with)));
  }

  // Every method the agents received since the script was written.
  std::vector<std::string> methods() const {
    std::vector<std::string> found;
    std::ifstream in(work_dir() / "received.jsonl");
    for (std::string line; std::getline(in, line);) found.push_back(core::parse_json(line)->value("method", ""));
    return found;
  }
  std::vector<Json> params_of(const std::string& method) const {
    std::vector<Json> found;
    std::ifstream in(work_dir() / "received.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json message = *core::parse_json(line);
      if (message.value("method", "") == method) found.push_back(message["params"]);
    }
    return found;
  }

  void end_all() { run(runtime_->dispose_all()); }

  core::Uuid thread_ = core::Uuid::v4();
  std::shared_ptr<ChatAcpRuntime> runtime_ = std::make_shared<ChatAcpRuntime>(clock_);
};

TEST_F(AcpAcquisitionTest, ASessionIsOpenedRegisteredAndReusedWhileItFits) {
  script(Json{{"newResult", Json{{"sessionId", "s-1"},
                                 {"modes", Json{{"availableModes", Json::array({Json{{"id", "agent"}}})},
                                                {"currentModeId", "agent"}}}}}});
  auto first = acquire(request(AcpAgentKind::Grok));
  ASSERT_TRUE(first.has_value()) << acquisition_error_text(first.error());
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "session/new"}));
  const Json expected_new{{"cwd", fs::path(work_dir()).string()}, {"mcpServers", Json::array()}};
  EXPECT_EQ(params_of("session/new"), std::vector<Json>{expected_new});

  // The same key: the same session, nothing sent ("grok-build" is Grok's
  // automatic model).
  auto with_automatic = request(AcpAgentKind::Grok);
  with_automatic.model = "grok-build";
  auto again = acquire(with_automatic);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(methods().size(), 2u);

  // Another run mode: a new program; the old session is ended.
  auto other = acquire(request(AcpAgentKind::Grok, ChatRunMode::FullAccess));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *first);
  const std::vector<std::string> sent = methods();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string("initialize")), 2);
  end_all();
}

TEST_F(AcpAcquisitionTest, ModelsAndModesAreAppliedAsTheAgentKindWants) {
  struct Case {
    const char* what;
    AcpAgentKind kind;
    std::optional<std::string> model;
    ChatRunMode mode;
    bool read_only;
    Json modes;
    std::string outcome;
    std::vector<Json> set_model;
    std::vector<Json> set_mode;
  };
  const Json plan_and_agent = Json::array({Json{{"id", "plan"}}, Json{{"id", "agent"}}});
  const Json agent_only = Json::array({Json{{"id", "agent"}}});
  const std::vector<Case> cases = {
      {"Grok's \"auto\" is a model like any other",
       AcpAgentKind::Grok,
       "auto",
       ChatRunMode::AcceptEdits,
       false,
       agent_only,
       "ok",
       {Json{{"modelId", "auto"}, {"sessionId", "s-1"}}},
       {}},
      {"OpenCode's \"auto\" is never sent",
       AcpAgentKind::OpenCode,
       "auto",
       ChatRunMode::AcceptEdits,
       false,
       agent_only,
       "ok",
       {},
       {}},
      {"a read-only turn picks the plan mode",
       AcpAgentKind::OpenCode,
       std::nullopt,
       ChatRunMode::ReadOnly,
       false,
       plan_and_agent,
       "ok",
       {},
       {Json{{"modeId", "plan"}, {"sessionId", "s-1"}}}},
      {"OpenCode without a plan mode cannot plan",
       AcpAgentKind::OpenCode,
       std::nullopt,
       ChatRunMode::AcceptEdits,
       true,
       agent_only,
       "acp-mode-unavailable",
       {},
       {}},
      {"Grok without a plan mode goes on",
       AcpAgentKind::Grok,
       std::nullopt,
       ChatRunMode::ReadOnly,
       false,
       agent_only,
       "ok",
       {},
       {}},
      // "agent" is already the agent's mode: nothing is sent.
      {"full access falls back to the agent mode",
       AcpAgentKind::Grok,
       std::nullopt,
       ChatRunMode::FullAccess,
       false,
       plan_and_agent,
       "ok",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(Json{{"newResult",
                 Json{{"sessionId", "s-1"}, {"modes", Json{{"availableModes", c.modes}, {"currentModeId", "agent"}}}}},
                {"methods", Json{{"session/set_model", Json::array({Json{{"result", Json::object()}}})},
                                 {"session/set_mode", Json::array({Json{{"result", Json::object()}}})}}}});
    auto wanted = request(c.kind, c.mode, c.read_only);
    wanted.model = c.model;
    auto acquired = acquire(std::move(wanted));
    EXPECT_EQ(acquired ? std::string("ok") : acquisition_error_text(acquired.error()), c.outcome);
    EXPECT_EQ(params_of("session/set_model"), c.set_model);
    EXPECT_EQ(params_of("session/set_mode"), c.set_mode);
    EXPECT_EQ(runtime_->size_for_tests(), acquired ? 1u : 0u);
    end_all();
  }
}

// A loaded session holds its briefing already, so only a session opened
// anew gets the briefing with its first prompt.
TEST_F(AcpAcquisitionTest, AStoredSessionIsLoadedOrOpenedAnew) {
  struct Case {
    const char* what;
    Json script;
    std::string outcome;
    std::vector<std::string> methods;
    std::string first_prompt = "";
  };
  const Json no_load = Json{{"protocolVersion", 1}, {"agentCapabilities", Json{{"loadSession", false}}}};
  const std::vector<Case> cases = {
      {"loaded", Json::object(), "ok", {"initialize", "session/load"}, "Fix it"},
      {"the agent cannot load", Json{{"init", no_load}}, "ok", {"initialize", "session/new"}, "Brief\n\n---\n\nFix it"},
      {"a load refused falls back to new",
       Json{{"loadError", Json{{"code", -32603}, {"message", "no"}}}},
       "ok",
       {"initialize", "session/load", "session/new"},
       "Brief\n\n---\n\nFix it"},
      {"a new session without an id",
       Json{{"init", no_load}, {"newResult", Json{{"sessionId", ""}}}},
       "cli-stream-unreadable",
       {"initialize", "session/new"}},
      {"a new session whose id is not text",
       Json{{"init", no_load}, {"newResult", Json{{"sessionId", 7}}}},
       "cli-stream-unreadable",
       {"initialize", "session/new"}},
      {"a new session without an id member",
       Json{{"init", no_load}, {"newResult", Json{{"modes", nullptr}}}},
       "cli-stream-unreadable",
       {"initialize", "session/new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(c.script);
    auto wanted = request(AcpAgentKind::OpenCode);
    wanted.stored_session_id = "old-7";
    auto acquired = acquire(std::move(wanted));
    EXPECT_EQ(acquired ? std::string("ok") : acquisition_error_text(acquired.error()), c.outcome);
    EXPECT_EQ(methods(), c.methods);
    if (acquired) {
      auto guard = run((*acquired)->mutex().lock());
      acp::AcpSession& session = *(*acquired)->session();
      EXPECT_TRUE(session.session_id().has_value());
      auto channel = run(session.start_prompt("Fix it", "Brief"));
      ASSERT_TRUE(channel.has_value());
      run([&]() -> boost::asio::awaitable<void> {
        while (co_await (*channel)->recv()) {
        }
      }());
      const std::vector<Json> prompts = params_of("session/prompt");
      ASSERT_EQ(prompts.size(), 1u);
      EXPECT_EQ(prompts[0]["prompt"][0]["text"], c.first_prompt);
    }
    end_all();
  }
}

}  // namespace
}  // namespace vz::chat
