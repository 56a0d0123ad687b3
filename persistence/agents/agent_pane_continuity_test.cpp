// Agent pane continuity records: the record's rules and moves, its document,
// and the store's edits on a real main database file.

#include "persistence/agents/agent_pane_continuity.hpp"

#include <gtest/gtest.h>

#include "persistence/legacy_import/pane_store_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence::pane_continuity_test {
namespace {

using domain::AgentEngine;
using domain::AppErrorKind;
using vz::testing::error_of;

// Dereferencing the parse result relies on the literal being a well-formed uuid. The same text is
// spelled out again in the expected JSON and in the workspace row of the last test, so a change
// here has to be made there too.
const core::Uuid kWorkspace = *core::Uuid::parse("6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b");
const core::Uuid kOtherWorkspace = *core::Uuid::parse("7a7a7a7a-4b5a-4978-8a6b-5c4d3e2f1a0b");
const core::Uuid kPane = *core::Uuid::parse("11111111-2222-4333-8444-555555555555");
const core::Uuid kAccount = *core::Uuid::parse("99999999-8888-4777-8666-555555555555");
// Must spell the same uuid as kPane: the edits address the pane by its uuid, while row() and
// plant() address its document by this text.
const std::string kPaneKey = "agent-pane-continuity:11111111-2222-4333-8444-555555555555";

// Fills a fixed uuid prefix with n as twelve digits, so session(4) ends in 000000000004. The
// result has to be a real uuid because validate refuses other conversation ids; its 36 characters
// and the terminator fit the 40-byte buffer.
std::string session(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0a1b2c3d-4e5f-4a6b-8c7d-%012d", n);
  return text;
}

// The base record of these tests: valid with a confirmed, an assigned or no conversation, unsaved,
// without title, attention or history, and with an update time of 0. Tests set only the members
// they are about.
AgentPaneContinuity record_with(std::optional<AgentConversation> conversation) {
  AgentPaneContinuity record;
  record.workspace_id = kWorkspace;
  record.engine = AgentEngine::ClaudeCode;
  record.conversation = std::move(conversation);
  record.directory = {"src"};
  record.account = AgentPaneAccount::managed(kAccount);
  return record;
}

AgentPaneContinuity confirmed_record(int n = 1) {
  return record_with(AgentConversation::confirmed(session(n), 100));
}

// -- The record ----------------------------------------------------------------------

TEST(AgentPaneContinuityRules, EachRuleRefusesItsBreach) {
  // One row per rule. `change` is a plain function pointer, so the lambdas in the table cannot
  // capture; whatever a row needs it builds from the record or from the constants above.
  struct Case {
    const char* name;
    void (*change)(AgentPaneContinuity&);
    bool valid;
  };
  // Each row alters a confirmed record of session(1). The first row alters nothing and shows that
  // this base is valid, so a refusal further down comes from the row's own change.
  const Case cases[] = {
      {"confirmed conversation", [](AgentPaneContinuity&) {}, true},
      {"assigned conversation", [](AgentPaneContinuity& r) { r.conversation = AgentConversation::assigned(session(1)); }, true},
      {"assigned with a time",
       [](AgentPaneContinuity& r) { r.conversation = AgentConversation{session(1), AgentConversationState::Assigned, 5}; },
       false},
      {"confirmed without a time",
       [](AgentPaneContinuity& r) { r.conversation = AgentConversation{session(1), AgentConversationState::Confirmed, {}}; },
       false},
      {"id not a uuid", [](AgentPaneContinuity& r) { r.conversation->id = "ses_1"; }, false},
      {"terminal engine", [](AgentPaneContinuity& r) { r.engine = AgentEngine::Terminal; }, false},
      {"nil workspace", [](AgentPaneContinuity& r) { r.workspace_id = core::Uuid{}; }, false},
      {"version 1", [](AgentPaneContinuity& r) { r.schema_version = 1; }, false},
      {"saved and confirmed", [](AgentPaneContinuity& r) { r.saved = true; }, true},
      {"saved and assigned",
       [](AgentPaneContinuity& r) {
         // Differs from the row before in the conversation's state alone: a saved record needs a
         // confirmed conversation. Pruning follows the same rule when it marks confirmed records
         // saved and deletes assigned ones.
         r.conversation = AgentConversation::assigned(session(1));
         r.saved = true;
       },
       false},
      {"saved without conversation",
       [](AgentPaneContinuity& r) {
         r.conversation.reset();
         r.saved = true;
       },
       false},
      {"attention with conversation", [](AgentPaneContinuity& r) { r.attention = AgentPaneAttention::ResumeFailed; }, true},
      {"attention without conversation",
       [](AgentPaneContinuity& r) {
         // The attention speaks about the current conversation, so it cannot stand without one.
         // This is why archive_current clears it even when there is nothing to archive.
         r.conversation.reset();
         r.attention = AgentPaneAttention::ResumeFailed;
       },
       false},
      {"title of 80", [](AgentPaneContinuity& r) { r.title = std::string(80, 't'); }, true},
      {"title of 81", [](AgentPaneContinuity& r) { r.title = std::string(81, 't'); }, false},
      {"title trailing space", [](AgentPaneContinuity& r) { r.title = "Title "; }, false},
      {"title with a tab", [](AgentPaneContinuity& r) { r.title = "Ti\ttle"; }, false},
      {"title with U+0085", [](AgentPaneContinuity& r) { r.title = "Ti\xc2\x85tle"; }, false},
      {"65 components", [](AgentPaneContinuity& r) { r.directory.assign(65, "d"); }, false},
      {"managed nil account", [](AgentPaneContinuity& r) { r.account = AgentPaneAccount::managed(core::Uuid{}); }, false},
      {"negative update time", [](AgentPaneContinuity& r) { r.updated_at_unix_ms = -1; }, false},
      {"history of another id",
       [](AgentPaneContinuity& r) {
         // session(2) differs from the current session(1), the key is new and the engine is the
         // record's own, so this entry is the valid pattern that the following rows break one rule
         // at a time.
         r.history.push_back({core::Uuid::v4(), r.engine, AgentConversation::confirmed(session(2), 1), {}, r.account, 1});
       },
       true},
      {"history of the current id",
       [](AgentPaneContinuity& r) {
         // session(1) is already the current conversation. A fresh key does not help: an id is
         // either current or archived, not both.
         r.history.push_back({core::Uuid::v4(), r.engine, AgentConversation::confirmed(session(1), 1), {}, r.account, 1});
       },
       false},
      {"history keys repeated",
       [](AgentPaneContinuity& r) {
         // The two entries carry different conversation ids, so the shared key is the one broken
         // rule. Keys have to be unique because restore_archived finds its entry by key.
         const core::Uuid key = core::Uuid::v4();
         r.history.push_back({key, r.engine, AgentConversation::confirmed(session(2), 1), {}, r.account, 1});
         r.history.push_back({key, r.engine, AgentConversation::confirmed(session(3), 1), {}, r.account, 1});
       },
       false},
      {"history of another engine",
       [](AgentPaneContinuity& r) {
         r.history.push_back(
             {core::Uuid::v4(), AgentEngine::Codex, AgentConversation::confirmed(session(2), 1), {}, r.account, 1});
       },
       false},
      {"nine history entries",
       [](AgentPaneContinuity& r) {
         // Runs from 2 to 10, which gives nine entries, one more than kMaxArchivedConversations.
         // Starting at 1 would add the current id and have the record refused for a different
         // reason.
         for (int i = 2; i < 11; ++i) {
           r.history.push_back({core::Uuid::v4(), r.engine, AgentConversation::confirmed(session(i), 1), {}, r.account, 1});
         }
       },
       false},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so no change leaks into the next one.
    AgentPaneContinuity record = confirmed_record();
    c.change(record);
    const auto checked = record.validate();
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      // Every broken rule yields this same sentence, so the error does not tell which rule it was;
      // the case name in the message does.
      EXPECT_EQ(checked.error().sentence(), "The agent pane continuity record is invalid.") << c.name;
    }
  }
}

