#pragma once

// Terminals that outlive the application, held by the terminal host: the
// persistent terminal contract over the supervisor (connections) and the
// event router (one route per terminal). A spawn registers the route, then
// sends the host's create; an attach registers the route, then attaches,
// so the screen it returns and the live output after it never overlap.
// Every failure after the route was registered removes it again.
//
// What a spawn failure tells the terminal manager: Unavailable, the host
// neither holds nor will hold the session (start it in process); failed,
// a session of that id may live in the host (look for it there);
// InvalidRequest, this application already routes that id.
//
// The backend keeps no state of its own. Any task may call any operation;
// no lock is held across a wait. The supervisor, the blocking pool and the
// clock must outlive it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/clock.hpp"
#include "libs/pty_host/client/host_client.hpp"
#include "platform/terminals/persistent_terminal_backend.hpp"

namespace vz::terminals {

class HostSupervisor;

// How a failed create is classified (and logged).
enum class CreateFailure : std::uint8_t {
  Refused,  // the host answered with an error other than already_exists
  Exists,   // the host holds a session of that id
  Unknown,  // no answer: the host may or may not have created it
};
std::string_view to_log_name(CreateFailure failure);
CreateFailure classify_create_failure(const pty::ClientError& error);

inline constexpr auto kCreateDiscardLimit = std::chrono::seconds(2);

class HostTerminalBackend final : public platform::PersistentTerminalBackend {
 public:
  HostTerminalBackend(std::shared_ptr<HostSupervisor> supervisor, core::BlockingPool& blocking,
                      const core::Clock& clock);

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

 private:
  // Removes whatever the host may have made of a create that got no answer.
  boost::asio::awaitable<void> discard_unknown_create(const pty::HostClient& client, core::Uuid session);

  std::shared_ptr<HostSupervisor> supervisor_;
  core::BlockingPool& blocking_;
  const core::Clock& clock_;
};

// The last saved screen of a session whose saved history shows no clean
// end: nothing when its meta records an end, names another session, or
// either file cannot be read, and nothing for an empty screen. Blocking.
std::optional<core::Bytes> read_unclean_screen(const std::filesystem::path& data_dir, const core::Uuid& session);

}  // namespace vz::terminals
