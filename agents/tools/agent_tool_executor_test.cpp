/*
 * Drives the tool executor against an SQL store and an Agent's home on disk, and compares three
 * things after a call: the answer, the receipt row and the file. The fixture builds the mind
 * service, then the persistence service, then the executor over both, and pairs a call with the
 * one capability the test holds at that moment. A loop on the test's own thread runs an awaitable
 * to its end, so a test reads as plain sequential code. Mutation probes and a hooked rename stop
 * or disturb a change at a chosen point, and the same key is then sent again to see what the
 * receipt makes of it. The schedule tests put a recording runner behind the same executor, and the
 * last test feeds stored documents straight to the result check.
 */
#include "agents/tools/agent_tool_executor.hpp"

#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/mind/agent_mind.hpp"
#include "agents/mind/hooked_syscalls_test_support.hpp"
#include "agents/tools/tool_mutation_planning.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "persistence/agents/agent_mail_test_support.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using E = AgentToolExecutorError;
using domain::MemoryTarget;
using persistence::mail_testing::agent_id;
using persistence::mail_testing::chat_id;

// The line that stands between two entries of a memory file. It must match the stored form byte
// for byte, since tests compare whole files and their revisions against text joined with it.
constexpr std::string_view kSep = "\n\u00a7\n";

// Turns an awaitable into a blocking call for the tests. One context serves the whole fixture, so
// a test may run any number of operations one after another.
class ToolLoop {
 public:
  // Spawns the operation, runs the context until no work is left and hands back the value that the
  // completion handler put in `out`. The handler writes to a local by reference, which holds
  // because `run` returns only after the context has drained.
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    std::optional<T> out;
    boost::asio::co_spawn(io_, std::move(operation), [&out](std::exception_ptr error, T value) {
      if (!error) out.emplace(std::move(value));
    });
    io_.run();
    // A context that ran out of work counts as stopped, and a further `run` would return at once
    // without doing anything. The restart makes the next operation possible.
    io_.restart();
    return std::move(*out);
  }
  // Both at once, interleaved wherever either waits.
  template <typename T>
  std::pair<T, T> run_both(boost::asio::awaitable<T> first, boost::asio::awaitable<T> second) {
    // Results are kept apart by argument position, not by order of completion, so the pair tells
    // which operation gave which answer even if the second one finishes first.
    std::optional<T> one;
    std::optional<T> two;
    boost::asio::co_spawn(io_, std::move(first), [&one](std::exception_ptr error, T value) {
      if (!error) one.emplace(std::move(value));
    });
    boost::asio::co_spawn(io_, std::move(second), [&two](std::exception_ptr error, T value) {
      if (!error) two.emplace(std::move(value));
    });
    // Both coroutines share this one thread, so they switch only where one suspends. The first was
    // spawned first and therefore starts first.
    io_.run();
    io_.restart();
    return {std::move(*one), std::move(*two)};
  }

 private:
  boost::asio::io_context io_;
};

// Gives a test two Agents with their chats, a home on disk for Agent 1 and an executor over both.
// The calls act as Agent 1 in chat 1 unless the test changes `capability_`.
class AgentToolExecutorTest : public persistence::mail_testing::MailStoreFile {
 protected:
  // Chats 1 and 2 belong to Agent 1 and chat 3 to Agent 2; the tests rely on this split for
  // foreign chats and for the counts in the session search. The executor comes after the two
  // services because it is constructed from them.
  void SetUp() override {
    MailStoreFile::SetUp();
    add_agent(1);
    add_agent(2);
    add_thread(1, 1);
    add_thread(2, 1);
    add_thread(3, 2);
    auto minds = AgentMindService::open(dir_.path(), pool_, sys_);
    ASSERT_TRUE(minds.has_value());
    minds_ = std::move(*minds);
    service_.emplace(database(), pool_);
    executor_.emplace(*service_, minds_);
    // Only Agent 1 is refreshed, and the files that tests write and read by hand lie in that
    // Agent's home.
    ASSERT_TRUE(loop_.run(minds_->refresh(agent_id(1))).has_value());
  }

  // A default argument is evaluated anew at each call, so two intents built without a key get
  // different keys and never replay one another. To repeat a call, a test keeps the intent and
  // runs it again. The ids are copied from `capability_` now, so a later change of it does not
  // reach an intent already built.
  AgentToolIntent intent(AgentToolCall call, std::optional<core::Uuid> key = core::Uuid::v4()) const {
    return {.call = std::move(call),
            .request_id = core::Uuid::v4(),
            .capability_id = capability_.capability_id,
            .agent_id = capability_.agent_id,
            .thread_id = capability_.thread_id,
            .schema_version = 1,
            .idempotency_key = key};
  }
  // Uses `capability_` as it stands at the moment of running. After a test switches the chat
  // there, an older intent no longer agrees with it unless its `thread_id` is changed too.
  AgentToolResult<AgentToolExecution> run(const AgentToolIntent& call) {
    return loop_.run(executor_->execute(call, capability_));
  }
  // Wraps the call in a new intent with a new key. The key is lost to the test, so this form suits
  // calls whose receipt is not looked up afterwards.
  AgentToolResult<AgentToolExecution> run(AgentToolCall call) { return run(intent(std::move(call))); }
  // On an unexpected success this records a failure and returns InternalError as a filler. A test
  // that expects InternalError therefore still fails in that case, through the EXPECT_FALSE and
  // not through its own comparison.
  static E error_of(const AgentToolResult<AgentToolExecution>& result) {
    EXPECT_FALSE(result.has_value()) << (result ? result->json : "");
    return result ? E::InternalError : result.error();
  }

