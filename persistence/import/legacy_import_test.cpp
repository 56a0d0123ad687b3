/*
 * Applies small hand-built imports to a fresh on-disk database and checks the answer and the
 * stored rows. Builder functions turn small numbers into fixed ids and records, full_application()
 * joins them into one valid import, and a test usually spoils a single field before applying it.
 * outcome() reduces each result to one string, so that table-driven cases can compare an
 * acceptance, a replay and a refusal in the same way. Row counts taken afterwards show whether an
 * application wrote everything or nothing. The last two tests call the chat archive version reader
 * and the agent encoder directly.
 */
#include "persistence/import/legacy_import.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/chat/chat_tables.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

// A namespace of its own: its id helpers share names with other store tests'.
namespace vz::persistence::legacy_import_testing {
namespace {

using vz::testing::error_of;

using domain::AgentProfile;
using domain::AppErrorKind;
using domain::ChatThread;
using domain::Routine;

// Packs the group into the first byte and n, high byte first, into the last two, so ids of
// different groups never meet and n is distinct from 0 to 65,535. The bytes 0x40 and 0x80 set the
// version 4 and variant bits of a UUID. For example, id_of(0xa0, 1) is
// a0000000-0000-4000-8000-000000000001.
core::Uuid id_of(int group, int n) {
  core::Uuid::ByteArray bytes{};
  bytes[0] = static_cast<std::uint8_t>(group);
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return core::Uuid(bytes);
}

// The four groups keep an agent, a routine, a place and a chat with the same n apart, so a
// collision in a test comes only from an id that was reused on purpose.
core::Uuid agent_id(int n) { return id_of(0xa0, n); }
core::Uuid routine_id(int n) { return id_of(0xb0, n); }
core::Uuid place_id(int n) { return id_of(0xc0, n); }
core::Uuid chat_id(int n) { return id_of(0xd0, n); }

// One fixed base time for all records. Because no builder puts the current time into a field it
// sets, a record built again later can be compared with the stored one.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Calling this twice with the same n gives equal profiles, which lets a test compare the stored
// JSON of agent 1 with a newly built agent(1).
AgentProfile agent(int n) {
  return AgentProfile::create(agent_id(n), "Agent " + std::to_string(n), domain::AgentEngine::ClaudeCode,
                              "Keeps the shop running.", kStart)
      .value();
}

// The agent number is separate from the routine number, so a case can give an already stored
// routine id to a new agent and have only the routine collide.
Routine imported_routine(int n, int agent_n) {
  Routine routine;
  routine.id = routine_id(n);
  routine.agent_id = agent_id(agent_n);
  routine.name = "Digest " + std::to_string(n);
  routine.prompt = "Summarise the day.";
  routine.cadence = domain::RoutineCadence::interval(3'600);
  routine.created_at_unix_ms = kStart;
  // One interval after creation: 3,600 seconds are 3,600,000 milliseconds.
  routine.next_run_at_unix_ms = kStart + 3'600'000;
  return routine;
}

// The id comes from the chat group, so metadata(n) describes chat(n). Without agent_n the entry
// names no agent and is valid in an application that carries none.
LegacyImportChatMetadata metadata(int n, std::optional<int> agent_n = std::nullopt) {
  LegacyImportChatMetadata entry;
  entry.id = chat_id(n);
  if (agent_n) entry.profile_id = agent_id(*agent_n);
  entry.title = "Release notes";
  entry.provider = "claude";
  entry.mode = "accept_edits";
  entry.source_status = "idle";
  entry.source_item_count = 2;
  entry.created_at_unix_ms = kStart;
  // Matches the update time that chat() sets, and keeps the rule that an update is not before the
  // creation.
  entry.updated_at_unix_ms = kStart + 10;
  return entry;
}

ChatThread chat(int n, std::optional<int> agent_n = std::nullopt) {
  ChatThread thread = ChatThread::new_general(domain::AgentEngine::ClaudeCode, std::nullopt, kStart);
  // Replaces whatever id the new thread came with, so that chat(n) matches metadata(n) and two
  // calls with the same arguments can be compared as JSON.
  thread.id = chat_id(n);
  if (agent_n) thread.profile_id = agent_id(*agent_n);
  thread.title = "Release notes";
  thread.title_origin = domain::ChatTitleOrigin::Manual;
  domain::ChatItem prompt;
  prompt.id = "u-1";
  prompt.kind = domain::ChatItemKind::User;
  prompt.text = "Write the release notes.";
  prompt.created_at_unix_ms = kStart;
  thread.items = {prompt};
  thread.updated_at_unix_ms = kStart + 10;
  return thread;
}

// The digit is repeated 64 times to form the fingerprint, so it must be one of 0-9 or a-f to pass
// the shape check. A different digit stands for a different source, which the import will not
// answer from an earlier receipt.
LegacyImportApplication application(char fingerprint_digit = 'a') {
  LegacyImportApplication app;
  app.fingerprint = std::string(64, fingerprint_digit);
  app.report_version = 1;
  app.report_json = R"({"imported":true})";
  app.applied_at_unix_ms = kStart;
  return app;
}

// Two agents with a routine each, two place labels, two chats (one an
// Agent's) with their metadata and one metadata entry without a chat.
LegacyImportApplication full_application() {
  LegacyImportApplication app = application();
  app.agents = {agent(1), agent(2)};
  app.routines = {imported_routine(1, 1), imported_routine(2, 2)};
  app.place_labels = {{place_id(1), "~/Projects/shop"}, {place_id(2), " Old notes "}};
  // Later cases change elements by index, so the order matters: chats[1] is chat 2, which belongs
  // to agent 1, and chat_metadata[2] is entry 3, which has no chat. Chats 1 and 2 need their
  // entries here to be accepted.
  app.chat_metadata = {metadata(1), metadata(2, 1), metadata(3)};
  app.chats = {chat(1), chat(2, 1)};
  return app;
}

// An InvalidRequest is reduced to its bare sentence, while other errors keep the full text of
// to_string(). Expected values for those other errors must therefore be built with to_string()
// too.
std::string outcome(const DbResult<LegacyImportApplied>& result) {
  if (result) return result->already_applied ? "already applied" : "applied";
  if (result.error().kind() == AppErrorKind::InvalidRequest) return std::string(result.error().sentence());
  return result.error().to_string();
}

// Gives each test its own directory and database, so no receipt or row from one test can affect
// the answer in another.
class LegacyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir_ / "velmora-zenth.sqlite3");
    ASSERT_TRUE(opened.has_value());
    database_.emplace(std::move(*opened));
  }

