/*
 * Pins down the revision, the error conversion, the change clock and the ownership checks.
 * Revisions are tested in two ways: against payloads and digests written out as literals, and
 * against the document writer over a table of unusual threads. Threads come from shared builders
 * and are altered one aspect at a time, so a failure points at that aspect. Errors are compared as
 * short texts that name the kind and, for invalid requests, the sentence.
 */
#include "chat/service/chat_revision.hpp"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chat/service/chat_service_test_support.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "tests/support/error_of.hpp"

namespace vz::chat {
namespace {

using domain::ChatThread;
using testing::agent_draft;
using testing::full_general;
using testing::id;
using testing::kind_of;
using testing::minimal_general;
using testing::outcome;
using vz::testing::error_of;

// The payloads as the thread store writes them, and their SHA-256 as
// `sha256sum` prints it for those exact bytes.
struct Golden {
  ChatThread thread;
  std::string payload;
  std::string digest;
};

// Both the payload and its digest are literals here, so a change in the writer's member order,
// spacing or number format fails even if the payload walk changes in the same way. Callers hold
// revisions as text, and such a change would turn them into conflicts for threads nobody touched.
TEST(ThreadRevision, MatchesIndependentlyComputedDigests) {
  const Golden rows[] = {
      {minimal_general(),
       R"({"id":"00000000-0000-4000-8000-000000000001","profileId":null,"provider":"codex","places":[],"title":"A chat","items":[{"id":"item-1","kind":"user","text":"hello","title":null,"detail":null,"toolName":null,"status":null,"streaming":false,"exitCode":null,"createdAtUnixMs":1000,"attachments":[]}],"resumeCursor":null,"mode":"acceptEdits","plan":false,"plans":[],"activePlanId":null,"model":null,"providerOptions":[],"status":"idle","usage":{"inputTokens":0,"outputTokens":0,"costUsd":0.0},"engineUsageTotal":null,"routineId":null,"createdAtUnixMs":1000,"updatedAtUnixMs":2000})",
       "4d13d4431142f3d2d9ced1bad9e6fab2a1eee41ee6751a6d81505027b2fe585e"},
      {full_general(),
       R"({"id":"00000000-0000-4000-8000-000000000002","profileId":null,"provider":"claude-code","places":[],"title":"Fix the \"parser\"","titleOrigin":"manual","items":[{"id":"u1","kind":"user","text":"Line one\nline two é ✓","title":null,"detail":null,"toolName":null,"status":null,"streaming":false,"exitCode":null,"createdAtUnixMs":1000,"attachments":[{"path":"/home/ada/notes.txt","displayName":"notes.txt","isDirectory":false,"byteSize":42}]},{"id":"a1","kind":"assistant","text":"Done.\t😀","title":null,"detail":null,"toolName":null,"status":"completed","streaming":false,"exitCode":null,"createdAtUnixMs":1100,"attachments":[]},{"id":"t1","kind":"tool","text":"ls -la","title":"List","detail":"cwd","toolName":"Bash","status":"failed","streaming":false,"exitCode":2,"createdAtUnixMs":1200,"attachments":[]}],"resumeCursor":"session-9","needsProviderHandoff":true,"mode":"readOnly","plan":true,"plans":[{"id":"00000000-0000-4000-8000-0000000000aa","revision":2,"sourceTurnId":"00000000-0000-4000-8000-0000000000bb","markdown":"# Plan\n- step","status":"ready"}],"activePlanId":"00000000-0000-4000-8000-0000000000aa","model":"sonnet","providerOptions":[{"id":"effort","value":"high"}],"status":"error","usage":{"inputTokens":5,"outputTokens":7,"costUsd":0.125},"engineUsageTotal":{"inputTokens":50,"outputTokens":70,"costUsd":1.5},"routineId":null,"tabOrder":1.5,"workspaceId":"00000000-0000-4000-8000-0000000000cc","pinned":true,"createdAtUnixMs":1000,"updatedAtUnixMs":3000})",
       "3ce22f20a59bdb02e552bd2c4795345171dae0c1ed537eec6ae0d8cbceead2f0"},
      {agent_draft(),
       R"({"id":"00000000-0000-4000-8000-000000000003","profileId":"00000000-0000-4000-8000-0000000000dd","provider":"codex","places":["/home/ada/work"],"title":"New chat","titleOrigin":"placeholder","items":[],"resumeCursor":null,"mode":"acceptEdits","plan":false,"plans":[],"builderPlanOverride":true,"builderModelOverride":true,"activePlanId":null,"model":null,"providerOptions":[],"status":"idle","usage":{"inputTokens":0,"outputTokens":0,"costUsd":0.0},"engineUsageTotal":null,"routineId":null,"tabOrder":3.0,"taskWorkspaceId":"00000000-0000-4000-8000-0000000000ee","createdAtUnixMs":5,"updatedAtUnixMs":5})",
       "a7ddad5a1370f6d1daccf3d1c295960652ea2ecbbbb4d6ec8e01db411534688f"},
  };
  for (const Golden& row : rows) {
    // The payload is compared before the digest: if both fail, the text has changed; if only the
    // digest does, the fault lies in the walk or the hashing.
    EXPECT_EQ(domain::write_chat_thread_json(row.thread), row.payload);
    auto revision = thread_revision(row.thread);
    // This has to be an assertion that ends the test, because the next line reads the value and
    // there is none after a failure.
    ASSERT_TRUE(revision.has_value()) << kind_of(revision.error());
    EXPECT_EQ(*revision, row.digest);
    EXPECT_TRUE(require_revision(row.thread, row.digest).has_value());
  }
}

