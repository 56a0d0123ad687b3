// The six ticket commands through the program's dispatcher and catalog, on a
// real storage folder, with the tool staged from a fake install folder.

#include "tasks/tickets/ticket_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "domain/app_error.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/log.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "libs/tickets/tool_catalog.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::tickets {
namespace {

using namespace vz::tasks::tickets;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTool = "#!/bin/sh\nexit 0\n";

class TicketCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    fs::create_directories(temp_ / "install");
    temp_.write("install/velmora-tickets", kTool);
    ::chmod((temp_ / "install" / "velmora-tickets").c_str(), 0755);
    tickets_ = std::make_shared<TicketState>(folder_, temp_ / "install" / "velmora-zenth-desktop");
    state_.set_ticket_state(tickets_);
  }
  void TearDown() override { state_.stop_runtime(); }

  // The reply as the page reads it: {"ok": value} or {"error": failure}.
  core::Json call(std::string command, std::string arguments = "{}", std::string label = "main") {
    auto answer = std::make_shared<std::promise<shell::CommandReply>>();
    auto future = answer->get_future();
    const bool handled =
        dispatcher_.handle(shell::CommandCall{command, std::move(arguments), std::move(label), nullptr},
                           [answer](shell::CommandReply reply) { answer->set_value(std::move(reply)); });
    if (!handled) return "not handled";
    if (future.wait_for(60s) != std::future_status::ready) return "no answer";
    // Read back from the text the page receives: a reply may be written already.
    return core::Json::parse(shell::encode_bridge_reply(future.get()));
  }

  core::Json request(std::string command, const core::Json& request) {
    return call(std::move(command), core::Json{{"request", request}}.dump());
  }

  const core::Json kNull = core::Json::parse(R"({"ok":null})");

  static core::Json error(std::string_view code, std::string_view message) {
    return core::Json{{"error", {{"code", code}, {"message", message}}}};
  }

  fs::path staged() const {
    return temp_ / "data" / "TicketMCP" / ("velmora-tickets-" + core::sha256_hex(kTool).substr(0, 16));
  }

  core::Json configuration(std::string_view connection) const {
    return core::Json{{"ok",
                       {{"mcpServers",
                         {{"velmora-tickets",
                           {{"args", {"mcp", "--directory", folder_.string(), "--connection", connection}},
                            {"command", staged().string()}}}}}}}};
  }

  // The ids of the connection records, in order.
  std::vector<std::string> connection_ids() {
    std::vector<std::string> ids;
    core::Json snapshot = call("ticket_snapshot");
    for (const auto& record : snapshot["ok"]["connections"]) ids.push_back(record["id"].get<std::string>());
    return ids;
  }

  vz::testing::TempDir temp_;
  fs::path folder_ = temp_ / "data" / "Tickets";
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<TicketState> tickets_;
};

TEST_F(TicketCommands, OnlyTheMainWindowReachesTheStore) {
  for (const char* command : {"ticket_snapshot", "ticket_call", "ticket_connect", "ticket_configuration",
                              "ticket_revoke", "ticket_recover", "ticket_history"}) {
    EXPECT_EQ(call(command, "{}", "second"),
              error("access_denied", "Local tasks are available only in the main app window."))
        << command;
  }
  EXPECT_TRUE(fs::is_empty(folder_)) << "no lock file was opened";
  EXPECT_FALSE(fs::exists(temp_ / "data" / "TicketMCP"));
}

