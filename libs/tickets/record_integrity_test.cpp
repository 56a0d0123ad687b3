/*
 * Runs the record rules and the graph rules on small boards that differ from a valid sample in one
 * respect each. Every table entry changes its own copy of the board, which is then put straight
 * into a `Workspace`, so that the pass under test alone decides the outcome. Further tests cover
 * the 256-task limit of the cycle walk, the merge that collects a task's members, and the text
 * rule. When a rule changes, an entry on each side of its boundary belongs in the tables.
 */
#include "libs/tickets/record_integrity.hpp"

#include <cctype>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "libs/tickets/ticket_test_support.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tickets {
namespace {

using namespace vz::tickets::testing;

// A board with tasks ZTH-1 to ZTH-3, a project "Roadmap", a label "Urgent"
// and a comment on ZTH-1.
Json sample_board() {
  // The three tasks start without links between them that break a rule; the "sample" entry of both
  // tables confirms that the unchanged board passes.
  Json document = board_with({task_record(1), task_record(2), task_record(3)});
  document["projects"].push_back(named_record("Roadmap"));
  document["labels"].push_back(named_record("Urgent"));
  document["comments"].push_back(json(
      R"({"id":"11111111-1111-4111-8111-111111111111","issueId":"ZTH-1","parentId":null,"author":"You","body":"Root","createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z","revision":1})"));
  return document;
}

// Copies the sample's root comment and replaces only what the graph rules look at. Short ids such
// as "r1" will do, because those rules compare ids as plain texts.
Json comment(std::string_view id, std::string_view issue, Json parent) {
  Json record = sample_board()["comments"][0];
  record["id"] = id;
  record["issueId"] = issue;
  record["parentId"] = std::move(parent);
  return record;
}

struct RecordCase {
  std::string name;
  // Changes a valid board in place; the "sample" entry leaves it alone.
  std::function<void(Json&)> change;
  bool valid;
};

TEST(RecordIntegrity, RecordsMeetTheirTypesAndBounds) {
  const RecordCase cases[] = {
      {"sample", [](Json&) {}, true},
      {"title of 512 bytes", [](Json& d) { d["issues"][0]["title"] = std::string(512, 't'); }, true},
      {"title of 513 bytes", [](Json& d) { d["issues"][0]["title"] = std::string(513, 't'); }, false},
      {"blank title", [](Json& d) { d["issues"][0]["title"] = "   "; }, false},
      {"title with NUL", [](Json& d) { d["issues"][0]["title"] = std::string("a\0b", 3); }, false},
      {"empty description", [](Json& d) { d["issues"][0]["description"] = ""; }, true},
      {"description of 65,537 bytes", [](Json& d) { d["issues"][0]["description"] = std::string(65'537, 'd'); }, false},
      {"uuids differing in case",
       [](Json& d) {
         // The second task gets the first one's uuid in capitals. The two texts differ in bytes
         // and collide only after lower-casing.
         std::string upper(text_of(d["issues"][0]["uuid"]));
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["issues"][1]["uuid"] = upper;
       },
       false},
      {"priority 4", [](Json& d) { d["issues"][0]["priority"] = 4; }, true},
      {"revision 0", [](Json& d) { d["issues"][0]["revision"] = 0; }, false},
      {"largest revision", [](Json& d) { d["issues"][0]["revision"] = kLargestRevision; }, true},
      {"blank assignee", [](Json& d) { d["issues"][0]["assignee"] = " "; }, false},
      {"absent assignee", [](Json& d) { d["issues"][0].erase("assignee"); }, true},
      {"assignee of 4,097 bytes", [](Json& d) { d["issues"][0]["assignee"] = std::string(4097, 'a'); }, false},
      {"101 labels",
       [](Json& d) {
         // 101 different texts, so the count is what fails and not the ban on repeats. That no
         // such labels exist does not matter to the record pass.
         for (int i = 0; i < 101; ++i) d["issues"][0]["labels"].push_back("l" + std::to_string(i));
       },
       false},
      {"a label twice",
       [](Json& d) {
         // Two elements are far below the count limit; only the repeat is wrong.
         d["issues"][0]["labels"] = Json::array({"x", "x"});
       },
       false},
      {"duplicate without duplicateOf", [](Json& d) { d["issues"][0]["state"] = "Duplicate"; }, false},
      {"duplicate of another task",
       [](Json& d) {
         // The counterpart of the entry above: the same state is accepted once `duplicateOf` is
         // set.
         d["issues"][0]["state"] = "Duplicate";
         d["issues"][0]["duplicateOf"] = "ZTH-2";
       },
       true},
      {"projects Roadmap and roadmap", [](Json& d) { d["projects"].push_back(named_record("roadmap")); }, false},
      {"project and label share a name", [](Json& d) { d["labels"].push_back(named_record("Roadmap")); }, true},
      {"labels Urgent and URGENT", [](Json& d) { d["labels"].push_back(named_record("URGENT")); }, false},
      {"project id not a uuid", [](Json& d) { d["projects"][0]["id"] = "roadmap"; }, false},
      {"empty comment body", [](Json& d) { d["comments"][0]["body"] = ""; }, false},
      {"connection without readOnly",
       [](Json& d) {
         // Everything but `readOnly` is present and acceptable. The time stamp "t" passes because
         // stamps are checked as bounded texts, not parsed as dates.
         d["connections"].push_back(
             json(R"({"id":"22222222-2222-4222-8222-222222222222","name":"Agent","createdAt":"t","revokedAt":null})"));
       },
       false},
      {"two receipts of one client and key",
       [](Json& d) {
         Json receipt = json(R"({"key":"k","client":"builder","hash":"h","result":{},"createdAt":"t"})");
         // The same receipt twice repeats both its client and its key.
         d["receipts"] = Json::array({receipt, receipt});
       },
       false},
      {"receipts of two clients with one key",
       [](Json& d) {
         Json receipt = json(R"({"key":"k","client":"builder","hash":"h","result":{},"createdAt":"t"})");
         d["receipts"].push_back(receipt);
         // Only the client changes between the two additions, so the shared key alone must not
         // count as a repeat.
         receipt["client"] = "other";
         d["receipts"].push_back(receipt);
       },
       true},
      {"receipt result not an object",
       [](Json& d) {
         // An empty array in place of an empty object: the type is refused, not the lack of
         // content.
         d["receipts"].push_back(json(R"({"key":"k","client":"builder","hash":"h","result":[],"createdAt":"t"})"));
       },
       false},
      {"history entry without changes",
       [](Json& d) { d["history"].push_back(json(R"({"id":"h","actor":"You","action":"created","createdAt":"t"})")); },
       false},
  };
  for (const RecordCase& c : cases) {
    Json document = sample_board();
    c.change(document);
    Workspace workspace = Workspace::create();
    // Assigned directly instead of going through `from_value`, so an invalid board reaches the
    // check at all.
    workspace.value() = document;
    auto checked = workspace.validate_records();
    // Any broken record rule gives the same error, so the case name is what tells the entries
    // apart in a failure message.
    expect_outcome(checked, c.valid ? std::nullopt : std::optional(Error::RecoveryRequired), c.name);
  }
}

TEST(RecordIntegrity, ReferencesResolveWithoutCycles) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    // Nothing here means that the board must pass.
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"sample", [](Json&) {}, std::nullopt},
      {"own parent", [](Json& d) { d["issues"][0]["parentId"] = "ZTH-1"; }, Error::InvalidRelation},
      {"missing parent", [](Json& d) { d["issues"][0]["parentId"] = "ZTH-9"; }, Error::InvalidRelation},
      {"parent in lower case", [](Json& d) { d["issues"][0]["parentId"] = "zth-3"; }, Error::InvalidRelation},
      {"parent of the parent is the task",
       [](Json& d) {
         // Each of the three links names another existing task, so the link check accepts them;
         // only the walk 1, 2, 3 and back to 1 finds the loop.
         d["issues"][0]["parentId"] = "ZTH-2";
         d["issues"][1]["parentId"] = "ZTH-3";
         d["issues"][2]["parentId"] = "ZTH-1";
       },
       Error::InvalidRelation},
      {"tasks blocking each other",
       [](Json& d) {
         // The shortest loop that two different tasks can form, here through list members instead
         // of a single text.
         d["issues"][0]["blocks"] = Json::array({"ZTH-2"});
         d["issues"][1]["blocks"] = Json::array({"ZTH-1"});
       },
       Error::InvalidRelation},
      {"tasks related to each other",
       [](Json& d) {
         // The same shape as the entry above, but accepted, because `relatedTo` is checked for
         // existing tasks and not walked for cycles.
         d["issues"][0]["relatedTo"] = Json::array({"ZTH-2"});
         d["issues"][1]["relatedTo"] = Json::array({"ZTH-1"});
       },
       std::nullopt},
      {"duplicate cycle",
       [](Json& d) {
         // `duplicateOf` is followed whatever the state of the tasks, which is not "Duplicate"
         // here.
         d["issues"][0]["duplicateOf"] = "ZTH-2";
         d["issues"][1]["duplicateOf"] = "ZTH-1";
       },
       Error::InvalidRelation},
      {"project by name", [](Json& d) { d["issues"][0]["projectId"] = "Roadmap"; }, Error::InvalidRelation},
      {"project by id", [](Json& d) { d["issues"][0]["projectId"] = d["projects"][0]["id"]; }, std::nullopt},
      {"unknown label", [](Json& d) { d["issues"][0]["labels"] = Json::array({"Urgent"}); }, Error::InvalidRelation},
      {"comment on a missing task", [](Json& d) { d["comments"][0]["issueId"] = "ZTH-9"; }, Error::InvalidRelation},
      {"comment on an archived task", [](Json& d) { d["issues"][0]["archivedAt"] = "2024-02-01T00:00:00.000Z"; },
       std::nullopt},
      {"reply to the root", [](Json& d) { d["comments"].push_back(comment("r1", "ZTH-1", d["comments"][0]["id"])); },
       std::nullopt},
      {"reply to a reply",
       [](Json& d) {
         // The first reply is valid by itself; it is there so that the next one has a parent that
         // is not a root.
         d["comments"].push_back(comment("r1", "ZTH-1", d["comments"][0]["id"]));
         d["comments"].push_back(comment("r2", "ZTH-1", "r1"));
       },
       Error::InvalidRelation},
      {"reply to a comment of another task",
       [](Json& d) { d["comments"].push_back(comment("r1", "ZTH-2", d["comments"][0]["id"])); },
       Error::InvalidRelation},
      {"reply to no comment", [](Json& d) { d["comments"].push_back(comment("r1", "ZTH-1", "gone")); },
       Error::NotFound},
  };
  for (const Case& c : cases) {
    Json document = sample_board();
    c.change(document);
    Workspace workspace = Workspace::create();
    workspace.value() = document;
    // The record pass is not run first, so the graph rules have to cope with the changed board by
    // themselves.
    auto checked = workspace.validate_graph();
    expect_outcome(checked, c.error, c.name);
  }
}

// Each task's parent is the task with the next higher number; the walk from
// ZTH-1 holds every task of the chain on one path.
Json parent_chain(std::uint64_t length) {
  Json document = Workspace::create().value();
  for (std::uint64_t number = 1; number <= length; ++number) {
    Json task = task_record(number);
    // The last task gets no parent, which ends the chain without a missing link.
    if (number < length) task["parentId"] = "ZTH-" + std::to_string(number + 1);
    document["issues"].push_back(std::move(task));
  }
  // One above the highest number used, as the record rules demand; otherwise `from_value` would
  // refuse the board for that reason.
  document["nextNumber"] = length + 1;
  return document;
}

TEST(RecordIntegrity, AWalkHoldsAtMost256Tasks) {
  // ZTH-1 sorts first, so the first walk enters the chain at its far end and holds all 256 tasks
  // at once.
  EXPECT_TRUE(Workspace::from_value(parent_chain(256)).has_value());
  // The same board is reported differently by the two routes: loading through `from_value` gives
  // `RecoveryRequired`, while the graph check called directly below gives `InvalidRelation`.
  EXPECT_EQ(failure(Workspace::from_value(parent_chain(257))), Error::RecoveryRequired);
  Workspace chain = Workspace::create();
  chain.value() = parent_chain(257);
  EXPECT_EQ(failure(chain.validate_graph()), Error::InvalidRelation);
}

// The rules read a task's members in one walk beside the names they want:
// whatever else the task holds, before, between or after them, each must read
// as a look-up of its name would.
TEST(RecordIntegrity, ATasksMembersReadAsTheirLookUps) {
  using Name = workspace::TaskMembers::Name;
  // Pairs each name with its enumerator by hand, so a shift between the enum and the list of names
  // in the implementation shows up here.
  const std::pair<std::string_view, Name> names[] = {
      {"archivedAt", Name::ArchivedAt},
      {"assignee", Name::Assignee},
      {"blocks", Name::Blocks},
      {"createdAt", Name::CreatedAt},
      {"delegate", Name::Delegate},
      {"description", Name::Description},
      {"dueDate", Name::DueDate},
      {"duplicateOf", Name::DuplicateOf},
      {"id", Name::Id},
      {"labels", Name::Labels},
      {"parentId", Name::ParentId},
      {"priority", Name::Priority},
      {"projectId", Name::ProjectId},
      {"relatedTo", Name::RelatedTo},
      {"revision", Name::Revision},
      {"state", Name::State},
      {"title", Name::Title},
      {"updatedAt", Name::UpdatedAt},
      {"uuid", Name::Uuid},
  };
  struct Case {
    std::string name;
    Json task;
  };
  Json full = task_record(1);
  Json crowded = task_record(1);
  // Names picked to fall around the wanted ones: the empty name and capitals sort before all of
  // them, "archivedAtX" directly after archivedAt, "stat" just before state, and the two-byte
  // letter after every ASCII name. "Title" differs from a wanted name only in case.
  for (std::string extra : {"", "A", "Title", "a", "archived", "archivedAtX", "blocksa", "i", "id0", "idz",
                            "priorities", "stat", "statez", "uuidz", "zz", "\xc3\xa9"}) {
    crowded[extra] = "other";
  }
  // Five bytes, the last of them NUL. A comparison that stopped at the NUL would take this for
  // uuid.
  crowded[std::string("uuid\0", 5)] = "other";
  // Long runs of wanted names are absent before, between and after the two that exist.
  Json sparse = Json::object({{"blocks", Json::array()}, {"title", "Only two"}});
  // None of the wanted names is present, so each near miss has to be passed without being taken
  // for one.
  Json near = Json::object({{"archivedAtX", 1}, {"blocksa", 2}, {"i", 3}, {"idz", 4}, {"stat", 5}, {"uuidz", 6}});
  const Case cases[] = {
      {"a stored task", full},
      {"a task among other members", crowded},
      {"a task of two members", sparse},
      {"a task of names near the wanted ones", near},
      {"an empty object", Json::object()},
      {"an array", Json::array({full})},
      {"a text", Json("id")},
  };
  for (const Case& c : cases) {
    // Holds pointers into `c.task`, which stays in the table while they are used.
    const workspace::TaskMembers members(c.task);
    for (const auto& [text, name] : names) {
      // Whether the object has the member is asked of the JSON value itself, independently of the
      // walk. For the array and the text the answer is false, so every member is expected to be
      // null.
      bool held = c.task.is_object() && c.task.contains(text);
      if (held) {
        // Compares addresses, not values, so an equal value found under a different name would not
        // pass.
        EXPECT_EQ(&members[name], &member(c.task, text)) << c.name << ": " << text;
      } else {
        EXPECT_TRUE(members[name].is_null()) << c.name << ": " << text;
      }
    }
  }
}

TEST(RecordIntegrity, TextRuleCountsBytesAndBlanks) {
  using integrity::Blank;
  EXPECT_TRUE(integrity::text(Json("abc"), 3));
  EXPECT_FALSE(integrity::text(Json("abcd"), 3));
  // Two letters, but four bytes in UTF-8, which is over the limit of 3.
  EXPECT_FALSE(integrity::text(Json("\xc3\xa9\xc3\xa9"), 3));
  // Well within 10 bytes, so it is refused as blank: the no-break space is trimmed like the space
  // and the tab.
  EXPECT_FALSE(integrity::text(Json(" \t\u00a0"), 10));
  EXPECT_TRUE(integrity::text(Json(""), 10, Blank::Allowed));
  // Allowing blanks does not let a NUL through, nor, in the next check, a value that is not a
  // text.
  EXPECT_FALSE(integrity::text(Json(std::string("\0", 1)), 10, Blank::Allowed));
  EXPECT_FALSE(integrity::text(Json(1), 10, Blank::Allowed));
}

}  // namespace
}  // namespace vz::tickets
