#include "chat/acp/general_turn_start.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "agents/provider_accounts/account_attachments.hpp"
#include "agents/provider_accounts/account_test_support.hpp"
#include "agents/usage/meter/usage_meter_attachments.hpp"
#include "agents/usage/meter/usage_meter_hub.hpp"
#include "chat/runs/engine_event_reduction.hpp"
#include "chat/runs/launch/chat_workspace.hpp"
#include "chat/runs/launch/turn_launch_test_fixture.hpp"
#include "chat/runs/launch/turn_start_steps.hpp"
#include "chat/runs/launch/turn_usage_subject.hpp"
#include "chat/runs/run_update_reads.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/json/written_json.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using domain::ProviderDiagnostic;
using turn_testing::StartOutcome;
using turn_testing::TurnDriver;

// The chat service as the application builds it: a provider backend, a
// folder for chats without a workspace, and workspace folders under a home.
class GeneralTurn : public TurnDriver {
 protected:
  void with_backend(std::shared_ptr<agents::ProviderProcessBackend> backend,
                    std::shared_ptr<const core::Clock> clock = {}) {
    fs::create_directories(dir_ / "chat");
    service_ = std::make_shared<ChatService>(
        ChatService::Options{.persistence = *persistence_,
                             .clock = clock ? std::move(clock) : clock_,
                             .provider_backend = std::move(backend),
                             .default_working_directory = std::make_shared<const agents::ProviderWorkingDirectory>(
                                 *agents::ProviderWorkingDirectory::try_from_backend_path(dir_ / "chat")),
                             .workspace_folder_base = home_.path()});
  }
  // A stored general chat; its revision.
  std::string store(const domain::ChatThread& thread) {
    EXPECT_TRUE(vz::testing::run_to_completion(
        io_, persistence::replace_chat_thread_if_unchanged(*persistence_, thread.id, std::nullopt, thread)));
    return *thread_revision(thread);
  }
  StartOutcome start_general(const domain::ChatThread& thread, std::string revision, std::string prompt = "Fix it") {
    return vz::testing::run_to_completion(
        io_, start_turn_with_attachments(service_, thread.id, std::move(revision), std::move(prompt), std::nullopt,
                                         std::nullopt));
  }
  std::expected<ChatTurnUpdates, domain::ChatApplicationError> read(const core::Uuid& thread, const core::Uuid& run,
                                                                    std::uint64_t after, RunOwner owner = {}) {
    return vz::testing::run_to_completion(
        io_, read_updates_for_owner(*service_, owner, thread, run, after, std::chrono::milliseconds(0)));
  }

  // The ids of the items of a partial resynchronisation, once `updates`
  // is checked to be one.
  static std::vector<std::string> partial_ids(const ChatTurnUpdates& updates) {
    EXPECT_TRUE(updates.resync_required);
    EXPECT_TRUE(updates.partial_snapshot);
    std::vector<std::string> ids;
    if (!updates.snapshot) {
      ADD_FAILURE() << "no snapshot";
      return ids;
    }
    for (const ChatItemView& item : updates.snapshot->items) ids.push_back(item.id);
    return ids;
  }

