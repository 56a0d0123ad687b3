#pragma once

// A counting semaphore taken without waiting: a permit is given at once or
// not at all, and goes back when the permit is dropped. Thread-safe; the
// slots must outlive their permits.

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace vz::plugins::gateway {

class Slots {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (slots_ != nullptr) slots_->free_.fetch_add(1, std::memory_order_release);
    }

   private:
    friend class Slots;
    explicit Permit(Slots* slots) : slots_(slots) {}
    Slots* slots_;
  };

  explicit Slots(std::size_t permits) : free_(permits) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  std::optional<Permit> try_take() {
    std::size_t free = free_.load(std::memory_order_relaxed);
    while (free > 0) {
      if (free_.compare_exchange_weak(free, free - 1, std::memory_order_acquire)) return Permit(this);
    }
    return std::nullopt;
  }
  std::size_t available() const { return free_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> free_;
};

}  // namespace vz::plugins::gateway