  // Takes the application by value, so a test may pass a copy, change its own and apply that next,
  // or move it in when it is done.
  DbResult<LegacyImportApplied> apply(LegacyImportApplication app) {
    return apply_legacy_import(*database_, std::move(app));
  }

  // Takes the database guard for this one query and releases it on return, so a test should not
  // call it while still holding a guard of its own.
  std::int64_t count(std::string_view table) {
    auto guard = database_->lock().value();
    return testing::scalar(*guard, "SELECT count(*) FROM " + std::string(table));
  }

  // Row counts of every table an import writes.
  std::vector<std::int64_t> counts() {
    std::vector<std::int64_t> all;
    // The order of the tables fixes the meaning of the expected lists. For instance, {1, 2, 2, 2,
    // 3, 2} reads as one receipt, two agents, two routines, two labels, three metadata entries and
    // two chats.
    for (std::string_view table : {"legacy_import_receipts", "agents", "agent_routines", "legacy_import_place_labels",
                                   "legacy_import_chat_metadata", "chat_threads"}) {
      all.push_back(count(table));
    }
    return all;
  }

  void exec(std::string_view sql) {
    auto guard = database_->lock().value();
    testing::exec(*guard, sql);
  }

  // Declared before the database, so it is destroyed after it: the database is closed before its
  // directory goes away.
  vz::testing::TempDir dir_;
  std::optional<Database> database_;
};