TEST(AgentPaneContinuityMoves, ArchivingKeepsEightNewestFirst) {
  // With no conversation there is nothing to move, so archive_current reports false and leaves the
  // history alone, yet it still drops the attention.
  AgentPaneContinuity record = record_with(std::nullopt);
  record.attention = AgentPaneAttention::ResumeFailed;
  EXPECT_FALSE(record.archive_current(5));
  EXPECT_FALSE(record.attention) << "cleared even without a conversation";

  // Each adopt archives the conversation before it; the first finds none. After nine rounds
  // session(9) is current and the history holds 8 down to 1, which is exactly the cap of eight.
  for (int i = 1; i <= 9; ++i) {
    record.adopt(AgentConversation::confirmed(session(i), i), i);
  }
  // Pushes session(9) to the front, which makes nine entries, so session(1) falls off the back.
  // The negative time is raised to 0.
  record.archive_current(-3);
  ASSERT_EQ(record.history.size(), 8u);
  EXPECT_EQ(record.history.front().conversation.id, session(9));
  EXPECT_EQ(record.history.front().archived_at_unix_ms, 0) << "a time before the epoch is 0";
  EXPECT_EQ(record.history.back().conversation.id, session(2)) << "the oldest dropped";
  EXPECT_FALSE(record.conversation);

  // Archiving an id already in the history moves it to the front with a new key.
  const core::Uuid old_key = record.history[3].key;
  // Copied before the erase, which shifts the later entries down. The next lines put the same id
  // back at the end, giving a record whose current conversation is also in its history, a state
  // validate refuses and archive_current has to resolve.
  record.conversation = record.history[3].conversation;
  record.history.erase(record.history.begin() + 3);
  record.history.push_back({old_key, record.engine, *record.conversation, {}, record.account, 1});
  record.archive_current(50);
  EXPECT_EQ(record.history.front().conversation.id, session(6));
  EXPECT_NE(record.history.front().key, old_key);
  // The older entry has to go when the same id is archived again. If it stayed, session(6) would
  // be listed twice and one more conversation would be pushed out by the cap.
  EXPECT_EQ(std::count_if(record.history.begin(), record.history.end(),
                          [](const ArchivedConversation& e) { return e.conversation.id == session(6); }),
            1);
  EXPECT_TRUE(record.validate());
}

TEST(AgentPaneContinuityMoves, RestoringSwapsWithTheCurrentConversation) {
  AgentPaneContinuity record = confirmed_record(1);
  record.directory = {"first"};
  // Archives session(1) together with the folder "first". The folder set on the next line belongs
  // to session(2), so the restore has to swap folders as well as conversations.
  record.adopt(AgentConversation::confirmed(session(2), 7), 7);
  record.directory = {"second"};
  // Set so that the check near the end can show the restore clearing it: a pane whose conversation
  // is brought back is in use again.
  record.saved = true;
  ASSERT_EQ(record.history.size(), 1u);
  const core::Uuid key = record.history[0].key;

  // The whole record is compared, so an unknown key must be detected before the current
  // conversation is archived, not after.
  AgentPaneContinuity unchanged = record;
  EXPECT_FALSE(record.restore_archived(core::Uuid::v4(), 9));
  EXPECT_EQ(record, unchanged);

  // The entry leaves the history and the current conversation enters it, so the history still has
  // one entry. The restored id must not remain there, or the final validate would fail.
  EXPECT_TRUE(record.restore_archived(key, 9));
  EXPECT_EQ(record.conversation->id, session(1));
  EXPECT_EQ(record.directory, std::vector<std::string>{"first"});
  ASSERT_EQ(record.history.size(), 1u);
  EXPECT_EQ(record.history[0].conversation.id, session(2)) << "the previous current one is first in the history";
  EXPECT_FALSE(record.saved);
  EXPECT_TRUE(record.validate());
}

