// The rail's arrangement of Agents on a real main database file: the merge
// of the stored document with the Agents that exist, moves and pins, and
// what happens to a stored document that cannot be used.

#include "persistence/agents/agent_order.hpp"

#include <gtest/gtest.h>

#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence::agent_order_test {
namespace {

using domain::AgentProfile;
using vz::testing::error_of;

// Reduces an error to a short word, so that expectations can tell unreadable from newer without
// depending on the wording. An InvalidRequest keeps its own sentence, because the tests tell one
// refusal from another by it.
std::string sentence_of(const AppError& error) {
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

// The helpers turn each outcome into one string that holds names, pins and positions. move and pin
// each fill one of the two optional arguments of arrange and leave the other empty, so a test
// changes one thing at a time.
class AgentOrder : public chat_testing::ChatStoreFile {
 protected:
  // An Agent named `name` created at `created`; ids follow the names, so
  // "A" < "B" in id order too.
  core::Uuid add(std::string name, std::int64_t created) {
    const core::Uuid id = id_of(name);
    auto profile = AgentProfile::create(id, name, domain::AgentEngine::Codex, "", created);
    EXPECT_TRUE(profile.has_value());
    EXPECT_TRUE(create_agent_profile(database(), *profile).has_value());
    return id;
  }
  // Spells the name's bytes in hex and pads with zeros to 12 digits: "A" is 0x41 and gives an id
  // ending in 410000000000. Only the first six bytes count, so names used together must differ
  // within them.
  static core::Uuid id_of(std::string_view name) {
    std::string hex;
    for (char c : name) hex += fmt_hex(static_cast<unsigned char>(c));
    hex.resize(12, '0');
    return *core::Uuid::parse("00000000-0000-4000-8000-" + hex);
  }
  static std::string fmt_hex(unsigned char c) {
    constexpr char kDigits[] = "0123456789abcdef";
    return {kDigits[c >> 4], kDigits[c & 15]};
  }

  // "P* 0, C 0, A 1": name, a star when pinned, and the order.
  static std::string shown(const DbResult<std::vector<ArrangedAgentSummary>>& list) {
    // A failure becomes text too, so a test compares success and refusal with the same EXPECT_EQ.
    if (!list) return "error: " + sentence_of(list.error());
    std::string out;
    for (const ArrangedAgentSummary& agent : *list) {
      if (!out.empty()) out += ", ";
      out += agent.name + (agent.pinned ? "*" : "") + " " + std::to_string(agent.order);
    }
    return out;
  }
  std::string listed() { return shown(agent_order::list(database())); }
  std::string move(std::string_view name, std::uint32_t to) {
    return shown(agent_order::arrange(database(), id_of(name), std::nullopt, to));
  }
  std::string pin(std::string_view name, bool pinned) {
    return shown(agent_order::arrange(database(), id_of(name), pinned, std::nullopt));
  }
  // Plants a row directly by SQL, so a test can store text that the store itself would not write.
  // The version is that of the row's column and is independent of the schemaVersion inside the
  // text.
  void store_document(std::string_view json, std::int64_t version = 1) {
    auto guard = database().lock();
    ASSERT_TRUE(guard.has_value());
    // Lifts the table's CHECK constraints on this connection while the row is planted, and the
    // last statement puts them back. Without this a constraint could refuse the damaged text
    // before the store meets it.
    vz::persistence::testing::exec(**guard, "PRAGMA ignore_check_constraints = ON");
    auto insert = (*guard)->prepare(
        "INSERT INTO documents (key, schema_version, document_json, updated_at_unix_ms) VALUES "
        "('agent-arrangement', ?1, ?2, 77) ON CONFLICT(key) DO UPDATE SET schema_version = excluded.schema_version, "
        "document_json = excluded.document_json");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all(version, json).has_value());
    ASSERT_TRUE(insert->run().has_value());
    vz::persistence::testing::exec(**guard, "PRAGMA ignore_check_constraints = OFF");
  }
  std::string stored() { return text("SELECT document_json FROM documents WHERE key = 'agent-arrangement'"); }
  std::int64_t stored_rows() { return count("SELECT count(*) FROM documents WHERE key = 'agent-arrangement'"); }
  std::int64_t set_aside() {
    return count(
        "SELECT count(*) FROM quarantined_documents WHERE source_key = 'agent-arrangement' AND "
        "reason_code = 'invalid_agent_arrangement'");
  }
  // Spells an entry exactly as the store is expected to write it, with this member order and no
  // spaces, since the tests compare it with the stored text byte by byte.
  static std::string entry(std::string_view name, bool pinned, int order) {
    return R"({"id":")" + id_of(name).to_string() + R"(","pinned":)" + (pinned ? "true" : "false") + R"(,"order":)" +
           std::to_string(order) + "}";
  }
  static std::string document(std::initializer_list<std::string> entries) {
    std::string out = R"({"schemaVersion":1,"entries":[)";
    bool first = true;
    for (const std::string& e : entries) {
      out += (first ? "" : ",") + e;
      first = false;
    }
    return out + "]}";
  }
};

TEST_F(AgentOrder, TheWorkedExample) {
  add("A", 1);
  add("B", 2);
  add("C", 3);
  add("P", 4);
  // With no stored document the Agents stand by creation time.
  EXPECT_EQ(listed(), "A 0, B 1, C 2, P 3");
  EXPECT_EQ(stored_rows(), 0) << "reading never writes";
  EXPECT_EQ(pin("P", true), "P* 0, A 0, B 1, C 2");
  // Positions count from 0 within a group, so 0 puts C first among the unpinned and leaves P ahead
  // of it.
  EXPECT_EQ(move("C", 0), "P* 0, C 0, A 1, B 2");
  EXPECT_EQ(pin("B", true), "P* 0, B* 1, C 0, A 1");
  // P leaves the pinned group and joins the end of the unpinned one, behind A, and does not return
  // to an earlier place. B moves up from 1 to 0.
  EXPECT_EQ(pin("P", false), "B* 0, C 0, A 1, P 2");
  EXPECT_EQ(listed(), "B* 0, C 0, A 1, P 2");
  // The document lists the pinned group first, each group in its shown order, and the orders start
  // again at 0 for the second group.
  EXPECT_EQ(stored(),
            document({entry("B", true, 0), entry("C", false, 0), entry("A", false, 1), entry("P", false, 2)}));
  EXPECT_EQ(count("SELECT updated_at_unix_ms FROM documents WHERE key = 'agent-arrangement'"), 0);
}

TEST_F(AgentOrder, MovesWithinTheGroup) {
  // All four share one creation time, so their ids decide the order A, B, C, D.
  for (const char* name : {"A", "B", "C", "D"}) add(name, 1);
  add("P", 9);
  ASSERT_EQ(pin("P", true), "P* 0, A 0, B 1, C 2, D 3");
  const struct {
    const char* agent;
    std::uint32_t to;
    const char* after;
  } moves[] = {
      {"A", 3, "P* 0, B 0, C 1, D 2, A 3"},  // the size of the group without it: the end
      {"A", 4, "error: The agent position is invalid."},
      {"A", 0, "P* 0, A 0, B 1, C 2, D 3"},
      {"C", 2, "P* 0, A 0, B 1, C 2, D 3"},  // its own place
      {"P", 0, "P* 0, A 0, B 1, C 2, D 3"},
      {"P", 1, "error: The agent position is invalid."},
      {"Z", 0, "error: The agent no longer exists."},
  };
  // The cases build on each other: each starts from the order the one before it left. The first
  // sends A to the end, and the third brings it back.
  for (const auto& m : moves) {
    SCOPED_TRACE(std::string(m.agent) + " to " + std::to_string(m.to));
    EXPECT_EQ(move(m.agent, m.to), m.after);
  }
  // A nil id is refused with a sentence of its own, unlike a well-formed id that no Agent has,
  // such as that of "Z" above.
  EXPECT_EQ(shown(agent_order::arrange(database(), core::Uuid{}, std::nullopt, 0)),
            "error: The agent identifier is invalid.");
}

TEST_F(AgentOrder, PinsJoinTheEndOfTheirNewGroupAndAnUnchangedFlagWritesNothing) {
  add("A", 1);
  add("B", 2);
  add("C", 3);
  // B is not pinned to begin with, so this is no change and no row appears.
  EXPECT_EQ(pin("B", false), "A 0, B 1, C 2");
  EXPECT_EQ(stored_rows(), 0);
  EXPECT_EQ(pin("C", true), "C* 0, A 0, B 1");
  add("D", 4);  // not in the document yet
  const std::string before = stored();
  EXPECT_EQ(pin("C", true), "C* 0, A 0, B 1, D 2");
  EXPECT_EQ(stored(), before) << "the same flag writes nothing, even when the merge differs";
  // This flag does change, so the whole merge is stored, and D gets its first stored place.
  EXPECT_EQ(pin("A", true), "C* 0, A* 1, B 0, D 1");
  // C goes behind D although it is older: a change of group goes by arrival, not by creation time.
  EXPECT_EQ(pin("C", false), "A* 0, B 0, D 1, C 2");
}

TEST_F(AgentOrder, TheMergeFollowsTheAgentsThatExist) {
  add("B", 3);
  add("A", 3);  // the same time: id order
  add("X", 5);
  add("Y", 4);
  EXPECT_EQ(listed(), "A 0, B 1, Y 2, X 3");

  // The stored order 7 only ranks X within its group. The listing numbers each group anew, so X
  // shows as 0.
  store_document(document({entry("X", true, 7)}));
  EXPECT_EQ(listed(), "X* 0, A 0, B 1, Y 2");

  // Y and X tie at 1, and Y was created at 4, before X at 5. "Gone" has no Agent and takes no
  // place, so Y shows as 0. A and B are older than both but have no entry, so they follow.
  store_document(document({entry("Y", false, 1), entry("X", false, 1), entry("Gone", false, 0)}));
  EXPECT_EQ(listed(), "Y 0, X 1, A 2, B 3") << "equal orders: the older first; unplaced after placed";

  // The move stores the merged list and not the old document with one edit, which is how the entry
  // without an Agent disappears.
  EXPECT_EQ(move("A", 0), "A 0, Y 1, X 2, B 3");
  EXPECT_EQ(stored().find(id_of("Gone").to_string()), std::string::npos) << "a deleted Agent's entry goes";
}

TEST_F(AgentOrder, AnAgentThatCannotBeReadIsNeitherListedNorMoved) {
  add("A", 1);
  add("B", 2);
  // The row still exists after this update, yet the listing leaves it out, and both kinds of
  // change answer as if the Agent had been deleted.
  exec("UPDATE agents SET name = 'Renamed' WHERE id = '" + id_of("B").to_string() + "'");
  EXPECT_EQ(listed(), "A 0");
  EXPECT_EQ(move("B", 0), "error: The agent no longer exists.");
  EXPECT_EQ(pin("B", true), "error: The agent no longer exists.");
}

TEST_F(AgentOrder, AStoredDocumentThatCannotBeUsedIsSetAsideOnceAndTheOrderRebuilt) {
  add("A", 1);
  add("B", 2);
  add("C", 3);
  std::string thousands = R"({"schemaVersion":1,"entries":[)";
  // One entry over the limit, each built in the valid form, so that the number of entries is what
  // makes the document unusable.
  for (int i = 0; i < 2'001; ++i) {
    thousands += std::string(i == 0 ? "" : ",") + R"({"id":")" + chat_testing::chat_id(10'000 + i).to_string() +
                 R"(","pinned":false,"order":0})";
  }
  thousands += "]}";
  std::string padded = document({entry("C", true, 0)});
  // Trailing spaces are legal in JSON, so this stays a well-formed document and fails by its size,
  // one byte over the limit.
  padded.append(agent_order::kMaxDocumentBytes + 1 - padded.size(), ' ');
  const struct {
    const char* name;
    std::string text;
  } damaged[] = {
      {"the same id twice", document({entry("C", true, 0), entry("C", false, 1)})},
      {"the nil id", document({R"({"id":"00000000-0000-0000-0000-000000000000","pinned":true,"order":0})"})},
      {"a member of another name", R"({"schemaVersion":1,"entries":[],"colour":"red"})"},
      {"a member missing", R"({"schemaVersion":1})"},
      {"schemaVersion 0", R"({"schemaVersion":0,"entries":[]})"},
      {"a wrong type", R"({"schemaVersion":1,"entries":[{"id":"x","pinned":1,"order":0}]})"},
      {"no JSON", "C first"},
      {"an empty text", ""},
      {"more than 2,000 entries", thousands},
      {"262,145 bytes", padded},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    // Emptied for each case, so that the count of 1 below belongs to this document alone.
    exec("DELETE FROM quarantined_documents");
    store_document(d.text);
    {
      auto guard = database().read_lock();
      ASSERT_TRUE(guard.has_value());
      EXPECT_EQ(sentence_of(error_of(agent_order::read(**guard))), "unreadable") << "a reader never sets aside";
    }
    // Draws off notices left from before, so the one checked below comes from the listing that
    // follows.
    database().held_notices().take();
    EXPECT_EQ(listed(), "A 0, B 1, C 2");
    EXPECT_EQ(set_aside(), 1);
    EXPECT_EQ(text("SELECT document_json FROM quarantined_documents"), d.text);
    EXPECT_EQ(stored_rows(), 0);
    EXPECT_EQ(database().held_notices().take(), std::vector<RecoveryNotice>{agent_order::kRecoveredNotice});
    // The damaged row is gone by now, so a second listing finds no document and has nothing to
    // report.
    EXPECT_EQ(listed(), "A 0, B 1, C 2");
    EXPECT_TRUE(database().held_notices().take().empty()) << "told once";
  }

  // A change meets the damage first: it sets the row aside and goes on.
  exec("DELETE FROM quarantined_documents");
  store_document(R"({"schemaVersion":1,"entries":[],"colour":"red"})");
  EXPECT_EQ(pin("B", true), "B* 0, A 0, C 1");
  EXPECT_EQ(set_aside(), 1);
  EXPECT_EQ(stored(), document({entry("B", true, 0), entry("A", false, 0), entry("C", false, 1)}));
  EXPECT_EQ(database().held_notices().take(), std::vector<RecoveryNotice>{agent_order::kRecoveredNotice});

  // Even a change that writes nothing keeps the damage set aside.
  store_document("C first");
  // B's pin went with the damaged document, so it counts as unpinned already and the call changes
  // nothing.
  EXPECT_EQ(pin("B", false), "A 0, B 1, C 2");
  EXPECT_EQ(stored_rows(), 0);
  // The table was not emptied between the two damaged documents, so both are counted.
  EXPECT_EQ(set_aside(), 2);
}

