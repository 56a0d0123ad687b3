/*
 * Exercises the board document from its creation through loading, lookup and replacement, and then
 * the small helpers for statuses, time stamps and ids. The loading tests build a board with the
 * shared support helpers, change one thing and pass a copy to `from_value`, so an outcome can be
 * traced to that change. Others write through the mutable `value()` instead, which puts a document
 * in place without the loading checks and reaches states that `from_value` would refuse. No test
 * depends on another, since each builds its own documents.
 */
#include "libs/tickets/workspace.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "libs/core/timestamp.hpp"
#include "libs/tickets/ticket_test_support.hpp"

namespace vz::tickets {
namespace {

using namespace vz::tickets::testing;

TEST(Workspace, TheDefaultDocumentIsValidAndNewEachTime) {
  Json first = Workspace::create().value();
  Json second = Workspace::create().value();
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(first["name"], "My tasks");
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["nextNumber"], 1);
  EXPECT_EQ(first["schemaVersion"], 1);
  for (const char* collection : {"issues", "comments", "history", "projects", "labels", "receipts", "connections"}) {
    EXPECT_EQ(first[collection], Json::array()) << collection;
  }
  // `first` is an lvalue, so `from_value` receives a copy and the encoding below still sees the
  // whole document.
  EXPECT_TRUE(Workspace::from_value(first).has_value());
  // Pins members to ascending name order in the encoded text: `comments`, `connections` and
  // `history` come before `id`. The prefix stops at the opening quote of the id because its value
  // is random.
  EXPECT_TRUE(encode(first)->starts_with(R"({"comments":[],"connections":[],"history":[],"id":")"));
}

struct DocumentCase {
  std::string name;
  std::function<void(Json&)> change;
  bool valid;
};

// Each case changes a valid two-task board; `from_value` must accept or refuse it.
TEST(Workspace, FromValueChecksTheDocumentShape) {
  // The cases pin both sides of each bound. The largest revision is 2^53 - 2, so 2^53 - 1 is
  // refused although a double still holds it exactly. Schema 1.0 equals 1 as a number but fails
  // for not being an integer. A workspace id may be braced, upper-case or without hyphens, yet the
  // `urn:uuid:` form is refused. A name of two blanks counts as empty.
  const DocumentCase cases[] = {
      {"unchanged", [](Json&) {}, true},
      {"schema 1.0", [](Json& d) { d["schemaVersion"] = 1.0; }, false},
      {"schema 2", [](Json& d) { d["schemaVersion"] = 2; }, false},
      {"schema as text", [](Json& d) { d["schemaVersion"] = "1"; }, false},
      {"no schema", [](Json& d) { d.erase("schemaVersion"); }, false},
      {"largest revision", [](Json& d) { d["revision"] = kLargestRevision; }, true},
      {"revision past the largest", [](Json& d) { d["revision"] = kLargestRevision + 1; }, false},
      {"revision 0", [](Json& d) { d["revision"] = 0; }, false},
      {"next number 0", [](Json& d) { d["nextNumber"] = 0; }, false},
      {"next number past the largest", [](Json& d) { d["nextNumber"] = kLargestRevision + 1; }, false},
      {"braced workspace id", [](Json& d) { d["id"] = "{67E55044-10B1-426F-9247-BB680E5FE0C8}"; }, true},
      {"urn workspace id", [](Json& d) { d["id"] = "urn:uuid:67e5504410b1426f9247bb680e5fe0c8"; }, false},
      {"simple workspace id", [](Json& d) { d["id"] = "67e5504410b1426f9247bb680e5fe0c8"; }, true},
      {"workspace id not a uuid", [](Json& d) { d["id"] = "workspace"; }, false},
      {"collection not an array", [](Json& d) { d["labels"] = Json::object(); }, false},
      {"collection missing", [](Json& d) { d.erase("connections"); }, false},
      {"element not an object", [](Json& d) { d["history"].push_back(1); }, false},
      {"repeated comment id",
       [](Json& d) {
         // Pushed twice unchanged, so two elements share the id `c`; its `issueId` names a task
         // that is on the board.
         Json comment = json(R"({"id":"c","issueId":"ZTH-1","author":"You","body":"hi","createdAt":"t","revision":1})");
         d["comments"].push_back(comment);
         d["comments"].push_back(comment);
       },
       false},
      {"unknown members are kept",
       [](Json& d) {
         d["futureMember"] = Json::object({{"x", 1}});
       },
       true},
      {"empty name", [](Json& d) { d["name"] = "  "; }, false},
      {"name of 160 bytes", [](Json& d) { d["name"] = std::string(160, 'n'); }, true},
      {"name of 161 bytes", [](Json& d) { d["name"] = std::string(161, 'n'); }, false},
  };
  for (const DocumentCase& c : cases) {
    // Built anew in each round, because `change` edits the document in place and would otherwise
    // carry over into the next case.
    Json document = board_with({task_record(1), task_record(2)});
    c.change(document);
    auto loaded = Workspace::from_value(document);
    // An empty optional stands for expected success; each refused shape must give the same error,
    // `RecoveryRequired`.
    expect_outcome(loaded, c.valid ? std::nullopt : std::optional(Error::RecoveryRequired), c.name);
  }
}

TEST(Workspace, TaskIdentifiersAreZthAndAPlainNumberBelowNextNumber) {
  struct Case {
    std::string id;
    std::uint64_t next_number;
    bool valid;
  };
  // With next number 8, task 7 fits; with next number 7 it does not, as that number is still to be
  // given out. `07` and `+7` would read as 7 in a lenient parser and must fail as spellings. The
  // last id holds 2^64, one more than a 64-bit unsigned integer can store, so it must be refused
  // and not wrap to 0.
  const Case cases[] = {
      {"ZTH-7", 8, true},   {"ZTH-7", 7, false},  {"ZTH-0", 8, false},
      {"ZTH-07", 8, false}, {"ZTH-+7", 8, false}, {"zth-7", 8, false},
      {"ZTH-", 8, false},   {"ZTH-7x", 8, false}, {"ZTH-18446744073709551616", kLargestRevision, false},
  };
  for (const Case& c : cases) {
    Json task = task_record(1);
    task["id"] = c.id;
    Json document = board_with({task});
    // Set after the board is built, so that the case's own value is the one checked.
    document["nextNumber"] = c.next_number;
    EXPECT_EQ(Workspace::from_value(document).has_value(), c.valid) << c.id << " next " << c.next_number;
  }
}

TEST(Workspace, FindMatchesIdsExactlyAndNamesIgnoringCase) {
  Json roadmap = named_record("Roadmap");
  Json document = board_with({task_record(7)});
  document["projects"].push_back(roadmap);
  auto workspace = Workspace::from_value(document);
  ASSERT_TRUE(workspace.has_value());

  EXPECT_EQ(workspace->find("issues", "ZTH-7")->at("id"), "ZTH-7");
  EXPECT_EQ(workspace->find("issues", text_of(document["issues"][0]["uuid"]))->at("id"), "ZTH-7");
  // Letter case is ignored for names only; an id in the wrong case finds nothing.
  EXPECT_EQ(failure(workspace->find("issues", "zth-7")), Error::NotFound);
  EXPECT_EQ(workspace->find("projects", "ROADMAP")->at("id"), roadmap["id"]);
  EXPECT_EQ(workspace->find("projects", "roadmap")->at("id"), roadmap["id"]);
  // Names match as a whole, so a prefix finds nothing. An absent collection, as below, acts like
  // an empty one and gives the same error.
  EXPECT_EQ(failure(workspace->find("projects", "Road")), Error::NotFound);
  EXPECT_EQ(failure(workspace->find("nothing", "x")), Error::NotFound);
}

TEST(Workspace, FindPrefersIdsThenEarlierRecordsAndReportsAmbiguousNames) {
  Json document = Workspace::create().value();
  Json first = json(R"({"id":"a","name":"Agent","readOnly":false,"createdAt":"t","revokedAt":null})");
  Json second = json(R"({"id":"b","name":"agent","uuid":"a","readOnly":false,"createdAt":"t","revokedAt":null})");
  Json third = json(R"({"id":"Agent","name":"other","readOnly":false,"createdAt":"t","revokedAt":null})");
  document["connections"] = Json::array({first, second, third});
  Workspace workspace = Workspace::create();
  // Assigned directly, so the lookup alone is under test and the loading checks play no part.
  workspace.value() = document;
  // `a` is the id of the first record and the uuid of the second; the first is returned. `Agent`
  // is the third record's id and also matches two names, but ids are tried before names. `AGENT`
  // is no id or uuid, so both names match and the lookup is ambiguous.
  EXPECT_EQ(workspace.find("connections", "a")->at("id"), "a");
  EXPECT_EQ(workspace.find("connections", "Agent")->at("id"), "Agent");
  EXPECT_EQ(failure(workspace.find("connections", "AGENT")), Error::AmbiguousReference);
}

TEST(Workspace, PutReplacesInPlaceOrAppends) {
  Workspace workspace = Workspace::create();
  workspace.put("labels", json(R"({"id":"x","name":"one"})"));
  workspace.put("labels", json(R"({"id":"y","name":"two"})"));
  // Five puts leave three records. This one finds `x` at index 0 and replaces it there, ahead of
  // `y`. The record without an id is appended, and the one with a null id then replaces it,
  // because an absent id counts as null.
  workspace.put("labels", json(R"({"id":"x","name":"three"})"));
  workspace.put("labels", json(R"({"name":"no id"})"));
  workspace.put("labels", json(R"({"id":null,"name":"null id"})"));
  EXPECT_EQ(workspace.value()["labels"],
            json(R"([{"id":"x","name":"three"},{"id":"y","name":"two"},{"name":"null id","id":null}])"));
}

TEST(Workspace, RecordsAndRevisionReadMembersLeniently) {
  Workspace workspace = Workspace::create();
  workspace.value()["issues"] = "not an array";
  // A negative number is an integer but no revision, so the reader gives nothing instead of a
  // wrapped unsigned value.
  workspace.value()["revision"] = -3;
  EXPECT_TRUE(workspace.records("issues").empty());
  EXPECT_TRUE(workspace.records("absent").empty());
  EXPECT_FALSE(workspace.revision().has_value());
}

TEST(Workspace, StatusesReadTheirExactNames) {
  ASSERT_EQ(ticket_statuses().size(), 7u);
  EXPECT_EQ(status_from_wire("In Progress"), TicketStatus::InProgress);
  EXPECT_EQ(status_type(TicketStatus::InReview), "started");
  EXPECT_FALSE(status_from_wire("in progress").has_value());
  EXPECT_FALSE(status_from_wire("In Progress ").has_value());
  // Round trip over all seven statuses: a name changed on one side only would fail here.
  for (TicketStatus status : ticket_statuses()) EXPECT_EQ(status_from_wire(status_name(status)), status);
}

TEST(Workspace, TimeStampsHaveThreeFractionDigitsAndUtc) {
  EXPECT_EQ(core::format_timestamp(1'700'000'000'000), "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(core::format_timestamp(1'700'000'000'007), "2023-11-14T22:13:20.007Z");
  EXPECT_EQ(core::format_timestamp(0), "1970-01-01T00:00:00.000Z");
  std::string now = workspace::timestamp();
  EXPECT_EQ(now.size(), 24u);
  EXPECT_TRUE(now.ends_with('Z'));
  // The fraction is kept in nanoseconds: .007 s becomes 7,000,000. In the next line the offset is
  // subtracted, so 23:13:20 at +01:00 is 22:13:20 UTC, the same second.
  EXPECT_EQ(core::parse_timestamp("2023-11-14T22:13:20.007Z"), (core::Instant{1'700'000'000, 7'000'000}));
  EXPECT_EQ(core::parse_timestamp("2023-11-14T23:13:20+01:00"), (core::Instant{1'700'000'000, 0}));
  // A time without a zone names no single instant and is refused, as is a day that the calendar
  // lacks.
  EXPECT_FALSE(core::parse_timestamp("2023-11-14T22:13:20").has_value());
  EXPECT_FALSE(core::parse_timestamp("2023-02-30T22:13:20Z").has_value());
  // 2024 is a leap year and 2023 is not. The canonical form also needs two-digit months and days
  // and nothing after them.
  EXPECT_TRUE(core::is_canonical_date("2024-02-29"));
  EXPECT_FALSE(core::is_canonical_date("2023-02-29"));
  EXPECT_FALSE(core::is_canonical_date("2024-2-5"));
  EXPECT_FALSE(core::is_canonical_date("2024-02-05 "));
}

TEST(Workspace, UuidsAreRandomVersionFourInLowerCase) {
  std::string id = workspace::uuid();
  ASSERT_EQ(id.size(), 36u);
  // Index 14 is the first digit of the third group, which holds the version. Index 19 opens the
  // fourth group, where the top two bits are fixed at binary 10, leaving 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(id, workspace::uuid());
}

}  // namespace
}  // namespace vz::tickets