// The payload walk against the document writer it stands in for, over
// threads that set, clear and push to their edges every member the walk
// writes without making the member's value: texts, booleans, integers,
// enumerations, ids, each optional present and absent, and the members a
// thread leaves out when empty.
TEST(ThreadRevision, TheWalkWritesWhatTheDocumentWriterWrites) {
  // The three plain threads start the table; the blocks below add altered copies under a name that
  // is printed when a check in the final loop fails.
  std::vector<std::pair<std::string, ChatThread>> cases = {
      {"minimal", minimal_general()}, {"full", full_general()}, {"agent draft", agent_draft()}};
  const auto add = [&](std::string name, ChatThread thread) { cases.emplace_back(std::move(name), std::move(thread)); };
  {
    ChatThread thread = full_general();
    const domain::ChatItemKind kinds[] = {domain::ChatItemKind::User,      domain::ChatItemKind::Assistant,
                                          domain::ChatItemKind::Reasoning, domain::ChatItemKind::Tool,
                                          domain::ChatItemKind::Command,   domain::ChatItemKind::Error,
                                          domain::ChatItemKind::Note};
    const std::optional<domain::ChatItemStatus> statuses[] = {std::nullopt, domain::ChatItemStatus::InProgress,
                                                              domain::ChatItemStatus::Completed,
                                                              domain::ChatItemStatus::Failed};
    // Seven kinds times four statuses make `n` run from 1 to 28. It also gives the items distinct
    // ids, which validation demands, and distinct creation times.
    int n = 0;
    for (const domain::ChatItemKind kind : kinds) {
      for (const auto& status : statuses) {
        ++n;
        // The quote, the backslash and the control byte 0x01 all need escaping inside a JSON
        // string.
        domain::ChatItem item = testing::chat_item("k" + std::to_string(n), "text \"q\" \\ \x01", 1'000 + n);
        item.kind = kind;
        item.status = status;
        item.streaming = n % 2 == 0;
        // The differing divisors mix the optional members: item 15 has a title and a detail, item
        // 20 a detail and a tool name, item 7 none of the three. The title is present but empty,
        // which must be written as an empty string and not as null.
        if (n % 3 == 0) item.title = "";
        if (n % 5 == 0) item.detail = "caf\xc3\xa9\n";
        if (n % 4 == 0) item.tool_name = "Read";
        thread.items.push_back(std::move(item));
      }
    }
    add("every kind and status", std::move(thread));
  }
  {
    ChatThread thread = full_general();
    // The smallest and largest 32-bit values, and a 0 that is present and so must not be written
    // as null.
    thread.items[0].exit_code = std::numeric_limits<std::int32_t>::min();
    thread.items[1].exit_code = std::numeric_limits<std::int32_t>::max();
    thread.items[2].exit_code = 0;
    thread.items[0].created_at_unix_ms = 0;
    thread.items[1].created_at_unix_ms = std::numeric_limits<std::int64_t>::max();
    thread.created_at_unix_ms = 0;
    // The update time has to be no earlier than the creation time for the thread to be valid, so
    // the maximum goes here and the 0 to the creation.
    thread.updated_at_unix_ms = std::numeric_limits<std::int64_t>::max();
    // The largest unsigned 64-bit count is far above 2^53, so a detour through a double or a
    // signed integer would show up as different digits.
    thread.usage = {.input_tokens = std::numeric_limits<std::uint64_t>::max(), .output_tokens = 0, .cost_usd = 0.0};
    add("integer edges", std::move(thread));
  }
  {
    ChatThread thread = full_general();
    // The first attachment has no size and the second a size of 0, two states the payload has to
    // keep apart. The third leaves `is_directory` at its default and puts quotes and a multi-byte
    // character in its path.
    thread.items[0].attachments = {
        {.path = "/home/ada/dir", .display_name = "dir", .is_directory = true, .byte_size = std::nullopt},
        {.path = "/home/ada/empty", .display_name = "empty", .is_directory = false, .byte_size = 0},
        {.path = "/home/ada/\xe2\x9c\x93 \"x\"", .display_name = "\xe2\x9c\x93", .byte_size = 1}};
    // Three kinds of broken UTF-8: a byte that cannot occur in it, an encoded surrogate (U+D800),
    // and a three-byte sequence cut after two bytes. The walk has to treat them exactly as the
    // document writer does.
    thread.items[1].text = "stray \xff byte \xed\xa0\x80 and a cut \xe2\x80";
    // The length is given because a string built from the bare literal would end at the nul, after
    // 4 of the 12 bytes.
    thread.items[2].title = std::string("nul \0 inside", 12);
    thread.title_origin = domain::ChatTitleOrigin::Generated;
    add("attachments and awkward texts", std::move(thread));
  }
  {
    ChatThread thread = full_general();
    thread.title_origin = std::nullopt;
    thread.needs_provider_handoff = false;
    thread.resume_cursor = std::nullopt;
    thread.model = std::nullopt;
    // Cleared together with the plans below, so that no active id is left pointing at a plan that
    // is gone.
    thread.active_plan_id = std::nullopt;
    thread.plans.clear();
    thread.provider_options.clear();
    thread.engine_usage_total = std::nullopt;
    thread.tab_order = std::nullopt;
    thread.workspace_id = std::nullopt;
    thread.pinned = false;
    // The full thread carries the error status and the read-only mode, so these two lines bring in
    // other enumeration names as well.
    thread.status = domain::ChatThreadStatus::Running;
    thread.mode = domain::ChatRunMode::FullAccess;
    add("every optional member absent", std::move(thread));
  }
  // 0.0 and -0.0 compare equal but differ in sign, 0.1 has no exact binary form, 1e300 is far
  // outside the integers, and infinity and NaN have no JSON number at all. Whatever the document
  // writer makes of them, the walk must match it.
  for (const double order :
       {0.0, -0.0, 1e300, 0.1, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    ChatThread thread = minimal_general();
    thread.tab_order = order;
    add("tab order " + std::to_string(order), std::move(thread));
  }
  {
    ChatThread thread = agent_draft();
    // The agent draft has both overrides set and a task workspace; here they are off and absent,
    // and a routine id and an item take their place.
    thread.builder_plan_override = false;
    thread.builder_model_override = false;
    thread.task_workspace_id = std::nullopt;
    thread.routine_id = id("0000000000ff");
    thread.items.push_back(testing::chat_item("r1", "routine", 5));
    add("routine chat with overrides off", std::move(thread));
  }
  for (const auto& [name, thread] : cases) {
    const std::string document = domain::write_chat_thread_json(thread);
    std::string walked;
    StringSink sink(walked);
    // The walk is compared for every case, valid or not, since writing a payload does not depend
    // on the thread passing validation.
    EXPECT_TRUE(write_chat_thread_payload(thread, sink)) << name;
    EXPECT_EQ(walked, document) << name;
    auto revision = thread_revision(thread);
    // A case the domain refuses must have no revision, and the size checks below would have no
    // value to read, so the loop moves on.
    if (!thread.validate_scoped()) {
      EXPECT_FALSE(revision.has_value()) << name;
      continue;
    }
    ASSERT_TRUE(revision.has_value()) << name << ": " << kind_of(revision.error());
    EXPECT_EQ(*revision, core::sha256_hex(document)) << name;
    // The limit is inclusive: a payload of exactly this size gets its revision, and with a limit
    // one byte lower there is none. value() throws on an error, so a refused thread cannot pass
    // for one that is too large.
    EXPECT_EQ(bounded_thread_revision(thread, document.size()).value(), *revision) << name;
    EXPECT_EQ(bounded_thread_revision(thread, document.size() - 1).value(), std::nullopt) << name;
  }
}

TEST(ThreadRevision, ChangesWithTheUpdateTimeAlone) {
  ChatThread later = minimal_general();
  // The builder's thread has 2,000 here, so a single digit of the payload differs. A change that
  // leaves all else alone still gives callers a new revision.
  later.updated_at_unix_ms = 2'001;
  EXPECT_EQ(thread_revision(later).value(), "94fff04af1a36e6e30883a98f268dda706d2c74fc9f63810d092c785e0d94974");
}

TEST(ThreadRevision, ALargeThreadStreamsThroughTheBuffer) {
  // Far more than the 64 KiB buffer, and not a multiple of it.
  ChatThread thread = minimal_general();
  // 3 * 65,536 + 17 makes 196,625 characters in one item, so the sink has to flush at least three
  // full buffers and then a partial one. The expected digest is taken over the whole text at once.
  thread.items.push_back(testing::chat_item("big", std::string(3 * kRevisionDigestBuffer + 17, 'x'), 1'500));
  EXPECT_EQ(thread_revision(thread).value(), core::sha256_hex(domain::write_chat_thread_json(thread)));
}

TEST(RequireRevision, ComparesByteForByte) {
  const ChatThread thread = minimal_general();
  // The right digest of this very thread, in upper case: the comparison does not fold letters.
  std::string upper = "4D13D4431142F3D2D9CED1BAD9E6FAB2A1EEE41EE6751A6D81505027B2FE585E";
  EXPECT_EQ(kind_of(error_of(require_revision(thread, upper))), "chat_conflict");
  EXPECT_EQ(kind_of(error_of(require_revision(thread, std::string(64, '0')))), "chat_conflict");
  // An empty expectation does not mean that any revision will do.
  EXPECT_EQ(kind_of(error_of(require_revision(thread, ""))), "chat_conflict");
}

TEST(RevisionText, IsSixtyFourLowerCaseHexDigits) {
  const std::string good(64, 'a');
  EXPECT_TRUE(is_revision_text(good));
  EXPECT_TRUE(is_revision_text("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  std::string one_upper = good;
  one_upper[10] = 'A';
  // These break one rule each: an upper-case letter in the middle, one character too few, one too
  // many, and a letter just past f.
  for (const std::string& bad : {one_upper, std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')}) {
    EXPECT_FALSE(is_revision_text(bad)) << bad;
    EXPECT_EQ(kind_of(error_of(check_revision_text(bad))), "invalid_request: The chat revision is invalid.");
  }
}

// The refusal comes from the thread's validation and keeps the domain's sentence on its way
// through chat_error.
TEST(ThreadRevision, AnInvalidThreadHasNone) {
  ChatThread thread = minimal_general();
  thread.updated_at_unix_ms = 1;  // before its creation
  EXPECT_EQ(kind_of(error_of(thread_revision(thread))), "invalid_request: The chat thread is invalid.");
}

TEST(ChatError, ConvertsAppErrorsByOneRule) {
  EXPECT_EQ(kind_of(chat_error(domain::AppError::invalid_request("The chat title is invalid."))),
            "invalid_request: The chat title is invalid.");
  EXPECT_EQ(kind_of(chat_error(domain::AppError::unsupported_schema())), "chat_read_only");
  const auto wrapped = chat_error(domain::AppError::persistence_lock());
  // Ends the test on a wrong kind, because the next line dereferences the wrapped error.
  ASSERT_EQ(wrapped.kind(), domain::ChatApplicationErrorKind::App);
  EXPECT_EQ(wrapped.app_error()->kind(), domain::AppErrorKind::PersistenceLock);
  EXPECT_EQ(chat_error(domain::AppError::database("disk I/O error")).app_error()->kind(),
            domain::AppErrorKind::Database);
}

TEST(MutationTime, NeverGoesBackwards) {
  core::ManualClock clock(5'000);
  ChatThread thread = minimal_general();
  EXPECT_EQ(mutation_time(clock, thread), 5'000);
  thread.updated_at_unix_ms = 9'000;  // written by a clock that ran ahead
  EXPECT_EQ(mutation_time(clock, thread), 9'000);
  // The thread is not involved any more: this checks the floor at 0 that now_unix_ms sets by
  // itself.
  clock.set_unix_ms(-1'000);  // before the epoch
  EXPECT_EQ(now_unix_ms(clock), 0);
}

// The threads all start from the same valid general chat, so what refuses one of them is the field
// changed here. The two checks are then run against owners that match, differ, are absent or are
// nil.
TEST(Ownership, GeneralAndAgentChecks) {
  const core::Uuid agent = id("0000000000dd");
  ChatThread general = minimal_general();
  ChatThread agent_chat = minimal_general();
  agent_chat.profile_id = agent;
  agent_chat.places = {"/home/ada/work"};
  ChatThread routine_chat = agent_chat;
  routine_chat.routine_id = id("0000000000ff");
  ChatThread routine_without_agent = minimal_general();
  routine_without_agent.routine_id = id("0000000000ff");
  ChatThread gemini = minimal_general();
  gemini.provider = domain::AgentEngine::Gemini;
  ChatThread nil_owner = minimal_general();
  nil_owner.profile_id = core::Uuid();

  EXPECT_TRUE(require_general_thread(general).has_value());
  // The last two would also be refused by validation, as invalid. The answer is still not found,
  // because ownership and engine are looked at first.
  for (const ChatThread& refused : {agent_chat, routine_chat, routine_without_agent, gemini}) {
    EXPECT_EQ(outcome(require_general_thread(refused)), "chat_not_found");
  }
  EXPECT_TRUE(require_agent_thread(agent_chat, agent).has_value());
  EXPECT_TRUE(require_agent_thread(routine_chat, agent).has_value());  // the routine id is not looked at
  EXPECT_EQ(outcome(require_agent_thread(general, agent)), "chat_not_found");
  EXPECT_EQ(outcome(require_agent_thread(agent_chat, id("000000000099"))), "chat_not_found");
  // The two ids are equal here, so only the explicit nil test can refuse the pair.
  EXPECT_EQ(outcome(require_agent_thread(nil_owner, core::Uuid())), "chat_not_found");
  // A general chat whose transcript is broken fails its validation.
  ChatThread broken = minimal_general();
  // Copying the first item repeats its id. The chat passes the ownership part, so the caller gets
  // the validation's own sentence and not a plain not found.
  broken.items.push_back(broken.items.front());
  EXPECT_EQ(outcome(require_general_thread(broken)), "invalid_request: Chat item identifiers must be unique.");
}

}  // namespace
}  // namespace vz::chat
