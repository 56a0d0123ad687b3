/*
 * Sends whole chat turns through a real chat service and checks three places: the run's thread,
 * the messages the agent program received and the registry of kept sessions. A test writes the
 * agent's steps with `script`, creates a chat, starts a turn and looks up its run. The start
 * answers while the turn is still going on, so the tests then run the event loop until the run's
 * locked state shows what they wait for. Time passes only when a test advances the manual clock.
 * Later tests stop, stall, exit or revoke the turn and check whether the agent program is kept.
 */
#include "chat/acp/acp_turn_launch.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "chat/acp/acp_session_test_support.hpp"
#include "chat/acp/chat_acp_runtime.hpp"
#include "chat/acp/general_turn_start.hpp"
#include "chat/runs/engine_event_reduction.hpp"
#include "chat/runs/launch/provider_turn_launch.hpp"
#include "chat/runs/provider_failures.hpp"
#include "chat/runs/remote_authority.hpp"
#include "chat/runs/run_control.hpp"
#include "chat/service/chat_service_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Json;

// OpenCode chats without a workspace over the scripted agent
// (tests/fixtures/acp/scripted_agent.py), started through the general turn
// start of a real chat service over a real database. Its clock is the
// manual one of the sessions.
class AcpTurnLaunchTest : public acp::AcpAgentTest {
 protected:
  AcpTurnLaunchTest() {
    fs::copy_file(vz::testing::fixture_path("acp/scripted_agent.py"), program_);
    fs::permissions(program_, fs::perms::owner_all);
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", runtime_.blocking());
    EXPECT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    // The clock pointer has an empty owner: it points at the fixture's `clock_` without keeping it
    // alive. That works because `clock_` belongs to the base class and so outlives the service
    // member.
    service_ = std::make_shared<ChatService>(
        ChatService::Options{.persistence = *persistence_,
                             .clock = std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock_),
                             .provider_backend = backend_,
                             .default_working_directory = std::make_shared<const agents::ProviderWorkingDirectory>(
                                 *agents::ProviderWorkingDirectory::try_from_backend_path(work_dir())),
                             .blocking = &runtime_.blocking(),
                             .client_version = "0.3.4"});
  }
  // A test that fails halfway can leave a driver task running, so the tasks are stopped while the
  // loop and the members they use still exist. After the first test this is the second call on the
  // same service.
  ~AcpTurnLaunchTest() override { run(service_->stop_tasks()); }

  // A test that needs another program for its next turn rewrites the file before starting that
  // turn.
  void script(const Json& value) { dir_.write("work/agent-script.json", value.dump()); }

  ChatThreadView new_chat(ChatProviderView provider = ChatProviderView::OpenCode) {
    auto created = run(service_->create_general_chat_with_policy(provider, std::nullopt, DraftPolicy::Fresh));
    EXPECT_TRUE(created.has_value());
    return *created;
  }
  // Loaded anew for each start, so a second turn goes out with the revision the thread has after
  // the first. A failed load gives an empty string and marks the test as failed.
  std::string revision_of(const core::Uuid& thread_id) {
    auto loaded = run(service_->load_thread(thread_id));
    EXPECT_TRUE(loaded.has_value());
    return loaded ? loaded->revision : std::string();
  }

  // Success means that the turn was launched, or its start settled, not that the agent is done;
  // callers follow it with `wait_finished`.
  std::expected<ChatTurnStart, domain::ChatApplicationError> start(const core::Uuid& thread_id,
                                                                   std::string prompt = "Fix it") {
    return run(start_turn_with_attachments(service_, thread_id, revision_of(thread_id), std::move(prompt), std::nullopt,
                                           std::nullopt));
  }

  // Runs the loop until `done` holds, waiting on real events (the agent's
  // output, the reaper) a bounded number of times.
  template <typename Done>
  bool pump_until(Done done) {
    return vz::testing::pump_until(io_, done);
  }

  // Null when the service knows no such run, so callers assert on the pointer before using it.
  std::shared_ptr<ActiveChatRun> run_of(const core::Uuid& thread_id, const core::Uuid& run_id) {
    auto found = run(service_->run_for_pair(thread_id, run_id));
    return found ? *found : nullptr;
  }
  // Runs `look` under the state's lock and hands its result out after the lock is released. `look`
  // must therefore return a value, not a reference or pointer into the state. The optional spares
  // the result type a default constructor.
  template <typename F>
  auto with_state(ActiveChatRun& active, F look) {
    using R = decltype(look(std::declval<ActiveChatRunState&>()));
    std::optional<R> seen;
    run([&]() -> asio::awaitable<void> {
      auto state = co_await active.state.lock();
      seen.emplace(look(*state));
    }());
    return std::move(*seen);
  }
  bool finished(ActiveChatRun& active) {
    return with_state(active, [](ActiveChatRunState& state) { return state.finished; });
  }
  // False when the bounded wait ran out with the run still going.
  bool wait_finished(ActiveChatRun& active) {
    return pump_until([&] { return finished(active); });
  }
  // A copy taken under the lock: later events do not show in it, which lets a test compare the
  // thread before and after a call.
  domain::ChatThread thread_of(ActiveChatRun& active) {
    return with_state(active, [](ActiveChatRunState& state) { return state.thread; });
  }
  // Looks for a part of the text in every item, whatever the item's kind, so the searched text
  // must not occur in the prompt as well.
  static bool shows(const domain::ChatThread& thread, std::string_view text) {
    return std::any_of(thread.items.begin(), thread.items.end(),
                       [&](const domain::ChatItem& item) { return item.text.find(text) != std::string::npos; });
  }

  // Reads the file from the start on each call. A second program in the same folder adds to it, so
  // counts cover the whole test, not one program.
  std::vector<Json> received() const {
    std::vector<Json> found;
    std::ifstream in(work_dir() / "received.jsonl");
    for (std::string line; std::getline(in, line);) found.push_back(*core::parse_json(line));
    return found;
  }
  std::vector<Json> params_of(const std::string& method) const {
    std::vector<Json> found;
    for (const Json& message : received()) {
      // Replies carry no method, compare as an empty string and are left out; tests that look for
      // a reply search `received` by its id.
      if (message.value("method", "") == method) found.push_back(message["params"]);
    }
    return found;
  }

  std::optional<persistence::PersistenceService> persistence_;
  // Declared after the persistence service, so it is destroyed before it.
  std::shared_ptr<ChatService> service_;
};