// An application without rows is still valid and leaves a receipt, so a source with nothing to
// carry over is also remembered as done.
TEST_F(LegacyImport, AnEmptyApplicationWritesOnlyTheReceipt) {
  EXPECT_EQ(outcome(apply(application())), "applied");
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 0, 0, 0, 0, 0}));
}

TEST_F(LegacyImport, WritesEveryRowAndReplaysByFingerprint) {
  EXPECT_EQ(outcome(apply(full_application())), "applied");
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 2, 2, 2, 3, 2}));
  {
    // The guard lives only in this block, because the apply and the counts below take the database
    // for themselves.
    auto guard = database_->lock().value();
    EXPECT_EQ(
        testing::text_scalar(*guard, "SELECT payload FROM chat_threads WHERE id = '" + chat_id(2).to_string() + "'"),
        domain::write_chat_thread_json(chat(2, 1)));
    EXPECT_EQ(
        testing::text_scalar(*guard, "SELECT profile_json FROM agents WHERE id = '" + agent_id(1).to_string() + "'"),
        core::write_json(domain::to_json(agent(1))));
    // Both labels must be marked for re-enrolment and tied to the receipt through its fingerprint
    // of 64 times "a".
    EXPECT_EQ(testing::scalar(*guard,
                              "SELECT count(*) FROM legacy_import_place_labels WHERE requires_reenrollment = 1 "
                              "AND receipt_fingerprint = '" +
                                  std::string(64, 'a') + "'"),
              2);
    // The outer spaces must survive, since a label is checked for visible text but stored as it
    // came.
    EXPECT_EQ(testing::text_scalar(*guard, "SELECT display_name FROM legacy_import_place_labels WHERE import_id = '" +
                                               place_id(2).to_string() + "'"),
              " Old notes ");
    // Reads the routine back through the parser for stored routines, which shows that the payload
    // is one the program can load again and not merely that a row exists.
    auto stored = domain::parse_stored_routine(testing::text_scalar(
        *guard, "SELECT payload FROM agent_routines WHERE id = '" + routine_id(1).to_string() + "'"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->routine.id, routine_id(1));
  }
  // The same source again: answered from the receipt, although every one of
  // its identities would now collide.
  EXPECT_EQ(outcome(apply(full_application())), "already applied");
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 2, 2, 2, 3, 2}));
}

TEST_F(LegacyImport, ATakenIdentityRefusesTheWholeImport) {
  // Puts a workspace under place id 9, which no label of the full import uses. The case that gives
  // this id to a label can then collide only with the workspace.
  exec(
      "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms) "
      "VALUES ('" +
      place_id(9).to_string() + "', 'shop', '/srv/shop', 1, 1)");
  ASSERT_EQ(outcome(apply(full_application())), "applied");
  const std::vector<std::int64_t> before = counts();

  using Mutation = std::function<void(LegacyImportApplication&)>;
  // Each case reuses one stored identity and keeps the rest new. The routine case brings the
  // unknown agent 5 so that the agent does not collide first, and the last case uses entry 3
  // because no chat row has that id, leaving only the metadata table to object.
  const std::vector<std::pair<std::string, Mutation>> cases = {
      {"agent", [](auto& app) { app.agents = {agent(1)}; }},
      {"routine",
       [](auto& app) {
         app.agents = {agent(5)};
         app.routines = {imported_routine(1, 5)};
       }},
      {"label on a workspace",
       [](auto& app) {
         app.place_labels = {{place_id(9), "shop"}};
       }},
      {"label",
       [](auto& app) {
         app.place_labels = {{place_id(2), "notes"}};
       }},
      {"metadata on a chat", [](auto& app) { app.chat_metadata = {metadata(1)}; }},
      {"metadata", [](auto& app) { app.chat_metadata = {metadata(3)}; }},
  };
  for (const auto& [name, mutate] : cases) {
    // Needs a fingerprint other than the stored one, or the receipt would answer "already applied"
    // before any identity is compared. All cases can share "b" because a refused import leaves no
    // receipt.
    LegacyImportApplication app = application('b');
    mutate(app);
    EXPECT_EQ(outcome(apply(std::move(app))), "A legacy import identity changed.") << name;
  }
  EXPECT_EQ(counts(), before);
}