TEST_F(TicketCommands, TheSnapshotLeavesOutTheReceiptsAndTheHistory) {
  core::Json fresh = call("ticket_snapshot");
  ASSERT_TRUE(fresh.contains("ok")) << fresh.dump();
  EXPECT_FALSE(fresh["ok"].contains("receipts"));
  EXPECT_FALSE(fresh["ok"].contains("history"));
  for (const char* member : {"schemaVersion", "revision", "nextNumber", "id", "name", "issues", "comments", "projects",
                             "labels", "connections"}) {
    EXPECT_TRUE(fresh["ok"].contains(member)) << member;
  }
  EXPECT_EQ(call("ticket_snapshot"), fresh) << "an unchanged board answers the same";

  core::Json saved = request(
      "ticket_call", {{"tool", "save_issue"}, {"arguments", {{"idempotencyKey", "k1"}, {"title", "Fix the sign-in"}}}});
  EXPECT_EQ(saved["ok"]["id"], "ZTH-1") << saved.dump();
  core::Json after = call("ticket_snapshot");
  EXPECT_FALSE(after["ok"].contains("receipts"));
  EXPECT_FALSE(after["ok"].contains("history"));
  EXPECT_EQ(after["ok"]["issues"][0]["author"], saved["ok"]["author"]);
  EXPECT_EQ(after["ok"]["revision"], fresh["ok"]["revision"].get<std::uint64_t>() + 1);

  // The task's history comes with its detail, by its id or its UUID.
  core::Json history = request("ticket_history", {{"issueId", "ZTH-1"}});
  ASSERT_EQ(history["ok"].size(), 1u) << history.dump();
  EXPECT_EQ(history["ok"][0]["actor"], "You") << "the desktop acts as the local user";
  EXPECT_EQ(history["ok"][0]["issueId"], "ZTH-1");
  EXPECT_EQ(request("ticket_history", {{"issueId", saved["ok"]["uuid"]}}), history);
  EXPECT_EQ(request("ticket_history", {{"issueId", "ZTH-9"}}),
            error("not_found", "That task or record is no longer available."));
}

// A board whose disk is full says so, and the log names the command; the
// stored board is the one before.
TEST_F(TicketCommands, ASaveOnAFullDiskSaysTheDiskIsFull) {
  vz::testing::SmallDisk disk(folder_, 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a disk of its own needs root";
  const auto save = [&](std::string key, std::string title) {
    return request("ticket_call", {{"tool", "save_issue"}, {"arguments", {{"idempotencyKey", key}, {"title", title}}}});
  };
  ASSERT_EQ(save("k1", "Fix the sign-in")["ok"]["id"], "ZTH-1");
  disk.fill(0);

  std::mutex mutex;
  std::vector<std::string> log;
  core::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    log.emplace_back(line);
  });
  const core::Json refused = save("k2", "Write the notes");
  core::set_log_sink({});
  EXPECT_EQ(refused, error("disk_full", domain::kDiskFull.message));
  const auto logged = std::ranges::count_if(log, [](const std::string& line) {
    return line.find("command.disk_full") != std::string::npos && line.find("ticket_call") != std::string::npos;
  });
  EXPECT_EQ(logged, 1);
  std::filesystem::remove(folder_ / "filler");
  core::Json board = call("ticket_snapshot");
  ASSERT_EQ(board["ok"]["issues"].size(), 1u) << board.dump();
  EXPECT_EQ(board["ok"]["issues"][0]["title"], "Fix the sign-in");
}

// The start's read of the board leaves its reply kept for the board as it
// stands, so that the screen's first call answers from it; a folder with no
// board is left as it was.
TEST_F(TicketCommands, TheBoardReadAheadKeepsTheReplyOfAStoredBoardAndMakesNone) {
  auto pool = std::shared_ptr<core::BlockingPool>(std::shared_ptr<void>(), &state_.blocking_pool());
  vz::testing::run_on(state_.runtime().executor(), read_board_ahead(tickets_, pool));
  EXPECT_TRUE(fs::is_empty(folder_)) << "neither a board nor a lock file";

  vz::tickets::TicketStore tool(folder_);
  ASSERT_TRUE(tool.call("save_issue", vz::tickets::Json::parse(R"({"idempotencyKey":"t1","title":"From the tool"})"),
                        vz::tickets::TicketActor::local())
                  .has_value());
  vz::testing::run_on(state_.runtime().executor(), read_board_ahead(tickets_, pool));
  // A board read anew would be kept under a new number, with no reply.
  auto shared = tickets_->store().shared_snapshot();
  ASSERT_TRUE(shared.has_value());
  EXPECT_NE(tickets_->board_replies().find(shared->number), nullptr);
  core::Json board = call("ticket_snapshot");
  ASSERT_EQ(board["ok"]["issues"].size(), 1u) << board.dump();
  EXPECT_EQ(board["ok"]["issues"][0]["title"], "From the tool");

  // A damaged board is left for the screen to report.
  ASSERT_TRUE(vz::tickets::TicketStore::write(folder_, "{", "workspace.json"));
  vz::testing::run_on(state_.runtime().executor(), read_board_ahead(tickets_, pool));
  EXPECT_EQ(call("ticket_snapshot")["error"]["code"], "recovery_required");
}

