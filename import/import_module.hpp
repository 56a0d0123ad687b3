#pragma once

// The profile-folder import module: the one import service of the process,
// over the main database and the checked `legacy-import-recovery` folder
// the composition root made, and the Mac app migration service beside it,
// made disabled with no location for the older application's data (so it
// reads and writes nothing), with the profile converters as its arms and
// no start-up carry marker; the plugin service and the tickets folder are
// what its later items would carry into. The import commands' work ends with each call
// (a pending preview is only memory), so the module has no sign-out step of
// its own: a sign-out waits for the effects those calls hold. At quit the
// migration's background runs are ended.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/app_module.hpp"
#include "platform/module_context.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::terminals {
class ManagedAccountsSettled;
}

namespace vz::platform {
class LegacyPluginTarget;
}

namespace vz::import {

class LegacyImportService;
namespace legacy_swift_migration {
class LegacySwiftMigration;
}

struct ImportModule final : platform::AppModule {
  std::shared_ptr<LegacyImportService> service;
  std::shared_ptr<legacy_swift_migration::LegacySwiftMigration> migration;
  // For the terminal start: whether the migration's managed accounts have
  // settled.
  std::shared_ptr<terminals::ManagedAccountsSettled> accounts_settled;

  void register_states(platform::ModuleStates& states) const override;
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;

  static std::shared_ptr<ImportModule> build(const platform::ModuleContext& context, std::filesystem::path app_data,
                                             std::filesystem::path recovery_folder,
                                             const persistence::PersistenceService& persistence,
                                             std::shared_ptr<platform::LegacyPluginTarget> plugins = nullptr,
                                             std::optional<std::filesystem::path> tickets_folder = std::nullopt);
};

}  // namespace vz::import
