/*
 * Keeps a weak signal for each entered request, so that an interrupt releases the waiters before
 * stopping joins their calls.
 */
#include "hosted/voice_requests.hpp"

namespace vz::hosted {

std::shared_ptr<VoiceRequests::Signal> VoiceRequests::enter() {
  auto signal = std::make_shared<Signal>();
  std::lock_guard lock(mutex_);
  std::erase_if(live_, [](const std::weak_ptr<Signal>& held) { return held.expired(); });
  live_.push_back(signal);
  return signal;
}

void VoiceRequests::interrupt_all() {
  std::vector<std::weak_ptr<Signal>> interrupted;
  {
    std::lock_guard lock(mutex_);
    interrupted.swap(live_);
  }
  // The signals are set after the lock is released, so nothing they wake runs under it.
  for (const auto& held : interrupted) {
    if (auto signal = held.lock()) signal->set(std::monostate{});
  }
}

boost::asio::awaitable<void> VoiceRequests::stop() {
  interrupt_all();
  auto stopping = calls_.stop();
  co_await std::move(stopping);
}

}  // namespace vz::hosted
