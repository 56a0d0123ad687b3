#pragma once

// A counting semaphore taken without waiting: a permit is given at once or
// not at all, and goes back when the permit is dropped. Thread-safe. A
// permit shares the count with its slots, so it may outlive them: a task
// holding one can end after the owner of the slots has gone.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace vz::plugins::gateway {

class Slots {
  using Count = std::atomic<std::size_t>;

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (free_) free_->fetch_add(1, std::memory_order_release);
    }

   private:
    friend class Slots;
    explicit Permit(std::shared_ptr<Count> free) : free_(std::move(free)) {}
    std::shared_ptr<Count> free_;  // null once moved from
  };

  explicit Slots(std::size_t permits) : free_(std::make_shared<Count>(permits)) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  std::optional<Permit> try_take() {
    std::size_t free = free_->load(std::memory_order_relaxed);
    while (free > 0) {
      if (free_->compare_exchange_weak(free, free - 1, std::memory_order_acquire)) return Permit(free_);
    }
    return std::nullopt;
  }
  std::size_t available() const { return free_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<Count> free_;
};

}  // namespace vz::plugins::gateway
