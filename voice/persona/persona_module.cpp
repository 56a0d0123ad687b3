#include "voice/persona/persona_module.hpp"

#include "libs/core/async/blocking_pool.hpp"
#include "platform/desktop/reveal_directory.hpp"

namespace vz::voice {
namespace {

boost::asio::awaitable<void> cancel_review(std::shared_ptr<TavrenMemoryService> memory, core::BlockingPool& pool) {
  auto cancelling = core::run_blocking(pool, [memory = std::move(memory)] { memory->cancel_reflection(); });
  co_await std::move(cancelling);
}

}  // namespace

boost::asio::awaitable<void> PersonaModule::account_stage(platform::AccountStage stage) const {
  if (stage != platform::AccountStage::InterruptRequests || !memory) co_return;
  auto cancelling = cancel_review(memory, memory->blocking());
  co_await std::move(cancelling);
}

boost::asio::awaitable<void> PersonaModule::cancel_reflection(core::BlockingPool& blocking) const {
  if (!memory) co_return;
  auto cancelling = cancel_review(memory, blocking);
  co_await std::move(cancelling);
}

boost::asio::awaitable<void> PersonaModule::quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const {
  if (stage != platform::QuitStage::EndCallReview && stage != platform::QuitStage::EndCallReviewAgain) co_return;
  auto cancelling = cancel_reflection(blocking);
  co_await std::move(cancelling);
}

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

}  // namespace vz::voice