  // A registered run of a general chat past the view limit: after its first
  // item, three of 7 MiB, "long-a" to "long-c". `change` runs a step on a
  // run's state under the state's lock.
  struct LongRun {
    domain::ChatThread thread;
    std::shared_ptr<ActiveChatRun> run;
  };
  LongRun long_run() {
    with_backend(engine("silent"));
    LongRun made{.thread = persistence::chat_testing::general_thread(core::Uuid::v4()), .run = nullptr};
    for (char c : {'a', 'b', 'c'}) {
      made.thread.items.push_back(
          persistence::chat_testing::chat_item(std::string("long-") + c, std::string(7u << 20, c)));
    }
    made.run = std::make_shared<ActiveChatRun>(
        core::Uuid::v4(), made.thread.id,
        ActiveChatRunState::create(made.thread, *thread_revision(made.thread), *clock_));
    vz::testing::run_to_completion(io_, service_->register_run(made.run));
    return made;
  }
  void change(ActiveChatRun& run, const std::function<void(ActiveChatRunState&)>& step) {
    vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
      auto state = co_await run.state.lock();
      step(*state);
    }());
  }

  // A Claude Code turn on `scenario`, followed to its end by a reader that
  // long-polls as the window does (waits up to a second, then reads what
  // came): what it put together of each item by presentation id (a long
  // item's upsert comes without its text, and the deltas after it carry
  // what was added), its resyncs and the last reply's revision. Each event
  // must come once, in order.
  struct FollowedTurn {
    domain::ChatThread thread;
    std::map<std::string, std::string> texts;
    int resyncs = 0;
    std::optional<std::string> last_revision;
    bool finished = false;
  };
  FollowedTurn follow_claude_turn(const std::string& scenario) {
    with_backend(engine(scenario), std::make_shared<core::SystemClock>());
    FollowedTurn turn;
    turn.thread = persistence::chat_testing::general_thread(core::Uuid::v4());
    turn.thread.provider = AgentEngine::ClaudeCode;
    auto started = start_general(turn.thread, store(turn.thread));
    if (!started) {
      ADD_FAILURE() << "the turn did not start: " << static_cast<int>(started.error().kind());
      return turn;
    }
    auto follow = [&]() -> asio::awaitable<void> {
      std::uint64_t after = 0;
      std::uint64_t expected_sequence = 1;
      for (bool finished = false; !finished;) {
        auto updates = co_await read_updates_for_owner(*service_, RunOwner{}, turn.thread.id, started->run_id, after,
                                                       std::chrono::milliseconds(1'000));
        if (!updates) break;
        if (updates->resync_required) ++turn.resyncs;
        for (const auto& event : updates->events) {
          EXPECT_EQ(event->sequence, expected_sequence++);
          if (const auto* upsert = std::get_if<ChatRuntimeEventView::Upsert>(&event->body)) {
            auto [held, fresh] = turn.texts.try_emplace(upsert->item.id, upsert->item.text);
            if (!fresh && !(upsert->item.text.empty() && held->second.size() > kRuntimeTextChunkBytes)) {
              held->second = upsert->item.text;
            }
          } else if (const auto* delta = std::get_if<ChatRuntimeEventView::Delta>(&event->body)) {
            turn.texts[delta->item_id] += delta->text;
          }
        }
        after = updates->next_sequence;
        turn.last_revision = updates->revision;
        finished = updates->holds_finished() || updates->resync_required;
      }
      turn.finished = true;
    };
    // The reader is held by a task set of this call: a reader still
    // running when the wait gives up is cancelled and waited for, so it
    // never writes into `turn` once that has been returned.
    core::TaskSet readers(io_.get_executor());
    readers.start(follow(), "turn reader");
    vz::testing::pump_until(io_, [&] { return turn.finished; }, std::chrono::minutes(3));
    readers.cancel_all();
    vz::testing::pump_until(io_, [&] { return readers.running() == 0; });
    return turn;
  }
  // The stored assistant texts of `turn`'s chat, and what its reader put
  // together of the same items, in the chat's order.
  std::pair<std::vector<std::string>, std::vector<std::string>> assistant_texts(const FollowedTurn& turn) {
    std::pair<std::vector<std::string>, std::vector<std::string>> texts;
    auto stored_thread = stored(turn.thread.id);
    EXPECT_TRUE(stored_thread);
    if (!stored_thread) return texts;
    for (const auto& item : stored_thread->items) {
      if (item.kind != domain::ChatItemKind::Assistant) continue;
      texts.first.push_back(item.text);
      const auto read = turn.texts.find(presentation_item_id(turn.thread.id, item.id));
      texts.second.push_back(read == turn.texts.end() ? std::string() : read->second);
    }
    return texts;
  }

  vz::testing::TempDir home_;
};

TEST_F(GeneralTurn, PromptRules) {
  // 262,144 bytes in 52,432 clusters: "a" with two combining accents is
  // one cluster of five bytes.
  std::string at_limit;
  for (int i = 0; i < 52'428; ++i) at_limit += "a\xcc\x81\xcc\x81";
  at_limit += "aaaa";
  struct Row {
    std::string prompt;
    bool attachments;
    std::optional<std::string> sent;  // none: refused
  };
  const Row rows[] = {
      {"  hello \n", false, "hello"},
      {"tab\there\r\nline", false, "tab\there\r\nline"},
      {" \n ", false, std::nullopt},
      {" \n ", true, std::string(kAttachmentsOnlyPrompt)},
      {at_limit, false, at_limit},
      {at_limit + "a", false, std::nullopt},
      {"next \xc2\x85 line", false, std::nullopt},
      {"bell \x07", false, std::nullopt},
      {std::string(64'000, 'b'), false, std::string(64'000, 'b')},
  };
  for (const Row& row : rows) {
    auto checked = checked_turn_prompt(row.prompt, row.attachments);
    ASSERT_EQ(checked.has_value(), row.sent.has_value()) << row.prompt.substr(0, 20);
    if (checked) {
      EXPECT_EQ(*checked, *row.sent);
    } else {
      EXPECT_EQ(checked.error().sentence(), "The chat prompt is invalid.");
    }
  }
  // 64,001 clusters of two bytes each stay under the byte limit.
  std::string clusters;
  for (int i = 0; i < 64'001; ++i) clusters += "\xc3\xa9";
  EXPECT_FALSE(checked_turn_prompt(clusters, false));
}

TEST_F(GeneralTurn, AStartFromTheChatToItsFinishedEvent) {
  with_backend(engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0"));
  const domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
  const std::string revision = store(thread);
  auto upper = revision;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto refused = start_general(thread, upper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence(), "The chat revision is invalid.");

  auto started = start_general(thread, revision);
  ASSERT_TRUE(started) << static_cast<int>(started.error().kind());
  auto again = start_general(thread, revision);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), domain::ChatApplicationErrorKind::AlreadyRunning);

  // Follow the run as the window does, until its "finished" event.
  std::uint64_t after = 0;
  bool finished_seen = false;
  std::uint64_t expected_sequence = 1;
  ASSERT_TRUE(pump_until([&] {
    auto updates = read(thread.id, started->run_id, after);
    if (!updates) return true;
    EXPECT_FALSE(updates->resync_required);
    for (const auto& event : updates->events) EXPECT_EQ(event->sequence, expected_sequence++);
    after = updates->next_sequence;
    finished_seen = finished_seen || updates->holds_finished();
    return finished_seen;
  }));
  EXPECT_TRUE(finished_seen);
  auto stored_thread = stored(thread.id);
  ASSERT_TRUE(stored_thread);
  EXPECT_TRUE(shows(*stored_thread, "Fixed the lint errors and filed ENG-42."));

  // At the latest sequence with no wait: at once, nothing new; one past it
  // is refused; an Agent cannot read a general chat's run.
  auto idle = read(thread.id, started->run_id, after);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->events.empty());
  EXPECT_EQ(idle->next_sequence, after);
  auto beyond = read(thread.id, started->run_id, after + 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().sentence(), "The chat sequence is invalid.");
  auto foreign = read(thread.id, started->run_id, 0, core::Uuid::v4());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), domain::ChatApplicationErrorKind::NotFound);
}

