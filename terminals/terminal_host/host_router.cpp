#include "terminals/terminal_host/host_router.hpp"

#include <algorithm>

#include "libs/core/log.hpp"
#include "libs/pty_host/client/host_discovery.hpp"

namespace vz::terminals {

namespace asio = boost::asio;

std::vector<DiscoveredHost> discover_hosts(const std::filesystem::path& data_dir) {
  std::error_code error;
  if (!std::filesystem::is_directory(data_dir, error)) return {};
  std::vector<DiscoveredHost> hosts;
  for (auto& [major, info] : pty::scan_host_records(pty::HostPaths(data_dir), pty::boot_id())) {
    hosts.push_back(DiscoveredHost{major, std::move(info)});
  }
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const DiscoveredHost& a, const DiscoveredHost& b) { return a.major < b.major; });
  return hosts;
}

HostRouter::HostRouter(std::shared_ptr<platform::PersistentTerminalBackend> current) : current_(std::move(current)) {}

std::optional<HostRouter::Legacy> HostRouter::legacy() const {
  std::lock_guard lock(legacy_slot_mutex_);
  return legacy_slot_;
}

std::optional<HostRouter::Legacy> HostRouter::routed_to_legacy(const core::Uuid& session) const {
  std::lock_guard routed(legacy_routed_mutex_);
  if (!legacy_routed_.contains(session)) return std::nullopt;
  std::lock_guard slot(legacy_slot_mutex_);
  return legacy_slot_;
}

void HostRouter::install_legacy(std::shared_ptr<platform::PersistentTerminalBackend> backend, std::uint16_t major) {
  std::shared_ptr<platform::HookRelayHandler> relay;
  {
    std::lock_guard lock(relay_mutex_);
    relay = installed_relay_;
  }
  if (relay) backend->install_hook_relay(relay);
  std::lock_guard lock(legacy_slot_mutex_);
  legacy_slot_ = Legacy{std::move(backend), major};
}

asio::awaitable<std::expected<platform::PersistentSpawn, core::PlatformError>> HostRouter::spawn_with_fallback(
    pty::CreateArgs request) {
  auto spawning = current_->spawn_with_fallback(std::move(request));
  co_return co_await std::move(spawning);
}

asio::awaitable<std::expected<std::optional<platform::PersistentAttach>, core::PlatformError>> HostRouter::attach(
    core::Uuid session) {
  if (auto old = legacy()) {
    auto listing = old->first->list();
    auto listed = co_await std::move(listing);
    const bool held = listed && std::any_of(listed->begin(), listed->end(),
                                            [&](const pty::SessionInfo& info) { return info.session_id == session; });
    if (held) {
      auto attaching = old->first->attach(session);
      auto attached = co_await std::move(attaching);
      if (attached && *attached) {
        std::lock_guard lock(legacy_routed_mutex_);
        legacy_routed_.insert(session);
      }
      co_return attached;
    }
    (void)co_await drain_legacy_if_idle();
  }
  co_return co_await current_->attach(session);
}

asio::awaitable<void> HostRouter::release(core::Uuid session) {
  auto old = routed_to_legacy(session);
  if (!old) {
    co_await current_->release(session);
    co_return;
  }
  {
    std::lock_guard lock(legacy_routed_mutex_);
    legacy_routed_.erase(session);
  }
  co_await old->first->release(session);
  (void)co_await drain_legacy_if_idle();
}

asio::awaitable<std::expected<std::vector<pty::SessionInfo>, core::PlatformError>> HostRouter::list() {
  auto listing = current_->list();
  auto listed = co_await std::move(listing);
  if (!listed) co_return listed;
  if (auto old = legacy()) {
    auto legacy_listing = old->first->list();
    auto legacy_listed = co_await std::move(legacy_listing);
    if (legacy_listed) listed->insert(listed->end(), legacy_listed->begin(), legacy_listed->end());
  }
  co_return listed;
}

asio::awaitable<pty::PlatformResult> HostRouter::kill_all() {
  if (auto old = legacy()) {
    if (!co_await old->first->kill_all()) core::log_warn("terminal_host.legacy_kill_all_failed");
  }
  co_return co_await current_->kill_all();
}

asio::awaitable<pty::PlatformResult> HostRouter::detach_all() {
  if (auto old = legacy()) {
    if (!co_await old->first->detach_all()) core::log_warn("terminal_host.legacy_detach_failed");
  }
  co_return co_await current_->detach_all();
}

asio::awaitable<std::optional<std::uint16_t>> HostRouter::hook_port() { co_return co_await current_->hook_port(); }

asio::awaitable<std::vector<pty::RetainedHook>> HostRouter::take_retained_hooks(core::Uuid session) {
  if (auto old = routed_to_legacy(session)) co_return co_await old->first->take_retained_hooks(session);
  co_return co_await current_->take_retained_hooks(session);
}

asio::awaitable<std::optional<core::Bytes>> HostRouter::unclean_screen(core::Uuid session) {
  co_return co_await current_->unclean_screen(session);
}

void HostRouter::install_hook_relay(std::shared_ptr<platform::HookRelayHandler> handler) {
  {
    std::lock_guard lock(relay_mutex_);
    if (relay_installed_) return;
    relay_installed_ = true;
    installed_relay_ = handler;
  }
  if (auto old = legacy()) old->first->install_hook_relay(handler);
  current_->install_hook_relay(std::move(handler));
}

platform::HostConnectionWatch HostRouter::connections() { return current_->connections(); }

asio::awaitable<std::set<core::Uuid>> HostRouter::legacy_live_session_ids() {
  std::set<core::Uuid> alive;
  auto old = legacy();
  if (!old) co_return alive;
  auto listing = old->first->list();
  auto listed = co_await std::move(listing);
  if (!listed) co_return alive;
  for (const auto& info : *listed) {
    if (info.alive) alive.insert(info.session_id);
  }
  co_return alive;
}

asio::awaitable<bool> HostRouter::drain_legacy_if_idle() {
  auto old = legacy();
  if (!old) co_return false;
  {
    std::lock_guard lock(legacy_routed_mutex_);
    if (!legacy_routed_.empty()) co_return false;
  }
  if (!(co_await legacy_live_session_ids()).empty()) co_return false;
  (void)co_await old->first->detach_all();
  std::lock_guard lock(legacy_slot_mutex_);
  // A backend adopted meanwhile is not the one this drain looked at.
  if (legacy_slot_ && legacy_slot_->first == old->first) {
    legacy_slot_.reset();
    core::log_info("terminal_host.legacy_drained", {{"major", old->second}});
  }
  co_return true;
}

void HostRouter::adopt_discovered(const std::vector<DiscoveredHost>& hosts) {
  for (const auto& host : hosts) {
    if (host.major == kApplicationMajor) continue;
    core::log_warn("terminal_host.unreachable_major", {{"major", host.major}, {"app_major", kApplicationMajor}});
  }
}

}  // namespace vz::terminals