  fs::path home() const { return minds_->disk().agents_path() / AgentMindDisk::home_name(agent_id(1)); }
  // A missing file and an empty one both read as "", so a comparison with "" does not show whether
  // the file exists.
  std::string memory_file() const { return fs::exists(home() / "MEMORY.md") ? vz::testing::read_file(home() / "MEMORY.md") : ""; }
  // Replaces the whole content behind the executor's back, as an edit outside the tools would. The
  // temporary stream is closed at the end of the statement, so the bytes are in the file before
  // the next line of a test runs.
  void write_by_hand(const std::string& name, const std::string& text) const { std::ofstream(home() / name) << text; }
  // `column` goes into the query as an SQL expression, so several columns can be joined in one
  // call. A NULL comes back as the text 'null', which keeps an unset column apart from an empty
  // one.
  std::string receipt(const core::Uuid& key, const std::string& column) {
    return text("SELECT COALESCE(" + column + ", 'null') FROM agent_tool_receipts WHERE idempotency_key = '" +
                key.to_string() + "'");
  }
  std::int64_t receipts() { return count("SELECT count(*) FROM agent_tool_receipts"); }

  static tool_call::MemoryAdd add(std::string text) { return {.text = std::move(text), .why = std::nullopt}; }

  // Members are destroyed in reverse order, so the hooks and the pool, declared first, outlive the
  // services that were given them.
  vz::testing::HookedSyscalls sys_;
  core::BlockingPool pool_{2};
  ToolLoop loop_;
  std::shared_ptr<AgentMindService> minds_;
  // Optional because it can only be built in SetUp, once the store is open; the same holds for the
  // executor below.
  std::optional<persistence::PersistenceService> service_;
  std::optional<AgentToolExecutor> executor_;
  // The three flags stay false throughout, in the schedule tests as well, where setting a runner
  // is what changes the answer from CapabilityUnavailable. Tests alter only `thread_id`.
  AgentToolCapability capability_{.reflection = false,
                                  .scheduling = false,
                                  .messaging = false,
                                  .capability_id = core::Uuid::v4(),
                                  .agent_id = agent_id(1),
                                  .thread_id = chat_id(1)};
};

// The file is changed by hand between the two runs. If the replay planned or wrote again, "edited"
// would gain an entry or be replaced, so the unchanged file proves the second answer came from the
// receipt alone.
TEST_F(AgentToolExecutorTest, AChangeHappensOnceAndItsKeyReplaysTheAnswer) {
  const AgentToolIntent call = intent(add("- likes green tea"));
  auto first = run(call);
  ASSERT_TRUE(first.has_value()) << code(first.error());
  EXPECT_EQ(first->json, R"({"ok":true,"schemaVersion":1,"target":"memory","tool":"memory_add"})");
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(memory_file(), "likes green tea");
  EXPECT_EQ(receipt(*call.idempotency_key, "state"), "succeeded");
  // The stored post-revision is that of the file's full text after the write, which is what lets a
  // later call recognise that the write has happened.
  EXPECT_EQ(receipt(*call.idempotency_key, "post_revision"), source_revision("likes green tea"));

  write_by_hand("MEMORY.md", "edited");  // a replay never writes again
  auto again = run(call);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->json, first->json);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(memory_file(), "edited");
}

// The receipt binds its key to the content of the call and to the chat. A change of either one
// under the same key is refused, and the first receipt stays as it was.
TEST_F(AgentToolExecutorTest, AKeyBoundToAnotherCallOrNoKeyIsAConflict) {
  const AgentToolIntent call = intent(add("tea"));
  ASSERT_TRUE(run(call).has_value());
  AgentToolIntent other_text = call;
  other_text.call = add("coffee");
  EXPECT_EQ(error_of(run(other_text)), E::IdempotencyConflict);
  // Another chat of the same Agent, with its own capability.
  capability_.thread_id = chat_id(2);
  AgentToolIntent other_thread = call;
  // The intent and the capability must name the same chat, otherwise the call would fail as
  // InvalidCapability before its key is compared at all.
  other_thread.thread_id = chat_id(2);
  EXPECT_EQ(error_of(run(other_thread)), E::IdempotencyConflict);
  EXPECT_EQ(receipt(*call.idempotency_key, "thread_id"), chat_id(1).to_string());

  // A change without a key is refused before a receipt is claimed or the file touched: the count
  // stays at the one receipt of the first call and the file at "tea".
  EXPECT_EQ(error_of(run(intent(add("coffee"), std::nullopt))), E::IdempotencyConflict);
  EXPECT_EQ(receipts(), 1);
  EXPECT_EQ(memory_file(), "tea");
}

