// Commands that write the main database once its disk is full, through the
// program's dispatcher: each says the disk is full, the log names the
// command once, and what was stored before is left as it was.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/chat_engine_services.hpp"
#include "app/test_support/command_calls.hpp"
#include "chat/service/chat_revision.hpp"
#include "libs/core/log.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::full_disk_commands {
namespace {

// The whole reply as the page receives it, so comparing against it also rules out additional
// fields.
const core::Json kDiskFull = {{"error", {{"code", "disk_full"}, {"message", std::string(domain::kDiskFull.message)}}}};

// Keeps the test's data on a small disk of its own, so that filling it makes the database's writes
// fail without using up the machine's real disk.
class FullDiskCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mounted before anything is written to the directory, since a mount hides the files that were
    // there before it.
    disk_.emplace(dir_.path(), 32 << 20);
    // The skip returns from SetUp and the test body does not run, but TearDown still does. It
    // therefore must not rely on services_, which is empty then.
    if (!disk_->mounted()) GTEST_SKIP() << "mounting a disk of its own needs root";
    // Lines can come from several threads, hence the lock. The sink captures this fixture, so it
    // must be taken out before the fixture goes.
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
    const auto program = app::testing::write_replaying_codex(dir_);
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ =
        app::testing::publish_chat_engine_services(state_, std::move(*database), dir_.path(), program, &services_);
    ASSERT_TRUE(services_);
  }
  void TearDown() override {
    // The runtime stops first, so that its tasks are no longer logging when the sink is removed.
    state_.stop_runtime();
    core::set_log_sink({});
  }

  // Gives the reply in the form the bridge encodes for the page: a success sits under "ok" and a
  // failure under "error".
  core::Json call(const std::string& command, const core::Json& request) {
    const core::Json arguments = {{"request", request}};
    shell::CommandReply reply = app::testing::call_command(dispatcher_, command, arguments.dump(), "main");
    return core::Json::parse(shell::encode_bridge_reply(reply));
  }
  // Counts the lines that hold both the disk-full event and the command's name; each match adds 1.
  // Names are matched as substrings.
  std::size_t logged(std::string_view command) {
    std::lock_guard lock(log_mutex_);
    std::size_t count = 0;
    for (const std::string& line : log_) {
      count += line.find("command.disk_full") != std::string::npos && line.find(command) != std::string::npos;
    }
    return count;
  }
  // Reads a value straight from the database, so a check does not depend on the command under
  // test. The guard keeps the database locked while the query runs.
  std::string scalar(const std::string& sql) {
    auto guard = services_->persistence.database().lock();
    return persistence::testing::text_scalar(**guard, sql);
  }

  static core::Json agent_request(std::string name) {
    return {{"supportedSchemaVersion", 1},
            {"name", std::move(name)},
            {"engine", "codex"},
            {"purpose", "Books"},
            {"confirmedByBuilder", true}};
  }
  static core::Json hosted_request(std::string api) {
    return {{"schemaVersion", 1},
            {"settings", {{"schemaVersion", 1}, {"apiOrigin", std::move(api)}, {"webOrigin", "https://velmora.test"}}}};
  }

  vz::testing::TempDir dir_;
  std::optional<vz::testing::SmallDisk> disk_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(FullDiskCommands, SavingSettingsOrAnAgentSaysTheDiskIsFull) {
  // Both saves succeed while there is room. That rules out a malformed request as the cause of the
  // later failures and leaves old values to compare with.
  ASSERT_TRUE(call("create_agent", agent_request("Ada")).contains("ok"));
  ASSERT_TRUE(call("save_hosted_service_settings", hosted_request("https://api.velmora.test")).contains("ok"));
  disk_->fill(0);

  EXPECT_EQ(call("create_agent", agent_request("Grace")), kDiskFull);
  EXPECT_EQ(logged("create_agent"), 1u);
  // group_concat joins the names of all rows, so a stored second agent would make the text longer
  // than "Ada".
  EXPECT_EQ(scalar("SELECT group_concat(name) FROM agents"), "Ada");

  EXPECT_EQ(call("save_hosted_service_settings", hosted_request("https://api.other.test")), kDiskFull);
  EXPECT_EQ(logged("save_hosted_service_settings"), 1u);
  // Reading still works on the full disk, and it gives the old origin: the refused one was neither
  // stored nor kept in memory as the current setting.
  core::Json read = call("hosted_service_settings", {{"schemaVersion", 1}});
  EXPECT_EQ(read["ok"]["settings"]["apiOrigin"], "https://api.velmora.test") << read.dump();
}

TEST_F(FullDiskCommands, AChatMessageThatCannotBeStoredSaysTheDiskIsFullAndStartsNoTurn) {
  const domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
  // value_or(false) makes an error stop the test just as a replacement that was not made does.
  ASSERT_TRUE(persistence::replace_chat_thread_checked(services_->persistence.database(), thread.id, std::nullopt,
                                                       thread, persistence::ArchivedThreads::Ignore)
                  .value_or(false));
  disk_->fill(0);

  // The revision is computed from the thread just stored, so the call is not turned down as out of
  // date and gets as far as writing the message.
  const core::Json started = call("start_chat_turn", {{"supportedSchemaVersion", 1},
                                                      {"threadId", thread.id.to_string()},
                                                      {"expectedRevision", chat::thread_revision(thread).value()},
                                                      {"prompt", "Fix the lint"},
                                                      {"confirmedByBuilder", true}});
  EXPECT_EQ(started, kDiskFull);
  EXPECT_EQ(logged("start_chat_turn"), 1u);
  EXPECT_TRUE(vz::testing::run_to_completion(services_->account->authenticated_resources->chat_runs()).empty())
      << "no engine was started for a message that was not stored";
  core::Json loaded =
      call("load_chat_thread", {{"supportedSchemaVersion", 1}, {"threadId", thread.id.to_string()}});
  ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
  EXPECT_EQ(loaded["ok"]["status"], "idle");
  // The one item is what the thread was stored with; a saved prompt would make it 2.
  EXPECT_EQ(loaded["ok"]["items"].size(), 1u) << "the unsent message is not in the chat";
}

}  // namespace
}  // namespace vz::app::full_disk_commands