TEST(AgentPaneContinuityMoves, AdoptingTheCurrentIdChangesItsStateOnly) {
  AgentPaneContinuity record = record_with(AgentConversation::assigned(session(1)));
  record.history.push_back(
      {core::Uuid::v4(), record.engine, AgentConversation::confirmed(session(2), 1), {}, record.account, 1});
  record.attention = AgentPaneAttention::ResumeFailed;
  const auto history = record.history;
  // The id equals the current one, so nothing is archived and the conversation is replaced in
  // place. Its confirmation time stays the 42 it came with; the 50 is the time of the move.
  record.adopt(AgentConversation::confirmed(session(1), 42), 50);
  EXPECT_EQ(record.history, history);
  EXPECT_EQ(record.conversation, AgentConversation::confirmed(session(1), 42));
  EXPECT_FALSE(record.attention);
}

// -- The document --------------------------------------------------------------------

TEST(AgentPaneContinuityDocument, IsCompactInItsKeyOrder) {
  AgentPaneContinuity record = record_with(AgentConversation::assigned(session(1)));
  record.updated_at_unix_ms = 9;
  // Compares the entire text, so member order and the absence of white space are both fixed.
  // Title, attention and history are left out when they have no value, while an assigned
  // conversation still writes its confirmedAtUnixMs as null.
  EXPECT_EQ(agent_pane_continuity::encode(record),
            R"({"schemaVersion":2,"workspaceId":"6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b","engine":"claude-code",)"
            R"("conversation":{"id":"0a1b2c3d-4e5f-4a6b-8c7d-000000000001","state":"assigned","confirmedAtUnixMs":null},)"
            R"("directory":["src"],"account":{"kind":"managed","id":"99999999-8888-4777-8666-555555555555"},)"
            R"("origin":"native","saved":false,"updatedAtUnixMs":9})");
  record.conversation = AgentConversation::confirmed(session(1), 3);
  record.saved = true;
  record.title = "Pane";
  record.attention = AgentPaneAttention::ResumeFailed;
  record.origin = AgentPaneOrigin::SwiftMigration;
  record.history.push_back({*core::Uuid::parse("22222222-2222-4222-8222-222222222222"), record.engine,
                            AgentConversation::confirmed(session(2), 1), {}, AgentPaneAccount::external(), 4});
  const std::string text = agent_pane_continuity::encode(record);
  // Only the tail is compared, from the origin on, since the start is covered above. It fixes the
  // places of the optional members: title before saved, attention after the update time, history
  // last.
  EXPECT_NE(text.find(R"("origin":"swiftMigration","title":"Pane","saved":true,"updatedAtUnixMs":9,)"
                      R"("attention":"resumeFailed","history":[{"key":"22222222-2222-4222-8222-222222222222",)"
                      R"("engine":"claude-code","conversation":{"id":"0a1b2c3d-4e5f-4a6b-8c7d-000000000002",)"
                      R"("state":"confirmed","confirmedAtUnixMs":1},"directory":[],"account":{"kind":"external"},)"
                      R"("archivedAtUnixMs":4}]})"),
            std::string::npos)
      << text;
  // The round trip: decode takes the version column, the byte length and the text separately, and
  // has to give back a record equal in every member, history keys included.
  const auto read = agent_pane_continuity::decode(2, static_cast<std::int64_t>(text.size()), text);
  ASSERT_TRUE(std::holds_alternative<agent_pane_continuity::Found>(read));
  EXPECT_EQ(std::get<agent_pane_continuity::Found>(read).record, record);
}

