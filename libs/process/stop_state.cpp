#include "libs/process/stop_state.hpp"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace vz::pty {

std::shared_ptr<StopState> StopState::create() {
  core::UniqueFd changed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!changed) return nullptr;
  return std::shared_ptr<StopState>(new StopState(std::move(changed)));
}

void StopState::request_stop() {
  std::uint8_t expected = 0;
  if (value_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) announce();
}

void StopState::force() {
  value_.store(2, std::memory_order_release);
  announce();
}

void StopState::announce() const {
  // The counter is never read back: it only has to be non-zero. A full
  // counter (EAGAIN) is non-zero already.
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(changed_.get(), &one, sizeof one);
  (void)ignored;
}

}  // namespace vz::pty