TEST_F(AgentOrder, AnOlderDatabaseWithMoreAgentsThanADocumentPlacesIsStillListed) {
  // An older build capped nothing: 2,003 Agents, 2,000 of them created
  // between A and B.
  add("A", 1);
  add("B", 3);
  add("C", 4);
  // One transaction around the inserts spares a commit for each of the 2,000 rows.
  exec("BEGIN");
  for (int i = 0; i < 2'000; ++i) {
    exec("INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) VALUES ('" +
         chat_testing::chat_id(20'000 + i).to_string() + "', 'Scout', '\"codex\"', '', 2)");
  }
  exec("COMMIT");
  store_document(document({entry("C", true, 0), entry("B", false, 0)}));
  const std::string before = stored();

  auto listing = agent_order::list(database());
  ASSERT_TRUE(listing.has_value()) << sentence_of(listing.error());
  ASSERT_EQ(listing->size(), 2'003u);
  // The stored places still hold; the Agents without one follow, oldest first.
  EXPECT_EQ(shown(std::vector(listing->begin(), listing->begin() + 3)), "C* 0, B 0, A 1");
  // Of 2,003 Agents one is pinned. The other 2,002 are numbered from 0, so the last has 2,001.
  EXPECT_EQ(listing->back().order, 2'001u);
  {
    auto guard = database().read_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(agent_order::read(**guard).value_or(std::vector<ArrangedAgentSummary>{}).size(), 2'003u);
  }

  // A change would store more entries than a document may hold: refused,
  // and the stored order is kept as it was. A pin flag already set writes
  // nothing and answers the listing.
  const std::string refused =
      "error: You have more than 2,000 agents, the most Velmora can arrange. Delete some before moving or pinning "
      "one.";
  EXPECT_EQ(move("B", 1), refused);
  EXPECT_EQ(pin("A", true), refused);
  EXPECT_EQ(pin("C", true).substr(0, 15), "C* 0, B 0, A 1,");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0);

  // Back at 2,000 Agents, changes work again.
  exec(
      "DELETE FROM agents WHERE created_at_unix_ms = 2 AND rowid IN (SELECT rowid FROM agents WHERE "
      "created_at_unix_ms = 2 LIMIT 3)");
  // Three of the 2,003 Agents are gone, which leaves exactly 2,000: the limit itself is still
  // allowed.
  auto moved = agent_order::arrange(database(), id_of("A"), std::nullopt, 0);
  ASSERT_TRUE(moved.has_value()) << sentence_of(moved.error());
  EXPECT_EQ(shown(std::vector(moved->begin(), moved->begin() + 3)), "C* 0, A 0, B 1");
}

TEST_F(AgentOrder, ANewerDocumentIsNeverTouched) {
  add("A", 1);
  const struct {
    const char* name;
    std::string text;
    std::int64_t version;
  } newer[] = {
      {"a newer row", document({}), 2},
      {"a newer text", R"({"schemaVersion":2,"entries":[]})", 1},
      {"a newer text with members this build does not know", R"({"schemaVersion":3,"groups":[]})", 1},
  };
  // Either version marks a document as newer, the row's or the one in the text. The last case
  // shows that unknown members do not turn a newer text into a damaged one.
  for (const auto& n : newer) {
    SCOPED_TRACE(n.name);
    store_document(n.text, n.version);
    EXPECT_EQ(listed(), "error: newer");
    EXPECT_EQ(move("A", 0), "error: newer");
    EXPECT_EQ(pin("A", true), "error: newer");
    // The text must survive the listing and both refused changes unaltered, so that the newer
    // build finds its own document again.
    EXPECT_EQ(stored(), n.text);
    EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0);
  }
}

TEST_F(AgentOrder, TheJsonFormOfAnArrangedAgent) {
  // The avatar is empty here, and the JSON below has no avatar member at all, not a null one.
  ArrangedAgentSummary agent{"Ada", "Writes", id_of("A"), 12, std::nullopt, domain::AgentEngine::OpenCode, 3, true};
  EXPECT_EQ(
      core::write_json(to_json(agent)),
      R"({"id":")" + id_of("A").to_string() +
          R"(","name":"Ada","engine":"open-code","purpose":"Writes","createdAtUnixMs":12,"pinned":true,"order":3})");
  agent.avatar = domain::AgentAvatarChoice{domain::AgentAvatarForm::Hex, 7, domain::AgentAvatarEyes::Dot};
  // Once chosen, the avatar stands between purpose and createdAtUnixMs.
  EXPECT_NE(core::write_json(to_json(agent))
                .find(R"("purpose":"Writes","avatar":{"form":"hex","swatch":7,"eyes":"dot"},"createdAtUnixMs")"),
            std::string::npos);
}

}  // namespace
}  // namespace vz::persistence::agent_order_test