// Two kinds of refusal are told apart: InvalidCapability when the intent or its chat does not fit
// the capability, CapabilityUnavailable when the tool or its arguments cannot be served here.
TEST_F(AgentToolExecutorTest, CallsOutsideTheCapabilityOrTheExecutorAreRefused) {
  AgentToolIntent foreign = intent(tool_call::MemorySearch{.query = "tea"});
  foreign.capability_id = core::Uuid::v4();
  EXPECT_EQ(error_of(run(foreign)), E::InvalidCapability);
  AgentToolIntent newer = intent(tool_call::MemorySearch{.query = "tea"});
  newer.schema_version = 2;
  EXPECT_EQ(error_of(run(newer)), E::InvalidCapability);
  // A chat of another Agent, for a reading tool too.
  capability_.thread_id = chat_id(3);
  EXPECT_EQ(error_of(run(tool_call::MemorySearch{.query = "tea"})), E::InvalidCapability);
  EXPECT_EQ(error_of(run(add("tea"))), E::InvalidCapability);
  capability_.thread_id = chat_id(1);
  // This fixture sets no schedule runner, so even a listing has nobody to answer it.
  EXPECT_EQ(error_of(run(tool_call::ScheduleList{})), E::CapabilityUnavailable);
  EXPECT_EQ(error_of(run(tool_call::AgentSend{.to = "Agent 2", .message = "hi"})), E::CapabilityUnavailable);
  // A limit of 13 is one above the twelve matches a search considers. It is refused outright and
  // not lowered to 12.
  EXPECT_EQ(error_of(run(tool_call::MemorySearch{.query = "tea", .limit = 13, .target = std::nullopt})),
            E::CapabilityUnavailable);
  // One of the refused calls was a change with a key. None of them may claim a receipt, or a
  // refusal would use up room in the bounded table.
  EXPECT_EQ(receipts(), 0);
}

// The call stops where a crash would stop it, then the same key comes again.
TEST_F(AgentToolExecutorTest, AStoppedChangeIsCompletedByItsKey) {
  // One stop and what follows it: the stage where the first call ends, whether the file is edited
  // before the key returns, and the error (none for success) and file text expected after the
  // replay.
  struct Case {
    MutationStage stage;
    bool edited_meanwhile;
    std::optional<E> replay_error;
    std::string memory_after;
  };
  // The replay compares the file with the revisions in the receipt. Stopped at Claimed or Writing,
  // the file is still "old", the planned pre-revision, so the entry is written now. Stopped at
  // Written, it already has the post-revision, so only the receipt is settled; a second write
  // would add "new" twice. "by hand" matches neither, so the call ends in a conflict and the edit
  // is kept.
  const std::vector<Case> cases = {
      {MutationStage::Claimed, false, std::nullopt, "old\n\u00a7\nnew"},
      {MutationStage::Writing, false, std::nullopt, "old\n\u00a7\nnew"},
      {MutationStage::Written, false, std::nullopt, "old\n\u00a7\nnew"},
      {MutationStage::Claimed, true, E::RevisionConflict, "by hand"},
      {MutationStage::Written, true, E::RevisionConflict, "by hand"},
  };
  for (const Case& c : cases) {
    write_by_hand("MEMORY.md", "old");
    // Answers false only at the stage under test, so the earlier stages pass and the call ends
    // exactly there.
    executor_->set_mutation_probe([&](MutationStage stage, std::uint32_t) { return stage != c.stage; });
    const AgentToolIntent call = intent(add("new"));
    EXPECT_EQ(error_of(run(call)), E::InternalError);
    // A stopped call must leave its receipt pending. A settled one would be answered as it is, and
    // the change would never be completed.
    EXPECT_EQ(receipt(*call.idempotency_key, "state"), "pending");
    if (c.edited_meanwhile) write_by_hand("MEMORY.md", "by hand");
    // Removes the probe, since it would stop the replay at the same stage again.
    executor_->set_mutation_probe(nullptr);
    auto replayed = run(call);
    if (c.replay_error) {
      EXPECT_EQ(error_of(replayed), *c.replay_error);
      EXPECT_EQ(receipt(*call.idempotency_key, "state"), "failed");
    } else {
      ASSERT_TRUE(replayed.has_value()) << code(replayed.error());
      EXPECT_TRUE(replayed->replayed);
      EXPECT_EQ(receipt(*call.idempotency_key, "state"), "succeeded");
    }
    // The stage is printed as a number because a scoped enum has no stream output; it tells which
    // case failed.
    EXPECT_EQ(memory_file(), c.memory_after) << static_cast<int>(c.stage);
  }
}

// A single entry with line breaks keeps a separator after it, unlike the one-line entries of the
// other tests, so the stored text is longer than the entry itself.
TEST_F(AgentToolExecutorTest, ALoneMultiLineEntryWrittenBeforeAStopIsRecognised) {
  // Stored with a trailing separator: the planned post-revision must be that
  // of the stored text, or the replay would call its own write a conflict.
  executor_->set_mutation_probe([](MutationStage stage, std::uint32_t) { return stage != MutationStage::Written; });
  const AgentToolIntent call = intent(add("line one\nline two"));
  EXPECT_EQ(error_of(run(call)), E::InternalError);
  executor_->set_mutation_probe(nullptr);
  auto replayed = run(call);
  ASSERT_TRUE(replayed.has_value()) << code(replayed.error());
  EXPECT_TRUE(replayed->replayed);
  EXPECT_EQ(memory_file(), "line one\nline two\n\u00a7\n");
}