// The start reads the stored chat with the digest of its payload and takes
// a digest equal to the window's revision as the same chat; a payload in
// other bytes is still held to the thread's own revision, and a chat that
// changed after the window read it is a conflict, with nothing written.
TEST_F(GeneralTurn, TheStartHoldsTheStoredChatToTheWindowsRevisionInAnyForm) {
  with_backend(engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0"));
  struct Case {
    const char* name;
    const char* sql;  // run on the stored row after the window's read
    bool starts;
  };
  const Case cases[] = {
      {"as stored", nullptr, true},
      {"in other bytes", "UPDATE chat_threads SET payload = CAST('{ ' || substr(CAST(payload AS TEXT), 2) AS BLOB)",
       true},
      {"changed since",
       "UPDATE chat_threads SET payload = CAST(replace(CAST(payload AS TEXT), 'A chat', 'B chat') AS BLOB)", false},
  };
  for (const Case& c : cases) {
    const domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
    const std::string revision = store(thread);
    if (c.sql != nullptr) {
      auto writer = persistence_->database().lock();
      ASSERT_TRUE(writer.has_value());
      persistence::testing::exec(**writer, c.sql);
    }
    const std::optional<domain::ChatThread> before = stored(thread.id);
    auto started = start_general(thread, revision);
    if (!c.starts) {
      ASSERT_FALSE(started) << c.name;
      EXPECT_EQ(started.error().kind(), domain::ChatApplicationErrorKind::Conflict) << c.name;
      EXPECT_EQ(stored(thread.id), before) << c.name;
      continue;
    }
    ASSERT_TRUE(started) << c.name;
    ASSERT_TRUE(pump_until([&] {
      auto updates = read(thread.id, started->run_id, 0);
      return !updates || updates->holds_finished();
    }));
    auto after = stored(thread.id);
    ASSERT_TRUE(after) << c.name;
    EXPECT_TRUE(shows(*after, "Fix it")) << c.name;
    EXPECT_TRUE(shows(*after, "Fixed the lint errors and filed ENG-42.")) << c.name;
  }
}

TEST_F(GeneralTurn, AReaderBehindTheLogGetsAResync) {
  with_backend(engine("silent"));
  const domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
  auto revision = thread_revision(thread);
  auto active = std::make_shared<ActiveChatRun>(core::Uuid::v4(), thread.id,
                                                ActiveChatRunState::create(thread, *revision, *clock_));
  vz::testing::run_to_completion(io_, service_->register_run(active));
  vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
    auto state = co_await active->state.lock();
    for (int i = 0; i < 2'049; ++i) {
      EXPECT_TRUE(state->updates.push(ChatRuntimeEventView::Status{domain::ChatThreadStatus::Running}));
    }
  }());
  auto behind = read(thread.id, active->run_id, 0);
  ASSERT_TRUE(behind);
  EXPECT_TRUE(behind->resync_required);
  ASSERT_TRUE(behind->snapshot);
  EXPECT_TRUE(behind->events.empty());
  EXPECT_EQ(behind->next_sequence, 2'049u);
  auto caught_up = read(thread.id, active->run_id, 1);
  ASSERT_TRUE(caught_up);
  EXPECT_FALSE(caught_up->resync_required);
  EXPECT_EQ(caught_up->events.size(), 2'048u);
}

// A transcript past the view limit, which no reply can carry whole: a
// reader behind the log gets the items changed since what it holds. From
// before an invalidation nothing tells which changed, and the refusal
// stands.
TEST_F(GeneralTurn, AReaderBehindALongTranscriptGetsTheItemsItMisses) {
  const auto [thread, active] = long_run();
  const std::string growing = presentation_item_id(thread.id, "long-c");
  change(*active, [&](ActiveChatRunState& state) {
    state.thread.items.back().text += "more";
    state.revision.reset();
    EXPECT_TRUE(state.updates.push(ChatRuntimeEventView::Delta{growing, "more"}));
    for (int i = 0; i < 2'048; ++i) {
      EXPECT_TRUE(state.updates.push(ChatRuntimeEventView::Status{domain::ChatThreadStatus::Running}));
    }
  });
  auto behind = read(thread.id, active->run_id, 0);
  ASSERT_TRUE(behind) << behind.error().sentence();
  ASSERT_EQ(partial_ids(*behind), std::vector{growing});
  EXPECT_EQ(behind->snapshot->items[0].text.size(), (7u << 20) + 4);
  EXPECT_EQ(behind->snapshot->revision, behind->revision);
  EXPECT_EQ(behind->next_sequence, 2'049u);
  const std::string reply_text(*core::written_json_text(chat_turn_updates_json(*behind)));
  EXPECT_NE(reply_text.find(R"("partialSnapshot":true)"), std::string::npos);

  change(*active, [&](ActiveChatRunState& state) { EXPECT_TRUE(state.invalidate_incremental_history()); });
  auto before_invalidation = read(thread.id, active->run_id, 2'049);
  ASSERT_FALSE(before_invalidation);
  EXPECT_EQ(before_invalidation.error().kind(), domain::ChatApplicationErrorKind::ReadOnly);
  auto after_it = read(thread.id, active->run_id, 2'050);
  ASSERT_TRUE(after_it) << after_it.error().sentence();
  EXPECT_FALSE(after_it->resync_required);
}

// Changed items that no one view can carry together go out in turn, those
// changed longest ago first: the reader comes back for the rest, and is
// sent them whole even though the log still holds their last changes.
TEST_F(GeneralTurn, AReaderBehindChangesTooLargeForOneViewGetsThemInTurn) {
  const auto [thread, active] = long_run();
  const auto id_of = [&](char c) { return presentation_item_id(thread.id, std::string("long-") + c); };
  const auto append = [&](ActiveChatRunState& state, char c, const std::string& text) {
    state.thread.items[static_cast<std::size_t>(c - 'a') + 1].text += text;
    state.revision.reset();
    EXPECT_TRUE(state.updates.push(ChatRuntimeEventView::Delta{id_of(c), text}));
  };
  change(*active, [&](ActiveChatRunState& state) {
    for (int i = 0; i < 2'048; ++i) {
      EXPECT_TRUE(state.updates.push(ChatRuntimeEventView::Status{domain::ChatThreadStatus::Running}));
    }
    // c changes before the others and again after them.
    append(state, 'c', "x");  // 2,049
    append(state, 'a', "y");  // 2,050
    append(state, 'b', "y");  // 2,051
    append(state, 'c', "y");  // 2,052
  });

  auto first = read(thread.id, active->run_id, 0);
  ASSERT_TRUE(first) << first.error().sentence();
  EXPECT_EQ(partial_ids(*first), (std::vector{id_of('a'), id_of('b')}));
  EXPECT_EQ(first->next_sequence, 2'051u);

  // The log holds c's last change, not the one before: c comes whole.
  auto second = read(thread.id, active->run_id, first->next_sequence);
  ASSERT_TRUE(second) << second.error().sentence();
  ASSERT_EQ(partial_ids(*second), std::vector{id_of('c')});
  EXPECT_EQ(second->snapshot->items[0].text, std::string(7u << 20, 'c') + "xy");
  EXPECT_EQ(second->next_sequence, 2'052u);

  auto caught_up = read(thread.id, active->run_id, second->next_sequence);
  ASSERT_TRUE(caught_up) << caught_up.error().sentence();
  EXPECT_FALSE(caught_up->resync_required);
  EXPECT_TRUE(caught_up->events.empty());
}

TEST_F(GeneralTurn, LiveRunLimitAndWorkspaces) {
  with_backend(engine("silent"));
  // Sixteen live runs: a seventeenth start is refused and starts nothing.
  for (int i = 0; i < 16; ++i) {
    const domain::ChatThread other = persistence::chat_testing::general_thread(core::Uuid::v4());
    auto state = ActiveChatRunState::create(other, *thread_revision(other), *clock_);
    vz::testing::run_to_completion(
        io_, service_->register_run(std::make_shared<ActiveChatRun>(core::Uuid::v4(), other.id, std::move(state))));
  }
  const domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
  auto refused = start_general(thread, store(thread));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), domain::ChatApplicationErrorKind::ProviderUnavailable);

  with_backend(engine("silent"));
  // A workspace whose folder is gone: the turn fails in the chat at once.
  fs::create_directories(home_ / "gone");
  auto added =
      vz::testing::run_to_completion(io_, persistence::add_workspace(*persistence_, home_ / "gone", home_.path()));
  ASSERT_TRUE(added);
  fs::remove_all(home_ / "gone");
  domain::ChatThread missing = persistence::chat_testing::general_thread(core::Uuid::v4());
  missing.workspace_id = added->summary.id;
  auto settled = start_general(missing, store(missing));
  ASSERT_TRUE(settled) << static_cast<int>(settled.error().kind());
  auto shown = stored(missing.id);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shows(*shown, domain::provider_diagnostic_sentence(ProviderDiagnostic::WorkspaceMissing)));

  // An SSH workspace runs Claude Code and Codex only.
  persistence::SshWorkspace remote{.host = "build.example",
                                   .username = "ann",
                                   .folder = "~/app",
                                   .port = 22,
                                   .identity_file = std::nullopt,
                                   .agents = {"claude", "codex"}};
  auto ssh = vz::testing::run_to_completion(io_, persistence::add_ssh_workspace(*persistence_, remote));
  ASSERT_TRUE(ssh);
  domain::ChatThread cursor = persistence::chat_testing::general_thread(core::Uuid::v4());
  cursor.provider = AgentEngine::Cursor;
  cursor.workspace_id = ssh->id;
  auto remote_refused = start_general(cursor, store(cursor));
  ASSERT_FALSE(remote_refused);
  EXPECT_EQ(remote_refused.error().sentence(), "SSH chat supports Claude Code and Codex.");
}

// A plan-usage meter over the test's folders: the user's own Codex home is
// "codex-home"; with `codex`, the meter knows the managed Codex accounts.
class ChatUsageMeter : public GeneralTurn {
 protected:
  std::shared_ptr<agents::meter::UsageMeterHub> usage_meter(
      std::shared_ptr<agents::provider_accounts::CodexAccounts> codex = {}) {
    fs::create_directories(dir_ / "codex-home");
    return agents::meter::UsageMeterHub::create({.executor = io_.get_executor(),
                                                 .clock = clock_,
                                                 .blocking = pool_,
                                                 .persistence = std::nullopt,
                                                 .claude_home = dir_ / "claude-home",
                                                 .codex_home = dir_ / "codex-home",
                                                 .codex_pull = {.accounts = std::move(codex)},
                                                 .claude_accounts = nullptr,
                                                 .display = nullptr});
  }
  // The meter's attachments over `inner`, as the application layers them.
  static std::shared_ptr<agents::meter::UsageMeterAttachments> metered(
      std::shared_ptr<agents::meter::UsageMeterHub> meter, std::shared_ptr<agents::ProgramAttachments> inner = {}) {
    return std::make_shared<agents::meter::UsageMeterAttachments>(std::move(meter), std::move(inner));
  }
};

TEST_F(ChatUsageMeter, ACodexChatsRateLimitNotificationsReachItsAccountsMeter) {
  auto meter = usage_meter();
  auto attachments = metered(meter);
  with_backend(engine("replay '" + fixture("usage_meter/codex_turn_with_limits.jsonl") + "' 0", {}, attachments));
  attachments->set_subjects(chat_turn_subjects(service_, meter));
  const domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
  auto started = start_general(thread, store(thread));
  ASSERT_TRUE(started);
  ASSERT_TRUE(pump_until([&] { return !meter->snapshot().readings.empty(); }));
  const auto reading = meter->snapshot().readings.at(0);
  EXPECT_EQ(reading.account, agents::meter::codex::external_key(dir_ / "codex-home"));
  EXPECT_EQ(reading.source, domain::UsageSource::Stream);
  ASSERT_EQ(reading.limits.windows.size(), 2u);
  EXPECT_EQ(reading.limits.windows[1].used_percent, 61.0);
  vz::testing::run_to_completion(io_, meter->stop());
}

// The owner of a chat turn's program feeds the meter with each output line
// it hands to the run's driver, while the run still runs, under the
// account the chat's subject names (a managed account once the launch was
// placed under it); a turn with no subject (its chat's workspace is not on
// this machine) feeds nothing, and neither does any turn while the chats
// have not told the meter which programs are theirs.
TEST_F(ChatUsageMeter, TheOwnerFeedsAChatTurnsLinesToItsSubjectsAccountWhileItRuns) {
  enum class Subject : std::uint8_t { UsersOwn, Managed, RemoteChat, NoLookup };
  struct Row {
    const char* name;
    Subject subject;
  };
  const Row rows[] = {
      {"a chat on the user's own Codex account", Subject::UsersOwn},
      {"a chat bound to a managed Codex account", Subject::Managed},
      {"a chat whose workspace is not on this machine", Subject::RemoteChat},
      {"no lookup given yet", Subject::NoLookup},
  };
  const std::string limits = fixture("usage_meter/codex_turn_with_limits.jsonl");
  auto ssh = vz::testing::run_to_completion(
      io_, persistence::add_ssh_workspace(*persistence_, persistence::SshWorkspace{.host = "build.example",
                                                                                   .username = "ann",
                                                                                   .folder = "~/app",
                                                                                   .port = 22,
                                                                                   .identity_file = std::nullopt,
                                                                                   .agents = {"claude", "codex"}}));
  ASSERT_TRUE(ssh);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path data = dir_ / ("data-" + std::to_string(static_cast<int>(row.subject)));
    fs::create_directories(data);
    auto codex = std::make_shared<agents::provider_accounts::CodexAccounts>(fs::canonical(data), runtime_.blocking());
    std::optional<core::Uuid> managed;
    if (row.subject == Subject::Managed) managed = agents::provider_accounts::testing::connect_new_account(*codex);
    auto meter = usage_meter(codex);
    auto attachments =
        metered(meter, std::make_shared<agents::provider_accounts::ProviderAccountAttachments>(nullptr, codex));
    if (row.subject != Subject::NoLookup) attachments->set_subjects(chat_turn_subjects(service_, meter));
    domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
    if (row.subject == Subject::RemoteChat) draft.workspace_id = ssh->id;
    const bool fed = row.subject == Subject::UsersOwn || row.subject == Subject::Managed;
    // A fed turn keeps running after its lines (the service's stop ends it);
    // the others exit once all of their lines were read.
    auto started = start(turn(
        draft, engine((fed ? "then-silent '" + limits + "'" : "replay '" + limits + "' 0"), {}, attachments), true));
    ASSERT_TRUE(started) << static_cast<int>(started.error().kind());
    auto active = run_of(draft.id, started->run_id);
    ASSERT_NE(active, nullptr);
    if (!fed) {
      ASSERT_TRUE(pump_until([&] { return finished(*active); }));
      EXPECT_TRUE(meter->snapshot().readings.empty());
    } else {
      ASSERT_TRUE(pump_until([&] { return !meter->snapshot().readings.empty(); }));
      EXPECT_FALSE(finished(*active)) << "the meter moves while the run runs";
      const auto reading = meter->snapshot().readings.at(0);
      EXPECT_EQ(reading.account, managed ? domain::UsageAccountKey::managed(AgentEngine::Codex, *managed)
                                         : agents::meter::codex::external_key(dir_ / "codex-home"));
      EXPECT_EQ(reading.source, domain::UsageSource::Stream);
      ASSERT_EQ(reading.limits.windows.size(), 2u);
      EXPECT_EQ(reading.limits.windows[1].used_percent, 61.0);
    }
    vz::testing::run_to_completion(io_, meter->stop());
  }
}

TEST_F(ChatUsageMeter, UsageSubjectsNameTheChatsAccountOrNone) {
  with_backend(engine("silent"));
  auto meter = usage_meter();
  auto subject_of = [&](const core::Uuid& id) {
    return vz::testing::run_to_completion(io_, resolve_usage_subject(*service_, *meter, id));
  };
  EXPECT_EQ(subject_of(core::Uuid{}), std::unexpected(UsageSubjectProblem::InvalidThread));
  EXPECT_EQ(subject_of(core::Uuid::v4()), std::unexpected(UsageSubjectProblem::Unavailable)) << "an unknown chat";
  const domain::ChatThread codex = persistence::chat_testing::general_thread(core::Uuid::v4());
  store(codex);
  auto found = subject_of(codex.id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->agent, AgentEngine::Codex);
  EXPECT_EQ((*found)->account, agents::meter::codex::external_key(dir_ / "codex-home"));
  EXPECT_EQ((*found)->to_json().at("accountLabel"), core::Json());
  vz::testing::run_to_completion(io_, meter->stop());
}

TEST_F(GeneralTurn, UsageSubjectFactsFollowTheChat) {
  with_backend(engine("silent"));
  auto facts_of = [&](const core::Uuid& id) {
    return vz::testing::run_to_completion(io_, usage_subject_facts(*service_, id));
  };
  // An unsent draft: nothing said yet.
  domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::ClaudeCode, std::nullopt, 1'000);
  (*service_->session_lock())->store_general_draft(draft);
  EXPECT_EQ(facts_of(draft.id), (UsageSubjectFacts{AgentEngine::ClaudeCode, UsageLocality::Fresh}));
  // A stored chat with a transcript continues.
  const domain::ChatThread stored_chat = persistence::chat_testing::general_thread(core::Uuid::v4());
  store(stored_chat);
  EXPECT_EQ(facts_of(stored_chat.id), (UsageSubjectFacts{AgentEngine::Codex, UsageLocality::Continuing}));
  // A chat in an SSH workspace does not run here.
  auto ssh = vz::testing::run_to_completion(
      io_, persistence::add_ssh_workspace(*persistence_, persistence::SshWorkspace{.host = "build.example",
                                                                                   .username = "ann",
                                                                                   .folder = "~/app",
                                                                                   .port = 22,
                                                                                   .identity_file = std::nullopt,
                                                                                   .agents = {"claude", "codex"}}));
  ASSERT_TRUE(ssh);
  domain::ChatThread remote = persistence::chat_testing::general_thread(core::Uuid::v4());
  remote.workspace_id = ssh->id;
  store(remote);
  EXPECT_EQ(facts_of(remote.id),
            (UsageSubjectFacts{AgentEngine::Codex, UsageLocality::NotLocal, {"workspace:" + ssh->id.to_string()}}))
      << "the workspace's scope key, as its launch has it";
  // A chat that is nowhere.
  auto missing = facts_of(core::Uuid::v4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), domain::ChatApplicationErrorKind::NotFound);
}

TEST_F(GeneralTurn, WorkspaceBriefingsFollowTheFolder) {
  const fs::path repo = home_ / "repo";
  fs::create_directories(repo);
  const std::string git = "git -C '" + repo.string() + "' ";
  ASSERT_EQ(
      std::system((git + "init -q && " + git + "-c user.email=a@b -c user.name=a commit -q --allow-empty -m x && " +
                   git + "worktree add -q '" + (repo / ".worktrees" / "side").string() + "'")
                      .c_str()),
      0);
  const std::string main_briefing = thread_briefing_for_root(repo);
  EXPECT_NE(main_briefing.find("belong to other sessions"), std::string::npos);
  const std::string linked = thread_briefing_for_root(repo / ".worktrees" / "side");
  EXPECT_NE(linked.find("This folder is a git worktree"), std::string::npos);
  fs::create_directories(home_ / "plain");
  EXPECT_EQ(thread_briefing_for_root(home_ / "plain"), thread_briefing_text(false, false));
  EXPECT_EQ(thread_briefing_text(false, false).find("worktree"), std::string::npos);
}

// Claude Code lines of `messages` streamed text messages, each of `deltas`
// pieces of 1 KiB; the texts of the messages, in order.
std::pair<std::string, std::vector<std::string>> long_claude_reply(int messages, int deltas) {
  const std::string session = "5b0c8f3e-1f7a-4c2e-9d11-0a7e2b9c4d10";
  auto event = [&](const core::Json& body) {
    return core::write_json(core::Json{
               {"type", "stream_event"}, {"event", body}, {"session_id", session}, {"parent_tool_use_id", nullptr}}) +
           "\n";
  };
  std::string lines = core::write_json(core::Json{{"type", "system"},
                                                  {"subtype", "init"},
                                                  {"session_id", session},
                                                  {"model", "claude-sonnet-4-5-20250929"},
                                                  {"permissionMode", "acceptEdits"}}) +
                      "\n";
  std::vector<std::string> texts;
  for (int m = 0; m < messages; ++m) {
    lines += event({{"type", "message_start"},
                    {"message",
                     {{"id", "msg_" + std::to_string(m)},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"content", core::Json::array()}}}});
    lines +=
        event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    std::string text;
    for (int d = 0; d < deltas; ++d) {
      std::string piece = "message " + std::to_string(m) + " piece " + std::to_string(d) + " ";
      piece.resize(1'024, 'x');
      text += piece;
      lines +=
          event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
    }
    lines += event({{"type", "content_block_stop"}, {"index", 0}});
    lines += event({{"type", "message_stop"}});
    texts.push_back(std::move(text));
  }
  lines += core::write_json(core::Json{{"type", "result"},
                                       {"subtype", "success"},
                                       {"is_error", false},
                                       {"session_id", session},
                                       {"usage", {{"input_tokens", 9}, {"output_tokens", 187}}}}) +
           "\n";
  return {std::move(lines), std::move(texts)};
}

// A reply longer than the run's update log, printed as fast as the engine
// can, followed by a reader that long-polls as the window does (waits up to
// a second, then reads what came): the driver flushes on its tick while
// output keeps coming, so no batch grows to the size of the log and the
// reader never falls behind it. Each event comes once, in order, and what
// the reader puts together is what was stored.
TEST_F(GeneralTurn, AReaderAtItsPaceFollowsALongFastReplyWithoutAResync) {
  // Messages over the batch bound (1 MiB), six in all.
  const auto [lines, texts] = long_claude_reply(6, 1'100);
  const fs::path reply = dir_.write("reply.jsonl", lines);
  const FollowedTurn turn = follow_claude_turn("replay '" + reply.string() + "' 0");
  ASSERT_TRUE(turn.finished);
  EXPECT_EQ(turn.resyncs, 0);
  const auto [stored_texts, read_texts] = assistant_texts(turn);
  EXPECT_TRUE(stored_texts == texts);
  EXPECT_TRUE(read_texts == texts);
  auto stored_thread = stored(turn.thread.id);
  ASSERT_TRUE(stored_thread && turn.last_revision);
  EXPECT_EQ(*turn.last_revision, *thread_revision(*stored_thread));
}

// A reply written at an engine's pace, a line every few milliseconds, so
// that lines keep coming as the driver's flush beats fall: every piece of
// it reaches a reader, in order, and no resync is needed.
TEST_F(GeneralTurn, EveryLineOfAPacedReplyReachesTheReader) {
  const auto [lines, texts] = long_claude_reply(1, 4'000);
  const fs::path reply = dir_.write("reply.jsonl", lines);
  const FollowedTurn turn = follow_claude_turn("paced '" + reply.string() + "' 5");
  ASSERT_TRUE(turn.finished);
  EXPECT_EQ(turn.resyncs, 0);
  const auto [stored_texts, read_texts] = assistant_texts(turn);
  EXPECT_TRUE(stored_texts == texts);
  ASSERT_EQ(read_texts.size(), 1u);
  EXPECT_EQ(read_texts[0].size(), texts[0].size());
  EXPECT_TRUE(read_texts[0] == texts[0]);
}

}  // namespace
}  // namespace vz::chat
