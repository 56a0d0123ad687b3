#include "agents/process/life_bound_process.hpp"

#include <utility>
#include <variant>

#include "libs/core/async/race.hpp"

namespace vz::agents {

void LifeBoundProcess::exited(std::optional<std::int32_t> exit_code) {
  ProgramLife ending;
  {
    const std::lock_guard lock(mutex_);
    ending = std::move(life_);
  }
  // Read and released outside the lock, once: a moved-from life is empty.
  ending.ended(exit_code);
  ended_.set(true);
}

boost::asio::awaitable<void> LifeBoundProcess::wait_life_ended() { (void)co_await ended_.wait(); }

boost::asio::awaitable<ProviderResult> LifeBoundProcess::terminate_process_tree() {
  auto ending = inner_->terminate_process_tree();
  ProviderResult ended = co_await std::move(ending);
  if (ended) exited(std::nullopt);
  co_return ended;
}

namespace {

// The exit code of the first exit event, or nullopt when the stream ended
// without one.
boost::asio::awaitable<std::optional<std::int32_t>> read_to_exit(ProviderOutputReceiver& output) {
  for (;;) {
    std::optional<ProviderOutputEvent> event = co_await output.recv();
    if (!event) co_return std::nullopt;
    if (const auto* exited = std::get_if<ProviderOutputEvent::Exited>(&event->value)) co_return exited->status.code;
  }
}

}  // namespace

boost::asio::awaitable<void> hold_until_exited(std::shared_ptr<LifeBoundProcess> process,
                                               ProviderOutputReceiver output) {
  // What is read here is dropped, never handed out: no watch sees it.
  output.watch(nullptr);
  if (process->life_ended()) co_return;
  auto raced = co_await core::either(read_to_exit(output), process->wait_life_ended());
  if (raced.index() == 0) process->exited(std::get<0>(raced));
}

}  // namespace vz::agents
