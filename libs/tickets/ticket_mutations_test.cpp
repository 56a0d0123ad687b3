#include "libs/tickets/ticket_mutations.hpp"

#include <string>

#include <gtest/gtest.h>

#include "libs/tickets/ticket_test_support.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tickets {
namespace {

using namespace vz::tickets::testing;

constexpr std::string_view kLater = "2024-05-01T11:00:00.000Z";

// Tasks ZTH-1 and ZTH-2, project Roadmap, label Urgent.
class MutationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json document = board_with({task_record(1), task_record(2)});
    document["projects"].push_back(named_record("Roadmap"));
    document["labels"].push_back(named_record("Urgent"));
    auto loaded = Workspace::from_value(document);
    ASSERT_TRUE(loaded.has_value());
    workspace = std::move(*loaded);
  }

  Result<Json> run(std::string_view tool, std::string_view arguments, std::string_view now = kNow) {
    return workspace.mutate(tool, json(arguments), "Agent", now);
  }
  std::size_t history_size() const { return workspace.records("history").size(); }

  Workspace workspace = Workspace::create();
};

TEST_F(MutationsTest, NamedRecordsAreCreatedTrimmedAndUniqueIgnoringCase) {
  auto created = run("save_issue_label", R"({"name":"  Blocked ","description":" keep "})");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)["name"], "Blocked");
  EXPECT_EQ((*created)["description"], " keep ");
  EXPECT_EQ((*created)["revision"], 1);
  EXPECT_EQ((*created)["createdAt"], kNow);
  EXPECT_EQ((*created)["updatedAt"], kNow);

  struct Case {
    std::string tool;
    std::string arguments;
    Error error;
  };
  const std::string label_id = text_of((*created)["id"]).data();
  const Case refused[] = {
      {"save_issue_label", R"({"name":"urgent"})", Error::InvalidRequest},
      {"save_issue_label", R"({"name":"   "})", Error::InvalidRequest},
      {"save_issue_label", R"({})", Error::InvalidRequest},
      {"save_project", R"({"name":"ROADMAP"})", Error::InvalidRequest},
      {"save_project", R"({"name":"New","expectedRevision":1})", Error::InvalidRequest},
      {"save_issue_label", R"({"id":")" + label_id + R"(","name":"X"})", Error::InvalidRequest},
      {"save_issue_label", R"({"id":")" + label_id + R"(","name":"X","expectedRevision":0})", Error::RevisionConflict},
      {"save_issue_label", R"({"id":")" + label_id + R"(","name":"X","expectedRevision":2})", Error::RevisionConflict},
      {"save_issue_label", R"({"id":"missing","name":"X","expectedRevision":1})", Error::NotFound},
      {"delete_label", R"({})", Error::UnknownTool},
  };
  for (const Case& c : refused) EXPECT_EQ(failure(run(c.tool, c.arguments)), c.error) << c.tool << c.arguments;

  // A project and a label may share a name.
  EXPECT_TRUE(run("save_project", R"({"name":"Urgent"})").has_value());
}

TEST_F(MutationsTest, SavingTheSameValuesChangesNothing) {
  std::string id(text_of(workspace.records("labels")[0]["id"]));
  std::size_t before = history_size();
  auto same = run("save_issue_label", R"({"id":")" + id + R"(","expectedRevision":1,"name":"Urgent"})", kLater);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ((*same)["revision"], 1);
  EXPECT_EQ(history_size(), before);

  auto renamed = run("save_issue_label", R"({"id":")" + id + R"(","expectedRevision":1,"name":"URGENT"})", kLater);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ((*renamed)["name"], "URGENT");
  EXPECT_EQ((*renamed)["revision"], 2);
  EXPECT_EQ((*renamed)["updatedAt"], kLater);
  const Json& entry = workspace.records("history").back();
  EXPECT_EQ(entry["action"], "updated");
  EXPECT_EQ(entry["collection"], "labels");
  EXPECT_EQ(entry["issueId"], nullptr);
  EXPECT_EQ(entry["changes"], json(R"({"name":{"before":"Urgent","after":"URGENT"}})"));
}