TEST(AgentPaneContinuityDocument, DecodesByVersionLengthAndRules) {
  using agent_pane_continuity::decode;
  // Leaves out conversation, title, saved, attention and history. It still decodes, so a reader
  // must fall back to the defaults for these members.
  const std::string minimal =
      R"({"schemaVersion":2,"workspaceId":"6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b","engine":"codex",)"
      R"("directory":[],"account":{"kind":"external"},"origin":"native","updatedAtUnixMs":0})";
  // Replaces the first occurrence of `from` in the minimal document. `from` has to occur there:
  // otherwise find gives npos and replace throws std::out_of_range.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = minimal;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string version_one = with(R"("schemaVersion":2)", R"("schemaVersion":1)");
  // Puts the conversation in front of the directory member; its member "extra" is unknown. Unknown
  // members are refused at every level, not just at the top of the document.
  const std::string conversation =
      with(R"("directory")", R"("conversation":{"id":"0a1b2c3d-4e5f-4a6b-8c7d-000000000001","state":"assigned",)"
                             R"("extra":1},"directory")");
  const std::string history = with(R"("updatedAtUnixMs":0)",
                                   R"("updatedAtUnixMs":0,"history":[{"key":"22222222-2222-4222-8222-222222222222",)"
                                   R"("engine":"codex","conversation":{"id":"0a1b2c3d-4e5f-4a6b-8c7d-000000000002",)"
                                   R"("state":"assigned"},"directory":[],"account":{"kind":"external"},)"
                                   R"("archivedAtUnixMs":1,"extra":true}]})");
  // Fills the document with trailing spaces to exactly the limit. White space after the object is
  // allowed, so this text is still valid, and one more space makes the 65,537 bytes of the refused
  // case.
  std::string padded = minimal;
  padded.resize(65'536, ' ');
  // The values are compared with the index of the ContinuityRead variant, so they have to follow
  // its order: Found 0, Newer 1, Damaged 2. Reordering either one breaks the comparison.
  enum Outcome { Found, Newer, Damaged };
  struct Case {
    const char* name;
    std::int64_t version;
    std::string text;
    Outcome outcome;
  };
  // The version column is judged before the text: with column 3 a perfectly good version 2
  // document counts as newer. With column 1 or 2 the document's own schemaVersion has to agree, or
  // the document is damaged.
  const Case cases[] = {
      {"minimal", 2, minimal, Found},
      {"column version 3", 3, minimal, Newer},
      {"version 1 as itself", 1, version_one, Found},
      {"column 1, document 2", 1, minimal, Damaged},
      {"column 2, document 1", 2, version_one, Damaged},
      {"exactly 65,536 bytes", 2, padded, Found},
      {"65,537 bytes", 2, padded + " ", Damaged},
      {"unknown record member", 2, with(R"("origin")", R"("extra":null,"origin")"), Damaged},
      {"unknown conversation member", 2, conversation, Damaged},
      {"unknown history member", 2, history, Damaged},
      {"repeated member", 2, with(R"("origin":"native")", R"("origin":"native","origin":"native")"), Damaged},
      {"unknown origin", 2, with(R"("native")", R"("mac")"), Damaged},
      {"terminal engine", 2, with(R"("codex")", R"("terminal")"), Damaged},
      {"text after the object", 2, minimal + "]", Damaged},
      {"white space after the object", 2, minimal + " \n", Found},
      {"column version 0", 0, minimal, Damaged},
  };
  for (const Case& c : cases) {
    // Like the query: a text over the cap is never read.
    const std::string_view text = c.text.size() > 65'536 ? std::string_view{} : std::string_view(c.text);
    // The length passed is that of the full text even when the view is empty, so decode learns the
    // size of an oversized document without being given its bytes.
    const auto read = decode(c.version, static_cast<std::int64_t>(c.text.size()), text);
    EXPECT_EQ(static_cast<int>(read.index()), static_cast<int>(c.outcome)) << c.name;
    if (const auto* found = std::get_if<agent_pane_continuity::Found>(&read)) {
      // A version 1 document is accepted but comes back as a version 2 record. Without that step
      // the record could not be written again, because validate refuses version 1.
      EXPECT_EQ(found->record.schema_version, 2) << c.name;
    }
  }
}

TEST(AgentPaneContinuityCarried, FreshRecordHoldsTheCarriedSessionInItsHistory) {
  LegacyAgentPane carried;
  carried.workspace_id = kWorkspace;
  carried.engine = AgentEngine::Codex;
  carried.provider_session = session(4);
  carried.directory = {"api"};
  carried.title = "Carried";
  carried.updated_at_unix_ms = -20;
  const auto fresh = carried_fresh(carried, 77);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->origin, AgentPaneOrigin::SwiftMigration);
  EXPECT_FALSE(fresh->conversation);
  EXPECT_EQ(fresh->title, "Carried");
  ASSERT_EQ(fresh->history.size(), 1u);
  // The confirmation time is taken from the carried pane's update time, here -20, and raised to 0
  // because negative times are not valid. The archive time is the `now` of 77.
  EXPECT_EQ(fresh->history[0].conversation, AgentConversation::confirmed(session(4), 0));
  EXPECT_EQ(fresh->history[0].archived_at_unix_ms, 77);
  EXPECT_EQ(fresh->history[0].directory, std::vector<std::string>{"api"});
  // The record built for this engine would break the record's rules, so the answer is none and no
  // half-usable record is handed on.
  carried.engine = AgentEngine::Aider;  // no session of it is ever valid
  EXPECT_FALSE(carried_fresh(carried, 77));
}

TEST(AgentPaneContinuityMerge, FoldsWhatTheProgramReports) {
  AgentPaneObservation seen;
  seen.workspace_id = kWorkspace;
  seen.engine = AgentEngine::ClaudeCode;
  seen.account = AgentPaneAccount::external();
  EXPECT_FALSE(merge(std::nullopt, seen, 10)) << "nothing to store without a session";
  // A session reported by the program counts as confirmed at once, at the time of the look. With
  // no launch folder given, a new record takes the observed folder.
  seen.session = session(1);
  seen.observed_directory = std::vector<std::string>{"web"};
  seen.title = "Fix the build";
  const auto first = merge(std::nullopt, seen, 10);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->conversation, AgentConversation::confirmed(session(1), 10));
  EXPECT_EQ(first->directory, std::vector<std::string>{"web"});
  EXPECT_EQ(first->title, "Fix the build");
  // No record means no write. The confirmation time therefore stays at 10 and does not creep
  // forward with every look at the running pane.
  EXPECT_FALSE(merge(first, seen, 11)) << "the same report again changes nothing";

  // The stored id equals the reported one, so the conversation only turns from assigned to
  // confirmed and the history is untouched. The observed "web" does not replace the stored folder
  // "src".
  AgentPaneContinuity assigned = record_with(AgentConversation::assigned(session(1)));
  const auto confirmed = merge(assigned, seen, 12);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->conversation, AgentConversation::confirmed(session(1), 12));
  EXPECT_EQ(confirmed->directory, std::vector<std::string>{"src"}) << "a stored record keeps its folder";

  // Another id means the program moved to a new conversation: the old one is archived, and the
  // launch folder "lib" wins over the still present observed folder "web". The account also comes
  // from the observation.
  seen.session = session(2);
  seen.launch_directory = std::vector<std::string>{"lib"};
  const auto next = merge(confirmed, seen, 13);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->history.front().conversation.id, session(1));
  EXPECT_EQ(next->directory, std::vector<std::string>{"lib"});
  EXPECT_EQ(next->account, AgentPaneAccount::external());

  seen.workspace_id = kOtherWorkspace;
  EXPECT_FALSE(merge(confirmed, seen, 14)) << "a record of another workspace is left alone";
}

