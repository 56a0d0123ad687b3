/*
 * Pins the stored form of a chat thread and the rules a thread must meet to count as valid. Most
 * tests start from a small builder or a fixture file, change one thing, and compare the written
 * bytes, the reader's verdict or the message validation gives. The reading cases cover missing
 * members, types, unknown names and number ranges; the validation cases cover size limits, places,
 * ownership and item identifiers. Expected messages are compared in full, so a case also shows
 * which rule refused the thread. No test relies on another having run.
 */
#include "domain/chat/chat_thread.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/chat/chat_test_support.hpp"
#include "libs/core/crypto.hpp"
#include "tests/support/json_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::domain {
namespace {

using chat_testing::id_from;
using chat_testing::outcome;

std::string fixture(std::string_view name) {
  return vz::testing::read_file(vz::testing::fixture_path(std::string("chat/") + std::string(name)));
}

using vz::testing::repeat;

// The profile id is what turns the general chat into an Agent chat for the ownership rules, and
// only with it may the thread hold a place. The tests use the result as a valid base, so that one
// change explains a refusal.
ChatThread agent_chat() {
  ChatThread thread = chat_testing::general_chat();
  thread.title = "New chat";
  thread.profile_id = chat_testing::agent_profile().id;
  thread.places = {"/home/ada/work"};
  return thread;
}

// Starts from the Agent chat because a routine id without a profile id is refused as invalid
// ownership.
ChatThread routine_chat() {
  ChatThread thread = agent_chat();
  thread.routine_id = id_from("4b5c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d");
  return thread;
}

TEST(ChatThread, NewGeneralChatWritesTheDocumentedMembers) {
  ChatThread thread = chat_testing::general_chat();
  // The full text fixes member order and how unset values appear. An unset profileId, model or
  // routineId is written as null, while workspaceId, tabOrder, taskWorkspaceId and a false pinned
  // are left out. The zero cost keeps its fraction as 0.0. Changing any of this would change the
  // bytes of stored threads.
  EXPECT_EQ(write_chat_thread_json(thread),
            R"({"id":"6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b01","profileId":null,"provider":"claude-code",)"
            R"("places":[],"title":"New thread","titleOrigin":"placeholder","items":[],"resumeCursor":null,)"
            R"("mode":"acceptEdits","plan":false,"plans":[],"activePlanId":null,"model":null,)"
            R"("providerOptions":[],"status":"idle","usage":{"inputTokens":0,"outputTokens":0,"costUsd":0.0},)"
            R"("engineUsageTotal":null,"routineId":null,"createdAtUnixMs":1000,"updatedAtUnixMs":1000})");
  EXPECT_TRUE(thread.validate_scoped());

  const auto workspace = id_from("9d2f8e7a-1b3c-4d5e-8f9a-0b1c2d3e4f50");
  ChatThread in_workspace = ChatThread::new_general(AgentEngine::Codex, workspace, 5);
  EXPECT_EQ(in_workspace.id.version(), 4);
  // Two calls with the same arguments must give different ids, so the id cannot be derived from
  // engine, workspace and time.
  EXPECT_NE(in_workspace.id, ChatThread::new_general(AgentEngine::Codex, workspace, 5).id);
  const std::string text = write_chat_thread_json(in_workspace);
  // The id differs on each run, so only a slice of the text can be compared. It shows that a
  // workspace, once set, goes between routineId and createdAtUnixMs.
  EXPECT_NE(text.find(R"("routineId":null,"workspaceId":"9d2f8e7a-1b3c-4d5e-8f9a-0b1c2d3e4f50","createdAtUnixMs":5)"),
            std::string::npos)
      << text;
}

// The stored payload decides the thread's revision: reading and writing again
// must give the same bytes for every member the record holds.
TEST(ChatThread, RichPayloadsRoundTripByteForByte) {
  for (const char* name : {"general_thread.json", "agent_thread.json", "routine_thread.json"}) {
    const std::string stored = fixture(name);
    // Stops with the fixture's name when there is no content, which is clearer than a parse error.
    ASSERT_FALSE(stored.empty()) << name;
    auto thread = parse_chat_thread_json(stored);
    ASSERT_TRUE(thread) << name << ": " << thread.error().to_string();
    EXPECT_EQ(outcome(thread->validate_scoped()), "ok") << name;
    const std::string written = write_chat_thread_json(*thread);
    EXPECT_EQ(written, stored) << name;
    EXPECT_EQ(core::sha256_hex(written), core::sha256_hex(stored)) << name;
    auto again = parse_chat_thread_json(written);
    ASSERT_TRUE(again);
    // Equal bytes alone would not notice a member that is lost in the same way on both reads, but
    // the parsed threads are compared as well to show that writing loses nothing the first read
    // held.
    EXPECT_EQ(*again, *thread) << name;
  }
}

// Every member but the items, on threads that set each member the record
// holds: a member the copy forgets shows as a difference.
TEST(ChatThread, TheSettingsCopyKeepsEveryMemberButTheItems) {
  for (const char* name : {"general_thread.json", "agent_thread.json", "routine_thread.json"}) {
    auto thread = parse_chat_thread_json(fixture(name));
    ASSERT_TRUE(thread) << name;
    // The payload never carries this member, so the fixtures cannot supply it. Unless it is set by
    // hand, a copy that drops it would still compare equal.
    thread->pending_plan_action = ChatPlanAction::revise(core::Uuid::v4(), 2);
    ChatThread copy = thread->settings_copy();
    EXPECT_TRUE(copy.items.empty()) << name;
    // Putting the items back lets the whole-record comparison do the work. A member added later is
    // covered once operator== compares it and one of these threads gives it a value other than its
    // default.
    copy.items = thread->items;
    EXPECT_EQ(copy, *thread) << name;
  }
}

TEST(ChatThread, AThreadAboveTheGeneralJsonCapStillReadsBack) {
  ChatThread thread = chat_testing::general_chat();
  for (int i = 0; i < 3; ++i) {
    // Three texts of 7 * 1024 * 1024 characters make 22,020,096 in all. Each item repeats its own
    // letter, a, b or c, so swapped or mixed texts would show in the comparison.
    thread.items.push_back(chat_testing::item("item-" + std::to_string(i), ChatItemKind::Assistant,
                                              std::string(7u * 1024u * 1024u, static_cast<char>('a' + i))));
  }
  ASSERT_TRUE(thread.validate_scoped());
  const std::string written = write_chat_thread_json(thread);
  // Keeps the test meaningful: if the general cap were raised above this payload, the read below
  // would prove nothing, and this line fails instead.
  ASSERT_GT(written.size(), core::JsonLimits{}.max_bytes);
  auto read = parse_chat_thread_json(written);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, thread);
}

