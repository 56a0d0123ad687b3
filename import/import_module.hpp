#pragma once

// The profile-folder import module: the one import service of the process,
// over the main database and the checked `legacy-import-recovery` folder
// the composition root made. Its commands' work ends with each call (a
// pending preview is only memory), so the module has no sign-out or quit
// step of its own: a sign-out waits for the effects those calls hold.

#include <filesystem>
#include <memory>

#include "platform/app_module.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::import {

class LegacyImportService;

struct ImportModule final : platform::AppModule {
  std::shared_ptr<LegacyImportService> service;

  void register_states(platform::ModuleStates& states) const override;

  static std::shared_ptr<ImportModule> build(std::filesystem::path recovery_folder,
                                             const persistence::PersistenceService& persistence);
};

}  // namespace vz::import
