// The mail commands as a window's page calls them: the program's dispatcher
// over the services the setup step builds, on a real main database file.
// Every failure answers the one bare sentence and changes nothing.

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/test_services.hpp"
#include "chat/commands/agent_messaging_commands.hpp"
#include "chat/mail/agent_message_router.hpp"
#include "persistence/agents/agent_message_ledger_store.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"
#include "persistence/agents/agent_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::messaging_command_tests {
namespace {

using namespace std::chrono_literals;

// A failure is a bare JSON string here, not an object with a code and a message.
const core::Json kFailure = core::Json(std::string(::vz::agent_commands::kAgentMessagingFailure));

// Builds a fixed, readable id: prefix a0000000 and n = 2 give
// a0000000-0000-4000-8000-000000000002. The buffer holds the 36 characters and the terminator, so
// the prefix must be eight hex digits and n must be non-negative.
core::Uuid numbered(const char* prefix, int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%s-0000-4000-8000-%012d", prefix, n);
  return *core::Uuid::parse(text);
}
core::Uuid agent(int n) { return numbered("a0000000", n); }

class AgentMessagingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_NE(services_, nullptr);
  }
  // Stops the runtime while the services, dispatcher and database directory still exist, before
  // the members are destroyed.
  void TearDown() override { state_.stop_runtime(); }

  // Sends one command and waits for its reply. An absent request leaves the "request" key out
  // altogether, as for commands that take no argument. The promise is shared with the callback, so
  // it lives as long as either side needs it.
  shell::CommandReply call(std::string command, std::optional<core::Json> request, std::string label = "main") {
    core::Json arguments = core::Json::object();
    if (request) arguments["request"] = std::move(*request);
    auto answer = std::make_shared<std::promise<shell::CommandReply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatcher_.handle({std::move(command), arguments.dump(), std::move(label), nullptr},
                                   [answer](shell::CommandReply reply) { answer->set_value(std::move(reply)); }));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    shell::CommandReply reply = future.get();
    if (!reply) return reply;
    // A success goes through the bridge encoding and back, so tests compare the JSON a page would
    // receive. Failures are returned as they came.
    return core::Json::parse(shell::encode_bridge_reply(reply))["ok"];
  }

  const persistence::Database& database() { return services_->persistence.database(); }

  // Messaging is switched on explicitly before the profile is stored, so that a test's agents take
  // part in mail.
  void add_agent(int n, std::string name) {
    auto profile = domain::AgentProfile::create(agent(n), name, domain::AgentEngine::Codex, "", 1'000);
    ASSERT_TRUE(profile.has_value());
    profile->allow_agent_messaging = true;
    ASSERT_TRUE(persistence::create_agent_profile(database(), *profile).has_value());
  }

  // Stores a ledger of `bodies` sent by Agent `from` to Agent 1, all but the
  // last read (a sender holds at most five unread messages).
  void store_mail(int from, const std::vector<std::string>& bodies) {
    vz::agents::AgentMessageRouter router;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      auto sent = router.send(true, {agent(from), true}, vz::agents::AgentMessageParty{agent(1), true},
                              {bodies[i], numbered("d0000000", static_cast<int>(i + 1)), std::nullopt, 0},
                              vz::agents::AgentSendDisposition::Queued);
      ASSERT_TRUE(sent.has_value());
      if (i + 1 < bodies.size()) {
        // Each message but the last is marked read right after it is sent, so no more than one is
        // unread at a time and any number of bodies fits under the sender's limit.
        ASSERT_TRUE(router.mark_read({agent(1), true}, agent(1), {sent->message_id}).has_value());
      }
    }
    auto snapshot = router.snapshot_json();
    ASSERT_TRUE(snapshot.has_value());
    // Expects revision 0, meaning no ledger has been saved yet, so a test can call this helper
    // only once per database.
    auto saved = persistence::replace_agent_message_read_ledger_if_revision(database(), 0, *snapshot);
    ASSERT_TRUE(saved.has_value() && *saved);
  }

  // A failed call is folded into an object with a "failed" key, so pages and failures can be
  // compared in the same way. Leaving out the cursor omits the key, which differs from passing
  // JSON null; the paging test covers both.
  core::Json inbox(std::optional<core::Json> before = std::nullopt, core::Uuid who = agent(1)) {
    core::Json request{{"schemaVersion", 1}, {"profileId", who.to_string()}};
    if (before) request["beforeSequence"] = *before;
    auto reply = call("agent_message_inbox", request);
    return reply ? *reply : core::Json{{"failed", reply.error()}};
  }

  vz::testing::TempDir dir_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

