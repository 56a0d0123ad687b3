#pragma once

// A value behind its own fair asynchronous lock, reached only through the
// access that `lock` hands out: the value cannot be touched without the
// lock held, and the lock is released when the access is dropped.
//
// `lock` may be awaited from coroutines on any executor; the access may be
// moved between them but not shared. The value and its lock live as long
// as the holder; an access must not outlive them.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/async_mutex.hpp"

namespace vz::chat {

template <typename T>
class AsyncLocked {
 public:
  class Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncLocked;
    Access(core::AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    core::AsyncMutex::Guard guard_;
    T* value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T value) : value_(std::move(value)) {}
  AsyncLocked(const AsyncLocked&) = delete;
  AsyncLocked& operator=(const AsyncLocked&) = delete;

  boost::asio::awaitable<Access> lock() {
    auto guard = co_await mutex_.lock();
    co_return Access(std::move(guard), &value_);
  }
  // The value when nobody holds it (nobody waits for a free lock), without
  // suspending; none otherwise.
  std::optional<Access> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Access(std::move(*guard), &value_);
  }

 private:
  core::AsyncMutex mutex_;
  T value_{};
};

}  // namespace vz::chat
