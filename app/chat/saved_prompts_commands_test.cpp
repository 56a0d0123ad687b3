// The saved prompt library's commands and the keep-alive command, through
// the program's dispatcher over a real main database.

#include "chat/commands/saved_prompts_commands.hpp"

#include "account/account_module.hpp"
#include "account/session/local_session.hpp"
#include "app/workspaces/workspace_test_support.hpp"
#include "libs/core/log.hpp"
#include "tests/support/small_disk.hpp"

namespace vz::app::saved_prompts_commands {
namespace {

using workspaces::testing::failure;

constexpr std::string_view kNewerState = "This state was written by a newer Velmora build.";
constexpr std::string_view kWrongSurface = "This request is not allowed from this surface.";

// Sends the library's requests through the dispatcher and returns the raw replies. The library has
// one revision for all its prompts: it starts at 0, each successful save or delete raises it by
// one, and a change must name the current number.
class SavedPromptsCommands : public workspaces::testing::WorkspaceCommandFixture {
 protected:
  // `label` is the surface the call comes from. It is a parameter because `main` is accepted and
  // `browser-pane` is refused.
  shell::CommandReply list(std::string query, std::string label = "main") {
    return call("list_prompts", request({{"schemaVersion", 1}, {"query", std::move(query)}}), std::move(label));
  }
  // `expected` is the revision the caller last saw. With `id` left null the save makes a new
  // prompt.
  shell::CommandReply save(std::uint64_t expected, std::string title, std::string content,
                           core::Json id = nullptr) {
    return call("save_prompt", request({{"schemaVersion", 1},
                                        {"expectedRevision", expected},
                                        {"id", std::move(id)},
                                        {"title", std::move(title)},
                                        {"content", std::move(content)}}));
  }
};

TEST_F(SavedPromptsCommands, PromptsAreSavedListedNewestFirstAndDeleted) {
  EXPECT_EQ(list(""), shell::CommandReply(core::Json{{"schemaVersion", 1},
                                                      {"revision", 0},
                                                      {"prompts", core::Json::array()},
                                                      {"readOnly", false},
                                                      {"recoveryMessage", nullptr}}));
  // The title is stored without its outer blanks, while the content keeps even its final newline.
  auto first = save(0, "  Deploy notes  ", "ship it\n");
  ASSERT_TRUE(first.has_value()) << first.error().dump();
  EXPECT_EQ((*first)["revision"], 1);
  const core::Json deploy = (*first)["prompts"][0];
  EXPECT_EQ(deploy["title"], "Deploy notes");
  EXPECT_EQ(deploy["content"], "ship it\n");
  auto second = save(1, "Review", "look at the DEPendencies");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["prompts"][1]["title"], "Review") << "the save answers in stored order";

  // The query is trimmed and matched without regard to case: ` dep ` finds `Deploy notes` by its
  // title and `Review` by the `DEPendencies` in its content.
  auto found = list(" dep ");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ((*found)["prompts"].size(), 2u);
  EXPECT_EQ((*found)["revision"], 2);
  const core::Json& a = (*found)["prompts"][0];
  const core::Json& b = (*found)["prompts"][1];
  // Two quick saves can fall in the same millisecond, so either prompt may come first. The test
  // accepts both orders as long as the id settles a tie.
  EXPECT_TRUE(a["updatedAtUnixMs"] > b["updatedAtUnixMs"] ||
              (a["updatedAtUnixMs"] == b["updatedAtUnixMs"] && a["id"] < b["id"]))
      << "newest first, then by id: " << found->dump();

  // The library is at revision 2, so 1 is out of date. Refusing it keeps a draft from overwriting
  // changes its writer has not seen.
  EXPECT_EQ(save(1, "Other", "x"),
            failure("invalid_request", "Saved prompts changed. Reload before saving your draft."));
  // Names are compared without regard to case, so this one clashes with the stored `Deploy notes`.
  EXPECT_EQ(save(2, "deploy NOTES", "x"), failure("invalid_request", "A saved prompt already has that name."));
  EXPECT_EQ(save(2, std::string(121, 't'), "x"),
            failure("invalid_request", "Prompt names must contain 1 to 120 characters."));
  // 201 blanks would trim down to an empty query, which is allowed, so the length has to be
  // measured before trimming.
  EXPECT_EQ(list(std::string(201, ' ')), failure("invalid_request", "Prompt search is too long."));

  auto removed = call("delete_prompt", request({{"schemaVersion", 1}, {"expectedRevision", 2}, {"id", deploy["id"]}}));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ((*removed)["revision"], 3);
  EXPECT_EQ((*removed)["prompts"].size(), 1u);
  // Revision 3 is the current one, so the refusal is about the id: deleting a prompt twice is an
  // error and not a silent success.
  EXPECT_EQ(call("delete_prompt", request({{"schemaVersion", 1}, {"expectedRevision", 3}, {"id", deploy["id"]}})),
            failure("invalid_request", "That saved prompt is unavailable."));

  // Every command gave its lease on the session back as it ended.
  const auto local = std::dynamic_pointer_cast<const account::LocalSession>(services_->account->sign_in);
  // The lease count belongs to the local session type, so the cast has to succeed before it can be
  // read.
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->open_leases(), 0u);
}

