#pragma once

// Terminals that outlive the window: the `PersistentTerminalBackend`
// contract, served by the terminal host client (through its version router).
// Its requests and records are the terminal host protocol's own: a spawn is
// the host's create request (`pty::CreateArgs`), the listing is the host's
// `pty::SessionInfo` records, retained hooks are `pty::RetainedHook` (whose
// raw bytes carry the hook secret: never logged, never reported).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/watch.hpp"
#include "libs/core/platform_error.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"
#include "libs/pty_host/terminal_session.hpp"
#include "platform/terminals/hook_relay_handler.hpp"

namespace vz::platform {

// The agent handed its terminal back to the fallback shell.
struct HandbackReport {
  std::optional<pty::TerminalExitStatus> agent_exit;

  bool operator==(const HandbackReport&) const = default;
};

// Holds no report until the hand-back happens, then one.
using HandbackWatch = std::shared_ptr<core::Watch<std::optional<HandbackReport>>>;

struct PersistentSpawn {
  std::shared_ptr<pty::TerminalSession> session;
  HandbackWatch handback;
};

// A session the host holds, as attaching to it gives it: the owner tag it was
// created with, its screen rendered as terminal output (shown before live
// output), the session itself, the hand-back report, its size in the host,
// and whether its program still runs.
struct PersistentAttach {
  std::string owner_tag;
  core::Bytes replay;
  std::shared_ptr<pty::TerminalSession> session;
  HandbackWatch handback;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool alive = false;
};

// The host connection: present (with a generation that changes on every new
// connection) while one is up, absent otherwise.
using HostConnectionWatch = std::shared_ptr<core::Watch<std::optional<std::uint64_t>>>;

// Shared between threads; the asynchronous operations run on the task
// runtime and hold no lock across a wait.
class PersistentTerminalBackend {
 public:
  virtual ~PersistentTerminalBackend() = default;

  virtual boost::asio::awaitable<std::expected<PersistentSpawn, core::PlatformError>> spawn_with_fallback(
      pty::CreateArgs request) = 0;
  // nullopt when the host holds no session under that id. A failure other
  // than InvalidRequest means the host could not be reached or failed.
  virtual boost::asio::awaitable<std::expected<std::optional<PersistentAttach>, core::PlatformError>> attach(
      core::Uuid session) = 0;
  // Ends this application's hold on one session; never fails.
  virtual boost::asio::awaitable<void> release(core::Uuid session) = 0;
  virtual boost::asio::awaitable<std::expected<std::vector<pty::SessionInfo>, core::PlatformError>> list() = 0;
  virtual boost::asio::awaitable<pty::PlatformResult> kill_all() = 0;
  virtual boost::asio::awaitable<pty::PlatformResult> detach_all() = 0;
  // The loopback port of the host's hook relay; nullopt when no host runs.
  virtual boost::asio::awaitable<std::optional<std::uint16_t>> hook_port() = 0;
  virtual boost::asio::awaitable<std::vector<pty::RetainedHook>> take_retained_hooks(core::Uuid session) = 0;
  // The saved screen of a session that did not end cleanly.
  virtual boost::asio::awaitable<std::optional<core::Bytes>> unclean_screen(core::Uuid session) = 0;
  // Once per backend: a second handler is dropped and the first one stays.
  // Any thread.
  virtual void install_hook_relay(std::shared_ptr<HookRelayHandler> handler) = 0;
  virtual HostConnectionWatch connections() = 0;
};

}  // namespace vz::platform
