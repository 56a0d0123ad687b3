#include "account/session/effect_gate.hpp"

#include <atomic>
#include <mutex>

#include "libs/core/async/watch.hpp"

namespace vz::account {

// Arrival order comes from the turnstile, a fair mutex: a shared request
// passes it at once unless someone is ahead of it; an exclusive request
// keeps it, which holds back everyone who arrives after it, and waits for
// the shared holders that came before to leave.
struct EffectGate::State {
  core::AsyncMutex turnstile;
  core::Watch<std::size_t> holders{0};
  std::atomic<std::size_t> waiting{0};
  std::mutex count_mutex;  // serialises read-modify-write of `holders`

  void add(std::ptrdiff_t delta) {
    std::lock_guard lock(count_mutex);
    holders.set(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(holders.get()) + delta));
  }
};

EffectGate::EffectGate() : state_(std::make_shared<State>()) {}

EffectGate::SharedGuard& EffectGate::SharedGuard::operator=(SharedGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void EffectGate::SharedGuard::release() {
  if (auto state = std::move(state_)) state->add(-1);
}

boost::asio::awaitable<EffectGate::SharedGuard> EffectGate::shared() {
  std::shared_ptr<State> state = state_;
  state->waiting.fetch_add(1);
  struct Arrived {
    State& state;
    ~Arrived() { state.waiting.fetch_sub(1); }
  } arrived{*state};
  {
    auto turn = co_await state->turnstile.lock();
    state->add(+1);
  }
  co_return SharedGuard(std::move(state));
}

boost::asio::awaitable<EffectGate::ExclusiveGuard> EffectGate::exclusive() {
  ExclusiveGuard guard;
  guard.state_ = state_;
  guard.turn_ = co_await guard.state_->turnstile.lock();
  auto seen = guard.state_->holders.snapshot();
  while (seen.value != 0) seen = co_await guard.state_->holders.changed(seen.version);
  co_return guard;
}

std::size_t EffectGate::shared_holders() const { return state_->holders.get(); }
std::size_t EffectGate::shared_waiting() const { return state_->waiting.load(); }

}  // namespace vz::account