TEST(AgentPaneContinuityMerge, TakesOnlyAnAcceptableFirstTitleAndUnsaves) {
  AgentPaneObservation seen;
  seen.workspace_id = kWorkspace;
  seen.engine = AgentEngine::ClaudeCode;
  seen.session = session(1);
  // The title rules match those of validate: at most 80 characters, no space at either end, no
  // control characters. An unacceptable title is passed over here, whereas in a record it would
  // make the whole record invalid.
  const struct {
    std::string title;
    bool taken;
  } titles[] = {{std::string(80, 't'), true}, {std::string(81, 't'), false}, {"Title ", false},
                {" Title", false},            {"Ti\ttle", false},          {"Ti\x7Ftle", false},
                {"\u00e9t\u00e9", true}};
  for (const auto& c : titles) {
    // The stored session is already confirmed and equals the reported one, so the title is the
    // only thing that can change. That is why merge gives a record exactly when the title is
    // taken.
    AgentPaneContinuity stored = record_with(AgentConversation::confirmed(session(1), 5));
    stored.title.reset();
    seen.title = c.title;
    const auto merged = merge(stored, seen, 20);
    EXPECT_EQ(merged.has_value(), c.taken) << c.title;
    if (merged) EXPECT_EQ(merged->title, c.title);
  }
  AgentPaneContinuity titled = record_with(AgentConversation::confirmed(session(1), 5));
  titled.title = "Kept";
  seen.title = "Other";
  EXPECT_FALSE(merge(titled, seen, 21)) << "an existing title is never replaced";
  // An observation comes from a running pane, so a saved mark no longer holds. Clearing it is
  // enough for a write, even though session and title bring nothing new.
  titled.saved = true;
  const auto unsaved = merge(titled, seen, 22);
  ASSERT_TRUE(unsaved) << "a saved record is written unsaved";
  EXPECT_FALSE(unsaved->saved);
  EXPECT_EQ(unsaved->title, "Kept");
}

// -- The store -----------------------------------------------------------------------

class AgentPaneContinuityStore : public vz::persistence::testing::PaneStoreFixture {
 protected:
  DbResult<bool> edit(ContinuityEdit step, const core::Uuid& pane = kPane) {
    return edit_agent_pane_continuity(*database_, pane, step);
  }
  // Two layers: a failed load fails the test and is then treated as no record, while an inner none
  // means the pane has no usable document. A damaged document also ends up as none.
  std::optional<AgentPaneContinuity> load(const core::Uuid& pane = kPane) {
    auto loaded = load_agent_pane_continuity(*database_, pane);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().to_string());
    return loaded ? *loaded : std::nullopt;
  }
  // Writes straight to the store, past the edits, so tests can start from states that would take
  // several edits to reach. The lock is released when the helper returns, which lets the next load
  // or edit take it.
  void store(const AgentPaneContinuity& record, const core::Uuid& pane = kPane) {
    auto guard = database_->lock();
    ASSERT_TRUE(agent_pane_continuity::write(**guard, pane, record, false).has_value());
  }
  // The reason code is written out and has to stay equal to kQuarantineReason; otherwise the count
  // would silently be 0.
  std::int64_t quarantined() {
    return count("SELECT count(*) FROM quarantined_documents WHERE reason_code = 'invalid_agent_pane_continuity'");
  }
  continuity_edit::Assign assign(std::string id) {
    // Filled by position, so the order of the members of Assign matters here. The last two values
    // are discard_unconfirmed and now.
    return {kWorkspace, AgentEngine::ClaudeCode, AgentPaneOrigin::Native, AgentPaneAccount::managed(kAccount),
            std::move(id), {"src", "app"}, false, 500};
  }
};

TEST_F(AgentPaneContinuityStore, ANilPaneIsRefusedBeforeTheDatabase) {
  // The nil pane id is refused with the same sentence as an invalid record, and the count below
  // shows that no document was created under it.
  EXPECT_EQ(error_of(edit(assign(session(1)), core::Uuid{})).sentence(),
            "The agent pane continuity record is invalid.");
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE key LIKE 'agent-pane-continuity:%'"), 0);
}

TEST_F(AgentPaneContinuityStore, AssignsThenLoadsAndLists) {
  ASSERT_TRUE(edit(assign(session(1))).has_value());
  const auto stored = load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->conversation, AgentConversation::assigned(session(1)));
  EXPECT_EQ(stored->directory, (std::vector<std::string>{"src", "app"}));
  // The stamp comes from the store's clock when the record is written, not from the 500 that the
  // step carries as its `now`.
  EXPECT_EQ(stored->updated_at_unix_ms, 1'700'000'000'000);
  // row() gives the version column, a bar and the text, so this checks that the column was written
  // as 2 along with the document.
  EXPECT_EQ(row(kPaneKey).substr(0, 2), "2|");
  const auto listed = list_agent_pane_continuity(*database_).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, kPane);

  // The same id again keeps the history as it is; another one archives.
  ASSERT_TRUE(edit(assign(session(1))).has_value());
  EXPECT_TRUE(load()->history.empty());
  // session(1) was never confirmed, yet it is archived, because this step leaves
  // discard_unconfirmed false. The next test sets it.
  ASSERT_TRUE(edit(assign(session(2))).has_value());
  ASSERT_EQ(load()->history.size(), 1u);
  EXPECT_EQ(load()->history[0].conversation.id, session(1));
}