TEST_F(SavedPromptsCommands, RequestsAreCheckedBeforeTheLibrary) {
  EXPECT_EQ(list("", "browser-pane"), failure("invalid_request", kWrongSurface));
  EXPECT_EQ(call("list_prompts", request({{"schemaVersion", 2}, {"query", ""}})),
            failure("unsupported_schema", kNewerState));
  // The empty title would be refused too, but the answer is about the version, so that is judged
  // first.
  EXPECT_EQ(
      call("save_prompt", request({{"schemaVersion", 2}, {"expectedRevision", 0}, {"title", ""}, {"content", ""}})),
      failure("unsupported_schema", kNewerState));
  EXPECT_EQ(call("delete_prompt",
                 request({{"schemaVersion", 2}, {"expectedRevision", 0}, {"id", core::Uuid::v4().to_string()}})),
            failure("unsupported_schema", kNewerState));
  // In turn: an id that is no UUID, a negative revision and an unknown member `x`.
  for (const core::Json& refused : {
           core::Json{{"schemaVersion", 1}, {"expectedRevision", 0}, {"id", "not-a-uuid"}},
           core::Json{{"schemaVersion", 1}, {"expectedRevision", -1}, {"id", core::Uuid::v4().to_string()}},
           core::Json{{"schemaVersion", 1}, {"expectedRevision", 0}, {"id", core::Uuid::v4().to_string()}, {"x", 1}},
       }) {
    auto reply = call("delete_prompt", request(refused));
    ASSERT_FALSE(reply.has_value());
    // A readable delete of an id that is not stored gets this message. Any other one shows that
    // the request was refused before the library was searched.
    EXPECT_NE(reply.error()["message"], "That saved prompt is unavailable.") << "refused by the reader";
  }
  EXPECT_EQ((*list(""))["revision"], 0);
}

TEST_F(SavedPromptsCommands, KeepingTheProgramRunningAfterItsWindowIsRefused) {
  // Surface and version are both wrong here and the reply names the surface, so that check comes
  // first.
  EXPECT_EQ(call("set_keep_alive", request({{"schemaVersion", 2}, {"enabled", true}}), "browser-pane"),
            failure("invalid_request", kWrongSurface));
  EXPECT_EQ(call("set_keep_alive", request({{"schemaVersion", 2}, {"enabled", true}})),
            failure("unsupported_schema", kNewerState));
  // Switching it off is refused just like switching it on.
  for (bool enabled : {true, false}) {
    EXPECT_EQ(call("set_keep_alive", request({{"schemaVersion", 1}, {"enabled", enabled}})),
              failure("invalid_request", "Keeping Velmora running after its window closes is available on macOS."));
  }
  // Text is not taken for a boolean, so `yes` fails while the request is read.
  EXPECT_FALSE(call("set_keep_alive", request({{"schemaVersion", 1}, {"enabled", "yes"}})).has_value());
}

// The data folder on a disk that fills up once the program has started.
class SavedPromptsOnAFullDisk : public SavedPromptsCommands {
 protected:
  void SetUp() override {
    // The disk has to be in place at the data folder before the base set-up starts the program on
    // it. `16 << 20` bytes are 16 MiB.
    disk_.emplace(dir_.path(), 16 << 20);
    if (!disk_->mounted()) GTEST_SKIP() << "mounting a disk of its own needs root";
    // Lines can come from other threads, hence the lock. The sink keeps `this`, so `TearDown` has
    // to take it away before the fixture is destroyed.
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
    SavedPromptsCommands::SetUp();
  }
  void TearDown() override { core::set_log_sink({}); }
  // Returns a copy made under the lock, so a test can walk through it while lines are still being
  // added.
  std::vector<std::string> log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  std::optional<vz::testing::SmallDisk> disk_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(SavedPromptsOnAFullDisk, ASaveSaysTheDiskIsFullAndTheLogSaysWhichCommand) {
  // A save that fits comes first, so that there is something the failed one could damage.
  ASSERT_TRUE(save(0, "Before", "kept").has_value());
  disk_->fill(0);
  // The content is 40,000 characters so that the write needs new space and cannot fit into room
  // the database already has.
  EXPECT_EQ(save(1, "Deploy notes", std::string(40'000, 'x')), failure("disk_full", domain::kDiskFull.message));
  std::size_t logged = 0;
  // Both texts must be in the same line. The comparison adds 0 or 1, so `logged` is the number of
  // such lines.
  for (const std::string& line : log()) logged += line.find("command.disk_full") != std::string::npos &&
                                                  line.find("save_prompt") != std::string::npos;
  EXPECT_EQ(logged, 1u) << "once for the one failed call";

  // Nothing was lost: the library is as it was before the failed save.
  auto listed = list("");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)["revision"], 1);
  ASSERT_EQ((*listed)["prompts"].size(), 1u);
  EXPECT_EQ((*listed)["prompts"][0]["title"], "Before");
}

}  // namespace
}  // namespace vz::app::saved_prompts_commands