TEST_F(LegacyImport, TheShapeIsCheckedFirst) {
  using Mutation = std::function<void(LegacyImportApplication&)>;
  // The four oversized lists are filled with default-constructed elements that would fail their
  // own checks with other sentences. Getting the general sentence shows that the sizes are checked
  // before any element is looked at.
  const std::vector<std::pair<std::string, Mutation>> cases = {
      {"upper-case fingerprint", [](auto& app) { app.fingerprint[10] = 'A'; }},
      {"63 digits", [](auto& app) { app.fingerprint.pop_back(); }},
      {"65 digits", [](auto& app) { app.fingerprint.push_back('a'); }},
      {"report version 0", [](auto& app) { app.report_version = 0; }},
      {"one-byte report", [](auto& app) { app.report_json = "1"; }},
      {"report not JSON", [](auto& app) { app.report_json = "{\"a\":"; }},
      {"negative time", [](auto& app) { app.applied_at_unix_ms = -1; }},
      {"too many agents", [](auto& app) { app.agents.resize(kMaxLegacyImportAgents + 1); }},
      {"too many routines", [](auto& app) { app.routines.resize(kMaxLegacyImportRoutines + 1); }},
      {"too many labels", [](auto& app) { app.place_labels.resize(kMaxLegacyImportPlaceLabels + 1); }},
      {"too much metadata", [](auto& app) { app.chat_metadata.resize(kMaxLegacyImportChatMetadata + 1); }},
  };
  for (const auto& [name, mutate] : cases) {
    LegacyImportApplication app = full_application();
    mutate(app);
    EXPECT_EQ(outcome(apply(std::move(app))), "The legacy import application is invalid.") << name;
  }
  // Has to come before the application below, which is accepted and writes a receipt.
  EXPECT_EQ(count("legacy_import_receipts"), 0);
  LegacyImportApplication at_caps = application();
  // Two brackets and 1,048,574 spaces make exactly 1,048,576 bytes. Spaces inside an empty array
  // are valid JSON, so this shows that the limit itself is still allowed.
  at_caps.report_json = "[" + std::string(kMaxLegacyImportReportBytes - 2, ' ') + "]";
  EXPECT_EQ(outcome(apply(std::move(at_caps))), "applied");
}

