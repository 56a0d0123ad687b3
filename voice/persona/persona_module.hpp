#pragma once

// The persona module: it owns Tavren's memory service for the life of the
// program and offers it to the persona and memory commands as a state.
// A sign-out (its request interrupt stage) and the quit (its EndCallReview
// stage and, in case one began since, EndCallReviewAgain) end any call
// review in progress (`cancel_reflection`); both wait, on the blocking
// pool, for a persona write that holds the service's lock.

#include <filesystem>
#include <memory>

#include "platform/app_module.hpp"
#include "platform/module_context.hpp"
#include "voice/persona/tavren_memory_service.hpp"

namespace vz::voice {

struct PersonaModule final : platform::AppModule {
  std::shared_ptr<TavrenMemoryService> memory;

  void register_states(platform::ModuleStates& states) const override { states.add(memory); }
  boost::asio::awaitable<void> account_stage(platform::AccountStage stage) const override;
  // Ends the call review in progress, if any; safe to repeat.
  boost::asio::awaitable<void> cancel_reflection(core::BlockingPool& blocking) const;
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;

  // Reads the persona folder under `app_data` (blocks on the file system);
  // never fails. `reveal` is shown through the process's child reaper.
  static std::shared_ptr<PersonaModule> build(const platform::ModuleContext& context,
                                              const std::filesystem::path& app_data);
};

}  // namespace vz::voice