TEST_F(MutationsTest, CommentsHangOneLevelUnderARoot) {
  auto root = run("save_comment", R"({"issueId":"ZTH-1","body":"  Root body  "})");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)["body"], "  Root body  ");
  EXPECT_EQ((*root)["author"], "Agent");
  EXPECT_EQ((*root)["parentId"], nullptr);
  const Json& created = workspace.records("history").back();
  EXPECT_EQ(created["issueId"], "ZTH-1");
  EXPECT_EQ(created["recordId"], (*root)["id"]);
  EXPECT_EQ(created["action"], "created");
  std::vector<std::string> fields;
  for (const auto& [field, ignored] : created["changes"].items()) fields.push_back(field);
  EXPECT_EQ(fields, (std::vector<std::string>{"author", "body", "createdAt", "id", "issueId"}));

  std::string root_id((*root)["id"].get<std::string>());
  auto reply = run("save_comment", R"({"issueId":"ZTH-1","body":"Reply","parentId":")" + root_id + "\"}");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["parentId"], root_id);
  auto nested = run("save_comment", R"({"issueId":"ZTH-1","body":"Reply to reply","parentId":")" +
                                        (*reply)["id"].get<std::string>() + "\"}");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ((*nested)["parentId"], root_id);
  EXPECT_TRUE(workspace.records("history").back()["changes"].contains("parentId"));

  EXPECT_EQ(failure(run("save_comment", R"({"issueId":"ZTH-2","body":"x","parentId":")" + root_id + "\"}")),
            Error::InvalidRelation);
  EXPECT_EQ(failure(run("save_comment", R"({"issueId":"ZTH-1","body":" \n "})")), Error::InvalidRequest);
  EXPECT_EQ(failure(run("save_comment", R"({"issueId":"ZTH-9","body":"x"})")), Error::NotFound);
  EXPECT_EQ(failure(run("save_comment", R"({"body":"x"})")), Error::NotFound);
  EXPECT_EQ(
      failure(run("save_comment", R"({"id":")" + root_id + R"(","expectedRevision":1,"issueId":"ZTH-1","body":"x"})")),
      Error::InvalidRequest);

  auto edited = run("save_comment", R"({"id":")" + root_id + R"(","expectedRevision":1,"body":"Edited"})", kLater);
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ((*edited)["revision"], 2);
  EXPECT_EQ((*edited)["createdAt"], kNow);
}

TEST_F(MutationsTest, CredentialsInCommentsAreReplacedBeforeTheyAreStored) {
  auto saved =
      run("save_comment", R"({"issueId":"ZTH-1","body":"Use ghp_abcdefghijklmnopqrstuvwxyz0123456789 to push"})");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["body"], "Use [credential omitted] to push");
  EXPECT_EQ(encode(workspace.value())->find("ghp_abcdef"), std::string::npos);
}

TEST_F(MutationsTest, ArchivingKeepsCommentsAndIsUndoneByRestore) {
  ASSERT_TRUE(run("save_comment", R"({"issueId":"ZTH-1","body":"Kept"})").has_value());
  auto restored = run("restore_issue", R"({"id":"ZTH-1","expectedRevision":1})");
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ((*restored)["revision"], 1);  // not archived: nothing to do
  std::size_t before = history_size();

  auto archived = run("archive_issue", R"({"id":"ZTH-1","expectedRevision":1})");
  ASSERT_TRUE(archived.has_value());
  EXPECT_EQ((*archived)["archivedAt"], kNow);
  EXPECT_EQ((*archived)["status"], "Backlog");
  auto again = run("archive_issue", R"({"id":"ZTH-1","expectedRevision":2})", kLater);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["archivedAt"], kLater);
  EXPECT_EQ((*again)["revision"], 3);
  EXPECT_EQ(history_size(), before + 2);
  EXPECT_EQ(workspace.records("history").back()["action"], "updated");

  // An archived task still takes comments.
  EXPECT_TRUE(run("save_comment", R"({"issueId":"ZTH-1","body":"Still here"})").has_value());
  auto back = run("restore_issue", R"({"id":"ZTH-1","expectedRevision":3})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)["archivedAt"], nullptr);
  EXPECT_EQ(workspace.records("comments").size(), 2u);
  EXPECT_EQ(failure(run("archive_issue", R"({"id":"ZTH-1","expectedRevision":1})")), Error::RevisionConflict);
}

