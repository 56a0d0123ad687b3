#pragma once

// The reporting hub: the bound client and the scope that every thread's
// events see, with a stack of temporary scopes per thread on top. A tag set
// in a thread's temporary scope is seen only by events captured on that
// thread while the scope is open. The application state owns the program's
// hub and lends it to telemetry start-up and the failure capture; the panic
// hooks keep a share of it, since a panic may come after everything else.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/telemetry/client.hpp"
#include "app/telemetry/scope.hpp"

namespace vz::app::telemetry {

class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Binds `client` (nullptr unbinds) and returns the one it replaces.
  std::shared_ptr<Client> bind_client(std::shared_ptr<Client> client);
  std::shared_ptr<Client> client() const;
  // A bound client that has an endpoint and a transport.
  bool is_usable() const;

  // Edits the scope that every thread's events see.
  void configure_scope(const std::function<void(Scope&)>& edit);

  // A temporary scope of the calling thread, closed when the guard goes.
  // Open and close it on one thread without a suspension in between (a
  // coroutine may resume on another thread).
  class ScopeGuard {
   public:
    ScopeGuard(ScopeGuard&& other) noexcept;
    ScopeGuard& operator=(ScopeGuard&&) = delete;
    ~ScopeGuard();
    Scope& scope();

   private:
    friend class Hub;
    ScopeGuard(const Hub* hub, std::size_t depth);
    const Hub* hub_;
    std::size_t depth_;
    std::thread::id thread_;
  };
  [[nodiscard]] ScopeGuard push_scope();

  // Captures through the bound client with the hub's scope and this
  // thread's open scopes applied. nullopt when nothing was queued.
  std::optional<core::Uuid> capture_event(Event event) const;
  // Flushes the bound client's transport; true when it drained in time (or
  // there is nothing to flush).
  bool flush(std::chrono::milliseconds timeout) const;

 private:
  Scope effective_scope() const;

  mutable std::mutex mutex_;
  std::shared_ptr<Client> client_;
  Scope scope_;
};

}  // namespace vz::app::telemetry