TEST_F(AgentPaneContinuityStore, AssignDropsAnUnconfirmedConversationWhenAsked) {
  ASSERT_TRUE(edit(assign(session(1))).has_value());
  auto step = assign(session(2));
  // Makes the edit drop the current session(1) instead of archiving it, since it is only assigned.
  // The history stays empty, and the dropped id cannot be restored later.
  step.discard_unconfirmed = true;
  ASSERT_TRUE(edit(step).has_value());
  EXPECT_TRUE(load()->history.empty());
  EXPECT_EQ(load()->conversation->id, session(2));
}

TEST_F(AgentPaneContinuityStore, AssignReplacesARecordOfAnotherWorkspace) {
  AgentPaneContinuity other = confirmed_record(1);
  other.workspace_id = kOtherWorkspace;
  // Gives the foreign record both a current conversation and a history entry. Neither may reach
  // the new record: conversations belong to the workspace they were held in.
  other.adopt(AgentConversation::confirmed(session(2), 3), 3);
  store(other);
  ASSERT_TRUE(edit(assign(session(3))).has_value());
  const auto stored = load();
  EXPECT_EQ(stored->workspace_id, kWorkspace);
  EXPECT_TRUE(stored->history.empty());
}

TEST_F(AgentPaneContinuityStore, ChooseKeepsFreshensAndRestores) {
  using continuity_edit::Choose;
  // Fresh would archive the current conversation, but there is no record to archive from and no
  // carried pane to build one from. The edit still succeeds.
  EXPECT_TRUE(edit(Choose{kWorkspace, AgentEngine::ClaudeCode, {PaneChoice::Fresh{}}, std::nullopt, 9}).has_value());
  EXPECT_FALSE(load()) << "fresh without a record or a carried pane writes nothing";

  AgentPaneContinuity record = confirmed_record(1);
  record.adopt(AgentConversation::confirmed(session(2), 3), 3);
  store(record);
  const std::string before = row(kPaneKey);
  // Every write stamps the record with the clock, so after moving the clock a needless rewrite
  // would change the bytes. The equal rows below therefore prove that nothing was written.
  clock_->set_unix_ms(1'700'000'000'900);
  ASSERT_TRUE(edit(Choose{kWorkspace, AgentEngine::ClaudeCode, {PaneChoice::Keep{}}, std::nullopt, 9}).has_value());
  EXPECT_EQ(row(kPaneKey), before) << "keep without attention writes nothing";
  ASSERT_TRUE(edit(Choose{kWorkspace, AgentEngine::ClaudeCode, {PaneChoice::Restore{core::Uuid::v4()}}, std::nullopt, 9})
                  .has_value());
  EXPECT_EQ(row(kPaneKey), before) << "an unknown key writes nothing";

  // session(2) is the current conversation, so its record gets the attention. The step names an
  // external account while the record has a managed one, and this does not prevent the mark.
  ASSERT_TRUE(edit(continuity_edit::MarkResumeFailed{kWorkspace, AgentEngine::ClaudeCode, AgentPaneOrigin::Native,
                                                     AgentPaneAccount::external(), session(2), 3, std::nullopt, 9})
                  .has_value());
  EXPECT_EQ(load()->attention, AgentPaneAttention::ResumeFailed);
  ASSERT_TRUE(edit(Choose{kWorkspace, AgentEngine::ClaudeCode, {PaneChoice::Keep{}}, std::nullopt, 9}).has_value());
  EXPECT_FALSE(load()->attention);

  // Keys are made at archiving time, so the test has to read the key back from the stored record.
  const core::Uuid key = load()->history[0].key;
  ASSERT_TRUE(edit(Choose{kWorkspace, AgentEngine::ClaudeCode, {PaneChoice::Restore{key}}, std::nullopt, 9}).has_value());
  EXPECT_EQ(load()->conversation->id, session(1));
  // session(1) joins session(2) in the history, which gives two entries and no current
  // conversation. Nothing is lost by starting fresh.
  ASSERT_TRUE(edit(Choose{kWorkspace, AgentEngine::ClaudeCode, {PaneChoice::Fresh{}}, std::nullopt, 9}).has_value());
  EXPECT_FALSE(load()->conversation);
  EXPECT_EQ(load()->history.size(), 2u);
}

TEST_F(AgentPaneContinuityStore, ChooseFreshWithACarriedPaneWritesTheCarriedRecord) {
  LegacyAgentPane carried;
  carried.workspace_id = kWorkspace;
  carried.engine = AgentEngine::ClaudeCode;
  carried.provider_session = session(5);
  using continuity_edit::Choose;
  // The carried pane is for another engine than the one chosen, so it is ignored and the edit
  // behaves as if none had been given.
  ASSERT_TRUE(edit(Choose{kWorkspace, AgentEngine::Codex, {PaneChoice::Fresh{}}, carried, 9}).has_value());
  EXPECT_FALSE(load()) << "a carried pane of another engine does nothing";
  ASSERT_TRUE(edit(Choose{kWorkspace, AgentEngine::ClaudeCode, {PaneChoice::Fresh{}}, carried, 9}).has_value());
  const auto stored = load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->origin, AgentPaneOrigin::SwiftMigration);
  EXPECT_EQ(stored->history.at(0).conversation.id, session(5));
}

