#include <string>

#include <gtest/gtest.h>

#include "libs/tickets/ticket_test_support.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tickets {
namespace {

using namespace vz::tickets::testing;

// Tasks ZTH-1 to ZTH-3 at revision 1, project Roadmap, labels Urgent, Bug and Later.
class TaskSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json document = board_with({task_record(1), task_record(2), task_record(3)});
    document["projects"].push_back(named_record("Roadmap"));
    document["labels"].push_back(named_record("Urgent"));
    document["labels"].push_back(named_record("Bug"));
    document["labels"].push_back(named_record("Later"));
    auto loaded = Workspace::from_value(document);
    ASSERT_TRUE(loaded.has_value());
    workspace = std::move(*loaded);
  }

  Result<Json> save(std::string_view arguments) { return workspace.save_issue(json(arguments), "You", kNow); }
  Json task(std::string_view id) const { return workspace.find("issues", id).value_or(Json()); }
  std::string label_id(std::string_view name) const {
    return std::string(text_of(workspace.find("labels", name).value_or(Json())["id"]));
  }

  Workspace workspace = Workspace::create();
};

TEST_F(TaskSaveTest, CreateTakesTheNextNumberAndTheDefaults) {
  auto created = save(R"({"title":"  Write the docs  ","assignee":"Ada","dueDate":"2024-02-05"})");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)["id"], "ZTH-4");
  EXPECT_EQ(workspace.value()["nextNumber"], 5);
  EXPECT_EQ((*created)["title"], "Write the docs");
  EXPECT_EQ((*created)["state"], "Backlog");
  EXPECT_EQ((*created)["priority"], 0);
  EXPECT_EQ((*created)["assignee"], "Ada");
  EXPECT_EQ((*created)["dueDate"], "2024-02-05");
  EXPECT_EQ((*created)["revision"], 1);
  EXPECT_EQ((*created)["createdAt"], kNow);
  EXPECT_EQ((*created)["status"], "Backlog");
  EXPECT_EQ(task("ZTH-4").size(), 19u);
  const Json& entry = workspace.records("history").back();
  EXPECT_EQ(entry["action"], "created");
  EXPECT_EQ(entry["changes"]["title"], json(R"({"before":null,"after":"Write the docs"})"));
  EXPECT_FALSE(entry["changes"].contains("assignee") && entry["changes"]["assignee"]["after"].is_null());
}

TEST_F(TaskSaveTest, RefusalsByTable) {
  struct Case {
    std::string arguments;
    Error error;
  };
  const Case cases[] = {
      {R"({})", Error::InvalidRequest},
      {R"({"title":"   "})", Error::InvalidRequest},
      {R"({"title":"T","expectedRevision":1})", Error::InvalidRequest},
      {R"({"id":"ZTH-1","title":"T"})", Error::InvalidRequest},
      {R"({"id":"ZTH-1","expectedRevision":2,"title":"T"})", Error::RevisionConflict},
      {R"({"id":"ZTH-9","expectedRevision":1,"title":"T"})", Error::NotFound},
      {R"({"title":"T","dueDate":"2024-2-5"})", Error::InvalidRequest},
      {R"({"title":"T","dueDate":"2024-02-30"})", Error::InvalidRequest},
      {R"({"title":"T","labels":["Bug"],"addLabels":["Urgent"]})", Error::InvalidRequest},
      {R"({"title":"T","labels":["Nope"]})", Error::NotFound},
      {R"({"title":"T","project":""})", Error::InvalidRequest},
      {R"({"title":"T","blocks":[null]})", Error::InvalidRequest},
      {R"({"title":"T","state":"Duplicate"})", Error::InvalidRelation},
      {R"({"id":"ZTH-1","expectedRevision":1,"blockedBy":["ZTH-1"]})", Error::InvalidRelation},
      {R"({"id":"ZTH-1","expectedRevision":1,"parentId":"ZTH-1"})", Error::InvalidRelation},
      {R"({"id":"ZTH-1","expectedRevision":1,"relatedTo":["ZTH-1"]})", Error::InvalidRelation},
  };
  for (const Case& c : cases) {
    Workspace before = workspace;
    EXPECT_EQ(failure(save(c.arguments)), c.error) << c.arguments;
    workspace = before;
  }
}

TEST_F(TaskSaveTest, CyclesAreFoundAfterTheChange) {
  ASSERT_TRUE(save(R"({"id":"ZTH-2","expectedRevision":1,"parentId":"ZTH-1"})").has_value());
  // A failed save leaves a changed working copy, which the transaction drops.
  Workspace kept = workspace;
  EXPECT_EQ(failure(save(R"({"id":"ZTH-1","expectedRevision":1,"parentId":"ZTH-2"})")), Error::InvalidRelation);
  workspace = kept;
  ASSERT_TRUE(save(R"({"id":"ZTH-1","expectedRevision":1,"blocks":["ZTH-3"]})").has_value());
  EXPECT_EQ(failure(save(R"({"id":"ZTH-1","expectedRevision":2,"blockedBy":["ZTH-3"]})")), Error::InvalidRelation);
}