// While the program runs, the board is read again once another program's
// change to it stands still for a wait of the watch: never while its file
// keeps changing.
TEST_F(TicketCommands, TheBoardIsReadAgainOnceAChangeByAnotherProgramStandsStill) {
  auto clock = std::make_shared<core::ManualClock>();
  auto pool = std::shared_ptr<core::BlockingPool>(std::shared_ptr<void>(), &state_.blocking_pool());
  vz::tickets::TicketStore tool(folder_);
  int saved = 0;
  auto save = [&] {
    const std::string arguments = R"({"idempotencyKey":"k)" + std::to_string(++saved) + R"(","title":"From the tool"})";
    ASSERT_TRUE(tool.call("save_issue", vz::tickets::Json::parse(arguments), vz::tickets::TicketActor::local()));
  };
  // Whether the board as it stands now has its reply kept.
  auto replied = [&] {
    auto shared = tickets_->store().shared_snapshot();
    return shared.has_value() && tickets_->board_replies().find(shared->number) != nullptr;
  };
  // The watch is at its wait.
  auto waiting = [&] {
    for (int i = 0; i < 5000 && clock->pending_waits() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock->pending_waits(), 1u);
  };
  // One wait of the watch passes, and the watch is back at its next.
  auto tick = [&] {
    ASSERT_NO_FATAL_FAILURE(waiting());
    clock->advance(2s);
    ASSERT_NO_FATAL_FAILURE(waiting());
  };
  ASSERT_NO_FATAL_FAILURE(save());
  core::TaskSet tasks(state_.runtime().executor());
  tasks.start(keep_board_read(tickets_, pool, clock, 2s, std::make_shared<core::Watch<bool>>()), "tickets.read_ahead");

  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(replied()) << "read at the first wait's end";
  ASSERT_NO_FATAL_FAILURE(save());
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_FALSE(replied()) << "read while the change might go on";
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(replied()) << "read once the change stood still";

  for (int change = 0; change < 3; ++change) {
    ASSERT_NO_FATAL_FAILURE(save());
    ASSERT_NO_FATAL_FAILURE(tick());
  }
  EXPECT_FALSE(replied()) << "read while the file kept changing";
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(replied());
  vz::testing::run_on(state_.runtime().executor(), tasks.stop());
}

// The first read comes as soon as the first screen has its answer, without
// waiting for the watch's first wait to end.
TEST_F(TicketCommands, TheBoardIsReadOnceTheFirstScreenHasItsAnswer) {
  auto clock = std::make_shared<core::ManualClock>();
  auto pool = std::shared_ptr<core::BlockingPool>(std::shared_ptr<void>(), &state_.blocking_pool());
  vz::tickets::TicketStore tool(folder_);
  ASSERT_TRUE(tool.call("save_issue", vz::tickets::Json::parse(R"({"idempotencyKey":"k1","title":"From the tool"})"),
                        vz::tickets::TicketActor::local()));
  auto replied = [&] {
    auto shared = tickets_->store().shared_snapshot();
    return shared.has_value() && tickets_->board_replies().find(shared->number) != nullptr;
  };
  auto answered = std::make_shared<core::Watch<bool>>();
  core::TaskSet tasks(state_.runtime().executor());
  tasks.start(keep_board_read(tickets_, pool, clock, 2s, answered), "tickets.read_ahead");

  ASSERT_TRUE(pty::testing::eventually([&] { return answered->waiting() == 1; })) << "waits for the answer";
  EXPECT_FALSE(replied()) << "read before the first screen's answer";
  answered->set(true);
  ASSERT_TRUE(pty::testing::eventually(replied)) << "read once the first screen has its answer";
  vz::testing::run_on(state_.runtime().executor(), tasks.stop());
}