TEST_F(AgentMessagingCommands, TheInboxComesInPagesOfTwentyNewestFirst) {
  add_agent(1, "Reader");
  add_agent(2, "Writer");
  // An agent without mail gets an empty list and a null cursor, not a failure.
  EXPECT_EQ(inbox(), (core::Json{{"schemaVersion", 1},
                                 {"profileId", agent(1).to_string()},
                                 {"messages", core::Json::array()},
                                 {"nextCursor", nullptr}}));

  std::vector<std::string> bodies;
  // One more than a page holds, so the second page has exactly one message.
  for (int i = 1; i <= 21; ++i) bodies.push_back("note " + std::to_string(i));
  store_mail(2, bodies);

  const core::Json first = inbox();
  ASSERT_EQ(first["messages"].size(), 20u) << first.dump();
  EXPECT_EQ(first["messages"][0]["body"], "note 21");
  EXPECT_EQ(first["messages"][0]["senderName"], "Writer");
  EXPECT_EQ(first["messages"][0]["delivered"], false);
  // Newest first, index 19 is note 21 - 19 = 2, which leaves note 1 for the next page. Only note
  // 21 was left unread, hence the differing delivered flags.
  EXPECT_EQ(first["messages"][19]["body"], "note 2");
  EXPECT_EQ(first["messages"][19]["delivered"], true);
  ASSERT_TRUE(first["nextCursor"].is_string());

  const core::Json second = inbox(first["nextCursor"]);
  ASSERT_EQ(second["messages"].size(), 1u) << second.dump();
  EXPECT_EQ(second["messages"][0]["body"], "note 1");
  EXPECT_TRUE(second["nextCursor"].is_null());

  // The same cursor with leading zeros up to 20 digits, and null, read alike.
  std::string padded = first["nextCursor"].get<std::string>();
  // Fills the cursor up to 20 digits, the length of the largest unsigned 64-bit number.
  padded.insert(0, 20 - padded.size(), '0');
  EXPECT_EQ(inbox(core::Json(padded)), second);
  EXPECT_EQ(inbox(core::Json(nullptr)), first);
  // The cursor is exclusive and nothing comes before sequence 0, so the page is empty but the
  // request is still valid.
  EXPECT_TRUE(inbox(core::Json("0"))["messages"].empty());
}

TEST_F(AgentMessagingCommands, BadRequestsAndMissingAgentsAnswerTheOneSentence) {
  add_agent(1, "Reader");
  const core::Json failed{{"failed", kFailure}};
  // Covers an empty cursor, 21 digits, signs, a leading space, a trailing letter, and
  // 18446744073709551616, which is one more than an unsigned 64-bit number can hold. The largest
  // value that fits is accepted below.
  for (const char* cursor : {"", "123456789012345678901", "-1", "+1", " 1", "18446744073709551616", "1a"}) {
    EXPECT_EQ(inbox(core::Json(cursor)), failed) << "cursor '" << cursor << "'";
  }
  EXPECT_TRUE(inbox(core::Json("18446744073709551615"))["messages"].is_array());
  EXPECT_EQ(inbox(std::nullopt, agent(9)), failed) << "no such Agent";
  EXPECT_EQ(inbox(std::nullopt, core::Uuid{}), failed) << "nil Agent";

  auto newer = call("agent_message_inbox", core::Json{{"schemaVersion", 2}, {"profileId", agent(1).to_string()}});
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error(), kFailure);
  // Another window is refused by the surface check with the same sentence.
  auto framed =
      call("agent_message_inbox", core::Json{{"schemaVersion", 1}, {"profileId", agent(1).to_string()}}, "frame");
  ASSERT_FALSE(framed.has_value());
  EXPECT_EQ(framed.error(), kFailure);
  auto preference = call("agent_messaging_preference", std::nullopt, "frame");
  ASSERT_FALSE(preference.has_value());
  EXPECT_EQ(preference.error(), kFailure);
}