// One script step in which the agent streams `text` as part of its answer.
Json turn_message_chunk(std::string_view text) {
  return Json{{"update", Json{{"sessionUpdate", "agent_message_chunk"},
                              {"content", Json{{"type", "text"}, {"text", std::string(text)}}}}}};
}
// The step that answers the prompt itself and thereby ends the turn.
const Json kEndTurn = Json{{"answer", Json{{"stopReason", "end_turn"}}}};

TEST_F(AcpTurnLaunchTest, TurnsStreamIntoTheChatOnOneSessionBriefedOnce) {
  // Each inner array holds the steps for one prompt, so "Again." can only come from the second
  // prompt to the same program.
  script(Json{{"turns", Json::array({Json::array({turn_message_chunk("Hello there."), kEndTurn}),
                                     Json::array({turn_message_chunk("Again."), kEndTurn})})}});
  const ChatThreadView chat = new_chat();
  auto first = start(chat.id, "Fix it");
  ASSERT_TRUE(first.has_value()) << chat::testing::kind_of(first.error());
  auto first_run = run_of(chat.id, first->run_id);
  ASSERT_TRUE(first_run);
  ASSERT_TRUE(wait_finished(*first_run));
  const domain::ChatThread after_first = thread_of(*first_run);
  EXPECT_TRUE(shows(after_first, "Hello there.")) << after_first.items.size();
  // The agent's session id is stored as the thread's resume cursor, from which a later request for
  // a session takes the one to resume.
  EXPECT_EQ(after_first.resume_cursor, "sess-1");
  // A finished turn gives up the run's hold on the session, but a session whose agent is still
  // alive stays registered.
  EXPECT_EQ(acp_runtime(*service_)->size_for_tests(), 1u);

  auto second = start(chat.id, "And the tests");
  ASSERT_TRUE(second.has_value()) << chat::testing::kind_of(second.error());
  auto second_run = run_of(chat.id, second->run_id);
  ASSERT_TRUE(second_run && wait_finished(*second_run));
  EXPECT_TRUE(shows(thread_of(*second_run), "Again."));

  // One program served both turns; only its first prompt carried the
  // briefing before the rule.
  EXPECT_EQ(params_of("initialize").size(), 1u);
  const std::vector<Json> prompts = params_of("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  const std::string first_text = prompts[0]["prompt"][0]["text"];
  EXPECT_EQ(first_text, std::string(kGeneralConversationBriefing) + "\n\n---\n\nFix it");
  // The second prompt is a single text block without the briefing, since the session has already
  // delivered it.
  ASSERT_EQ(prompts[1]["prompt"].size(), 1u);
  EXPECT_EQ(prompts[1]["prompt"][0]["type"], "text");
  EXPECT_EQ(prompts[1]["prompt"][0]["text"], "And the tests");

  // At quit the kept agent program ends with the service's tasks.
  run(service_->stop_tasks());
  EXPECT_EQ(acp_runtime(*service_)->size_for_tests(), 0u);
  EXPECT_EQ(service_->running_tasks(), 0u);
}

TEST_F(AcpTurnLaunchTest, APermissionRequestWaitsForTheUsersAnswer) {
  const Json ask = acp::permission_request_step();
  // The agent waits for the reply before it streams "Ran.", so that text in the chat proves the
  // answer reached it.
  script(Json{
      {"turns", Json::array({Json::array({ask, Json{{"waitReply", true}}, turn_message_chunk("Ran."), kEndTurn})})}});
  const ChatThreadView chat = new_chat();
  auto started = start(chat.id);
  ASSERT_TRUE(started.has_value()) << chat::testing::kind_of(started.error());
  auto active = run_of(chat.id, started->run_id);
  ASSERT_TRUE(active);
  ASSERT_TRUE(pump_until([&] {
    return with_state(*active, [](ActiveChatRunState& state) { return state.pending_approval.has_value(); });
  }));
  // However long the user takes, a turn waiting for an approval never stalls.
  clock_.advance(std::chrono::hours(1));

  // The approval id is built from the request's own id: request 77 is pending as "acp-perm-77". An
  // answer for 76 must be refused and leave 77 open, which the next call relies on.
  auto stale = run(
      respond_approval(*service_, chat.id, started->run_id, "acp-perm-76", domain::ToolApprovalDecision::AllowOnce));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(chat::testing::kind_of(stale.error()), "invalid_request: That approval is no longer pending.");
  auto answered = run(
      respond_approval(*service_, chat.id, started->run_id, "acp-perm-77", domain::ToolApprovalDecision::AllowOnce));
  ASSERT_TRUE(answered.has_value()) << chat::testing::kind_of(answered.error());
  EXPECT_FALSE(answered->pending_approval.has_value());
  ASSERT_TRUE(wait_finished(*active));
  EXPECT_TRUE(shows(thread_of(*active), "Ran."));
  const std::vector<Json> messages = received();
  // A message without an id yields null here, which never equals 77.
  const auto reply = std::find_if(messages.begin(), messages.end(),
                                  [](const Json& message) { return message.value("id", Json()) == 77; });
  ASSERT_NE(reply, messages.end());
  EXPECT_EQ((*reply)["result"]["outcome"]["outcome"], "selected");
  // Allowing once picks the option whose id is "yes"; the deny test below gets "no" from the same
  // request.
  EXPECT_EQ((*reply)["result"]["outcome"]["optionId"], "yes");

  // The run has finished by now, so the error is that the run is not found, not that the approval
  // is no longer pending.
  auto again = run(
      respond_approval(*service_, chat.id, started->run_id, "acp-perm-77", domain::ToolApprovalDecision::AllowOnce));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(chat::testing::kind_of(again.error()), "chat_run_not_found");
}

TEST_F(AcpTurnLaunchTest, DenyingAndStoppingRefusesTheRequestAndStopsTheTurn) {
  // The agent waits first for the reply and then for a cancel, so the turn can end only if the one
  // decision sends both.
  script(Json{{"turns", Json::array({Json::array({acp::permission_request_step(), Json{{"waitReply", true}},
                                                  Json{{"waitCancel", true}},
                                                  Json{{"answer", Json{{"stopReason", "cancelled"}}}}})})}});
  const ChatThreadView chat = new_chat();
  auto started = start(chat.id);
  ASSERT_TRUE(started.has_value()) << chat::testing::kind_of(started.error());
  auto active = run_of(chat.id, started->run_id);
  ASSERT_TRUE(active);
  ASSERT_TRUE(pump_until([&] {
    return with_state(*active, [](ActiveChatRunState& state) { return state.pending_approval.has_value(); });
  }));
  auto answered = run(
      respond_approval(*service_, chat.id, started->run_id, "acp-perm-77", domain::ToolApprovalDecision::DenyAndStop));
  ASSERT_TRUE(answered.has_value()) << chat::testing::kind_of(answered.error());
  ASSERT_TRUE(wait_finished(*active));
  // Denying with a stop marks the run in the same way as a stop by the user.
  EXPECT_TRUE(with_state(*active, [](ActiveChatRunState& state) { return state.stop_requested; }));
  const std::vector<Json> messages = received();
  const auto reply = std::find_if(messages.begin(), messages.end(),
                                  [](const Json& message) { return message.value("id", Json()) == 77; });
  ASSERT_NE(reply, messages.end());
  EXPECT_EQ((*reply)["result"]["outcome"]["optionId"], "no");
  EXPECT_EQ(params_of("session/cancel").size(), 1u);
}

TEST_F(AcpTurnLaunchTest, AStopCancelsTheAgentsTurn) {
  script(Json{{"turns", Json::array({Json::array({turn_message_chunk("Working"), Json{{"waitCancel", true}},
                                                  Json{{"answer", Json{{"stopReason", "cancelled"}}}}})})}});
  const ChatThreadView chat = new_chat();
  auto started = start(chat.id);
  ASSERT_TRUE(started.has_value()) << chat::testing::kind_of(started.error());
  auto active = run_of(chat.id, started->run_id);
  ASSERT_TRUE(active);
  // Waiting for the first text makes sure that the stop meets a turn under way; a stop during the
  // start takes another path, tested further below.
  ASSERT_TRUE(pump_until([&] { return shows(thread_of(*active), "Working"); }));
  auto stopped = run(cancel_turn_for_owner(service_, std::nullopt, chat.id, started->run_id));
  ASSERT_TRUE(stopped.has_value()) << chat::testing::kind_of(stopped.error());
  ASSERT_TRUE(wait_finished(*active));
  EXPECT_EQ(params_of("session/cancel").size(), 1u);
  // A stopped turn is not a failed one, so the thread returns to idle instead of showing an error.
  EXPECT_EQ(thread_of(*active).status, domain::ChatThreadStatus::Idle);
  // The agent answered in time: it runs on for the next turn.
  EXPECT_EQ(acp_runtime(*service_)->size_for_tests(), 1u);
}

TEST_F(AcpTurnLaunchTest, AnAgentThatExitsMidTurnIsReplacedByTheNextTurn) {
  // The agent streams some text and then exits with status 3 without answering the prompt.
  script(Json{{"turns", Json::array({Json::array({turn_message_chunk("Working"), Json{{"exit", 3}}})})}});
  const ChatThreadView chat = new_chat();
  auto started = start(chat.id);
  ASSERT_TRUE(started.has_value()) << chat::testing::kind_of(started.error());
  auto active = run_of(chat.id, started->run_id);
  ASSERT_TRUE(active && wait_finished(*active));
  EXPECT_TRUE(with_state(*active, [](ActiveChatRunState& state) { return state.failed; }));
  // Waited for separately, because the driver forgets an exited session only after the run has
  // finished.
  ASSERT_TRUE(pump_until([&] { return acp_runtime(*service_)->size_for_tests() == 0; }));

  // Written before the next start, so that the new program finds these steps. It begins again with
  // the first inner array.
  script(Json{{"turns", Json::array({Json::array({turn_message_chunk("Back."), kEndTurn})})}});
  auto next = start(chat.id);
  ASSERT_TRUE(next.has_value()) << chat::testing::kind_of(next.error());
  auto next_run = run_of(chat.id, next->run_id);
  ASSERT_TRUE(next_run && wait_finished(*next_run));
  EXPECT_TRUE(shows(thread_of(*next_run), "Back."));
  // Two handshakes in the file: one by the program that exited and one by its replacement.
  EXPECT_EQ(params_of("initialize").size(), 2u);
}

TEST_F(AcpTurnLaunchTest, ASilentAgentIsEndedAfterTheFirstActivityLimit) {
  script(Json{{"turns", Json::array({Json::array({Json{{"stall", true}}})})}});
  const ChatThreadView chat = new_chat();
  auto started = start(chat.id);
  ASSERT_TRUE(started.has_value()) << chat::testing::kind_of(started.error());
  auto active = run_of(chat.id, started->run_id);
  ASSERT_TRUE(active);
  // The driver's stall deadline is the one wait on the clock while the
  // agent is silent.
  ASSERT_TRUE(run(acp::advance_when_waiting(clock_, 1, std::chrono::seconds(180))));
  ASSERT_TRUE(wait_finished(*active));
  const domain::ChatThread thread = thread_of(*active);
  EXPECT_TRUE(shows(thread, "The agent stopped responding.")) << thread.items.back().text;
  // No wait is needed here, unlike after an exit: a stalled turn ends its program and leaves the
  // registry before its run is failed.
  EXPECT_EQ(acp_runtime(*service_)->size_for_tests(), 0u);
}

// A stop asked while the run has begun but its agent is still being started
// and its session opened: the start settles (the chat says the user
// stopped it) and no prompt is ever sent.
TEST_F(AcpTurnLaunchTest, AStopWhileTheSessionIsStillOpeningEndsTheStartWithoutAPrompt) {
  // These steps would complete a normal turn, so a prompt sent by mistake would show up in the
  // checks below.
  script(Json{{"turns", Json::array({Json::array({turn_message_chunk("Working"), kEndTurn})})}});
  const ChatThreadView chat = new_chat();
  const std::string revision = revision_of(chat.id);
  // Empty while the start is still going on; once filled, it holds the start's own success or
  // error.
  std::optional<std::expected<ChatTurnStart, domain::ChatApplicationError>> started;
  // Spawned instead of awaited through `start`, which would return only after the session was open
  // and leave no moment for the stop.
  asio::co_spawn(io_, start_turn_with_attachments(service_, chat.id, revision, "Fix it", std::nullopt, std::nullopt),
                 [&](std::exception_ptr, std::expected<ChatTurnStart, domain::ChatApplicationError> result) {
                   started = std::move(result);
                 });
  std::shared_ptr<ActiveChatRun> active;
  ASSERT_TRUE(pump_until([&] {
    active = run(service_->active_run_for_thread(chat.id));
    // A start that has ended also stops the wait, so an early failure is reported by the
    // assertions below and does not use up the whole wait.
    return active != nullptr || started.has_value();
  }));
  ASSERT_TRUE(active) << "the start ended before its run could be stopped";
  ASSERT_FALSE(started.has_value());
  auto stopped = run(cancel_turn_for_owner(service_, std::nullopt, chat.id, active->run_id));
  ASSERT_TRUE(stopped.has_value()) << chat::testing::kind_of(stopped.error());
  ASSERT_TRUE(pump_until([&] { return started.has_value(); }));
  // A stop during the start is not an error to the caller: the start settles the run and answers
  // with the thread.
  ASSERT_TRUE(started->has_value()) << chat::testing::kind_of(started->error());
  EXPECT_TRUE(finished(*active));
  const domain::ChatThread thread = thread_of(*active);
  EXPECT_TRUE(shows(thread, kStopNoteText)) << thread.items.back().text;
  EXPECT_EQ(thread.status, domain::ChatThreadStatus::Idle);
  // The stop does not break off the opening of the session. The launch checks for it once the
  // session is there, so the agent sees the request for a new session but no prompt.
  EXPECT_FALSE(params_of("session/new").empty());
  EXPECT_TRUE(params_of("session/prompt").empty());
}

// A turn that a paired phone started, whose authority the companion link
// revokes while the agent works: the run fails with the generic sentence,
// its agent program is ended and the registry forgets the session, so the
// chat's next turn starts a new program. Revoking a finished run does nothing.
TEST_F(AcpTurnLaunchTest, ARevokedAuthorityEndsTheTurnAndItsAgent) {
  // No cancel is ever sent in this test, so the agent stays in its turn until its program is
  // ended.
  script(Json{{"turns", Json::array({Json::array({turn_message_chunk("Working"), Json{{"waitCancel", true}},
                                                  Json{{"answer", Json{{"stopReason", "cancelled"}}}}})})}});
  const ChatThreadView chat = new_chat();
  std::optional<domain::ChatThread> draft;
  {
    // The braces release the session lock right after the copy, before the turn is started.
    auto session = service_->session_lock();
    ASSERT_TRUE(session.has_value());
    draft = (*session)->general_draft_copy(chat.id);
  }
  ASSERT_TRUE(draft.has_value());
  // The test revokes it as the companion link would.
  auto authority = std::make_shared<RemoteAuthority>(false);
  // Chosen here and passed in, so the run can be looked up by a known id.
  const core::Uuid run_id = core::Uuid::v4();
  // Calls the launch directly, because the `start` helper has no place for an authority. The
  // thread lock is taken first and moved into the turn; the launch releases it once the run has
  // begun. The empty briefing makes it use the general one.
  auto started = run([&]() -> asio::awaitable<std::expected<ChatTurnStart, domain::ChatApplicationError>> {
    core::AsyncMutex::Guard thread_lock = co_await service_->thread_lock().lock();
    AcpResolvedTurn turn{.thread = *draft,
                         .from_general_draft = true,
                         .prompt_text = "Fix it",
                         .working_directory = *agents::ProviderWorkingDirectory::try_from_backend_path(work_dir()),
                         .briefing = "",
                         .backend = backend_,
                         .run_id = run_id,
                         .thread_lock = std::move(thread_lock),
                         .authority = authority};
    co_return co_await launch_acp_turn(service_, std::move(turn));
  }());
  ASSERT_TRUE(started.has_value()) << chat::testing::kind_of(started.error());
  auto active = run_of(chat.id, run_id);
  ASSERT_TRUE(active);
  ASSERT_TRUE(pump_until([&] { return shows(thread_of(*active), "Working"); }));
  ASSERT_EQ(acp_runtime(*service_)->size_for_tests(), 1u);
  EXPECT_FALSE(finished(*active));

  // Wakes the driver, which ends the turn as revoked while the agent is still waiting.
  authority->revoke();
  ASSERT_TRUE(wait_finished(*active));
  const domain::ChatThread thread = thread_of(*active);
  EXPECT_EQ(thread.status, domain::ChatThreadStatus::Error);
  EXPECT_TRUE(shows(thread, kGenericFailureSentence)) << thread.items.back().text;
  // Waited for on its own, so the check does not depend on whether the session is forgotten before
  // or after the run finishes.
  EXPECT_TRUE(pump_until([&] { return acp_runtime(*service_)->size_for_tests() == 0; }));
  // Starts as true so that the check fails if the coroutine never reads the slot.
  bool holds_session = true;
  run([&]() -> asio::awaitable<void> {
    auto slot = co_await active->acp_session.lock();
    holds_session = *slot != nullptr;
  }());
  EXPECT_FALSE(holds_session);
  // The agent was ended, not asked to cancel its turn.
  EXPECT_TRUE(params_of("session/cancel").empty());

  // A second revocation of the finished run must leave the thread exactly as it was; the whole
  // thread is compared, so an added failure note would show.
  run(revoke_remote_run(*service_, active));
  EXPECT_EQ(thread_of(*active), thread);
}

}  // namespace
}  // namespace vz::chat
