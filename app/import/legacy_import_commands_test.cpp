// The profile-folder import's commands through the program's dispatcher,
// over a real main database, with the folder chooser scripted.

#include "import/profile_folder/legacy_import_commands.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "app/workspaces/workspace_test_support.hpp"
#include "import/import_module.hpp"
#include "import/profile_folder/legacy_import_service.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/small_disk.hpp"

namespace vz::app::import_commands {
namespace {

using namespace workspaces::testing;
namespace fs = std::filesystem;

constexpr std::string_view kImportAgent = "aaaaaaa1-0000-4000-8000-000000000000";
constexpr std::string_view kFailed =
    "Import could not complete. Original source files remain unchanged. Choose the folder again to retry.";

std::string import_agents() {
  return fmt::format(R"([{{"id": "{}", "name": "Ada", "createdAt": "2024-01-02T00:00:00Z"}}])", kImportAgent);
}

std::string import_workspaces(int count) {
  std::string rows;
  for (int n = 0; n < count; ++n) rows += fmt::format(R"({}{{"path": "/Users/ana/p{}/"}})", n == 0 ? "" : ",", n);
  return R"({"schemaVersion": 2, "workspaces": [)" + rows + "]}";
}

const core::Json kPick = request({{"schemaVersion", 1}});

core::Json apply_request(const core::Json& preview_id) {
  return request({{"schemaVersion", 1}, {"previewId", preview_id}});
}

class LegacyImportCommands : public WorkspaceCommandFixture {
 protected:
  // A copied profile folder of the older Mac application inside the home.
  fs::path profile(std::string_view name, int places = 2) {
    const fs::path folder = home_ / name;
    fs::create_directories(folder);
    write(folder / "agents.json", import_agents());
    write(folder / "workspaces.json", import_workspaces(places));
    return folder;
  }
  static void write(const fs::path& file, std::string_view text) {
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << text;
  }

  shell::CommandReply pick(const fs::path& folder) {
    dialogs_.pick(workspaces::testing::folder(folder));
    return call("legacy_import_pick", kPick);
  }

  bool agent_stored() {
    auto loaded = persistence::load_agent_profile(services_->persistence.database(),
                                                  core::Uuid::parse(kImportAgent).value());
    return loaded.has_value() && loaded->has_value();
  }

