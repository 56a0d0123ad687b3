// The usage meter's chat commands as the main window calls them: the
// program's dispatcher over the services the setup step builds, with chats
// stored in the real database. No case here reaches an app-server pull.

#include <string>

#include <gtest/gtest.h>

#include "agents/usage/meter/usage_meter_hub.hpp"
#include "agents/usage/meter/usage_meter_module.hpp"
#include "agents/usage/meter/usage_providers.hpp"
#include "app/settings_command_test_fixture.hpp"
#include "chat/commands/usage_meter_chat_commands.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::app {
namespace {

using domain::AgentEngine;
using domain::UsageAccountKey;

// Fixture for usage_meter_subject and usage_meter_refresh. A case stores its own chats, builds a
// request with the helpers, sends it through the inherited call, then compares the JSON answer or
// reads it back. Expected account keys come from the running services' hub, so they match whatever
// home folders the setup step chose.
class UsageMeterChatCommands : public testing::SettingsCommandTest {
 protected:
  std::string stored_chat(AgentEngine engine) {
    domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
    thread.provider = engine;
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns a string. value_or(false) makes a store error fail just as a plain
    // false does.
    EXPECT_TRUE(persistence::replace_chat_thread_checked(database(), thread.id, std::nullopt, thread,
                                                         persistence::ArchivedThreads::Ignore)
                    .value_or(false));
    return thread.id.to_string();
  }
  UsageAccountKey default_codex() const {
    return agents::meter::codex::external_key(services_->usage_meter->hub->codex_home());
  }
  static std::string arguments(core::Json request) { return core::Json{{"request", std::move(request)}}.dump(); }
  static core::Json subject(std::uint16_t version, const std::string& thread) {
    return {{"supportedSchemaVersion", version}, {"threadId", thread}};
  }
  // A null thread leaves the threadId key out instead of sending null, so the case for an explicit
  // null has to set the key itself.
  static core::Json refresh(std::uint16_t version, core::Json account, core::Json thread = nullptr) {
    core::Json request{{"supportedSchemaVersion", version}, {"account", std::move(account)}, {"reason", "popover"}};
    if (!thread.is_null()) request["threadId"] = std::move(thread);
    return request;
  }
  // Both commands give this answer for an unknown thread. Refresh also gives it for a chat that is
  // on another account or has no meter.
  static core::Json unavailable() {
    return error("usage_meter_unavailable", "Plan usage couldn't be refreshed. Try again in a minute.");
  }

  // The reply's description reads the answer and writes it back unchanged.
  template <typename T>
  static void reads_back(const core::Json& answer) {
    // The unqualified call finds describe by argument-dependent lookup: T is a template argument
    // of std::type_identity, so T's own namespace is searched too.
    const auto& description = describe(std::type_identity<T>{});
    auto read = description.read(answer, "$");
    // ASSERT leaves only this helper, not the calling test. It has to come before *read, since
    // dereferencing an expected that holds an error is undefined.
    ASSERT_TRUE(read) << read.error().to_string() << " in " << answer.dump();
    auto written = description.write(*read);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->dump(), answer.dump());
  }

  const std::string nil_ = core::Uuid{}.to_string();
  // Well formed but never stored, so it gets past the nil check and fails only as an unknown chat.
  const std::string unknown_ = core::Uuid::v4().to_string();
};

