// The Agent store's rows on a real main database file: how rows decode,
// what the listing skips, creation with its limits, and updates with the
// chats an Agent owns, committed or rolled back whole.

#include "persistence/agents/agent_store.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_store_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence::agent_store_test {
namespace {

using domain::AgentEngine;
using domain::AgentProfile;
using vz::testing::error_of;

// Rows reach `agents` through the store or by raw SQL, and the tests read them back by id and
// through the listing. decoded_afresh and decoded_row_afresh decode the current columns again as a
// reference, so a listing or load that answers from an outdated profile shows up as a difference.
// Refusals go through kind_of, which lets a table of cases state its outcomes as plain text. The
// last tests push creation to its limits: the bytes of a profile, the code points of a brief, a
// taken id and the number of rows.
constexpr std::string_view kAgentId = "0a6e3c1e-8b1f-4c2a-9d3e-5f7a8b9c0d1e";

// An invalid request is compared by its sentence, since many different refusals share that kind. A
// kind not expected here prints in full, so the failed comparison shows what it was.
std::string kind_of(const AppError& error) {
  switch (error.kind()) {
    case domain::AppErrorKind::PersistedDataInvalid:
      return "unreadable";
    case domain::AppErrorKind::UnsupportedSchema:
      return "newer";
    case domain::AppErrorKind::InvalidRequest:
      return std::string(error.sentence());
    default:
      return error.to_string();
  }
}

// `text` as an SQL string literal.
std::string quoted(const std::string& text) {
  // SQL writes a quote inside a literal as two, so a'b becomes 'a''b'. Without the doubling, a
  // quote in a profile's JSON would end the literal early.
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}


TEST_F(AgentStore, RowsDecodeOnlyWhenColumnsAndProfileAgree) {
  const core::Uuid id = *core::Uuid::parse(kAgentId);
  const AgentProfile base = profile_of(id, "Ledger");
  const std::string codex = "\"codex\"";
  struct Case {
    std::string name;
    // The closure runs inside the loop, after the table is emptied, not while the list is built.
    // It refers to the locals above, which outlive the loop.
    std::function<void()> put;
    std::string outcome;  // "ok" or the kind of refusal
  };
  // The version and the JSON must both be there or both be missing. With neither, the profile is
  // built from the plain columns; with both, each column must match what the JSON says.
  const std::vector<Case> cases = {
      {"a row from before stored profiles",
       [&] { put_agent(kAgentId, "Scout", codex, "", 7, std::nullopt, std::nullopt); }, "ok"},
      {"a legacy name the profile would trim",
       [&] { put_agent(kAgentId, " Scout", codex, "", 7, std::nullopt, std::nullopt); }, "unreadable"},
      {"a stored profile", [&] { put_profile_row(base, profile_text(base)); }, "ok"},
      {"a newer profile version", [&] { put_agent(kAgentId, "Ledger", codex, base.brief, 5'000, 2, "{}"); }, "newer"},
      {"JSON without a version",
       [&] { put_agent(kAgentId, "Ledger", codex, base.brief, 5'000, std::nullopt, profile_text(base)); },
       "unreadable"},
      {"a version without JSON", [&] { put_agent(kAgentId, "Ledger", codex, base.brief, 5'000, 1, std::nullopt); },
       "unreadable"},
      {"version 0", [&] { put_agent(kAgentId, "Ledger", codex, base.brief, 5'000, 0, profile_text(base)); },
       "unreadable"},
      {"a name column disagreeing with the JSON",
       [&] { put_agent(kAgentId, "Ledgers", codex, base.brief, 5'000, 1, profile_text(base)); }, "unreadable"},
      {"an engine column disagreeing with the JSON",
       [&] { put_agent(kAgentId, "Ledger", "\"gemini\"", base.brief, 5'000, 1, profile_text(base)); }, "unreadable"},
      {"a creation time disagreeing with the JSON",
       [&] { put_agent(kAgentId, "Ledger", codex, base.brief, 5'001, 1, profile_text(base)); }, "unreadable"},
      {"an extra member",
       [&] { put_profile_row(base, profile_text(base, [](core::Json& json) { json["colour"] = "red"; })); },
       "unreadable"},
      {"a member given twice",
       [&] {
         // Index size - 1 is the closing brace, so the second `brief` lands as the object's last
         // member and the text remains well-formed JSON. Only the repeated name is left to refuse.
         std::string json = profile_text(base);
         json.insert(json.size() - 1, R"(,"brief":"Keeps the books.")");
         put_profile_row(base, json);
       },
       "unreadable"},
      {"text after the object", [&] { put_profile_row(base, profile_text(base) + " x"); }, "unreadable"},
      {"white space after the object", [&] { put_profile_row(base, profile_text(base) + "  \n"); }, "ok"},
      {"an id that is no UUID", [&] { put_agent("ledger", "Ledger", codex, "", 7, std::nullopt, std::nullopt); },
       "unreadable (listing)"},
      {"the nil id",
       [&] { put_agent("00000000-0000-0000-0000-000000000000", "Ledger", codex, "", 7, std::nullopt, std::nullopt); },
       "unreadable (listing)"},
      {"an unknown engine", [&] { put_agent(kAgentId, "Ledger", "\"vim\"", "", 7, std::nullopt, std::nullopt); },
       "unreadable"},
      {"an engine that is no JSON", [&] { put_agent(kAgentId, "Ledger", "codex", "", 7, std::nullopt, std::nullopt); },
       "unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With at most one row in the table, the listing's size and its skip count below are exact for
    // the case at hand.
    exec("DELETE FROM agents");
    c.put();
    auto loaded = load_agent_profile(database(), id);
    // The outer result tells an error, the inner optional a missing row, so both must hold a value
    // for "ok".
    const std::string load_outcome = !loaded ? kind_of(loaded.error()) : *loaded ? "ok" : "absent";
    // A row whose id is no Agent id is not found by one; the listing meets it.
    EXPECT_EQ(load_outcome, c.outcome == "unreadable (listing)" ? "absent" : c.outcome);
    // The log is opened after the load, so that what it collects belongs to the listing alone.
    AgentStoreLog log;
    auto listed = list_agent_profiles(database());
    ASSERT_TRUE(listed.has_value());
    // An unreadable row does not fail the listing: the call succeeds, leaves the row out and logs
    // the number skipped.
    EXPECT_EQ(listed->size(), c.outcome == "ok" ? 1u : 0u);
    const std::vector<std::string> skipped = log.matching("agents.unreadable_rows_skipped");
    ASSERT_EQ(skipped.size(), c.outcome == "ok" ? 0u : 1u);
    if (!skipped.empty()) {
      EXPECT_NE(skipped[0].find("skipped=1"), std::string::npos) << skipped[0];
    }
  }
}

TEST_F(AgentStore, MissingMembersTakeTheirDefaults) {
  const core::Uuid id = *core::Uuid::parse(kAgentId);
  // The JSON leaves out the engine and the brief, so the columns must hold the defaults,
  // "claude-code" and an empty purpose. With "codex" in the column the row would disagree with its
  // profile and be refused.
  put_agent(kAgentId, "Ledger", "\"claude-code\"", "", 5'000, 1,
            R"({"id":")" + std::string(kAgentId) + R"(","name":"Ledger","createdAtUnixMs":5000})");
  auto loaded = load_agent_profile(database(), id);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  const AgentProfile& profile = **loaded;
  EXPECT_EQ(profile.engine, AgentEngine::ClaudeCode);
  EXPECT_EQ(profile.brief, "");
  EXPECT_EQ(profile.reflection_mode, domain::AgentReflectionMode::Ask);
  EXPECT_TRUE(profile.allow_agent_scheduling);
  EXPECT_TRUE(profile.allow_agent_messaging);
  EXPECT_FALSE(profile.avatar.has_value());
}

TEST_F(AgentStore, ListingOrdersByCreationTimeThenIdAndSaysNothingWhenEmpty) {
  AgentStoreLog log;
  auto empty = list_agent_profiles(database());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // With no rows there is nothing to skip, so no line about a count of zero may appear.
  EXPECT_TRUE(log.matching("agents.").empty());
  // This id sorts first but gets the latest creation time, so ordering by id alone would fail. The
  // other two share time 3 and leave the id to decide. They are created as Late, B, A, the reverse
  // of the expected list, so insertion order would fail as well.
  const core::Uuid late = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
  const core::Uuid b = *core::Uuid::parse("bbbbbbbb-0000-4000-8000-000000000000");
  const core::Uuid a = *core::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000000");
  create(profile_of(late, "Late", AgentEngine::Codex, 9));
  create(profile_of(b, "B", AgentEngine::Codex, 3));
  create(profile_of(a, "A", AgentEngine::Codex, 3));
  auto listed = list_agent_profiles(database());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const AgentProfile& profile : *listed) names.push_back(profile.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "Late"}));
}

// The listing as decoding every row afresh gives it, with its skip count.
ReadableAgentProfiles decoded_afresh(const Database& database) {
  auto reader = database.read_lock();
  EXPECT_TRUE(reader.has_value());
  auto query = (*reader)->prepare(
      "SELECT id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, profile_json "
      "FROM agents ORDER BY created_at_unix_ms, id");
  EXPECT_TRUE(query.has_value());
  ReadableAgentProfiles readable;
  while (query->step().value_or(false)) {
    auto profile = decode_agent_profile(stored_agent_row(*query).value());
    if (profile) {
      readable.profiles.push_back(std::move(*profile));
    } else {
      // An unreadable row is counted and passed over, as in the listing this is compared with.
      ++readable.skipped;
    }
  }
  return readable;
}

// One row decoded from its columns as they are now.
DbResult<AgentProfile> decoded_row_afresh(const Database& database, const core::Uuid& id) {
  auto reader = database.read_lock();
  EXPECT_TRUE(reader.has_value());
  auto query = (*reader)->prepare(
      "SELECT id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, profile_json "
      "FROM agents WHERE id = ?1");
  // The && chain keeps the order: a statement that failed to prepare is not bound, and one that
  // failed to bind is not stepped. A missing row fails the test here, so callers must ask for a
  // row that exists.
  EXPECT_TRUE(query.has_value() && query->bind(1, id).has_value() && query->step().value_or(false));
  return decode_agent_profile(stored_agent_row(*query).value());
}

// A listing keeps what it decoded for the next one; every change to a row,
// whether made by the store or by hand, must still be seen by the next
// listing, and by a single row's read before it, exactly as decoding the
// rows afresh sees it.
TEST_F(AgentStore, EveryListingSeesTheRowsAsTheyAreNow) {
  const AgentProfile first = profile_of(chat_testing::chat_id(1), "First", AgentEngine::Codex, 1);
  const AgentProfile second = profile_of(chat_testing::chat_id(2), "Second", AgentEngine::Codex, 2);
  // The brief is empty and no other setting is touched, so the plain columns alone can carry this
  // profile. That lets a later case add its JSON to the row without changing what the row decodes
  // to.
  const AgentProfile legacy = *AgentProfile::create(chat_testing::chat_id(3), "Legacy", AgentEngine::Codex, "", 3);
  const std::string id = second.id.to_string();
  // Changes the second row only, with the table's checks off so that broken values can be stored.
  const auto set_row = [&](const std::string& assignments) {
    exec("PRAGMA ignore_check_constraints = ON");
    exec("UPDATE agents SET " + assignments + " WHERE id = '" + id + "'");
    exec("PRAGMA ignore_check_constraints = OFF");
  };
  AgentProfile briefed = second;
  briefed.brief = "Answers the phone.";
  AgentProfile renamed = second;
  renamed.name = "Renamed";
  // Starts from the renamed profile, because the name column holds 'Renamed' when this JSON is
  // stored. Only the places differ, and no column shows them.
  AgentProfile placed = renamed;
  placed.places = {"/srv/books"};
  struct Case {
    std::string name;
    std::function<void()> change;
    // The number of readable rows among the three: 2 when the second row no longer decodes, or
    // when the first is deleted.
    std::size_t listed;
  };
  // Each case starts from the row the one before it left, so their order cannot change. For
  // example, the second profile's JSON goes in while the name column is still 'Renamed', which
  // gives 2; the next case mends the name but breaks the purpose, still 2; only the one after that
  // makes the row whole and gives 3.
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, 3},
      {"an update through the store", [&] { ASSERT_TRUE(update_agent_profile(database(), briefed).value_or(false)); },
       3},
      {"the row put back as it was",
       [&] { set_row("purpose = " + quoted(second.brief) + ", profile_json = " + quoted(profile_text(second))); }, 3},
      {"name and profile rewritten together by hand",
       [&] { set_row("name = 'Renamed', profile_json = " + quoted(profile_text(renamed))); }, 3},
      {"a member without a column changed by hand", [&] { set_row("profile_json = " + quoted(profile_text(placed))); },
       3},
      {"only the name column changed", [&] { set_row("name = 'Other'"); }, 2},
      {"the name column changed back", [&] { set_row("name = 'Renamed'"); }, 3},
      {"only the profile changed", [&] { set_row("profile_json = " + quoted(profile_text(second))); }, 2},
      {"the name agreeing again, the purpose column not", [&] { set_row("name = 'Second', purpose = 'Else'"); }, 2},
      {"the row whole again", [&] { set_row("purpose = " + quoted(second.brief)); }, 3},
      {"only the creation time changed", [&] { set_row("created_at_unix_ms = 4"); }, 2},
      {"the creation time back", [&] { set_row("created_at_unix_ms = 2"); }, 3},
      {"only the engine column changed", [&] { set_row("engine_json = '\"gemini\"'"); }, 2},
      {"the engine column back", [&] { set_row("engine_json = '\"codex\"'"); }, 3},
      {"a newer profile version", [&] { set_row("profile_schema_version = 2"); }, 2},
      {"the version back", [&] { set_row("profile_schema_version = 1"); }, 3},
      {"the profile no longer JSON", [&] { set_row("profile_json = '{'"); }, 2},
      {"the profile whole again", [&] { set_row("profile_json = " + quoted(profile_text(second))); }, 3},
      {"a legacy row given a profile",
       [&] {
         // The version and the JSON are set in one statement, since a row with just one of them is
         // unreadable.
         exec("UPDATE agents SET profile_schema_version = 1, profile_json = " + quoted(profile_text(legacy)) +
              " WHERE id = '" + legacy.id.to_string() + "'");
       },
       3},
      {"a row removed", [&] { exec("DELETE FROM agents WHERE id = '" + first.id.to_string() + "'"); }, 2},
      {"the removed row back", [&] { create(first); }, 3},
  };
  create(first);
  create(second);
  put_agent(legacy.id.to_string(), legacy.name, "\"codex\"", "", 3, std::nullopt, std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The last listing kept the row as it was before the change.
    const DbResult<AgentProfile> row_afresh = decoded_row_afresh(database(), second.id);
    // The reads of the single row come before this round's listing, which would take in the change
    // and so hide an outdated answer.
    const auto loaded = load_agent_profile(database(), second.id);
    if (row_afresh) {
      ASSERT_TRUE(loaded.has_value() && loaded->has_value());
      EXPECT_EQ(**loaded, *row_afresh);
    } else {
      // The kinds are compared rather than just the failure, so a newer version is not mistaken
      // for damage.
      EXPECT_EQ(error_of(loaded).kind(), row_afresh.error().kind());
    }
    // The temporary guard lives to the end of the full expression, so the connection stays held
    // throughout the call and is released before the next statement asks for one.
    EXPECT_EQ(require_valid_agent_profile(**database().read_lock(), second.id).has_value(), row_afresh.has_value());
    const ReadableAgentProfiles afresh = decoded_afresh(database());
    AgentStoreLog log;
    auto listed = list_readable_agent_profiles(**database().read_lock());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->profiles, afresh.profiles);
    EXPECT_EQ(listed->profiles.size(), c.listed);
    EXPECT_EQ(listed->skipped, afresh.skipped);
    // Checked before the second listing below, which would log a line of its own for the same row.
    EXPECT_EQ(log.matching("agents.unreadable_rows_skipped").size(), afresh.skipped == 0 ? 0u : 1u);
    // Nothing has changed since the listing above, so this one may reuse all it kept and must
    // still give the same profiles.
    auto again = list_agent_profiles(database());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, afresh.profiles);
  }
}

// An unchanged row is listed as the very same profile object, which is what
// lets the window keep what it wrote for it; a changed row as a new one.
TEST_F(AgentStore, AnUnchangedRowIsListedAsTheSameProfileObject) {
  const AgentProfile first = profile_of(chat_testing::chat_id(1), "First", AgentEngine::Codex, 1);
  const AgentProfile second = profile_of(chat_testing::chat_id(2), "Second", AgentEngine::Codex, 2);
  create(first);
  create(second);
  // On an error the closure records a failure and returns an empty list, so each caller asserts
  // the size before indexing.
  const auto listed = [&] {
    auto shared = list_shared_agent_profiles(database());
    EXPECT_TRUE(shared.has_value() && shared->size() == 2);
    return shared.value_or(std::vector<std::shared_ptr<const AgentProfile>>{});
  };
  const auto before = listed();
  ASSERT_EQ(before.size(), 2u);
  const auto again = listed();
  ASSERT_EQ(again.size(), 2u);
  // Addresses are compared, so an equal copy would fail. `before` still owns its objects, which
  // means a new object cannot have been given one of their addresses and pass by chance.
  EXPECT_EQ(again[0].get(), before[0].get());
  EXPECT_EQ(again[1].get(), before[1].get());

  AgentProfile renamed = second;
  renamed.name = "Renamed";
  ASSERT_TRUE(update_agent_profile(database(), renamed).value_or(false));
  const auto after = listed();
  ASSERT_EQ(after.size(), 2u);
  // An update of the second row must not replace the object of its unchanged neighbour.
  EXPECT_EQ(after[0].get(), before[0].get());
  EXPECT_NE(after[1].get(), before[1].get());
  EXPECT_EQ(*after[1], renamed);
  EXPECT_EQ(*before[1], second) << "a profile handed out never changes";
}

// Two databases holding different rows under one id, listed in turn, each
// list their own.
TEST_F(AgentStore, ListingsOfTwoDatabasesWithOneIdListTheirOwnRows) {
  auto other = Database::open(dir_ / "other.sqlite3");
  ASSERT_TRUE(other.has_value());
  const AgentProfile here = profile_of(chat_testing::chat_id(7), "Here");
  // The copy shares the id and the creation time and differs only in its name, so anything kept by
  // id alone would give one database the other's profile.
  AgentProfile there = here;
  there.name = "There";
  create(here);
  ASSERT_TRUE(create_agent_profile(*other, there).has_value());
  // The second round lists each database again after the other has been listed, so rows kept from
  // either one get their chance to leak into the other.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(list_agent_profiles(database()).value_or(std::vector<AgentProfile>{}), std::vector<AgentProfile>{here});
    EXPECT_EQ(list_agent_profiles(*other).value_or(std::vector<AgentProfile>{}), std::vector<AgentProfile>{there});
  }
}

// A profile whose JSON is exactly `bytes` long (about the limit): 64 places
// of quote marks, which the JSON doubles, and a brief that makes up the rest.
AgentProfile profile_of_json_size(const core::Uuid& id, std::size_t bytes) {
  AgentProfile profile = profile_of(id, "Heavy");
  const auto places = [&](std::size_t quotes) {
    profile.places.clear();
    // Numbers 10 to 73 give 64 places. Having two digits throughout, they make the paths distinct
    // but equally long.
    for (int n = 10; n < 74; ++n) profile.places.push_back("/" + std::string(quotes, '"') + "/p" + std::to_string(n));
  };
  profile.brief.clear();
  places(0);
  const std::size_t empty = profile_text(profile).size();
  // One more quote in each of 64 places adds 128 bytes, as each is escaped to two. The division
  // leaves a rest of 0 to 127, so the brief comes to between 2,000 and 2,127 bytes, well under its
  // limit of 4,000. If `empty` were 1,000 and `bytes` 524,288, there would be 4,072 quotes a place
  // and a brief of 2,072.
  places((bytes - 2'000 - empty) / 128);
  // The argument is worked out before the assignment, so the size is taken with the brief still
  // empty. Each 'b' then adds exactly one byte.
  profile.brief.assign(bytes - profile_text(profile).size(), 'b');
  return profile;
}

TEST_F(AgentStore, TheProfileSizeLimitHoldsOnWriteAndOnRead) {
  const core::Uuid id = *core::Uuid::parse(kAgentId);
  const AgentProfile largest = profile_of_json_size(id, kMaxAgentProfileBytes);
  // The helper's result is checked first, since the tests on either side of the limit mean
  // something only if the sizes are exact to the byte.
  ASSERT_EQ(profile_text(largest).size(), kMaxAgentProfileBytes);
  const AgentProfile too_large = profile_of_json_size(id, kMaxAgentProfileBytes + 1);
  ASSERT_EQ(profile_text(too_large).size(), kMaxAgentProfileBytes + 1);

  EXPECT_EQ(kind_of(error_of(encode_agent_profile(too_large))),
            "The agent profile exceeds the safe persistence limit.");
  EXPECT_EQ(kind_of(error_of(create_agent_profile(database(), too_large))),
            "The agent profile exceeds the safe persistence limit.");
  // The refusal comes from encoding, before any transaction begins, so no row is left behind.
  EXPECT_EQ(count("SELECT count(*) FROM agents"), 0);

  create(largest);
  auto loaded = load_agent_profile(database(), id);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, largest);

  // A row over the limit (the table refuses one; an older file may hold it).
  exec("DELETE FROM agents");
  // The columns are taken from the same profile as the JSON, so they agree, and the size is the
  // only thing wrong with the row.
  put_profile_row(too_large, profile_text(too_large));
  EXPECT_EQ(kind_of(error_of(load_agent_profile(database(), id))), "unreadable");
}

TEST_F(AgentStore, CreatingStoresOneRowAndRefusesATakenIdAndThe2001stAgent) {
  core::ManualClock clock(1'700'000'123'456);
  // The blanks around the name are trimmed before it is stored, so the summary and the row both
  // say "Ada".
  auto created = create_agent(database(), {" Ada ", AgentEngine::Codex, "Line one\nline two", std::nullopt}, clock);
  ASSERT_TRUE(created.has_value()) << created.error().sentence();
  EXPECT_EQ(created->name, "Ada");
  EXPECT_EQ(created->created_at_unix_ms, 1'700'000'123'456);
  auto stored = load_agent_profile(database(), created->id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(AgentProfile::summary(**stored), *created);
  EXPECT_EQ(agent_row(created->id), "Ada|\"codex\"|Line one\nline two|1700000123456|1|" + profile_text(**stored));

  // A clock before the epoch is raised to 0: the larger of -5 and 0 is stored.
  core::ManualClock before_epoch(-5);
  auto early = create_agent(database(), {"Early", AgentEngine::Codex, "", std::nullopt}, before_epoch);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->created_at_unix_ms, 0);

  EXPECT_EQ(kind_of(error_of(create_agent(database(), {"   ", AgentEngine::Codex, "", std::nullopt}, clock))),
            "Agent names must be 1 to 80 visible characters.");
  // One visible character the table would count as many.
  std::string accented = "a";
  // Each round adds U+0301, a combining accent of two bytes, to the same letter. The brief stays
  // one visible character, which the profile accepts, but has 4,001 code points, one over what the
  // table takes.
  for (int i = 0; i < 4'000; ++i) accented += "\xCC\x81";
  EXPECT_EQ(kind_of(error_of(create_agent(database(), {"Accent", AgentEngine::Codex, accented, std::nullopt}, clock))),
            "This agent's name or brief has too many characters to store. Shorten it.");

  const std::string row_before = agent_row(created->id);
  // Keeps the stored id but changes the name, so an insert that overwrote the row would show in
  // the comparison below.
  AgentProfile again = **stored;
  again.name = "Other";
  EXPECT_EQ(kind_of(error_of(create_agent_profile(database(), again))),
            "An agent with this identifier already exists.");
  EXPECT_EQ(agent_row(created->id), row_before);

  // Fill up to the limit with rows of an older build.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
      "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) "
      "SELECT printf('00000000-0000-4000-8000-%012d', i), 'Agent ' || i, '\"codex\"', '', i FROM n");
  // The recursion runs from 3 to 1999, which makes 1,997 rows; with Ada and Early that is 1,999.
  // The count also shows that the refused creations above stored nothing.
  ASSERT_EQ(count("SELECT count(*) FROM agents"), 1'999);
  // The count is read before the insert and refused from 2,000 on: this call sees 1,999 and goes
  // through, the next sees 2,000 and does not.
  ASSERT_TRUE(create_agent(database(), {"The 2,000th", AgentEngine::Codex, "", std::nullopt}, clock).has_value());
  EXPECT_EQ(kind_of(error_of(create_agent(database(), {"One more", AgentEngine::Codex, "", std::nullopt}, clock))),
            "You already have 2,000 agents, the most Velmora keeps. Delete one before creating another.");
  EXPECT_EQ(count("SELECT count(*) FROM agents"), 2'000);
}

}  // namespace
}  // namespace vz::persistence::agent_store_test