  import::LegacyImportService& service() { return *services_->profile_import->service; }
  // The picker gate is free: a pick shows its chooser (answered Cancel).
  bool gate_free() {
    const std::size_t shown = dialogs_.pickers().size();
    dialogs_.pick(Cancel{});
    return call("legacy_import_pick", kPick) == shell::CommandReply(core::Json(nullptr)) &&
           dialogs_.pickers().size() == shown + 1;
  }
};

TEST_F(LegacyImportCommands, EachCommandChecksItsRequestInItsOrder) {
  const core::Json nil = "00000000-0000-0000-0000-000000000000";
  const core::Json unknown = "0000000e-0000-4000-8000-000000000000";
  const struct {
    std::string_view command;
    core::Json arguments;
    std::string label;
    shell::CommandReply reply;
  } cases[] = {
      {"legacy_import_pick", request({{"schemaVersion", 2}}), "other",
       failure("invalid_request", "This request is not allowed from this surface.")},
      {"legacy_import_pick", request({{"schemaVersion", 0}}), "main",
       failure("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"legacy_import_pick", request({{"schemaVersion", 2}}), "main",
       failure("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"legacy_import_swift_profile", kPick, "other",
       failure("invalid_request", "This request is not allowed from this surface.")},
      {"legacy_import_swift_profile", request({{"schemaVersion", 2}}), "main",
       failure("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"legacy_import_swift_profile", kPick, "main", core::Json(nullptr)},
      {"legacy_import_apply", apply_request(nil), "other",
       failure("invalid_request", "This request is not allowed from this surface.")},
      {"legacy_import_apply", request({{"schemaVersion", 2}, {"previewId", unknown}}), "main",
       failure("invalid_request", "The import confirmation is invalid.")},
      {"legacy_import_apply", apply_request(nil), "main",
       failure("invalid_request", "The import confirmation is invalid.")},
      {"legacy_import_apply", apply_request(unknown), "main", failure("legacy_import_failed", kFailed)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(std::string(c.command), c.arguments, c.label), c.reply) << c.command << " " << c.arguments;
  }
  EXPECT_TRUE(dialogs_.pickers().empty()) << "no refused request showed a picker";
  EXPECT_TRUE(gate_free());
  const auto extra = call("legacy_import_apply",
                          request({{"schemaVersion", 1}, {"previewId", unknown}, {"extra", true}}));
  EXPECT_FALSE(extra.has_value()) << "an unknown member is refused by the reader";
}

TEST_F(LegacyImportCommands, APickedFolderIsPreviewedAndAppliedOnce) {
  const fs::path folder = profile("mac-profile");
  const auto preview = pick(folder);
  ASSERT_TRUE(preview.has_value()) << preview.error().dump();
  EXPECT_EQ((*preview)["applied"], false);
  EXPECT_EQ((*preview)["report"]["agents"]["rowsImported"], 1);
  ASSERT_EQ((*preview)["places"].size(), 2u);
  EXPECT_EQ((*preview)["places"][0]["displayName"], "p0");
  ASSERT_EQ((*preview)["agents"].size(), 1u) << "the preview names the Agents it adds";
  EXPECT_EQ((*preview)["agents"][0]["name"], "Ada");
  EXPECT_FALSE(agent_stored()) << "a preview writes nothing";
  ASSERT_EQ(dialogs_.pickers().size(), 1u);
  EXPECT_EQ(dialogs_.pickers()[0].title, "Review Velmora Zenth legacy stores");
  EXPECT_FALSE(dialogs_.pickers()[0].starting_folder.has_value());
  EXPECT_TRUE(fs::exists(services_->legacy_import_recovery / (*preview)["report"]["fingerprint"].get<std::string>() /
                         "agents.json"));

  const auto applied = call("legacy_import_apply", apply_request((*preview)["previewId"]));
  ASSERT_TRUE(applied.has_value()) << applied.error().dump();
  EXPECT_EQ((*applied)["applied"], true);
  EXPECT_EQ((*applied)["report"], (*preview)["report"]);
  EXPECT_EQ((*applied)["places"], (*preview)["places"]);
  EXPECT_TRUE(agent_stored());

  // Again: the same answer, with the folder not read (it is gone).
  fs::remove_all(folder);
  EXPECT_EQ(call("legacy_import_apply", apply_request((*preview)["previewId"])), applied);
  EXPECT_EQ(services_->account->authenticated_resources->gate().shared_holders(), 0u);
}

TEST_F(LegacyImportCommands, AFolderChangedSinceItsPreviewIsNotAppliedUntilRestored) {
  const fs::path folder = profile("mac-profile");
  const auto preview = pick(folder);
  ASSERT_TRUE(preview.has_value());
  const std::string agents = import_agents();
  write(folder / "agents.json", agents.substr(0, agents.size() - 1) + "}");
  EXPECT_EQ(call("legacy_import_apply", apply_request((*preview)["previewId"])),
            failure("legacy_import_failed", kFailed));
  EXPECT_FALSE(agent_stored());
  write(folder / "agents.json", agents);
  const auto applied = call("legacy_import_apply", apply_request((*preview)["previewId"]));
  ASSERT_TRUE(applied.has_value()) << applied.error().dump();
  EXPECT_TRUE(agent_stored());
}

TEST_F(LegacyImportCommands, OnlyTheLastPreviewOfItsOwnUserApplies) {
  const fs::path folder = profile("mac-profile");
  const auto first = pick(folder);
  const auto second = pick(folder);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE((*first)["previewId"], (*second)["previewId"]);
  EXPECT_EQ(call("legacy_import_apply", apply_request((*first)["previewId"])),
            failure("legacy_import_failed", kFailed))
      << "a replaced preview";

  // Another user's session asks for the pending preview.
  auto entitled = account::EntitledCommand::issue(services_->account->sign_in);
  auto context = import::LegacyImportContext{state_.blocking_pool(), state_.clock(),
                                             *services_->account->authenticated_resources};
  const core::Uuid id = core::Uuid::parse((*second)["previewId"].get<std::string>()).value();
  auto other = vz::testing::run_on(state_.runtime().executor(),
                                   service().apply_preview(id, entitled, "someone-else", context));
  EXPECT_FALSE(other.has_value());
  EXPECT_FALSE(agent_stored());
  EXPECT_TRUE(call("legacy_import_apply", apply_request((*second)["previewId"])).has_value());
}

TEST_F(LegacyImportCommands, AFailedPreviewLeavesNoPendingPreview) {
  const auto good = pick(profile("mac-profile"));
  ASSERT_TRUE(good.has_value());
  const fs::path linked = profile("linked-profile");
  fs::remove(linked / "agents.json");
  fs::create_symlink(home_ / "mac-profile" / "agents.json", linked / "agents.json");
  EXPECT_EQ(pick(linked),
            failure("legacy_import_failed", std::string(kFailed) + " agents.json is a symbolic link, which the import "
                                                                   "does not follow."));
  EXPECT_EQ(call("legacy_import_apply", apply_request((*good)["previewId"])),
            failure("legacy_import_failed", kFailed));
  EXPECT_TRUE(gate_free());
}

// The sentence says which file of the folder was refused and why, beside
// the import's own.
TEST_F(LegacyImportCommands, ARefusedSourceFileIsNamedWithItsReason) {
  const struct {
    std::string_view folder;
    std::function<void(const fs::path&)> spoil;
    std::string said;
  } cases[] = {
      {"piped", [](const fs::path& at) { ASSERT_EQ(::mkfifo((at / "routines.json").c_str(), 0600), 0); },
       "routines.json is not a regular file (a folder, pipe, socket or device)."},
      {"large", [](const fs::path& at) { write(at / "agents.json", std::string(16'777'217, ' ')); },
       "agents.json is larger than the import reads."},
      {"twice", [](const fs::path& at) { fs::create_hard_link(at / "workspaces.json", at / "copy.json"); },
       "workspaces.json has another hard link; the import reads only a file with one name."},
  };
  for (const auto& c : cases) {
    const fs::path folder = profile(c.folder);
    c.spoil(folder);
    EXPECT_EQ(pick(folder), failure("legacy_import_failed", std::string(kFailed) + " " + c.said)) << c.folder;
  }
}

TEST_F(LegacyImportCommands, AnAppliedFolderPickedAgainShowsItsRecordedPlaces) {
  const fs::path folder = profile("mac-profile");
  const auto preview = pick(folder);
  ASSERT_TRUE(preview.has_value());
  ASSERT_TRUE(call("legacy_import_apply", apply_request((*preview)["previewId"])).has_value());
  const auto again = pick(folder);
  ASSERT_TRUE(again.has_value()) << again.error().dump();
  EXPECT_EQ((*again)["applied"], true);
  EXPECT_EQ((*again)["report"]["disposition"], "alreadyApplied");
  EXPECT_EQ((*again)["places"], (*preview)["places"]);
  EXPECT_TRUE(call("legacy_import_apply", apply_request((*again)["previewId"])).value()["applied"]);
}

// A chat archive database beside the JSON sources, one row per payload.
void write_archive(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "chats.sqlite3").c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE archive_metadata(key TEXT PRIMARY KEY, value);"
      "INSERT INTO archive_metadata VALUES ('schema_version', '1');"
      "CREATE TABLE chat_threads(id TEXT PRIMARY KEY, payload BLOB);";
  for (const auto& [id, payload] : rows) sql += fmt::format("INSERT INTO chat_threads VALUES ('{}', CAST('{}' AS BLOB));", id, payload);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

std::string archived(std::string_view id, std::string_view created) {
  return fmt::format(R"({{"id": "{}", "title": "Notes", "createdAt": "{}", "items": [)"
                     R"({{"id": "i1", "kind": "user", "text": "hi", "createdAt": "2024-01-04T00:00:01Z"}}]}})",
                     id, created);
}

TEST_F(LegacyImportCommands, AChatArchiveIsImportedOnlyWhenEveryChatLoaded) {
  constexpr std::string_view kChat = "ccccccc1-0000-4000-8000-000000000000";
  constexpr std::string_view kBroken = "ccccccc2-0000-4000-8000-000000000000";
  const fs::path whole = profile("whole-archive");
  write_archive(whole, {{std::string(kChat), archived(kChat, "2024-01-04T00:00:00Z")}});
  const auto preview = pick(whole);
  ASSERT_TRUE(preview.has_value()) << preview.error().dump();
  EXPECT_EQ((*preview)["report"]["chats"]["rowsImported"], 1);
  ASSERT_TRUE(call("legacy_import_apply", apply_request((*preview)["previewId"])).has_value());
  auto chat = persistence::load_chat_thread(services_->persistence.database(), core::Uuid::parse(kChat).value());
  ASSERT_TRUE(chat.has_value() && chat->has_value());
  EXPECT_EQ((*chat)->items.at(0).text, "hi");

  const fs::path partial = profile("partial-archive");
  write_archive(partial, {{std::string(kChat), archived(kChat, "2024-01-04T00:00:00Z")},
                          {std::string(kBroken), archived(kBroken, "yesterday")}});
  EXPECT_EQ(pick(partial), failure("legacy_import_failed", kFailed));
}

TEST_F(LegacyImportCommands, APlanOfManyPlacesShowsTheFirstHundred) {
  const auto preview = pick(profile("mac-profile", 150));
  ASSERT_TRUE(preview.has_value()) << preview.error().dump();
  ASSERT_EQ((*preview)["places"].size(), 100u);
  EXPECT_EQ((*preview)["places"][99]["displayName"], "p99");
}

TEST_F(LegacyImportCommands, TheChoosersAnswersAndItsGate) {
  const fs::path folder = profile("mac-profile");
  dialogs_.pick(Cancel{});
  EXPECT_EQ(call("legacy_import_pick", kPick), core::Json(nullptr));
  dialogs_.pick(EndWithoutAnswer{});
  EXPECT_EQ(call("legacy_import_pick", kPick),
            failure("invalid_request", "The import picker could not complete."));
  dialogs_.pick(uri("sftp://host/srv/profile"));
  EXPECT_EQ(call("legacy_import_pick", kPick), failure("invalid_request", "Choose a folder on this computer."));
  dialogs_.pick(uri("file://" + folder.string()));
  EXPECT_TRUE(call("legacy_import_pick", kPick).has_value()) << "a file URL names a local folder";

  // While one chooser is open, neither picker starts.
  dialogs_.pick(KeepOpen{});
  auto open = start("legacy_import_pick", kPick);
  ASSERT_TRUE(dialogs_.wait_until_open());
  EXPECT_EQ(call("legacy_import_pick", kPick), failure("invalid_request", "Finish the open picker first."));
  EXPECT_EQ(call("legacy_import_swift_profile", kPick), failure("invalid_request", "Finish the open picker first."));
  dialogs_.answer_open_picker(std::nullopt);
  ASSERT_EQ(open.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(open.get(), core::Json(nullptr));
  EXPECT_TRUE(gate_free());
  EXPECT_EQ(call("legacy_import_swift_profile", kPick), core::Json(nullptr));
}

TEST_F(LegacyImportCommands, ASignOutWaitsForTheRecoveryCopies) {
  const fs::path folder = profile("mac-profile");
  const auto preview = pick(folder);
  ASSERT_TRUE(preview.has_value());
  // The teardown's exclusive side, taken while the apply waits for the
  // slot: the apply's effect cannot begin until it is released, and
  // nothing is written meanwhile.
  auto& gate = services_->account->authenticated_resources->gate();
  auto exclusive = vz::testing::run_on(state_.runtime().executor(), gate.exclusive());
  auto applying = start("legacy_import_apply", apply_request((*preview)["previewId"]));
  EXPECT_EQ(applying.wait_for(500ms), std::future_status::timeout);
  EXPECT_FALSE(agent_stored());
  exclusive.release();
  ASSERT_EQ(applying.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(applying.get().has_value());
  EXPECT_TRUE(agent_stored());
}

// The main database, the home and the picked folder on one small disk.
class LegacyImportOnAFullDisk : public LegacyImportCommands {
 protected:
  void SetUp() override {
    disk_.emplace(dir_.path(), 32 << 20);
    if (!disk_->mounted()) GTEST_SKIP() << "mounting a disk of its own needs root";
    LegacyImportCommands::SetUp();
  }
  void TearDown() override { core::set_log_sink({}); }

  std::optional<vz::testing::SmallDisk> disk_;
};

TEST_F(LegacyImportOnAFullDisk, AnApplyThatCannotBeStoredSaysTheDiskIsFull) {
  const auto preview = pick(profile("mac-profile"));
  ASSERT_TRUE(preview.has_value()) << preview.error().dump();
  disk_->fill(0);
  std::mutex mutex;
  std::vector<std::string> log;
  core::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    log.emplace_back(line);
  });
  const auto refused = call("legacy_import_apply", apply_request((*preview)["previewId"]));
  core::set_log_sink({});
  EXPECT_EQ(refused, failure("disk_full", domain::kDiskFull.message));
  EXPECT_EQ(std::ranges::count_if(log, [](const std::string& line) {
              return line.find("command.disk_full") != std::string::npos &&
                     line.find("legacy_import_apply") != std::string::npos;
            }),
            1);
  EXPECT_FALSE(agent_stored());

  fs::remove(dir_ / "filler");
  const auto applied = call("legacy_import_apply", apply_request((*preview)["previewId"]));
  ASSERT_TRUE(applied.has_value()) << applied.error().dump();
  EXPECT_TRUE(agent_stored()) << "the same preview applies once there is room";
}

TEST(LegacyImportCarriedCheck, RefusesOnlyWhatTheRunningMigrationCarriedWithoutAFolder) {
  int reads = 0;
  const auto with = [&reads](bool enabled, std::optional<bool> carried) {
    return import::CarriedProfileCheck{enabled, [&reads, carried] {
                                         ++reads;
                                         return carried;
                                       }};
  };
  EXPECT_EQ(import::refuse_carried_swift_profile(with(false, true), false), std::nullopt);
  EXPECT_EQ(reads, 0) << "a disabled migration's journal is never read";
  EXPECT_EQ(import::refuse_carried_swift_profile(with(true, true), true), std::nullopt);
  EXPECT_EQ(reads, 1) << "read even when a folder is named";
  EXPECT_EQ(import::refuse_carried_swift_profile(with(true, true), false), import::kImportAlreadyCarried);
  EXPECT_EQ(import::refuse_carried_swift_profile(with(true, false), false), std::nullopt);
  EXPECT_EQ(import::refuse_carried_swift_profile(with(true, std::nullopt), false), std::nullopt);
  EXPECT_EQ(import::kImportAlreadyCarried.message.size(), 97u);
}

}  // namespace
}  // namespace vz::app::import_commands