// An edit at Writing falls after the planning and before the compare-and-swap, so the file no
// longer has the planned pre-revision and the attempt fails without writing.
TEST_F(AgentToolExecutorTest, ConflictingWritesArePlannedAgainAtMostThreeTimes) {
  write_by_hand("MEMORY.md", "a");
  int edits = 0;
  executor_->set_mutation_probe([&](MutationStage stage, std::uint32_t attempt) {
    // The comma joins both expressions into the one statement under the `if`, so `edits` counts
    // the write attempts and not the other stages.
    if (stage == MutationStage::Writing) write_by_hand("MEMORY.md", "edit " + std::to_string(attempt)), ++edits;
    return true;
  });
  const AgentToolIntent always = intent(add("b"));
  EXPECT_EQ(error_of(run(always)), E::RevisionConflict);
  EXPECT_EQ(edits, 3);
  EXPECT_EQ(receipt(*always.idempotency_key, "error_code"), "revision_conflict");
  // Attempts are numbered from 0, so the third and last leaves "edit 2". The final edit survives,
  // which shows that no attempt overwrote text it had not planned for.
  EXPECT_EQ(memory_file(), "edit 2");

  // Only attempt 0 is disturbed. Attempt 1 plans on "changed" and succeeds, so the new entry
  // follows the edited text and not the earlier "edit 2".
  executor_->set_mutation_probe([&](MutationStage stage, std::uint32_t attempt) {
    if (stage == MutationStage::Writing && attempt == 0) write_by_hand("MEMORY.md", "changed");
    return true;
  });
  const AgentToolIntent once = intent(add("b"));
  auto answered = run(once);
  ASSERT_TRUE(answered.has_value()) << code(answered.error());
  EXPECT_EQ(memory_file(), std::string("changed") + std::string(kSep) + "b");
  // Planning again must also renew the receipt's revisions. If those of attempt 0 stayed, a replay
  // after a stop could not match the file with its own write.
  EXPECT_EQ(receipt(*once.idempotency_key, "pre_revision"), source_revision("changed"));
  EXPECT_EQ(receipt(*once.idempotency_key, "post_revision"), source_revision(memory_file()));
}

