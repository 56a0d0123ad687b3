#pragma once

// A value behind a mutex that remembers a holder failing midway. When an
// exception leaves the scope of a lock, the change it was making may be half
// done: the value is marked poisoned, the mark is never cleared, and every
// later lock() answers nothing, so callers refuse to use the value.
//
// Thread-safe; never hold a lock across a wait.

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace vz::browser {

template <typename T>
class Poisonable {
 public:
  class Locked {
   public:
    Locked(Locked&& other) noexcept
        : lock_(std::move(other.lock_)),
          owner_(std::exchange(other.owner_, nullptr)),
          exceptions_(other.exceptions_) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Poisonable;
    Locked(std::unique_lock<std::mutex> lock, Poisonable* owner)
        : lock_(std::move(lock)), owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    std::unique_lock<std::mutex> lock_;
    Poisonable* owner_;
    int exceptions_;
  };

  template <typename... Args>
  explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Nothing once poisoned.
  std::optional<Locked> lock() {
    std::unique_lock guard(mutex_);
    if (poisoned_) return std::nullopt;
    return Locked(std::move(guard), this);
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;                // guarded by mutex_
};

}  // namespace vz::browser