// U+202E and U+2066 change the direction in which text is displayed, so a sender could use them to
// make a name or body read differently. The inbox must show both fields without them, while
// ordinary layout characters survive.
TEST_F(AgentMessagingCommands, InboxTextDropsBidirectionalControlsAndKeepsTabsAndLineFeeds) {
  add_agent(1, "Reader");
  add_agent(2, "Wri\u202Eter");
  store_mail(2, {"line one\n\tline\u2066 two"});
  const core::Json page = inbox();
  ASSERT_EQ(page["messages"].size(), 1u) << page.dump();
  EXPECT_EQ(page["messages"][0]["senderName"], "Writer");
  EXPECT_EQ(page["messages"][0]["body"], "line one\n\tline two");
}

TEST_F(AgentMessagingCommands, ThePreferenceIsSwitchedByRevision) {
  // With nothing stored, messaging is on and the revision is the word "default", which the first
  // change must then quote as its expected revision.
  const core::Json fresh{{"schemaVersion", 1}, {"enabled", true}, {"readOnly", false}, {"revision", "default"}};
  EXPECT_EQ(call("agent_messaging_preference", std::nullopt).value_or(core::Json()), fresh);

  const auto set = [&](bool enabled, std::string revision, int schema = 1) {
    return call("set_agent_messaging_preference",
                core::Json{{"schemaVersion", schema}, {"enabled", enabled}, {"expectedRevision", std::move(revision)}});
  };
  auto off = set(false, "default");
  ASSERT_TRUE(off.has_value()) << off.error().dump();
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ((*off)["readOnly"], false);
  const std::string revision = (*off)["revision"].get<std::string>();
  EXPECT_EQ(revision.size(), 64u);
  // Reading back must give the very reply of the change, including its revision, so a page can use
  // either one for its next change.
  EXPECT_EQ(call("agent_messaging_preference", std::nullopt).value_or(core::Json()), *off);

  // A stale revision, an empty or over-long one and a newer schema change nothing.
  for (auto refused : {set(true, "default"), set(true, ""), set(true, std::string(65, 'a')), set(true, revision, 2)}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kFailure);
  }
  EXPECT_EQ(call("agent_messaging_preference", std::nullopt).value_or(core::Json()), *off);
  // The revision is current and the request well formed, so the window label alone causes the
  // refusal.
  auto framed = call("set_agent_messaging_preference",
                     core::Json{{"schemaVersion", 1}, {"enabled", true}, {"expectedRevision", revision}}, "frame");
  ASSERT_FALSE(framed.has_value());
  EXPECT_EQ(framed.error(), kFailure);

  // The revision from the first change still works, which shows that none of the refused calls
  // moved it.
  auto on = set(true, revision);
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ((*on)["enabled"], true);
  // Every accepted change gives a new revision, so a page still holding the old one cannot
  // overwrite this change.
  EXPECT_NE((*on)["revision"], revision);
}

TEST_F(AgentMessagingCommands, ADamagedPreferenceReadsOffAndReadOnly) {
  {
    // Writes the row directly, bypassing the preference commands. The inner block ends the
    // database lock before the command runs, since the command needs the database itself.
    auto guard = database().lock();
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((*guard)
                    ->execute("INSERT INTO documents VALUES ('agent-messaging-preference', 2, "
                              "'{\"schemaVersion\":1,\"enabled\":true}', 0)")
                    .has_value());
  }
  auto read = call("agent_messaging_preference", std::nullopt);
  ASSERT_TRUE(read.has_value());
  // The stored text says enabled is true, yet the answer is off: a damaged document is not
  // believed in part. The command still succeeds, so the page can show the read-only state.
  EXPECT_EQ((*read)["enabled"], false);
  EXPECT_EQ((*read)["readOnly"], true);
}

}  // namespace
}  // namespace vz::app::messaging_command_tests