TEST_F(AgentToolExecutorTest, ABudgetChangedBeforeTheWriteIsPlannedAgain) {
  // Leaves 10 characters under the default budget of 2,200. An entry of 20 more and its separator
  // cannot fit.
  write_by_hand("MEMORY.md", std::string(2'190, 'a'));
  executor_->set_mutation_probe([&](MutationStage stage, std::uint32_t attempt) {
    if (stage == MutationStage::Writing && attempt == 0) {
      exec("UPDATE agents SET profile_json = json_set(profile_json, '$.memoryBudget', 3000) WHERE id = '" +
           agent_id(1).to_string() + "'");
    }
    return true;
  });
  // Over the default 2,200 when planned: refused for good.
  EXPECT_EQ(error_of(run(add(std::string(20, 'b')))), E::CapacityExceeded);
  // Fits: planned under 2,200, written under 3,000 after planning again.
  write_by_hand("MEMORY.md", "short");
  // Raises the budget once the plan is made and before the write is checked against it. The first
  // plan was made for another budget and is dropped; attempt 1 plans under 4,000 and writes the
  // entry once.
  executor_->set_mutation_probe([&](MutationStage stage, std::uint32_t attempt) {
    if (stage == MutationStage::Writing && attempt == 0) {
      exec("UPDATE agents SET profile_json = json_set(profile_json, '$.memoryBudget', 4000) WHERE id = '" +
           agent_id(1).to_string() + "'");
    }
    return true;
  });
  auto answered = run(add("more"));
  ASSERT_TRUE(answered.has_value()) << code(answered.error());
  EXPECT_EQ(memory_file(), std::string("short") + std::string(kSep) + "more");
}

// A refusal from planning is settled in the receipt like a result. By the second run the file
// holds a "coffee" entry that would match, yet the same key still gets its first answer and
// nothing is forgotten. A new attempt needs a new key.
TEST_F(AgentToolExecutorTest, AFailedPlanIsTheAnswerForGood) {
  write_by_hand("MEMORY.md", "tea");
  const AgentToolIntent forget = intent(tool_call::MemoryForget{.match = "coffee"});
  EXPECT_EQ(error_of(run(forget)), E::MemoryMatchRequired);
  EXPECT_EQ(receipt(*forget.idempotency_key, "error_code"), "memory_match_required");
  write_by_hand("MEMORY.md", std::string("tea") + std::string(kSep) + "coffee");
  EXPECT_EQ(error_of(run(forget)), E::MemoryMatchRequired);
  EXPECT_EQ(memory_file(), std::string("tea") + std::string(kSep) + "coffee");
}

TEST_F(AgentToolExecutorTest, TheReceiptTableBoundsNewKeys) {
  // Replaces the table's content with n pending receipts. The counter i is printed into the last
  // twelve digits of the key, so the keys differ from one another and no random key has to be made
  // for them.
  const auto fill = [&](int n) {
    exec("DELETE FROM agent_tool_receipts");
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) +
         ") INSERT INTO agent_tool_receipts (idempotency_key, profile_id, thread_id, tool_name, input_digest, state, "
         "created_at_unix_ms) SELECT printf('00000000-0000-4000-a000-%012d', i), '" +
         agent_id(1).to_string() + "', '" + chat_id(1).to_string() + "', 'memory_add', '" + std::string(64, 'a') +
         "', 'pending', 1700000000000 FROM k");
  };
  // With 4,095 rows the next change takes the last place, 4,096. With the table full a new key is
  // refused before the file is written, so "fits" is still the whole content and the row count
  // does not grow. Pending rows count towards the bound.
  fill(4'095);
  ASSERT_TRUE(run(add("fits")).has_value());
  fill(4'096);
  EXPECT_EQ(error_of(run(add("does not"))), E::CapacityExceeded);
  EXPECT_EQ(memory_file(), "fits");
  EXPECT_EQ(receipts(), 4'096);
}

// The time of use is part of the written text, so a replay that took a new time would compute
// another post-revision and miss its own write. The stamp is therefore kept in the receipt's
// `plan_marker` and used again.
TEST_F(AgentToolExecutorTest, SkillUseIsRecordedOnceWithItsFirstTimeStamp) {
  ASSERT_TRUE(loop_.run(minds_->write_skill(agent_id(1), "brew", "---\nname: brew\n---\nBrew tea.", std::nullopt))
                  .has_value());
  executor_->set_mutation_probe([](MutationStage stage, std::uint32_t) { return stage != MutationStage::Written; });
  const AgentToolIntent call = intent(tool_call::SkillUsed{.name = "brew", .outcome = AgentSkillOutcome::Ok});
  EXPECT_EQ(error_of(run(call)), E::InternalError);
  const std::string stamp = receipt(*call.idempotency_key, "plan_marker");
  executor_->set_mutation_probe(nullptr);
  auto replayed = run(call);
  ASSERT_TRUE(replayed.has_value()) << code(replayed.error());
  EXPECT_EQ(replayed->json, R"({"ok":true,"schemaVersion":1,"tool":"skill_used"})");
  // `uses: 1` shows that the replay did not count the use twice, and the stamp is the one read
  // from the receipt before the replay.
  EXPECT_EQ(vz::testing::read_file(home() / "skills" / "brew" / "SKILL.md"),
            "---\nname: brew\nuses: 1\nlast_used: " + stamp + "\nlast_outcome: ok\n---\nBrew tea.");
  EXPECT_EQ(error_of(run(tool_call::SkillUsed{.name = "steep", .outcome = std::nullopt})), E::SkillMissing);
}

TEST_F(AgentToolExecutorTest, AWriteCommittedButNotReadBackSettlesSuccess) {
  // As the memory is published, USER.md gains a second link, so the home's
  // re-read after the write refuses it.
  sys_.on_rename = [&](int, const char*, const char* to, unsigned flags) -> std::optional<int> {
    // Picks out the rename that swaps the new text into MEMORY.md; other renames pass untouched.
    // Returning nullopt lets the real call go on, so the write itself succeeds.
    if ((flags & RENAME_EXCHANGE) != 0 && std::string_view(to) == "MEMORY.md") {
      ::link((home() / "USER.md").c_str(), (home() / "USER.link").c_str());
    }
    return std::nullopt;
  };
  // The file must exist before the change, since the hook can only add a second link to something
  // that is there.
  write_by_hand("USER.md", "");
  const AgentToolIntent call = intent(add("kept"));
  auto answered = run(call);
  sys_.on_rename = nullptr;
  ASSERT_TRUE(answered.has_value()) << code(answered.error());
  // Once the file is swapped in, the change has happened, whatever the later read says. A failed
  // receipt here would tell the caller to try again and store the entry twice.
  EXPECT_EQ(receipt(*call.idempotency_key, "state"), "succeeded");
  EXPECT_EQ(memory_file(), "kept");
}

TEST_F(AgentToolExecutorTest, MemorySearchKeepsItsBudgets) {
  // 15 matches: only 12 are considered; a credential is left out and counted.
  std::string fifteen;
  for (int i = 1; i <= 15; ++i) {
    if (i > 1) fifteen += kSep;
    // The second entry carries a token in the shape of a credential. It matches the query, so it
    // takes one of the twelve places but is not shown.
    fifteen += i == 2 ? "tea ghp_" + std::string(36, 'A') : "tea " + std::to_string(i);
  }
  write_by_hand("MEMORY.md", fifteen);
  auto found = run(tool_call::MemorySearch{.query = "TEA", .target = MemoryTarget::Memory});
  ASSERT_TRUE(found.has_value());
  auto document = *core::parse_json(found->json);
  // Twelve considered less one withheld leaves 11: "tea 1", then "tea 3" to "tea 12". `omitted`
  // counts the withheld entry only, not the three matches past the twelfth.
  EXPECT_EQ(document["entries"].size(), 11u);
  EXPECT_EQ(document["entries"][0], "tea 1");
  EXPECT_EQ(document["entries"][10], "tea 12");
  EXPECT_EQ(document["omitted"], 1);

  // Five entries of 9,000 bytes: the third does not fit the array.
  std::string large;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) large += kSep;
    large += "tea" + std::to_string(i);
    // The euro sign takes three bytes in UTF-8, so an entry has 4 + 2,990 x 3 = 8,974 bytes. Two
    // make 17,948 and fit an answer of at most 24,000 bytes; a third would make 26,922. The budget
    // is thus in bytes, as the same text has under 3,000 characters an entry.
    for (int j = 0; j < 2'990; ++j) large += "\u20ac";
  }
  write_by_hand("MEMORY.md", large);
  auto bounded = run(tool_call::MemorySearch{.query = "tea"});
  ASSERT_TRUE(bounded.has_value());
  document = *core::parse_json(bounded->json);
  EXPECT_EQ(document["entries"].size(), 2u);
  EXPECT_EQ(document["omitted"], 3);

  write_by_hand("MEMORY.md", "coffee");
  write_by_hand("USER.md", "tea at four");
  // Without a target both files are searched. `omitted` is absent from the document when nothing
  // was left out.
  EXPECT_EQ(run(tool_call::MemorySearch{.query = "tea"})->json,
            R"({"entries":["tea at four"],"schemaVersion":1,"tool":"memory_search"})");
  EXPECT_EQ(run(tool_call::MemorySearch{.query = "milk"})->json,
            R"({"entries":[],"schemaVersion":1,"tool":"memory_search"})");
  // An unreadable MEMORY.md fails a search of both files.
  write_by_hand("MEMORY.md", "\xff\xfe");
  EXPECT_EQ(error_of(run(tool_call::MemorySearch{.query = "tea"})), E::RevisionConflict);
  // Naming the target keeps the search away from MEMORY.md, so its invalid bytes do not matter
  // here.
  EXPECT_TRUE(run(tool_call::MemorySearch{.query = "tea", .target = MemoryTarget::User}).has_value());
}

// A search must answer from the current bytes. Size and modification time are made equal on
// purpose, so code that trusted them to detect an edit would still answer "tea at four".
TEST_F(AgentToolExecutorTest, AMemoryEditBetweenTwoSearchesIsSeen) {
  write_by_hand("MEMORY.md", "tea at four");
  EXPECT_EQ(run(tool_call::MemorySearch{.query = "tea"})->json,
            R"({"entries":["tea at four"],"schemaVersion":1,"tool":"memory_search"})");
  // Same size, same file, same modification time: only the bytes differ.
  const auto stamp = fs::last_write_time(home() / "MEMORY.md");
  write_by_hand("MEMORY.md", "tea at five");
  fs::last_write_time(home() / "MEMORY.md", stamp);
  EXPECT_EQ(run(tool_call::MemorySearch{.query = "tea"})->json,
            R"({"entries":["tea at five"],"schemaVersion":1,"tool":"memory_search"})");
  write_by_hand("USER.md", "tea with lemon");
  EXPECT_EQ(run(tool_call::MemorySearch{.query = "tea", .target = MemoryTarget::User})->json,
            R"({"entries":["tea with lemon"],"schemaVersion":1,"tool":"memory_search"})");
  // A change made through the tools is found by the next search too.
  ASSERT_TRUE(run(add("tea in the garden")).has_value());
  EXPECT_EQ(run(tool_call::MemorySearch{.query = "garden"})->json,
            R"({"entries":["tea in the garden"],"schemaVersion":1,"tool":"memory_search"})");
}

TEST_F(AgentToolExecutorTest, SessionSearchPagesThroughTheAgentsOwnChats) {
  // Twelve more chats join chats 1 and 2, which makes 14: one full page of 12 and a second page of
  // 2.
  for (int thread = 10; thread < 22; ++thread) add_thread(thread, 1);  // 14 chats of Agent 1 in all
  std::optional<std::string> cursor;
  std::vector<std::string> seen;
  for (int page = 0; page < 2; ++page) {
    auto answered = run(tool_call::SessionSearch{.query = "HELLO", .cursor = cursor});
    ASSERT_TRUE(answered.has_value()) << code(answered.error());
    const auto document = *core::parse_json(answered->json);
    EXPECT_EQ(document["results"].size(), page == 0 ? 12u : 2u);
    for (const auto& hit : document["results"]) {
      EXPECT_EQ(hit["profileId"], agent_id(1).to_string());
      // Chat 3 belongs to Agent 2 and must not show up in a search made for Agent 1.
      EXPECT_NE(hit["id"], chat_id(3).to_string());
      seen.push_back(hit["id"].get<std::string>());
    }
    // The cursor of one answer is passed back in the next call. It is null once nothing follows,
    // which is expected after the second page.
    cursor = document["nextCursor"].is_null() ? std::nullopt
                                              : std::optional<std::string>(document["nextCursor"].get<std::string>());
    EXPECT_EQ(cursor.has_value(), page == 0);
  }
  // `unique` finds only neighbouring duplicates, so the ids are sorted first. An empty tail means
  // that no chat appeared on both pages, and the count of 14 that none was skipped.
  std::ranges::sort(seen);
  EXPECT_EQ(std::ranges::unique(seen).begin(), seen.end());
  EXPECT_EQ(seen.size(), 14u);
}

TEST_F(AgentToolExecutorTest, SessionSearchAnswersOnePageOfTheAgentsChats) {
  auto page = run(tool_call::SessionSearch{.query = "nothing like this", .cursor = std::nullopt});
  ASSERT_TRUE(page.has_value()) << code(page.error());
  EXPECT_EQ(page->json, R"({"cancelled":false,"nextCursor":null,"omittedOversized":0,"results":[]})");
  // A malformed cursor is an error and is not taken as a request for the first page.
  EXPECT_EQ(error_of(run(tool_call::SessionSearch{.query = "x", .cursor = "no-colon"})), E::InternalError);
}

// The routine service as the schedule tool reaches it: it records every
// call and answers what the test sets, after giving way once as a store
// read would.
class RecordingScheduleRunner final : public AgentScheduleRunner {
 public:
  // The arguments of one call as they reached the runner, kept so that a test can check what the
  // executor passed on.
  struct Received {
    core::Uuid agent;
    AgentToolCall call;
    std::optional<core::Uuid> receipt_id;
  };

  boost::asio::awaitable<std::expected<core::Json, domain::CommandError>> run_schedule_call(
      core::Uuid agent, AgentToolCall call, std::optional<core::Uuid> receipt_id) const override {
    // Recorded before the first suspension, so the count includes a call that has started but not
    // yet answered.
    calls.push_back({agent, std::move(call), receipt_id});
    auto executor = co_await boost::asio::this_coro::executor;
    // Puts the rest of this coroutine at the back of the loop's queue. Another call on the same
    // loop gets to run meanwhile, which the test with two calls at once depends on.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return answer;
  }

  // Mutable because the interface's method is const, while the record has to grow with each call.
  mutable std::vector<Received> calls;
  std::expected<core::Json, domain::CommandError> answer = core::Json::array();
};

// Adds the recording runner to the fixture. It is set in SetUp because the executor takes a runner
// only before its first call.
class ScheduleToolTest : public AgentToolExecutorTest {
 protected:
  void SetUp() override {
    AgentToolExecutorTest::SetUp();
    executor_->set_schedule_runner(runner_);
  }
  static tool_call::ScheduleCreate create(std::string name) {
    return {.name = std::move(name), .prompt = "Sum up the day.", .cadence = tool_call::Every{.every = "1h"}};
  }

  // The fixture keeps its own share of the runner, so tests can change the answer and read the
  // calls while the executor holds it too.
  std::shared_ptr<RecordingScheduleRunner> runner_ = std::make_shared<RecordingScheduleRunner>();
};

TEST_F(ScheduleToolTest, AChangeRunsOnceUnderItsReceiptAndItsKeyReplaysTheAnswer) {
  runner_->answer = core::Json::array({core::Json{{"enabled", true}, {"name", "Daily"}}});
  const AgentToolIntent call = intent(create("Daily"));
  auto first = run(call);
  ASSERT_TRUE(first.has_value()) << code(first.error());
  EXPECT_EQ(first->json, R"({"ok":true,"routines":[{"enabled":true,"name":"Daily"}],"schemaVersion":1,"tool":"schedule"})");
  EXPECT_FALSE(first->replayed);
  ASSERT_EQ(runner_->calls.size(), 1u);
  EXPECT_EQ(runner_->calls[0].agent, agent_id(1));
  EXPECT_EQ(runner_->calls[0].receipt_id, call.idempotency_key);  // a create's routine id
  EXPECT_EQ(runner_->calls[0].call, AgentToolCall(create("Daily")));
  // A schedule change has no file behind it, so its receipt names no target; the NULL is turned
  // into 'none' within the expression.
  EXPECT_EQ(receipt(*call.idempotency_key, "tool_name || '|' || state || '|' || COALESCE(target_kind, 'none')"),
            "schedule|succeeded|none");
  EXPECT_EQ(receipt(*call.idempotency_key, "result_json"), first->json);

  // If the replay asked the runner again, it would now return an empty list. The old list in the
  // answer shows that it came from `result_json`.
  runner_->answer = core::Json::array();  // the routines changed since
  auto again = run(call);
  ASSERT_TRUE(again.has_value()) << code(again.error());
  EXPECT_EQ(again->json, first->json);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(runner_->calls.size(), 1u);

  // The same key for another schedule call, or for a memory change.
  for (const AgentToolCall& other : std::vector<AgentToolCall>{
           create("Nightly"), tool_call::ScheduleRemove{.routine = std::string("Daily")}, add("tea")}) {
    AgentToolIntent reused = call;
    reused.call = other;
    // The binding covers the arguments, the schedule action and the tool. A conflict is found
    // before the runner is reached, so it still has one call.
    EXPECT_EQ(error_of(run(reused)), E::IdempotencyConflict);
  }
  EXPECT_EQ(runner_->calls.size(), 1u);
  EXPECT_EQ(receipts(), 1);
}

// A refusal by the routine service is a finished answer with `ok` false, not an executor error, so
// the result has a value and the receipt is "succeeded". The same key keeps repeating it even
// after the runner would accept the call.
TEST_F(ScheduleToolTest, ARefusalIsTheAnswerAndIsKeptLikeASuccess) {
  runner_->answer = std::unexpected(domain::CommandError{"not_found", "The routine does not exist."});
  const AgentToolIntent call = intent(tool_call::ScheduleRun{.routine = std::string("Nightly")});
  auto first = run(call);
  ASSERT_TRUE(first.has_value()) << code(first.error());
  EXPECT_EQ(first->json,
            R"({"error":{"code":"not_found","message":"The routine does not exist."},"ok":false,"schemaVersion":1,)"
            R"("tool":"schedule"})");
  EXPECT_EQ(receipt(*call.idempotency_key, "state"), "succeeded");

  runner_->answer = core::Json::array();
  auto again = run(call);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->json, first->json);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(runner_->calls.size(), 1u);
}

TEST_F(ScheduleToolTest, AListingKeepsNoReceipt) {
  runner_->answer = core::Json::array({core::Json{{"name", "Daily"}}});
  // Both listings reach the runner, since there is no receipt to answer the second. The intents do
  // carry a key, but it is not passed on: `receipt_id` is empty for a listing.
  for (int i = 0; i < 2; ++i) {
    auto listed = run(tool_call::ScheduleList{});
    ASSERT_TRUE(listed.has_value()) << code(listed.error());
    EXPECT_EQ(listed->json, R"({"ok":true,"routines":[{"name":"Daily"}],"schemaVersion":1,"tool":"schedule"})");
    EXPECT_FALSE(listed->replayed);
  }
  ASSERT_EQ(runner_->calls.size(), 2u);
  EXPECT_EQ(runner_->calls[1].receipt_id, std::nullopt);
  EXPECT_EQ(receipts(), 0);
}

// A retry of the key that arrives while the first call still runs waits
// for its receipt and answers from it; the routine changes once.
TEST_F(ScheduleToolTest, ARepeatDuringTheFirstCallAnswersFromItsReceipt) {
  const AgentToolIntent call = intent(tool_call::ScheduleSetEnabled{.routine = std::string("Daily"), .enabled = false});
  auto [first, second] = loop_.run_both(executor_->execute(call, capability_), executor_->execute(call, capability_));
  ASSERT_TRUE(first.has_value()) << code(first.error());
  ASSERT_TRUE(second.has_value()) << code(second.error());
  EXPECT_EQ(second->json, first->json);
  // Exactly one of the two is the replay. The test leaves open which one, as that depends on who
  // gets the mutation lock first.
  EXPECT_NE(first->replayed, second->replayed);
  EXPECT_EQ(runner_->calls.size(), 1u);
}

// A receipt left pending by a call that stopped half-way: the call runs
// again under the same key and settles the receipt.
TEST_F(ScheduleToolTest, APendingReceiptIsCompletedByItsKey) {
  const AgentToolIntent call = intent(tool_call::ScheduleRemove{.routine = std::string("Daily")});
  ASSERT_TRUE(run(call).has_value());
  // Puts the settled receipt back to the state a half-way stop leaves. No WHERE is needed, as this
  // test has made one receipt only.
  exec("UPDATE agent_tool_receipts SET state = 'pending', result_json = NULL, settled_at_unix_ms = NULL");
  auto again = run(call);
  ASSERT_TRUE(again.has_value()) << code(again.error());
  // Unlike a memory change, there is no file revision that tells whether the change took place, so
  // the runner is called a second time with the same key.
  EXPECT_EQ(runner_->calls.size(), 2u);
  EXPECT_EQ(receipt(*call.idempotency_key, "state"), "succeeded");
}

// The check accepts a closed set of shapes: exact keys, an integer `schemaVersion` of 1, a target
// that belongs to the tool, and for `schedule` either `ok` true with an array of routines or `ok`
// false with an error. Reading tools keep no receipt, so a `memory_search` document is refused.
TEST(PersistedResult, OnlyTheFixedShapesAreAnswered) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {R"({"ok":true,"schemaVersion":1,"target":"user","tool":"memory_add"})", true},
      {R"({"ok":true,"schemaVersion":1,"tool":"skill_used"})", true},
      {R"({"tool":"memory_forget","target":"memory","ok":true,"schemaVersion":1})", true},
      {std::nullopt, false},
      {"", false},
      {"[]", false},
      {R"({"ok":false,"schemaVersion":1,"target":"user","tool":"memory_add"})", false},
      {R"({"ok":true,"schemaVersion":1.0,"target":"user","tool":"memory_add"})", false},
      {R"({"ok":true,"schemaVersion":2,"target":"user","tool":"memory_add"})", false},
      {R"({"ok":true,"schemaVersion":1,"target":"user","tool":"memory_add","extra":1})", false},
      {R"({"ok":true,"schemaVersion":1,"target":"skill","tool":"memory_add"})", false},
      {R"({"ok":true,"schemaVersion":1,"target":"user","tool":"skill_used"})", false},
      {R"({"ok":true,"schemaVersion":1,"tool":"memory_search"})", false},
      {R"({"ok":true,"schemaVersion":1,"tool":"skill_used"} x)", false},
      {R"({"ok":true,"routines":[],"schemaVersion":1,"tool":"schedule"})", true},
      {R"({"error":{"code":"not_found","message":"Gone."},"ok":false,"schemaVersion":1,"tool":"schedule"})", true},
      {R"({"ok":false,"routines":[],"schemaVersion":1,"tool":"schedule"})", false},
      {R"({"error":{"code":"x","message":"y"},"ok":true,"schemaVersion":1,"tool":"schedule"})", false},
      {R"({"ok":true,"routines":{},"schemaVersion":1,"tool":"schedule"})", false},
      {R"({"ok":1,"routines":[],"schemaVersion":1,"tool":"schedule"})", false},
      {R"({"ok":true,"routines":[],"schemaVersion":1,"tool":"schedule","extra":1})", false},
      {R"({"ok":true,"schemaVersion":1,"tool":"skill_used","pad":")" + std::string(24'000, ' ') + "\"}", false},
  };
  for (const auto& [text, safe] : cases) {
    auto result = persisted_result(text, true);
    EXPECT_EQ(result.has_value(), safe) << text.value_or("(none)");
    if (result) {
      // The stored text is returned as it is, not written out again: the accepted case with its
      // keys out of order comes back in that same order.
      EXPECT_EQ(result->json, *text);
      EXPECT_TRUE(result->replayed);
    } else {
      EXPECT_EQ(result.error(), E::UnsafePersistedResult);
    }
  }
}

}  // namespace
}  // namespace vz::agents