// The kept reply follows the file, whoever writes it: a tool process's
// change, or another text put in place by hand.
TEST_F(TicketCommands, TheSnapshotShowsEveryWriterOfTheFolder) {
  ASSERT_TRUE(call("ticket_snapshot").contains("ok"));
  vz::tickets::TicketStore tool(folder_);
  ASSERT_TRUE(tool.call("save_issue", vz::tickets::Json::parse(R"({"idempotencyKey":"t1","title":"From the tool"})"),
                        vz::tickets::TicketActor::local())
                  .has_value());
  core::Json after_tool = call("ticket_snapshot");
  ASSERT_EQ(after_tool["ok"]["issues"].size(), 1u) << after_tool.dump();
  EXPECT_EQ(after_tool["ok"]["issues"][0]["title"], "From the tool");
  EXPECT_EQ(request("ticket_history", {{"issueId", "ZTH-1"}})["ok"].size(), 1u);

  auto bytes = vz::tickets::TicketStore::read(folder_, "workspace.json");
  ASSERT_TRUE(bytes && *bytes);
  std::string text = **bytes;
  // Every mention (the task, its history, its receipt), text of the same length.
  for (auto at = text.find("From the tool"); at != std::string::npos; at = text.find("From the tool", at)) {
    text.replace(at, 13, "From the hand");
  }
  ASSERT_TRUE(vz::tickets::TicketStore::write(folder_, text, "workspace.json"));
  core::Json by_hand = call("ticket_snapshot");
  EXPECT_EQ(by_hand["ok"]["issues"][0]["title"], "From the hand");

  // The same board written with blanks, and written compact with its
  // history's name spelled with an escape, answers the same, its history
  // still left out.
  std::string spaced = vz::tickets::Json::parse(text).dump(2);
  std::string escaped = text;
  auto history = escaped.find("\"history\":");
  ASSERT_NE(history, std::string::npos);
  escaped.replace(history, 9, "\"\\u0068istory\"");
  for (const std::string& written : {spaced, escaped}) {
    ASSERT_TRUE(vz::tickets::TicketStore::write(folder_, written, "workspace.json"));
    EXPECT_EQ(call("ticket_snapshot"), by_hand) << written;
  }

  // A damaged file is refused, never answered from what was kept.
  ASSERT_TRUE(vz::tickets::TicketStore::write(folder_, "{", "workspace.json"));
  EXPECT_EQ(call("ticket_snapshot")["error"]["code"], "recovery_required");
}

TEST_F(TicketCommands, RequestsAreReadStrictlyBeforeTheBodyRuns) {
  struct Case {
    const char* command;
    std::string arguments;
  };
  const std::vector<Case> unreadable = {
      {"ticket_call", R"({"request":{"tool":"drop_everything","arguments":{}}})"},
      {"ticket_call", R"({"request":{"tool":"get_issue"}})"},
      {"ticket_call", R"({"request":{"tool":"get_issue","arguments":{},"extra":1}})"},
      {"ticket_call", R"({"request":{"tool":"get_issue","tool":"list_issues","arguments":{}}})"},
      {"ticket_connect", R"({"request":{"name":"Agent"}})"},
      {"ticket_connect", R"({"request":{"name":"Agent","readOnly":"yes"}})"},
      {"ticket_revoke", R"({"request":{"id":"not-a-uuid"}})"},
      {"ticket_configuration", R"({"request":{}})"},
      {"ticket_revoke", R"({})"},
  };
  for (const Case& c : unreadable) {
    core::Json answer = call(c.command, c.arguments);
    EXPECT_EQ(answer["error"]["code"], "invalid_request") << c.arguments << " " << answer.dump();
  }
  EXPECT_TRUE(fs::is_empty(folder_));

  EXPECT_EQ(request("ticket_call", {{"tool", "get_issue"}, {"arguments", core::Json::object()}}),
            error("invalid_request", "Check the task fields and try again."));
  EXPECT_EQ(request("ticket_call", {{"tool", "get_issue"}, {"arguments", {{"id", "ZTH-9"}}}}),
            error("not_found", "That task or record is no longer available."));
}