TEST_F(UsageMeterChatCommands, TheSubjectNamesTheChatsAccountOrRefuses) {
  const std::string codex = stored_chat(AgentEngine::Codex);
  const std::string opencode = stored_chat(AgentEngine::OpenCode);
  struct Case {
    const char* what;
    core::Json request;
    core::Json answer;
  };
  // Two kinds of ok are told apart here: null for a chat whose engine has no meter, and a subject
  // whose accountLabel is present as null, not left out.
  const Case cases[] = {
      {"a newer schema", subject(2, codex), error("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"the nil thread", subject(1, nil_), error("invalid_request", "The usage thread is invalid.")},
      {"an unknown thread", subject(1, unknown_), unavailable()},
      {"an engine without a meter", subject(1, opencode), core::Json{{"ok", nullptr}}},
      {"a Codex chat", subject(1, codex),
       core::Json{{"ok", {{"agent", "codex"}, {"account", domain::to_json(default_codex())}, {"accountLabel", nullptr}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(call("usage_meter_subject", arguments(c.request)), c.answer) << c.what;
  // The same request succeeds in the table above, so only the surface name can cause this refusal.
  EXPECT_EQ(call("usage_meter_subject", arguments(subject(1, codex)), "settings"),
            error("invalid_request", "This request is not allowed from this surface."));
  core::Json extra = subject(1, codex);
  extra["more"] = 1;
  EXPECT_TRUE(call("usage_meter_subject", arguments(extra)).contains("error")) << "an unknown key";
}

TEST_F(UsageMeterChatCommands, ARefreshIsRefusedForABadRequestOrAThreadOnAnotherAccount) {
  const std::string codex = stored_chat(AgentEngine::Codex);
  const std::string opencode = stored_chat(AgentEngine::OpenCode);
  const core::Json mine = domain::to_json(default_codex());
  const core::Json short_fingerprint = {{"kind", "external"}, {"agent", "codex"}, {"homeFingerprint", "ABC"}};
  const core::Json nil_managed = {{"kind", "managed"}, {"agent", "codex"}, {"id", nil_}};
  const core::Json other_home = domain::to_json(UsageAccountKey::external(AgentEngine::Codex, "/elsewhere/.codex"));
  const core::Json claude =
      domain::to_json(agents::meter::claude::external_key(services_->usage_meter->hub->claude_home()));
  const core::Json invalid_account = error("invalid_request", "The usage meter account is invalid.");
  struct Case {
    const char* what;
    core::Json request;
    core::Json answer;
  };
  // The first two rows share a fingerprint that is too short and in upper case. Under version 2 it
  // gives the schema error and under version 1 the account error, which shows that the version is
  // judged before the account. The last row is a valid request with nothing to do: an ok answer
  // with refreshed false, not an error.
  const Case cases[] = {
      {"a newer schema before the account", refresh(2, short_fingerprint),
       error("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"a fingerprint that is not 16 lower-case digits", refresh(1, short_fingerprint), invalid_account},
      {"a managed account with the nil id", refresh(1, nil_managed), invalid_account},
      {"the nil thread", refresh(1, mine, nil_), error("invalid_request", "The usage thread is invalid.")},
      {"an unknown thread", refresh(1, mine, unknown_), unavailable()},
      {"a chat on another Codex home", refresh(1, other_home, codex), unavailable()},
      {"a Codex chat for a Claude Code account", refresh(1, claude, codex), unavailable()},
      {"a chat without a meter", refresh(1, mine, opencode), unavailable()},
      {"no pane shows the account", refresh(1, mine), core::Json{{"ok", {{"refreshed", false}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(call("usage_meter_refresh", arguments(c.request)), c.answer) << c.what;
  core::Json null_thread = refresh(1, mine);
  null_thread["threadId"] = nullptr;
  EXPECT_EQ(call("usage_meter_refresh", arguments(null_thread)), (core::Json{{"ok", {{"refreshed", false}}}}));
  EXPECT_EQ(call("usage_meter_refresh", arguments(refresh(1, mine, codex)), "settings"),
            error("invalid_request", "This request is not allowed from this surface."));
}

TEST_F(UsageMeterChatCommands, TheSubjectAndRefreshRepliesReadBackThroughTheirDescriptions) {
  const core::Json subject_answer = call("usage_meter_subject", arguments(subject(1, stored_chat(AgentEngine::Codex))));
  ASSERT_TRUE(subject_answer.contains("ok")) << subject_answer.dump();
  // A null ok is a valid answer for an engine without a meter, but it would leave no subject to
  // read back.
  ASSERT_FALSE(subject_answer.at("ok").is_null());
  reads_back<agents::meter::UsageSubject>(subject_answer.at("ok"));
  // The answer above has an external account and no label, so this hand-built value covers the
  // other forms: a managed account, a label and the Claude Code engine.
  const agents::meter::UsageSubject labelled{.agent = AgentEngine::ClaudeCode,
                                             .account = UsageAccountKey::managed(AgentEngine::ClaudeCode,
                                                                                 core::Uuid::v4()),
                                             .account_label = "Work"};
  reads_back<agents::meter::UsageSubject>(labelled.to_json());
  const core::Json refresh_answer = call("usage_meter_refresh", arguments(refresh(1, domain::to_json(default_codex()))));
  ASSERT_TRUE(refresh_answer.contains("ok")) << refresh_answer.dump();
  reads_back<chat_commands::UsageMeterRefreshView>(refresh_answer.at("ok"));
}

}  // namespace
}  // namespace vz::app
