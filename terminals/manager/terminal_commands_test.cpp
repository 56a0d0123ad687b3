/*
 * Drives the terminal commands from the outside and compares their answers with exact JSON or
 * exact error codes. Two plain tests cover request parsing and the mapping from platform errors to
 * command failures. The others run the command coroutines against the fixture's manager, with an
 * accounts fake that records its calls, so a test can check both the answer and its side effect on
 * the account hold. The attach test also puts a fake terminal host behind the manager and moves it
 * through several states in order.
 */
#include "terminals/manager/terminal_commands.hpp"

#include <gtest/gtest.h>

#include <source_location>

#include "libs/core/text/encoding.hpp"
#include "libs/core/try.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/terminal_manager_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/platform_fakes.hpp"

namespace vz::terminals {
namespace {

using namespace testing;

// Keeps the order and number of calls but drops the session id, so a test can prove that a hold
// was taken or released, not for which session.
class RecordingAccounts final : public AccountTerminals {
 public:
  std::vector<std::string> calls;
  boost::asio::awaitable<void> track_terminal(core::Uuid) override {
    calls.push_back("track");
    co_return;
  }
  boost::asio::awaitable<void> forget_terminal(core::Uuid) override {
    calls.push_back("forget");
    co_return;
  }
};

class TerminalCommands : public ManagerFixture {
 protected:
  RecordingAccounts accounts;