TEST_F(TicketCommands, AConnectionGetsTheConfigurationThatStartsTheStagedTool) {
  core::Json first = request("ticket_connect", {{"name", "Reviewer"}, {"readOnly", true}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  auto ids = connection_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(first, configuration(ids[0]));
  EXPECT_EQ(vz::testing::read_file(staged()), kTool);

  core::Json second = request("ticket_connect", {{"name", "Reviewer"}, {"readOnly", true}});
  ids = connection_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(second, configuration(ids[1]));

  // Asked again, in upper case: the same configuration, lower case.
  std::string upper = ids[0];
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(request("ticket_configuration", {{"id", upper}}), configuration(ids[0]));
}

TEST_F(TicketCommands, WithoutTheToolNoConnectionIsCreated) {
  fs::remove(temp_ / "install" / "velmora-tickets");
  EXPECT_EQ(request("ticket_connect", {{"name", "Agent"}, {"readOnly", false}}),
            error("helper_unavailable", "Open an installed Velmora Zenth app to connect its included task server."));
  EXPECT_TRUE(connection_ids().empty());
}

TEST_F(TicketCommands, RevokedAndUnknownConnectionsGetNoConfiguration) {
  const core::Json revoked =
      error("connection_revoked", "This task connection was revoked. Create a new connection in Tasks.");
  const std::string unknown = "5a4d0d8e-7c1b-4f0e-9d3a-000000000009";
  EXPECT_EQ(request("ticket_configuration", {{"id", unknown}}), revoked);
  EXPECT_EQ(request("ticket_revoke", {{"id", unknown}}),
            error("not_found", "That task or record is no longer available."));

  ASSERT_TRUE(request("ticket_connect", {{"name", "Agent"}, {"readOnly", false}}).contains("ok"));
  const std::string id = connection_ids().at(0);
  EXPECT_EQ(request("ticket_revoke", {{"id", id}}), kNull);
  EXPECT_EQ(request("ticket_configuration", {{"id", id}}), revoked);
  EXPECT_EQ(request("ticket_revoke", {{"id", id}}), kNull) << "revoking again answers null";
}

TEST_F(TicketCommands, RecoveryRestoresThePreviousCopyAndRevokesEveryConnection) {
  EXPECT_EQ(call("ticket_recover"), error("not_found", "That task or record is no longer available."));

  ASSERT_TRUE(request("ticket_connect", {{"name", "Agent"}, {"readOnly", false}}).contains("ok"));
  const std::string id = connection_ids().at(0);
  ASSERT_TRUE(request("ticket_call", {{"tool", "save_issue"}, {"arguments", {{"idempotencyKey", "a"}, {"title", "A"}}}})
                  .contains("ok"));
  EXPECT_EQ(call("ticket_recover"), kNull);
  core::Json restored = call("ticket_snapshot");
  EXPECT_EQ(restored["ok"]["issues"], core::Json::array()) << "the copy before the task was saved is back";
  EXPECT_EQ(request("ticket_configuration", {{"id", id}}),
            error("connection_revoked", "This task connection was revoked. Create a new connection in Tasks."));
}

TEST(TicketToolNames, AreTheCatalogsInItsOrder) {
  auto tools = vz::tickets::schema::tools();
  ASSERT_TRUE(tools.has_value());
  ASSERT_EQ(tools->size(), 17u);
  for (std::size_t i = 0; i < tools->size(); ++i) {
    EXPECT_EQ(tool_name(static_cast<TicketTool>(i)), (*tools)[i]["name"].get<std::string>()) << i;
  }
}

}  // namespace
}  // namespace vz::app::tickets