TEST(ChatThread, LooseInputFormsSettleOnTheCanonicalPayload) {
  auto thread = parse_chat_thread_json(fixture("loose_forms.json"));
  ASSERT_TRUE(thread) << thread.error().to_string();
  const std::string canonical = fixture("loose_forms.canonical.json");
  // The first write turns the accepted input into the canonical form. Reading that form and
  // writing it again must change nothing, so a thread settles after one write and its bytes do not
  // drift on later saves.
  const std::string first = write_chat_thread_json(*thread);
  EXPECT_EQ(first, canonical);
  auto again = parse_chat_thread_json(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(write_chat_thread_json(*again), first);
}

TEST(ChatThread, PositionalFormReadsTheSameThread) {
  const std::string stored = fixture("general_thread.json");
  auto object = core::parse_json(stored);
  ASSERT_TRUE(object);
  // The order of this table is the order of the array, since a positional value has no name to
  // identify it. The second value of each pair is used where the fixture leaves the member out.
  // The flags use false because the reader refuses null for members such as pinned and
  // needsProviderHandoff.
  const std::pair<const char*, core::Json> members[] = {
      {"id", nullptr},
      {"profileId", nullptr},
      {"provider", nullptr},
      {"places", nullptr},
      {"title", nullptr},
      {"titleOrigin", nullptr},
      {"items", nullptr},
      {"resumeCursor", nullptr},
      {"needsProviderHandoff", false},
      {"mode", nullptr},
      {"plan", nullptr},
      {"plans", nullptr},
      {"builderPlanOverride", nullptr},
      {"builderModelOverride", false},
      {"activePlanId", nullptr},
      {"model", nullptr},
      {"providerOptions", nullptr},
      {"status", nullptr},
      {"usage", nullptr},
      {"engineUsageTotal", nullptr},
      {"routineId", nullptr},
      {"tabOrder", nullptr},
      {"workspaceId", nullptr},
      {"pinned", false},
      {"taskWorkspaceId", nullptr},
      {"createdAtUnixMs", nullptr},
      {"updatedAtUnixMs", nullptr},
  };
  core::Json positional = core::Json::array();
  for (const auto& [name, fallback] : members) {
    positional.push_back(object->contains(name) ? (*object)[name] : fallback);
  }
  auto thread = read_chat_thread(positional);
  ASSERT_TRUE(thread) << thread.error().to_string();
  EXPECT_EQ(write_chat_thread_json(*thread), stored);

  // Drops updatedAtUnixMs, the last of the 27 values. A short array must be refused, not filled up
  // with defaults.
  positional.erase(positional.size() - 1);
  EXPECT_FALSE(read_chat_thread(positional)) << "26 values";
}

TEST(ChatThread, ReadingFillsOnlyTheDocumentedDefaults) {
  const core::Json base = *core::parse_json(fixture("agent_thread.json"));
  struct Case {
    const char* name;
    std::function<void(core::Json&)> change;
    bool accepted;
  };
  // Leaving a member out and writing it as null are separate questions. plans may be absent but
  // not null, tabOrder may be null, and usage, places, plan and providerOptions must be present.
  // Unknown members are refused in the thread, in a plan and in a provider option.
  const Case cases[] = {
      {"no plans", [](core::Json& j) { j.erase("plans"); }, true},
      {"no pinned, handoff or override flags",
       [](core::Json& j) { j.erase("builderModelOverride"), j.erase("builderPlanOverride"); }, true},
      {"no providerOptions", [](core::Json& j) { j.erase("providerOptions"); }, false},
      {"no usage", [](core::Json& j) { j.erase("usage"); }, false},
      {"no places", [](core::Json& j) { j.erase("places"); }, false},
      {"no plan flag", [](core::Json& j) { j.erase("plan"); }, false},
      {"no resumeCursor", [](core::Json& j) { j.erase("resumeCursor"); }, true},
      {"an extra member", [](core::Json& j) { j["archived"] = false; }, false},
      {"handoff written as null", [](core::Json& j) { j["needsProviderHandoff"] = nullptr; }, false},
      {"pinned written as null", [](core::Json& j) { j["pinned"] = nullptr; }, false},
      {"plans written as null", [](core::Json& j) { j["plans"] = nullptr; }, false},
      {"tabOrder written as null", [](core::Json& j) { j["tabOrder"] = nullptr; }, true},
      {"an unknown run mode", [](core::Json& j) { j["mode"] = "auto"; }, false},
      {"an unknown engine", [](core::Json& j) { j["provider"] = "opencode"; }, false},
      {"an unknown status", [](core::Json& j) { j["status"] = "done"; }, false},
      {"an option value that is a number", [](core::Json& j) { j["providerOptions"][0]["value"] = 1; }, false},
      {"an option with a third member", [](core::Json& j) { j["providerOptions"][0]["label"] = "x"; }, false},
      {"a plan with an extra member",
       [](core::Json& j) {
         j["plans"] = core::Json::array({{{"id", "2a7e4c1f-9b3d-4e5a-8f60-1c2d3e4f5a01"},
                                          {"revision", 1},
                                          {"sourceTurnId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                                          {"markdown", "x"},
                                          {"status", "ready"},
                                          {"note", 1}}});
       },
       false},
      {"a revision past u32",
       [](core::Json& j) {
         // 4294967296 is 2^32, one more than the largest 32-bit unsigned value, 4294967295. It
         // must be refused, because narrowing it would turn it into revision 0.
         j["plans"] = core::Json::array({{{"id", "2a7e4c1f-9b3d-4e5a-8f60-1c2d3e4f5a01"},
                                          {"revision", 4294967296LL},
                                          {"sourceTurnId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                                          {"markdown", "x"},
                                          {"status", "ready"}}});
       },
       false},
      {"a malformed UUID", [](core::Json& j) { j["profileId"] = "0b7d3c9e-8a41-4f2b-a6d1"; }, false},
      {"a negative token count", [](core::Json& j) { j["usage"]["inputTokens"] = -1; }, false},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so no change carries over into the next one.
    core::Json changed = base;
    c.change(changed);
    EXPECT_EQ(read_chat_thread(changed).has_value(), c.accepted) << c.name;
  }
  // The table only shows that the reader accepts absent members. This part checks the values they
  // get: an empty plan list and false flags.
  core::Json without_defaults = base;
  without_defaults.erase("plans");
  without_defaults.erase("builderModelOverride");
  auto thread = read_chat_thread(without_defaults);
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->plans.empty());
  EXPECT_FALSE(thread->builder_model_override || thread->pinned || thread->needs_provider_handoff);

  EXPECT_FALSE(parse_chat_thread_json(R"({"id":"a","id":"b"})")) << "repeated member";
}

TEST(ChatThread, ValidateScopedHoldsTheRecordLimits) {
  // Shared by the limits on the record itself. Provider options, usage and plans have messages of
  // their own.
  constexpr const char* kInvalid = "The chat thread is invalid.";
  struct Case {
    const char* name;
    std::function<void(ChatThread&)> change;
    const char* expected;
  };
  // Limits are tested on both sides where the edge matters, such as 64 and 65 places. The cursor
  // limit counts characters, not bytes: ß takes two bytes in UTF-8, so the accepted cursor of
  // 4,096 characters is 8,192 bytes long. A cost of -0.0 passes because it is not less than zero.
  const Case cases[] = {
      {"64 places",
       [](ChatThread& t) {
         // A general chat may not hold places, so the case switches to an Agent chat first. The
         // loop makes /p/0 to /p/63, all different, since repeated places are refused too.
         t = agent_chat(), t.places.clear();
         for (int i = 0; i < 64; ++i) t.places.push_back("/p/" + std::to_string(i));
       },
       "ok"},
      {"65 places",
       [](ChatThread& t) {
         t = agent_chat(), t.places.clear();
         for (int i = 0; i < 65; ++i) t.places.push_back("/p/" + std::to_string(i));
       },
       kInvalid},
      {"100,000 items",
       [](ChatThread& t) {
         for (int i = 0; i < 100000; ++i)
           t.items.push_back(chat_testing::item(std::to_string(i), ChatItemKind::Note, ""));
       },
       "ok"},
      {"100,001 items",
       [](ChatThread& t) {
         // The <= runs from 0 to 100000 and so adds 100,001 items. The ids stay unique, which
         // leaves the count as the reason for the refusal.
         for (int i = 0; i <= 100000; ++i)
           t.items.push_back(chat_testing::item(std::to_string(i), ChatItemKind::Note, ""));
       },
       kInvalid},
      {"title of 161 clusters", [](ChatThread& t) { t.title = repeat("e\u0301", 161); }, kInvalid},
      {"empty title", [](ChatThread& t) { t.title.clear(); }, kInvalid},
      {"resume cursor of 4,096 characters", [](ChatThread& t) { t.resume_cursor = repeat("ß", 4096); }, "ok"},
      {"resume cursor of 4,097 characters", [](ChatThread& t) { t.resume_cursor = repeat("ß", 4097); }, kInvalid},
      {"resume cursor with NUL", [](ChatThread& t) { t.resume_cursor = std::string("a\0", 2); }, kInvalid},
      {"empty resume cursor and model", [](ChatThread& t) { t.resume_cursor = "", t.model = ""; }, "ok"},
      {"model of 256 characters", [](ChatThread& t) { t.model = repeat("m", 256); }, "ok"},
      {"model of 257 characters", [](ChatThread& t) { t.model = repeat("m", 257); }, kInvalid},
      {"33 provider options",
       [](ChatThread& t) {
         t.provider_options.assign(33, ChatProviderOptionSelection{"x", true});
       },
       kInvalid},
      {"32 provider options",
       [](ChatThread& t) {
         // All 32 entries share the id x and the thread still passes, so validation does not
         // require option ids to be unique.
         t.provider_options.assign(32, ChatProviderOptionSelection{"x", true});
       },
       "ok"},
      {"updated equal to created", [](ChatThread& t) { t.updated_at_unix_ms = t.created_at_unix_ms; }, "ok"},
      {"updated before created", [](ChatThread& t) { t.updated_at_unix_ms = t.created_at_unix_ms - 1; }, kInvalid},
      {"negative creation time", [](ChatThread& t) { t.created_at_unix_ms = t.updated_at_unix_ms = -1; }, kInvalid},
      {"a provider that cannot chat", [](ChatThread& t) { t.provider = AgentEngine::Gemini; }, kInvalid},
      {"a finite tab position", [](ChatThread& t) { t.tab_order = -12.75; }, "ok"},
      {"a tab position that is not a number",
       [](ChatThread& t) { t.tab_order = std::numeric_limits<double>::quiet_NaN(); }, kInvalid},
      {"option id of 65 characters",
       [](ChatThread& t) {
         t.provider_options = {{repeat("o", 65), true}};
       },
       "A provider option is invalid."},
      {"option value of 257 characters",
       [](ChatThread& t) {
         t.provider_options = {{"effort", repeat("v", 257)}};
       },
       "A provider option is invalid."},
      {"option value with a line feed",
       [](ChatThread& t) {
         t.provider_options = {{"effort", std::string("a\nb")}};
       },
       "A provider option is invalid."},
      {"cost of -0.0", [](ChatThread& t) { t.usage.cost_usd = -0.0; }, "ok"},
      {"cost of -0.01", [](ChatThread& t) { t.usage.cost_usd = -0.01; }, "Chat usage is invalid."},
      {"cost NaN", [](ChatThread& t) { t.usage.cost_usd = std::nan(""); }, "Chat usage is invalid."},
      {"engine total infinite",
       [](ChatThread& t) {
         // The engine total is optional, but once set it is held to the same cost rule as usage
         // and gives the same message.
         t.engine_usage_total = ChatUsage{1, 1, std::numeric_limits<double>::infinity()};
       },
       "Chat usage is invalid."},
      {"an invalid plan checked first", [](ChatThread& t) { t.active_plan_id = core::Uuid::v4(), t.title.clear(); },
       "The saved plan is invalid."},
  };
  // The last case breaks two rules at once: its active plan id matches no plan, and its title is
  // empty. Expecting the plan message fixes the order of the checks, so moving the title check
  // ahead of the plan check would fail here.
  for (const auto& c : cases) {
    ChatThread thread = chat_testing::general_chat();
    c.change(thread);
    EXPECT_EQ(outcome(thread.validate_scoped()), c.expected) << c.name;
  }
}

TEST(ChatThread, PlacesMustBeDistinctAbsoluteFoldersBelowARoot) {
  struct Case {
    const char* place;
    bool accepted;
  };
  // A place must lie below a root: C: is refused but C:/Users passes, and a network path needs a
  // folder after server and share. Either slash works after a drive letter. Control characters are
  // judged by code point, so U+0085 is refused while é, also two bytes in UTF-8, is accepted.
  const Case cases[] = {
      {"/home/ada", true},
      {"/", false},
      {"//", false},
      {"C:\\", false},
      {"C:", false},
      {"C:/Users", true},
      {"c:\\Users", true},
      {"\\\\srv\\share", false},
      {"\\\\srv\\share\\", false},
      {"\\\\srv\\share\\team", true},
      {"relative/dir", false},
      {"\\single", false},
      {"/tab\there", false},
      {"", false},
      {"/caf\u00e9", true},
      {"/with\u0085nel", false},
  };
  for (const auto& c : cases) {
    ChatThread thread = agent_chat();
    // Uses an Agent chat so that the ownership rule does not refuse the place before its form
    // matters.
    thread.places = {c.place};
    EXPECT_EQ(outcome(thread.validate_scoped()), c.accepted ? "ok" : "A chat place grant is invalid.") << c.place;
  }
  ChatThread repeated = agent_chat();
  // The two equal places are not neighbours, so comparing only adjacent entries would miss them.
  repeated.places = {"/a", "/b", "/a"};
  EXPECT_EQ(outcome(repeated.validate_scoped()), "A chat place grant is invalid.");
  repeated.places = {"/a", "/A"};
  EXPECT_EQ(outcome(repeated.validate_scoped()), "ok") << "compared byte for byte";
}

TEST(ChatThread, OwnershipRulesSeparateTheThreeScopes) {
  constexpr const char* kOwnership = "The chat thread ownership is invalid.";
  const auto some_id = id_from("1d2c3b4a-5f6e-4d7c-8b9a-a0b1c2d3e4f5");
  struct Case {
    const char* name;
    std::function<ChatThread()> make;
    const char* expected;
  };
  // A general chat may have a workspace and a pin but no places or task workspace. An Agent chat
  // may have a task workspace but neither workspace nor pin. A routine chat needs an Agent and may
  // not have a task workspace.
  const Case cases[] = {
      {"general chat with a workspace and a pin",
       [&] {
         auto t = chat_testing::general_chat();
         t.workspace_id = some_id, t.pinned = true;
         return t;
       },
       "ok"},
      {"general chat with a place",
       [] {
         auto t = chat_testing::general_chat();
         t.places = {"/a"};
         return t;
       },
       kOwnership},
      {"general chat with a task workspace",
       [&] {
         auto t = chat_testing::general_chat();
         t.task_workspace_id = some_id;
         return t;
       },
       kOwnership},
      {"Agent chat with a task workspace",
       [&] {
         auto t = agent_chat();
         t.task_workspace_id = some_id;
         return t;
       },
       "ok"},
      {"Agent chat pinned",
       [] {
         auto t = agent_chat();
         t.pinned = true;
         return t;
       },
       kOwnership},
      {"Agent chat in a workspace",
       [&] {
         auto t = agent_chat();
         t.workspace_id = some_id;
         return t;
       },
       kOwnership},
      {"routine chat", [] { return routine_chat(); }, "ok"},
      {"routine chat with a task workspace",
       [&] {
         auto t = routine_chat();
         t.task_workspace_id = some_id;
         return t;
       },
       kOwnership},
      {"routine without an Agent",
       [] {
         auto t = routine_chat();
         // The places go too, because without a profile id they would be refused on their own.
         // That leaves the routine id as the only reason.
         t.profile_id.reset(), t.places.clear();
         return t;
       },
       kOwnership},
      {"nil Agent id",
       [] {
         auto t = agent_chat();
         // The optional is set but holds the nil id, which differs from having no profile. A check
         // for presence alone would let it through.
         t.profile_id = core::Uuid{};
         return t;
       },
       kOwnership},
      {"nil workspace id",
       [] {
         auto t = chat_testing::general_chat();
         // A general chat may have a workspace, so it is the nil value that is refused here.
         t.workspace_id = core::Uuid{};
         return t;
       },
       kOwnership},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.make().validate_scoped()), c.expected) << c.name;
  }
}