TEST_F(AgentPaneContinuityStore, MarkResumeFailedOnlyForTheCurrentConversation) {
  using continuity_edit::MarkResumeFailed;
  auto failed = [&](std::string id) {
    return MarkResumeFailed{kWorkspace, AgentEngine::ClaudeCode, AgentPaneOrigin::Native,
                            AgentPaneAccount::external(), std::move(id), 44, std::vector<std::string>{"x"}, 9};
  };
  // With no stored record the edit has to build one, and this id makes it invalid. The failure is
  // swallowed on purpose: the edit reports success with nothing written.
  ASSERT_TRUE(edit(failed("not-a-uuid")).has_value());
  EXPECT_FALSE(load()) << "an invalid new record is not written, and the edit succeeds";
  // With no record to mark, the edit creates one from the step: the conversation confirmed at 44,
  // the given folder, and the attention set right away.
  ASSERT_TRUE(edit(failed(session(1))).has_value());
  auto stored = load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->conversation, AgentConversation::confirmed(session(1), 44));
  EXPECT_EQ(stored->attention, AgentPaneAttention::ResumeFailed);
  EXPECT_EQ(stored->directory, std::vector<std::string>{"x"});

  // Takes the attention off first, so that a mark wrongly set by the next edit would show up as a
  // changed row.
  ASSERT_TRUE(edit(continuity_edit::Choose{kWorkspace, AgentEngine::ClaudeCode, {PaneChoice::Keep{}}, std::nullopt, 9})
                  .has_value());
  const std::string before = row(kPaneKey);
  ASSERT_TRUE(edit(failed(session(2))).has_value());
  EXPECT_EQ(row(kPaneKey), before) << "another conversation id writes nothing";
}

TEST_F(AgentPaneContinuityStore, ReopenedClearsTheSavedMarkOnly) {
  AgentPaneContinuity record = confirmed_record();
  store(record);
  const std::string before = row(kPaneKey);
  // The record is not saved, so there is nothing to clear and the edit writes nothing.
  ASSERT_TRUE(edit(continuity_edit::Reopened{kWorkspace, AgentEngine::ClaudeCode}).has_value());
  EXPECT_EQ(row(kPaneKey), before);
  record.saved = true;
  store(record);
  ASSERT_TRUE(edit(continuity_edit::Reopened{kWorkspace, AgentEngine::ClaudeCode}).has_value());
  EXPECT_FALSE(load()->saved);
}

TEST_F(AgentPaneContinuityStore, ANewerDocumentIsLeftByteForByte) {
  const std::string text = R"({"schemaVersion":3,"anything":true})";
  // Planted directly, since write only stores valid version 2 records. The text shares nothing
  // with this record but the version member, so nothing may depend on parsing the rest.
  plant(kPaneKey, 3, text);
  // The edit succeeds without writing, so a caller that needs to know has to look at the returned
  // bool, not just at the absence of an error.
  ASSERT_TRUE(edit(assign(session(1))).has_value());
  EXPECT_EQ(row(kPaneKey), "3|" + text);
  // Loading the one pane reports the newer document as an error, while the list leaves it out, so
  // a single such document does not hide the other panes.
  EXPECT_EQ(error_of(load_agent_pane_continuity(*database_, kPane)).kind(), AppErrorKind::UnsupportedSchema);
  EXPECT_TRUE(list_agent_pane_continuity(*database_).value().empty());
  EXPECT_EQ(row(kPaneKey), "3|" + text);
}