  // VZ_TRY hands a command failure straight back, so the result is either the reply's JSON or the
  // untouched CommandFailure that command_error_of unpacks.
  CommandReply read(const domain::TerminalOwner& owner, core::Uuid session) {
    return to_json(VZ_TRY(run(read_terminal_output(manager, &accounts, {session, owner}))));
  }
};

// The default argument is evaluated where the function is called, so `where` carries the calling
// test's line into error_of.
template <typename T>
domain::CommandError command_error_of(const std::expected<T, domain::CommandFailure>& reply,
                                      std::source_location where = std::source_location::current()) {
  return vz::testing::error_of(reply, where).error;
}

TEST(TerminalCommandRequests, AreReadStrictly) {
  const std::string owner = R"({"kind":"agent","agentId":"0190c4f2-5a3b-7c1d-8e9f-000000000003",)"
                            R"("paneId":"0190c4f2-5a3b-7c1d-8e9f-000000000004"})";
  const std::string session = R"("0190c4f2-5a3b-7c1d-8e9f-000000000001")";
  struct Case {
    std::string text;
    bool read_request;
    bool attach_request;
  };
  // Key order does not matter, but an extra key, a missing owner or a malformed id fails both
  // readers. The positional array is the one form on which they differ: attach takes it and read
  // refuses it.
  const std::vector<Case> cases = {
      {R"({"sessionId":)" + session + R"(,"owner":)" + owner + "}", true, true},
      {R"({"owner":)" + owner + R"(,"sessionId":)" + session + "}", true, true},
      {"[" + session + "," + owner + "]", false, true},
      {R"({"sessionId":)" + session + R"(,"owner":)" + owner + R"(,"extra":1})", false, false},
      {R"({"sessionId":)" + session + "}", false, false},
      {R"({"sessionId":"not-a-uuid","owner":)" + owner + "}", false, false},
  };
  for (const Case& c : cases) {
    const core::Json json = core::parse_json(c.text).value();
    EXPECT_EQ(read_read_terminal_output_request(json).has_value(), c.read_request) << c.text;
    EXPECT_EQ(read_attach_terminal_request(json).has_value(), c.attach_request) << c.text;
  }
}

// The answer's code and the report's code are separate values. OperationFailed answers
// "terminal_failed" to the caller while its report carries "terminal_operation_failed"; the other
// three kinds carry no report.
TEST(TerminalCommandFailures, EveryKindHasItsAnswerAndOnlyFailedOperationsAreReported) {
  struct Case {
    core::PlatformError kind;
    std::string json;
    bool reported;
  };
  const std::vector<Case> cases = {
      {core::PlatformError::InvalidRequest,
       R"({"code":"invalid_request","message":"The terminal request is invalid."})", false},
      {core::PlatformError::Unavailable,
       R"({"code":"terminal_unavailable","message":"The requested terminal is not available on this system."})", false},
      {core::PlatformError::OperationFailed,
       R"({"code":"terminal_failed","message":"Velmora could not complete the terminal operation."})", true},
      {core::PlatformError::ShortcutConflict,
       R"({"code":"shortcut_conflict","message":"That shortcut is already in use."})", false},
  };
  for (const Case& c : cases) {
    const domain::CommandFailure failure = terminal_command_failure(c.kind);
    EXPECT_EQ(core::write_json(domain::to_json(failure)), c.json);
    EXPECT_EQ(failure.report.has_value(), c.reported);
    if (failure.report) {
      EXPECT_EQ(failure.report->fixed_code(), "terminal_operation_failed");
    }
  }
}

TEST_F(TerminalCommands, ReadingAnswersOutputAsBase64ThenTheExitAndForgetsTheAccountsHoldOnEveryExit) {
  const auto owner = workspace_owner();
  const core::Uuid session = start(owner, "printf 'hi\\n'; exit 2");
  std::string text;
  core::Json last;
  // Output may arrive split over several reads or mixed with other reply kinds, so the loop
  // collects until the exit. The cap of 20 makes a terminal that never reports its exit fail the
  // checks below instead of looping forever.
  for (int i = 0; i < 20; ++i) {
    auto reply = read(owner, session);
    ASSERT_TRUE(reply.has_value());
    last = *reply;
    if ((*reply)["kind"] == "exited") break;
    if ((*reply)["kind"] == "output") {
      EXPECT_FALSE(reply->contains("replay"));
      auto bytes = core::base64_decode((*reply)["bytesBase64"].get<std::string>());
      ASSERT_TRUE(bytes.has_value());
      text += core::to_string(*bytes);
    }
  }
  // The shell prints a bare newline; the terminal's output processing turns it into a carriage
  // return and a newline.
  EXPECT_EQ(text, "hi\r\n");
  EXPECT_EQ(core::write_json(last), R"({"kind":"exited","sequence":1,"status":{"code":2,"signal":null}})");
  // One more read after the exit still succeeds. It explains the two "forget" entries below: one
  // from the exit that ended the loop and one from this read, while output replies add none.
  ASSERT_TRUE(read(owner, session).has_value());
  EXPECT_EQ(accounts.calls, (std::vector<std::string>{"forget", "forget"}));
}

TEST_F(TerminalCommands, ReadingRefusesANilSessionAndAnotherOwnersTerminal) {
  const auto owner = workspace_owner();
  // The shell waits for a line that is never sent, so the terminal is still running for both
  // refusals.
  const core::Uuid session = start(owner, "read x");
  EXPECT_EQ(command_error_of(read(owner, core::Uuid{})),
            (domain::CommandError{"invalid_request", "The terminal session is invalid."}));
  // A foreign owner gets the general message, the same answer the manager gives for an unknown id,
  // while the nil id above has a message of its own.
  EXPECT_EQ(command_error_of(read(workspace_owner('2'), session)),
            (domain::CommandError{"invalid_request", "The terminal request is invalid."}));
}

TEST_F(TerminalCommands, ProfilesListTheDefaultShellOnThisSystem) {
  auto reply = run(list_terminal_profiles(manager));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(core::write_json(*reply), R"({"schemaVersion":1,"profiles":[{"kind":"default"}]})");
}

// The steps build on each other: the host first knows nothing, then fails twice, then holds a
// session that gets admitted, and only then can a second view join without it.
TEST_F(TerminalCommands, AttachingAnswersNullNothingToJoinTheHostsSilenceOnceAndAReattachTracked) {
  auto host = std::make_shared<vz::testing::FakePersistentTerminalBackend>();
  manager.set_persistent_backend(host);
  const auto owner = launch_owner();
  const core::Uuid absent = core::Uuid::v4();
  auto none = run(attach_terminal(manager, &accounts, {absent, owner}));
  ASSERT_TRUE(none.has_value());
  // The outer value says the command succeeded and the inner one is empty, so finding nothing to
  // join is an answer and not an error.
  EXPECT_FALSE(none->has_value());

  host->attach_failure = core::PlatformError::OperationFailed;
  EXPECT_EQ(command_error_of(run(attach_terminal(manager, &accounts, {absent, owner}))).code,
            "terminal_host_unreachable");
  // The note was taken: the same failure again without it answers by kind.
  host->attach_failure = core::PlatformError::InvalidRequest;
  EXPECT_EQ(command_error_of(run(attach_terminal(manager, &accounts, {absent, owner}))).code, "invalid_request");
  host->attach_failure.reset();

  const core::Uuid held = core::Uuid::v4();
  // Spawned directly on the fake host, so the manager's table has no record of it and the attach
  // must go through the host. The tag is built from the same owner that attaches below.
  ASSERT_TRUE(run(host->spawn_with_fallback(pty::CreateArgs{.session_id = held,
                                                            .owner_tag = *host_owner_tag(owner, std::nullopt),
                                                            .launch = pty::testing::shell_launch("true"),
                                                            .fallback = {},
                                                            .hook_secret = {}}))
                  .has_value());
  auto joined = run(attach_terminal(manager, &accounts, {held, owner}));
  ASSERT_TRUE(joined.has_value() && joined->has_value());
  EXPECT_EQ(to_json(**joined)["restore"]["kind"], "reattached");
  EXPECT_EQ(to_json(**joined)["attachedToExisting"], true);
  // A single entry also proves that the empty answer and both failures before it tracked nothing.
  EXPECT_EQ(accounts.calls, std::vector<std::string>{"track"});
  // A second view of the now admitted terminal joins without the host.
  auto again = run(attach_terminal(manager, &accounts, {held, owner}));
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_FALSE(to_json(**again).contains("restore"));
  // The session is in the table by now, yet a workspace owner cannot join a terminal that belongs
  // to a launch owner.
  EXPECT_EQ(command_error_of(run(attach_terminal(manager, &accounts, {held, workspace_owner()}))).code,
            "invalid_request");
  const domain::TerminalOwner invalid{domain::TerminalOwner::AgentInstall{id('5'), domain::AgentEngine::Terminal}};
  EXPECT_EQ(command_error_of(run(attach_terminal(manager, &accounts, {held, invalid}))),
            (domain::CommandError{"invalid_request", "The terminal request is invalid."}));
}

}  // namespace
}  // namespace vz::terminals