TEST(ChatThread, TouchedIndicesLimitTheItemCheck) {
  ChatThread thread = chat_testing::general_chat();
  // Items 0 and 2 share an id, and each is valid on its own. Only a check that looks at both can
  // find the fault.
  thread.items = {chat_testing::item("same", ChatItemKind::User, "a"), chat_testing::item("x", ChatItemKind::Note, ""),
                  chat_testing::item("same", ChatItemKind::Assistant, "b")};
  EXPECT_EQ(outcome(thread.validate_scoped()), "Chat item identifiers must be unique.");
  // With only index 2 listed, the clash with item 0 goes unnoticed and the result is ok. A caller
  // that passes touched indices must therefore keep ids unique itself or run the full check.
  const std::size_t last[] = {2};
  EXPECT_EQ(outcome(thread.validate_scoped(std::span<const std::size_t>(last))), "ok");
  // The thread has three items, so index 3 is the first one past the end. It must give an error,
  // not a read outside the list.
  const std::size_t beyond[] = {1, 3};
  EXPECT_EQ(outcome(thread.validate_scoped(std::span<const std::size_t>(beyond))),
            "A chat transcript item is invalid.");
  // An empty id makes item 0 invalid by itself. The thread passes while only index 2 is listed and
  // fails once index 0 is.
  thread.items[0].id.clear();
  EXPECT_EQ(outcome(thread.validate_scoped(std::span<const std::size_t>(last))), "ok") << "item 0 not touched";
  const std::size_t first[] = {0};
  EXPECT_EQ(outcome(thread.validate_scoped(std::span<const std::size_t>(first))), "A chat transcript item is invalid.");
}

