// The Mac app migration's commands through the program's dispatcher, over
// the services the program builds: the migration is disabled there.

#include "import/legacy_swift_migration/migration_commands.hpp"

#include <set>

#include "app/workspaces/workspace_test_support.hpp"
#include "import/import_module.hpp"
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/legacy_swift_migration_test_support.hpp"
#include "tests/support/async_test.hpp"

namespace vz::app::import_commands {
namespace {

using namespace workspaces::testing;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kCommands{
    "legacy_swift_migration_status", "legacy_swift_migration_retry", "legacy_swift_migration_dismiss_notice",
    "legacy_swift_migration_scratchpad"};

const core::Json kDisabledView =
    core::parse_json(import::legacy_swift_migration::testing::kDisabledView).value();

class MigrationCommands : public WorkspaceCommandFixture {
 protected:
  // The data folder's entries, but for the ticket board's folder, whose
  // locks the task runs' start-up load takes at a moment of its own, and the
  // chat attachments' folder, which the start-up sweep makes when it runs.
  std::set<std::string> data_listing() const {
    std::set<std::string> names;
    const fs::path tickets = services_->folders.app_data / "Tickets";
    for (const auto& entry : fs::recursive_directory_iterator(services_->folders.app_data)) {
      if (entry.path().parent_path() == tickets) continue;
      if (*entry.path().lexically_relative(services_->folders.app_data).begin() == "chat-attachments") continue;
      names.insert(entry.path().string());
    }
    return names;
  }
  import::legacy_swift_migration::LegacySwiftMigration& migration() { return *services_->profile_import->migration; }
};

TEST_F(MigrationCommands, TheDisabledMigrationAnswersItsViewAndWritesNothing) {
  const auto before = data_listing();
  for (std::string_view command : {kCommands[0], kCommands[1], kCommands[2]}) {
    EXPECT_EQ(call(std::string(command), request({{"schemaVersion", 1}})), shell::CommandReply(kDisabledView))
        << command;
  }
  EXPECT_EQ(call("legacy_swift_migration_status", core::Json{{"request", {1}}}), shell::CommandReply(kDisabledView))
      << "the positional form";
  // A staged note is not offered while the migration is disabled.
  const fs::path folder = services_->folders.app_data / "legacy-swift-migration";
  fs::create_directories(folder);
  std::ofstream(folder / "scratchpad.json") << R"({"schemaVersion":1,"text":"Hello"})";
  EXPECT_EQ(call("legacy_swift_migration_scratchpad", request({{"schemaVersion", 1}})),
            shell::CommandReply(core::Json{{"schemaVersion", 1}, {"note", nullptr}}));
  fs::remove_all(folder);
  EXPECT_EQ(data_listing(), before) << "no journal, no notice marker";
  EXPECT_FALSE(migration().enabled());
  EXPECT_FALSE(migration().run_in_progress());
}

TEST_F(MigrationCommands, RequestsAreCheckedForTheirSurfaceAndVersion) {
  const core::Json refused = {{"code", "invalid_request"}, {"message", "This request is not allowed from this surface."}};
  const core::Json unsupported = {{"code", "unsupported_schema"},
                                  {"message", "This state was written by a newer Velmora build."}};
  const core::Json unreadable = {{"code", "invalid_request"}, {"message", "The request could not be read."}};
  for (std::string_view command : kCommands) {
    const std::string name(command);
    EXPECT_EQ(call(name, request({{"schemaVersion", 1}}), "browser-pane"), std::unexpected(refused)) << name;
    EXPECT_EQ(call(name, request({{"schemaVersion", 0}})), std::unexpected(unsupported)) << name;
    EXPECT_EQ(call(name, request({{"schemaVersion", 2}})), std::unexpected(unsupported)) << name;
    EXPECT_EQ(call(name, request({{"schemaVersion", 1}, {"extra", true}})), std::unexpected(unreadable)) << name;
  }
}

}  // namespace
}  // namespace vz::app::import_commands
