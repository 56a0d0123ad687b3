/*
 * Combines state shared by all threads, the client and base scope under a mutex, with a
 * thread-local stack of layers that needs no lock. Capturing copies the client pointer, merges the
 * scopes and calls the client with the mutex released. The stack serves every hub on the thread,
 * so each layer records which hub opened it.
 */
#include "app/telemetry/hub.hpp"

#include <deque>
#include <utility>

namespace vz::app::telemetry {
namespace {

struct Layer {
  const Hub* hub;
  Scope scope;
};

// A deque, so that a guard's reference to its scope survives later pushes.
thread_local std::deque<Layer> open_layers;

}  // namespace

std::shared_ptr<Client> Hub::bind_client(std::shared_ptr<Client> client) {
  std::lock_guard lock(mutex_);
  return std::exchange(client_, std::move(client));
}

std::shared_ptr<Client> Hub::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

bool Hub::is_usable() const {
  auto client = this->client();
  return client && client->is_enabled();
}

void Hub::configure_scope(const std::function<void(Scope&)>& edit) {
  // The callback runs with the non-recursive mutex held, so it must not call back into this hub's
  // locking methods.
  std::lock_guard lock(mutex_);
  edit(scope_);
}

Hub::ScopeGuard::ScopeGuard(const Hub* hub, std::size_t depth)
    : hub_(hub), depth_(depth), thread_(std::this_thread::get_id()) {}

// The moved-from guard gets a null hub, which turns its destructor into a no-op.
Hub::ScopeGuard::ScopeGuard(ScopeGuard&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)), depth_(other.depth_), thread_(other.thread_) {}

Hub::ScopeGuard::~ScopeGuard() {
  // On another thread, open_layers is a different stack, and popping it would close that thread's
  // scopes.
  if (hub_ == nullptr || thread_ != std::this_thread::get_id()) return;
  // Close this scope and any inner one left open.
  while (open_layers.size() > depth_) open_layers.pop_back();
}

Scope& Hub::ScopeGuard::scope() { return open_layers.at(depth_).scope; }

Hub::ScopeGuard Hub::push_scope() {
  open_layers.push_back(Layer{this, Scope{}});
  return ScopeGuard(this, open_layers.size() - 1);
}

Scope Hub::effective_scope() const {
  Scope merged;
  {
    std::lock_guard lock(mutex_);
    merged = scope_;
  }
  // Outermost first, so an inner layer's tags overwrite outer ones.
  for (const Layer& layer : open_layers) {
    if (layer.hub == this) merged.merge(layer.scope);
  }
  return merged;
}

std::optional<core::Uuid> Hub::capture_event(Event event) const {
  auto client = this->client();
  if (!client || !client->is_enabled()) return std::nullopt;
  return client->capture_event(std::move(event), effective_scope());
}

bool Hub::flush(std::chrono::milliseconds timeout) const {
  auto client = this->client();
  return !client || client->flush(timeout);
}

}  // namespace vz::app::telemetry