TEST(ChatThread, FilesystemRootsOfEveryPathStyle) {
  struct Case {
    const char* path;
    bool root;
  };
  // The empty path and a path made only of separators count as roots, and so does a network path
  // until a folder follows the share. A false result does not make a path usable as a place: the
  // relative path a is no root, yet places must also be absolute.
  const Case cases[] = {
      {"/", true},
      {"", true},
      {"\\/\\", true},
      {"C:\\", true},
      {"C:", true},
      {"\\\\server", true},
      {"\\\\server\\share", true},
      {"\\\\server\\share\\", true},
      {"\\\\server\\share\\folder", false},
      {"C:\\Users", false},
      {"/home/ada", false},
      {"a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_filesystem_root(c.path), c.root) << c.path;
}

TEST(ChatThread, EffectiveTitleOriginReadsOlderThreads) {
  ChatThread thread = chat_testing::general_chat();
  // With no stored origin, the answer is worked out from the title and the items. Both New thread,
  // the builder's title, and New chat count as placeholders while the thread is empty.
  thread.title_origin.reset();
  EXPECT_EQ(thread.effective_title_origin(), ChatTitleOrigin::Placeholder);
  thread.title = "New chat";
  EXPECT_EQ(thread.effective_title_origin(), ChatTitleOrigin::Placeholder);
  // The title is still New chat, but with a user message present it is taken as chosen by hand.
  thread.items.push_back(chat_testing::item("u", ChatItemKind::User, "hi"));
  EXPECT_EQ(thread.effective_title_origin(), ChatTitleOrigin::Manual);
  thread.items.clear();
  thread.title = "My notes";
  EXPECT_EQ(thread.effective_title_origin(), ChatTitleOrigin::Manual);
  // A stored origin wins over the derived one, which would be Manual for this title.
  thread.title_origin = ChatTitleOrigin::Generated;
  EXPECT_EQ(thread.effective_title_origin(), ChatTitleOrigin::Generated);
}

TEST(ChatThread, EqualityIncludesThePendingPlanActionAndComparesFloatsByValue) {
  ChatThread a = chat_testing::general_chat();
  ChatThread b = a;
  EXPECT_EQ(a, b);
  b.pending_plan_action = ChatPlanAction::new_plan();
  EXPECT_NE(a, b);
  // Two threads can differ and still write the same payload, so equal bytes do not prove equal
  // threads.
  EXPECT_EQ(write_chat_thread_json(a), write_chat_thread_json(b)) << "the pending action is never written";
  b = a;
  // The bits differ from 0.0 but the values compare equal, so a bytewise comparison of the record
  // would fail here.
  b.usage.cost_usd = -0.0;
  EXPECT_EQ(a, b);
  // NaN is unequal to itself, so these threads differ although both were given the same value. The
  // -0.0 left in b is not the cause, as the check above shows.
  a.tab_order = std::nan("");
  b.tab_order = std::nan("");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vz::domain