TEST_F(AgentPaneContinuityStore, ADamagedDocumentIsSetAsideWhole) {
  const std::string damaged = R"({"schemaVersion":2,"broken")";
  plant(kPaneKey, 2, damaged);
  EXPECT_TRUE(list_agent_pane_continuity(*database_).value().empty());
  EXPECT_EQ(quarantined(), 0) << "the list leaves it in place";
  // Reopened finds no usable record and has nothing to write, but the set-aside has to be
  // committed all the same. An edit that gave up its transaction here would leave the damaged
  // document in place.
  ASSERT_TRUE(edit(continuity_edit::Reopened{kWorkspace, AgentEngine::ClaudeCode}).has_value());
  EXPECT_EQ(row(kPaneKey), "none") << "set aside even when the edit writes nothing";
  EXPECT_EQ(quarantined(), 1);

  // An oversized document is never parsed, and its copy keeps every byte.
  const std::string huge(70'000, 'x');
  plant(kPaneKey, 2, huge);
  // Here the load itself sets the document aside and answers none instead of an error, so the pane
  // simply starts without a record.
  EXPECT_FALSE(load());
  EXPECT_EQ(quarantined(), 2);
  // The copy is the full 70,000 bytes although the limit for a document is 65,536: the set-aside
  // has to fetch the text separately from the read that skips oversized ones.
  EXPECT_EQ(count("SELECT max(length(document_json)) FROM quarantined_documents"), 70'000);
  ASSERT_TRUE(edit(assign(session(1))).has_value());
  EXPECT_TRUE(load());
}

TEST_F(AgentPaneContinuityStore, AnOversizedRecordLosesItsOldestHistory) {
  AgentPaneContinuity record = confirmed_record(1);
  // 64 components is the most a folder may have. Encoded, this one takes 16,513 bytes (64 times
  // 257, 63 commas, two brackets), so four such history entries already pass the limit and at most
  // three can stay.
  const std::vector<std::string> deep(64, std::string(255, 'd'));
  for (int i = 2; i <= 9; ++i) {
    record.history.push_back({core::Uuid::v4(), record.engine, AgentConversation::confirmed(session(i), 1), deep,
                              record.account, 1});
  }
  // Makes sure the record really is too large; with a shorter folder the test would pass without
  // the shrinking ever running.
  ASSERT_GT(agent_pane_continuity::encode(record).size(), 65'536u);
  store(record);
  const auto stored = load();
  ASSERT_TRUE(stored);
  EXPECT_LT(stored->history.size(), 8u);
  EXPECT_EQ(stored->history.front().conversation.id, session(2)) << "the newest entries stay";
  // The limit of 65,536 bytes plus the two characters "2|" that row() puts in front of the text.
  EXPECT_LE(row(kPaneKey).size(), 65'538u);

  record.history.clear();
  record.title = std::string(80, 't');
  record.directory = deep;
  // Held to the end of the test, because write works on the connection behind the lock. Passing
  // true for `existed` keeps the cap on the number of records out of it.
  auto guard = database_->lock();
  EXPECT_TRUE(agent_pane_continuity::write(**guard, kPane, record, true).has_value()) << "small enough without history";
}

TEST_F(AgentPaneContinuityStore, AtTheCapOnlyASavedRecordGivesWay) {
  AgentPaneContinuity unsaved = confirmed_record();
  unsaved.updated_at_unix_ms = 1;
  const std::string text = agent_pane_continuity::encode(unsaved);
  // One transaction for all 2,048 rows, as each insert would otherwise commit on its own. It has
  // to be closed before the next edit, which begins a transaction itself.
  exec_sql("BEGIN");
  for (int i = 0; i < 2048; ++i) plant("agent-pane-continuity:" + core::Uuid::v4().to_string(), 2, text, i + 10);
  exec_sql("COMMIT");
  // No stored record is saved, so none may be evicted and the new pane is refused. The records of
  // open panes are not sacrificed for it.
  EXPECT_EQ(error_of(edit(assign(session(1)))).sentence(), "Too many agent pane continuity records.");
  EXPECT_FALSE(load());

  AgentPaneContinuity saved = confirmed_record();
  saved.saved = true;
  const std::string saved_text = agent_pane_continuity::encode(saved);
  exec_sql("BEGIN");
  const std::string oldest = "agent-pane-continuity:00000000-0000-4000-8000-000000000002";
  // Makes room for the two saved records planted next, so the total is back at exactly 2,048.
  exec_sql("DELETE FROM documents WHERE key IN (SELECT key FROM documents WHERE key LIKE 'agent-pane-continuity:%' "
           "LIMIT 2)");
  plant("agent-pane-continuity:00000000-0000-4000-8000-000000000001", 2, saved_text, 9);
  // Both saved texts are identical, so age is decided by the last argument: 8 is older than 9. The
  // older record has the higher key, which shows that eviction does not go by key order.
  plant(oldest, 2, saved_text, 8);
  exec_sql("COMMIT");
  ASSERT_TRUE(edit(assign(session(1))).has_value());
  EXPECT_EQ(row(oldest), "none") << "the oldest saved record is evicted";
  EXPECT_NE(row("agent-pane-continuity:00000000-0000-4000-8000-000000000001"), "none");
  // One record out and one in: the cap is kept exactly, and only as many records go as the new one
  // needs.
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE key LIKE 'agent-pane-continuity:%'"), 2048);

  // An existing pane's record is rewritten without counting.
  ASSERT_TRUE(edit(assign(session(2))).has_value());
}

TEST_F(AgentPaneContinuityStore, PruningSavesConfirmedAndDropsTheRest) {
  const core::Uuid confirmed_pane = core::Uuid::v4();
  const core::Uuid assigned_pane = core::Uuid::v4();
  const core::Uuid kept_pane = core::Uuid::v4();
  const core::Uuid other_pane = core::Uuid::v4();
  store(confirmed_record(1), confirmed_pane);
  store(record_with(AgentConversation::assigned(session(2))), assigned_pane);
  store(record_with(std::nullopt), kept_pane);
  AgentPaneContinuity other = record_with(std::nullopt);
  other.workspace_id = kOtherWorkspace;
  store(other, other_pane);

  // Panes outside the keep set are treated by what they can offer: a confirmed conversation can be
  // reopened later, so its record is marked saved; the merely assigned one is deleted. Records of
  // another workspace are not touched.
  ASSERT_TRUE(prune_agent_pane_continuity(*database_, kWorkspace, {kept_pane}).has_value());
  EXPECT_TRUE(load(confirmed_pane)->saved);
  EXPECT_FALSE(load(assigned_pane));
  EXPECT_TRUE(load(kept_pane));
  EXPECT_TRUE(load(other_pane));

  // With an empty keep set the formerly kept pane is judged too, and it goes because it has no
  // conversation. The confirmed pane was marked saved by the first prune, and a second one does
  // not delete it.
  ASSERT_TRUE(prune_agent_pane_continuity(*database_, kWorkspace, {}).has_value());
  EXPECT_FALSE(load(kept_pane));
  EXPECT_TRUE(load(confirmed_pane)) << "a saved record stays";
}

TEST_F(AgentPaneContinuityStore, ApplyWritesOnlyWhatChanged) {
  AgentPaneObservation seen;
  seen.workspace_id = kWorkspace;
  seen.engine = AgentEngine::ClaudeCode;
  seen.session = session(1);
  ASSERT_TRUE(edit(continuity_edit::Apply{seen, 70}).has_value());
  EXPECT_EQ(load()->conversation, AgentConversation::confirmed(session(1), 70));
  const std::string before = row(kPaneKey);
  // Moved so that a rewrite would show in the stamp. Applying the same observation again must
  // leave the row as it is, because looks at a running pane can repeat without end.
  clock_->set_unix_ms(1'700'000'001'000);
  ASSERT_TRUE(edit(continuity_edit::Apply{seen, 71}).has_value());
  EXPECT_EQ(row(kPaneKey), before);
}

TEST_F(AgentPaneContinuityStore, ALayoutIsSavedOnlyForARegisteredWorkspace) {
  EXPECT_EQ(error_of(workspace_has_saved_layout(*database_, kWorkspace)).sentence(), "The workspace does not exist.");
  exec_sql("INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms) "
           "VALUES ('6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b', 'W', '/tmp/w', 1, 1)");
  EXPECT_FALSE(workspace_has_saved_layout(*database_, kWorkspace).value());
  // The document under the workspace's layout key counts by being there; the empty object as its
  // text is enough for a true answer.
  plant("workspace-layout:6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b", 1, "{}");
  EXPECT_TRUE(workspace_has_saved_layout(*database_, kWorkspace).value());
}

}  // namespace
}  // namespace vz::persistence::pane_continuity_test
