#pragma once

// The persona module: it owns Tavren's memory service for the life of the
// program and offers it to the persona and memory commands as a state.

#include <filesystem>
#include <memory>

#include "agents/persona/tavren_memory_service.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"

namespace vz::agents {

struct PersonaModule final : platform::AppModule {
  std::shared_ptr<TavrenMemoryService> memory;

  void register_states(platform::ModuleStates& states) const override { states.add(memory); }

  // Reads the persona folder under `app_data` (blocks on the file system);
  // never fails. `reveal` is shown through the process's child reaper.
  static std::shared_ptr<PersonaModule> build(const platform::ModuleContext& context,
                                              const std::filesystem::path& app_data);
};

}  // namespace vz::agents
