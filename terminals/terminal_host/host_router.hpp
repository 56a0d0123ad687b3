#pragma once

// The persistent terminal backend the application uses: it stands in front
// of the backend of this application's protocol major (the current one) and
// may hold one backend of a host of an older major (the legacy one), so that
// terminals started under an older host keep working until that host has
// nothing left to serve. New terminals always go to the current backend.
// When the legacy host is idle the router detaches from it and forgets it.
//
// This application speaks major 1 only and adopts no host of another major
// (start-up reports each one), so the legacy slot stays empty unless a
// caller installs a backend; the routing rules hold for whatever it holds.
//
// Locks: `legacy_routed` before `legacy_slot`; neither is held across a
// wait. Any task may call any operation.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "libs/pty_host/host_files.hpp"
#include "platform/terminals/persistent_terminal_backend.hpp"

namespace vz::terminals {

// The protocol major this application speaks.
inline constexpr std::uint16_t kApplicationMajor = 1;

// One usable host record of this boot.
struct DiscoveredHost {
  std::uint16_t major = 0;
  pty::HostInfo info;
};

// The host records of this boot in `data_dir`, of every major, lowest major
// first (equal majors in directory order). Never fails. Blocking.
std::vector<DiscoveredHost> discover_hosts(const std::filesystem::path& data_dir);

class HostRouter final : public platform::PersistentTerminalBackend {
 public:
  using Legacy = std::pair<std::shared_ptr<platform::PersistentTerminalBackend>, std::uint16_t>;

  explicit HostRouter(std::shared_ptr<platform::PersistentTerminalBackend> current);

  boost::asio::awaitable<std::expected<platform::PersistentSpawn, core::PlatformError>> spawn_with_fallback(
      pty::CreateArgs request) override;
  boost::asio::awaitable<std::expected<std::optional<platform::PersistentAttach>, core::PlatformError>> attach(
      core::Uuid session) override;
  boost::asio::awaitable<void> release(core::Uuid session) override;
  boost::asio::awaitable<std::expected<std::vector<pty::SessionInfo>, core::PlatformError>> list() override;
  boost::asio::awaitable<pty::PlatformResult> kill_all() override;
  boost::asio::awaitable<pty::PlatformResult> detach_all() override;
  boost::asio::awaitable<std::optional<std::uint16_t>> hook_port() override;
  boost::asio::awaitable<std::vector<pty::RetainedHook>> take_retained_hooks(core::Uuid session) override;
  boost::asio::awaitable<std::optional<core::Bytes>> unclean_screen(core::Uuid session) override;
  void install_hook_relay(std::shared_ptr<platform::HookRelayHandler> handler) override;
  platform::HostConnectionWatch connections() override;

  std::optional<Legacy> legacy() const;
  std::optional<Legacy> routed_to_legacy(const core::Uuid& session) const;
  // Puts a backend of an older major into the slot (and gives it the hook
  // handler already installed). Nothing in this version calls it at
  // start-up.
  void install_legacy(std::shared_ptr<platform::PersistentTerminalBackend> backend, std::uint16_t major);
  boost::asio::awaitable<std::set<core::Uuid>> legacy_live_session_ids();
  // True when it detached from the legacy host.
  boost::asio::awaitable<bool> drain_legacy_if_idle();
  // Start-up: reports every host of another major; adopts none.
  void adopt_discovered(const std::vector<DiscoveredHost>& hosts);

 private:
  std::shared_ptr<platform::PersistentTerminalBackend> current_;
  mutable std::mutex legacy_routed_mutex_;
  std::set<core::Uuid> legacy_routed_;
  mutable std::mutex legacy_slot_mutex_;
  std::optional<Legacy> legacy_slot_;
  std::mutex relay_mutex_;
  bool relay_installed_ = false;  // guarded by relay_mutex_
  std::shared_ptr<platform::HookRelayHandler> installed_relay_;
};

}  // namespace vz::terminals
