/*
 * Holds the tables through which the host's tasks find each other: sessions, connected clients and
 * hooks waiting for an answer. Lookups copy shared references out under a table's lock, and work
 * on a client or session goes on after its release. A hook passes through register_hook, then
 * take_hook, which hands its entry to one taker.
 */
#include "pty_host/host.hpp"

#include <algorithm>
#include <limits>

#include <unistd.h>

namespace vz::pty_host {
namespace {

// Clamps instead of wrapping: 4,294,967,296 would otherwise be reported as 0.
std::uint32_t saturate(std::size_t count) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Members are initialized in the order the class declares them: the clock is read before
// `services` is moved away, and tasks_, declared last, finds services_ ready.
Host::Host(HostConfig config, pty::HostToken token, std::optional<std::uint16_t> hook_port,
           std::uint64_t started_at_ms, HostServices services)
    : config_(std::move(config)),
      paths_(config_.data_dir),
      boot_id_(pty::boot_id()),
      started_(services.clock.now_monotonic()),
      started_at_ms_(started_at_ms),
      token_(token),
      hook_port_(hook_port),
      services_(std::move(services)),
      persistence_(std::make_shared<std::atomic<bool>>(true)),
      // The host prints and logs nothing, so a task that throws just ends.
      tasks_(services_.executor, [](std::exception_ptr) {}) {}

void Host::request_shutdown() {
  if (!shutdown_.get()) shutdown_.set(true);
}

std::vector<std::shared_ptr<Session>> Host::session_list() const {
  std::vector<std::shared_ptr<Session>> out;
  for (auto& [id, session] : sessions_.sessions()) out.push_back(session);
  return out;
}

// Sessions that have ended but are still in the table are left out here, though status() counts
// them under sessions.
std::size_t Host::live_sessions() const {
  std::size_t live = 0;
  for (const auto& session : session_list()) live += session->alive() ? 1 : 0;
  return live;
}

void Host::add_client(std::shared_ptr<Client> client) {
  std::lock_guard lock(clients_mutex_);
  // Read first, because the move below leaves `client` empty.
  const std::uint64_t id = client->id();
  clients_.insert_or_assign(id, std::move(client));
}

std::shared_ptr<Client> Host::find_client(std::uint64_t id) const {
  std::lock_guard lock(clients_mutex_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

// The caller must hold its own reference, since the erase may drop the table's and the id is still
// needed afterwards.
void Host::drop_client(Client& client) {
  client.close();
  {
    std::lock_guard lock(clients_mutex_);
    auto it = clients_.find(client.id());
    // An entry with this id that holds another client object stays.
    if (it != clients_.end() && it->second.get() == &client) clients_.erase(it);
  }
  for (const auto& session : session_list()) session->detach(client.id());
}

std::vector<std::shared_ptr<Client>> Host::client_list() const {
  std::lock_guard lock(clients_mutex_);
  std::vector<std::shared_ptr<Client>> out;
  for (auto& [id, client] : clients_) out.push_back(client);
  return out;
}

std::size_t Host::client_count() const {
  std::lock_guard lock(clients_mutex_);
  return clients_.size();
}

std::shared_ptr<Client> Host::hook_client() const {
  std::lock_guard lock(clients_mutex_);
  // Ids count upwards, so the reverse walk meets the newest first: of 3, 5 and 8, with 8 closed, 5
  // is taken.
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    const Client& client = *it->second;
    if (client.hook_relay() && !client.is_closed() && client.stream_attached()) return it->second;
  }
  return nullptr;
}

// Must run before the application learns the id, or a quick reply would find no entry.
PendingHook Host::register_hook(std::uint64_t request_id) {
  auto pending = std::make_shared<core::SetOnce<core::Bytes>>();
  std::lock_guard lock(hooks_mutex_);
  pending_hooks_.insert_or_assign(request_id, pending);
  return pending;
}

// Finding and erasing share one lock, so of two takers the later gets nullopt.
std::optional<PendingHook> Host::take_hook(std::uint64_t request_id) {
  std::lock_guard lock(hooks_mutex_);
  auto it = pending_hooks_.find(request_id);
  if (it == pending_hooks_.end()) return std::nullopt;
  PendingHook pending = std::move(it->second);
  pending_hooks_.erase(it);
  return pending;
}

// The counts are read one after another, so they may not describe the same moment.
pty::HostStatus Host::status() const {
  pty::HostStatus out;
  out.sessions = saturate(sessions_.size());
  out.pid = static_cast<std::int32_t>(::getpid());
  out.started_at_ms = started_at_ms_;
  out.app_version = config_.app_version;
  out.boot_id = boot_id_;
  out.live_sessions = saturate(live_sessions());
  out.clients = saturate(client_count());
  out.hook_port = hook_port_;
  out.persistence = persistence_->load();
  return out;
}

}  // namespace vz::pty_host
