#include "agents/persona/persona_module.hpp"

#include "platform/reveal_directory.hpp"

namespace vz::agents {

std::shared_ptr<PersonaModule> PersonaModule::build(const platform::ModuleContext& context,
                                                    const std::filesystem::path& app_data) {
  auto module = std::make_shared<PersonaModule>();
  FolderRevealer reveal = [reaper = context.reaper](const std::filesystem::path& folder) {
    return platform::reveal_directory(reaper, folder);
  };
  module->memory = std::make_shared<TavrenMemoryService>(TavrenMemoryService::open(
      app_data, {.blocking = &context.blocking, .clock = context.clock, .reveal = std::move(reveal)}));
  return module;
}

}  // namespace vz::agents