TEST_F(TaskSaveTest, DuplicatesStayDuplicatesUntilCleared) {
  auto marked = save(R"({"title":"Again","state":"Todo","duplicateOf":"ZTH-1"})");
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ((*marked)["state"], "Duplicate");
  EXPECT_EQ((*marked)["duplicateOf"], "ZTH-1");

  auto still = save(R"({"id":"ZTH-4","expectedRevision":1,"state":"Todo"})");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ((*still)["state"], "Duplicate");
  EXPECT_EQ((*still)["revision"], 1);
  EXPECT_EQ(failure(save(R"({"id":"ZTH-4","expectedRevision":1,"duplicateOf":null})")), Error::InvalidRelation);
  auto cleared = save(R"({"id":"ZTH-4","expectedRevision":1,"duplicateOf":null,"state":"Todo"})");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ((*cleared)["state"], "Todo");
}

TEST_F(TaskSaveTest, RelatedTasksAreKeptSymmetric) {
  auto linked = save(R"({"id":"ZTH-1","expectedRevision":1,"relatedTo":["ZTH-3","ZTH-2"]})");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ((*linked)["relatedTo"], json(R"(["ZTH-2","ZTH-3"])"));
  EXPECT_EQ(task("ZTH-2")["relatedTo"], json(R"(["ZTH-1"])"));
  EXPECT_EQ(task("ZTH-2")["revision"], 2);
  EXPECT_EQ(task("ZTH-3")["relatedTo"], json(R"(["ZTH-1"])"));

  auto unlinked = save(R"({"id":"ZTH-1","expectedRevision":2,"relatedTo":["ZTH-3"]})");
  ASSERT_TRUE(unlinked.has_value());
  EXPECT_EQ(task("ZTH-2")["relatedTo"], Json::array());
  EXPECT_EQ(task("ZTH-2")["revision"], 3);
  EXPECT_EQ(task("ZTH-3")["revision"], 2);  // unchanged, no new history
  EXPECT_EQ(workspace.records("history").back()["recordId"], "ZTH-2");
}

TEST_F(TaskSaveTest, BlockedByIsStoredOnTheBlockingTasks) {
  auto saved = save(R"({"id":"ZTH-1","expectedRevision":1,"blockedBy":["ZTH-2"]})");
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(task("ZTH-1").contains("blockedBy"));
  EXPECT_EQ(task("ZTH-1")["revision"], 1);
  EXPECT_EQ(task("ZTH-2")["blocks"], json(R"(["ZTH-1"])"));
  EXPECT_EQ((*saved)["blockedBy"], json(R"(["ZTH-2"])"));
  ASSERT_TRUE(save(R"({"id":"ZTH-1","expectedRevision":1,"blockedBy":[]})").has_value());
  EXPECT_EQ(task("ZTH-2")["blocks"], Json::array());
}

TEST_F(TaskSaveTest, LabelsAreSetsOfIds) {
  std::string urgent = label_id("Urgent");
  std::string bug = label_id("Bug");
  auto labelled = save(R"({"id":"ZTH-1","expectedRevision":1,"labels":["urgent",")" + urgent + R"(","BUG"]})");
  ASSERT_TRUE(labelled.has_value());
  Json both = urgent < bug ? Json::array({urgent, bug}) : Json::array({bug, urgent});
  EXPECT_EQ((*labelled)["labels"], both);
  EXPECT_EQ((*labelled)["labelNames"], json(R"(["Urgent","Bug"])"));

  EXPECT_EQ(failure(save(R"({"id":"ZTH-1","expectedRevision":2,"removeLabels":["Nope"]})")), Error::NotFound);
  auto unchanged = save(R"({"id":"ZTH-1","expectedRevision":2,"addLabels":["Bug"],"removeLabels":["Later"]})");
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ((*unchanged)["revision"], 2);
  auto fewer = save(R"({"id":"ZTH-1","expectedRevision":2,"removeLabels":["Urgent"]})");
  EXPECT_EQ((*fewer)["labels"], Json::array({bug}));
}

TEST_F(TaskSaveTest, LinksAreNamedByIdUuidOrName) {
  std::string uuid(text_of(task("ZTH-2")["uuid"]));
  auto saved = save(R"({"id":"ZTH-1","expectedRevision":1,"project":"roadmap","parentId":")" + uuid + "\"}");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["projectId"], workspace.find("projects", "Roadmap")->at("id"));
  EXPECT_EQ((*saved)["project"], "Roadmap");
  EXPECT_EQ((*saved)["parentId"], "ZTH-2");
  auto cleared = save(R"({"id":"ZTH-1","expectedRevision":2,"project":null,"dueDate":null})");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ((*cleared)["projectId"], nullptr);
}

TEST_F(TaskSaveTest, CredentialsInTitlesAndDescriptionsAreReplaced) {
  auto saved = save(
      R"({"title":"Rotate sk-proj-abcdefghijklmnopqrstuvwxyz012345","description":"export GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789\nthen retry"})");
  ASSERT_TRUE(saved.has_value());
  std::string title((*saved)["title"].get<std::string>());
  std::string description((*saved)["description"].get<std::string>());
  EXPECT_EQ(title.find("sk-proj"), std::string::npos) << title;
  EXPECT_NE(title.find("[credential omitted]"), std::string::npos) << title;
  EXPECT_EQ(description.find("ghp_"), std::string::npos) << description;
  EXPECT_NE(description.find("then retry"), std::string::npos) << description;
}

TEST_F(TaskSaveTest, TaskNumbersStopBelowTwoToTheFiftyThird) {
  workspace.value()["nextNumber"] = kLargestRevision + 1;
  EXPECT_EQ(failure(save(R"({"title":"T"})")), Error::CapacityExceeded);
  workspace.value()["nextNumber"] = "1";
  EXPECT_EQ(failure(save(R"({"title":"T"})")), Error::RecoveryRequired);
}

}  // namespace
}  // namespace vz::tickets