TEST_F(LegacyImport, EachRecordIsCheckedWithItsOwnAnswer) {
  using Mutation = std::function<void(LegacyImportApplication&)>;
  const std::string authority = "Legacy routines cannot inherit path or transcript authority.";
  const std::string label = "A legacy place label is invalid.";
  const std::string meta = "Legacy Chat metadata is invalid.";
  // Taken through to_string() because outcome() returns that form for errors that are not
  // InvalidRequest.
  const std::string invalid_data = domain::AppError::persisted_data_invalid().to_string();
  // Each case breaks one rule of an otherwise valid import and names the answer for that rule. The
  // metadata cases change entry 3, which has no chat, so a check of the chats cannot answer in its
  // place.
  const std::vector<std::tuple<std::string, Mutation, std::string>> cases = {
      {"duplicate agents", [](auto& app) { app.agents.push_back(agent(1)); },
       "Legacy import identities must be unique."},
      {"duplicate labels",
       [](auto& app) {
         app.place_labels.push_back({place_id(1), "x"});
       },
       "Legacy import identities must be unique."},
      {"duplicate metadata", [](auto& app) { app.chat_metadata.push_back(metadata(3)); },
       "Legacy import identities must be unique."},
      {"chat with places", [](auto& app) { app.chats[1].places = {"/srv/shop"}; }, invalid_data},
      {"chat in a workspace", [](auto& app) { app.chats[0].workspace_id = place_id(1); }, invalid_data},
      {"chat with a resume cursor", [](auto& app) { app.chats[0].resume_cursor = "session-1"; }, invalid_data},
      {"chat with an attachment",
       [](auto& app) {
         app.chats[0].items[0].attachments.push_back({"/srv/a.txt", "a.txt", false, 3});
       },
       invalid_data},
      {"chat without metadata", [](auto& app) { app.chats.push_back(chat(7)); }, invalid_data},
      {"chat twice", [](auto& app) { app.chats.push_back(chat(1)); }, invalid_data},
      {"chat of an unknown agent", [](auto& app) { app.chats[1].profile_id = agent_id(9); }, invalid_data},
      {"agent with places", [](auto& app) { app.agents[0].places = {"/srv/shop"}; },
       "Legacy paths require native re-enrollment."},
      {"routine of an unknown agent", [](auto& app) { app.routines[0].agent_id = agent_id(9); }, authority},
      {"routine in a workspace", [](auto& app) { app.routines[0].workspace_id = place_id(1); }, authority},
      // A last thread needs a last run time, or the routine itself is invalid.
      {"routine with a last thread",
       [](auto& app) {
         app.routines[0].last_run_at_unix_ms = kStart + 1;
         app.routines[0].last_run_thread_id = chat_id(1);
       },
       authority},
      {"invalid routine", [](auto& app) { app.routines[0].name = ""; }, "The routine book is invalid."},
      {"label too long", [](auto& app) { app.place_labels[0].display_name = std::string(1'025, 'a'); }, label},
      {"label of spaces", [](auto& app) { app.place_labels[0].display_name = "   "; }, label},
      {"label with a tab", [](auto& app) { app.place_labels[0].display_name = "a\tb"; }, label},
      {"nil label", [](auto& app) { app.place_labels[0].import_id = core::Uuid(); }, label},
      {"too many items", [](auto& app) { app.chat_metadata[2].source_item_count = 10'001; }, meta},
      {"updated before created", [](auto& app) { app.chat_metadata[2].updated_at_unix_ms = kStart - 1; }, meta},
      {"provider", [](auto& app) { app.chat_metadata[2].provider = "Claude"; }, meta},
      {"mode", [](auto& app) { app.chat_metadata[2].mode = "plan"; }, meta},
      {"status", [](auto& app) { app.chat_metadata[2].source_status = "done"; }, meta},
      {"title", [](auto& app) { app.chat_metadata[2].title = "two\nlines"; }, meta},
      {"unknown routine", [](auto& app) { app.chat_metadata[2].routine_id = routine_id(9); }, meta},
  };
  for (const auto& [name, mutate, expected] : cases) {
    LegacyImportApplication app = full_application();
    mutate(app);
    EXPECT_EQ(outcome(apply(std::move(app))), expected) << name;
  }
  // No case may leave a row behind. A receipt left by one would also make the later cases answer
  // "already applied", as they all share a fingerprint.
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0}));
}

// The accepted side of limits whose refused side is tested above: 1,024 bytes against 1,025,
// 10,000 items against 10,001, and an update at the moment of creation against one a millisecond
// earlier.
TEST_F(LegacyImport, BoundsThatAreJustAllowed) {
  LegacyImportApplication app = full_application();
  app.place_labels[0].display_name = std::string(1'024, 'a');
  app.chat_metadata[2].source_item_count = 10'000;
  app.chat_metadata[2].updated_at_unix_ms = app.chat_metadata[2].created_at_unix_ms;
  EXPECT_EQ(outcome(apply(std::move(app))), "applied");
}

// The limit of 4,096 routines covers stored and imported ones together. With 4,090 stored, seven
// more would make 4,097 and are refused although seven alone are far below the limit; six make
// exactly 4,096 and are accepted.
TEST_F(LegacyImport, TheRoutineTotalOfTheDatabaseIsKept) {
  exec("INSERT INTO agents(id, name, engine_json, purpose, created_at_unix_ms) VALUES ('" + agent_id(50).to_string() +
       "', 'Stored', '\"claude-code\"', '', 0)");
  // The counter fills the first eight hex digits of the id, so the 4,090 stored ids start with 00
  // and cannot collide with the imported routines, whose ids start with b0.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4090) "
      "INSERT INTO agent_routines(id, agent_id, schema_version, created_at_unix_ms, next_run_at_unix_ms, enabled, "
      "payload) SELECT printf('%08x-0000-4000-8000-000000000000', i), '" +
      agent_id(50).to_string() + "', 1, 0, 0, 1, x'7b7d' FROM n");
  LegacyImportApplication app = application();
  app.agents = {agent(1)};
  for (int i = 1; i <= 7; ++i) app.routines.push_back(imported_routine(i, 1));
  // Passes a copy, because the same application is applied again below with one routine fewer.
  EXPECT_EQ(outcome(apply(app)), "The routine book is invalid.");
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{0, 1, 4'090, 0, 0, 0}));

  app.routines.pop_back();
  EXPECT_EQ(outcome(apply(std::move(app))), "applied");
  EXPECT_EQ(count("agent_routines"), 4'096);
}

TEST_F(LegacyImport, AFailedWriteLeavesNothingNotEvenTheReceipt) {
  // A temporary trigger exists only on the connection that creates it, so this works because the
  // import writes through the same one. ABORT undoes just the failing statement and leaves the
  // transaction open; the zero counts below therefore depend on the import rolling back whatever
  // it had already written.
  exec(
      "CREATE TEMP TRIGGER refuse_metadata BEFORE INSERT ON main.legacy_import_chat_metadata "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = apply(full_application());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AppErrorKind::Database);
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0}));

  exec("DROP TRIGGER temp.refuse_metadata");
  // The fingerprint is the same as in the failed attempt, so "applied" rather than "already
  // applied" confirms that no receipt stayed behind.
  EXPECT_EQ(outcome(apply(full_application())), "applied");
}

TEST_F(LegacyImport, ChatsOfANewerArchiveAreRefused) {
  exec("UPDATE chat_archive_metadata SET value = '2' WHERE key = 'schema_version'");
  EXPECT_EQ(error_of(apply(full_application())).kind(), AppErrorKind::UnsupportedSchema);
  // The archive version matters only when whole chats are carried over: the same import without
  // them is accepted, even though its three metadata entries remain.
  LegacyImportApplication without_chats = full_application();
  without_chats.chats.clear();
  EXPECT_EQ(outcome(apply(std::move(without_chats))), "applied");
}

TEST(LegacyImportCodecs, ChatArchiveVersionText) {
  vz::testing::TempDir dir;
  auto database = Database::open(dir / "velmora-zenth.sqlite3").value();
  auto guard = database.lock().value();
  struct Case {
    const char* value;
    int expected;  // -1: persisted data invalid
  };
  // The accepted range is 1 to 65,535, and a leading plus sign is allowed. Zero, 65,536, a
  // negative number, an empty text and a non-number all count as invalid persisted data, not as an
  // unsupported version.
  const Case cases[] = {{"1", 1},      {"+2", 2}, {"65535", 65'535}, {"0", -1},
                        {"65536", -1}, {"x", -1}, {"", -1},          {"-1", -1}};
  for (const Case& c : cases) {
    testing::exec(
        *guard, "UPDATE chat_archive_metadata SET value = '" + std::string(c.value) + "' WHERE key = 'schema_version'");
    auto version = chat_archive_schema_version(*guard);
    if (c.expected < 0) {
      ASSERT_FALSE(version.has_value()) << c.value;
      EXPECT_EQ(version.error().kind(), AppErrorKind::PersistedDataInvalid) << c.value;
    } else {
      EXPECT_EQ(version.value(), c.expected) << c.value;
    }
  }
}

TEST(LegacyImportCodecs, AgentProfilesEncodeWithinTheirLimit) {
  // A default profile has no id, and the encoder refuses it with the domain check's own sentence
  // instead of writing it out.
  EXPECT_EQ(error_of(encode_agent_profile(AgentProfile{})).sentence(), "Agent identifiers must not be empty.");
  auto encoded = encode_agent_profile(agent(1)).value();
  // The quotes belong to the value: the column holds a JSON string, not the bare engine name.
  EXPECT_EQ(encoded.engine_json, "\"claude-code\"");
}

}  // namespace
}  // namespace vz::persistence::legacy_import_testing