TEST_F(MutationsTest, ReferencesResolveToIds) {
  std::string urgent(text_of(workspace.records("labels")[0]["id"]));
  auto ids = workspace.resolve_list("labels", json(R"(["urgent",")" + urgent + "\"]"));
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, Json::array({urgent}));
  EXPECT_EQ(*workspace.resolve_list("issues", json(R"(["ZTH-2","ZTH-1","ZTH-2"])")), json(R"(["ZTH-1","ZTH-2"])"));
  EXPECT_EQ(*workspace.resolve_list("issues", json("null")), Json::array());
  EXPECT_EQ(failure(workspace.resolve_list("issues", json(R"(["ZTH-1",null])"))), Error::InvalidRequest);
  EXPECT_EQ(failure(workspace.resolve_list("issues", json(R"(["ZTH-1","ZTH-9"])"))), Error::NotFound);
  EXPECT_EQ(failure(workspace.resolve_nullable("projects", json(R"("")"))), Error::InvalidRequest);
  EXPECT_EQ(failure(workspace.resolve_nullable("projects", json("3"))), Error::InvalidRequest);
  EXPECT_EQ(*workspace.resolve_nullable("projects", json("null")), nullptr);
}

Json history_entry(std::string_view issue, std::size_t padding = 0) {
  Json entry = json(R"({"id":"h","recordId":"r","collection":"issues","actor":"You","action":"updated",
                        "createdAt":"2024-01-01T00:00:00.000Z","changes":{}})");
  entry["issueId"] = issue;
  if (padding > 0) entry["changes"]["title"] = std::string(padding, 'p');
  return entry;
}

TEST_F(MutationsTest, HistoryKeepsTheNewestEntriesPerTaskAndInTotal) {
  Json& history = workspace.value()["history"];
  history.push_back(history_entry("ZTH-2"));
  for (int i = 0; i < 251; ++i) {
    Json entry = history_entry("ZTH-1");
    entry["id"] = "h" + std::to_string(i);
    history.push_back(entry);
  }
  ASSERT_TRUE(workspace.retain_history().has_value());
  std::span<const Json> kept = workspace.records("history");
  ASSERT_EQ(kept.size(), 251u);
  EXPECT_EQ(kept[0]["issueId"], "ZTH-2");
  EXPECT_EQ(kept[1]["id"], "h1");
  EXPECT_EQ(kept.back()["id"], "h250");

  // Past 12 MiB the walk stops, and smaller older entries go too.
  history = Json::array(
      {history_entry("a"), history_entry("b", 7'000'000), history_entry("c", 6'000'000), history_entry("d")});
  ASSERT_TRUE(workspace.retain_history().has_value());
  ASSERT_EQ(workspace.records("history").size(), 2u);
  EXPECT_EQ(workspace.records("history")[0]["issueId"], "c");

  history = Json::array();
  for (int i = 0; i < 25'001; ++i) history.push_back(history_entry("task" + std::to_string(i)));
  ASSERT_TRUE(workspace.retain_history().has_value());
  EXPECT_EQ(workspace.records("history").size(), 25'000u);
  EXPECT_EQ(workspace.records("history")[0]["issueId"], "task1");
}

TEST(MutationHelpers, StringsAreSortedTextsOnly) {
  EXPECT_EQ(mutations::strings(json(R"(["b","a",1,null,"b"])")), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(mutations::strings(json(R"("a")")).empty());
  EXPECT_EQ(mutations::text(json(R"({"id":"ZTH-1"})")), "ZTH-1");
  EXPECT_EQ(mutations::text(json(R"({"id":1})")), "");
  EXPECT_EQ(failure(mutations::expect_revision(json("{}"), json(R"({"revision":1})"))), Error::InvalidRequest);
  EXPECT_EQ(failure(mutations::expect_revision(json(R"({"expectedRevision":1})"), json("{}"))),
            Error::RevisionConflict);
}

}  // namespace
}  // namespace vz::tickets
