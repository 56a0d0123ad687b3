#include "import/import_module.hpp"

#include "import/legacy_import_service.hpp"

namespace vz::import {

void ImportModule::register_states(platform::ModuleStates& states) const { states.add(service); }

std::shared_ptr<ImportModule> ImportModule::build(std::filesystem::path recovery_folder,
                                                  const persistence::PersistenceService& persistence) {
  auto module = std::make_shared<ImportModule>();
  module->service = std::make_shared<LegacyImportService>(std::move(recovery_folder), persistence);
  return module;
}

}  // namespace vz::import
