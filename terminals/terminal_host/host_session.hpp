#pragma once

// One terminal whose process lives in the terminal host, as the terminal
// manager drives it: input, resizing and ending become requests to the host
// over the supervisor's current client; output is the terminal's own output
// queue, which the event router fills from the host's event stream.
//
// The session keeps the client that created or attached it. When that
// client's connection is gone and the supervisor has reconnected to the
// same host process, the next request moves to the new client; a client of
// another host process is never used (that host does not hold the session).
//
// Made only by the host terminal backend. Any task may call any operation,
// several at once; no lock is held across a request. Destroying it lets go
// of the output receiver (the router then drops the route) but does not end
// the session in the host.

#include <cstdint>
#include <memory>
#include <mutex>

#include "libs/pty_host/client/host_client.hpp"
#include "libs/pty_host/output_queue.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::terminals {

class HostSupervisor;

// The one table by which client failures become terminal failures.
core::PlatformError platform_error_of(const pty::ClientError& error);

class HostSession final : public pty::TerminalSession {
 public:
  HostSession(std::shared_ptr<HostSupervisor> supervisor, core::Uuid id, pty::HostClient client,
              std::shared_ptr<pty::OutputQueue> output);
  ~HostSession() override;

  core::Uuid id() const override { return id_; }
  // A host-held session tells its exit only through its output channel.
  bool process_exited() const override { return false; }
  boost::asio::awaitable<std::expected<std::unique_ptr<pty::TerminalOutputReceiver>, core::PlatformError>> take_output()
      override;
  boost::asio::awaitable<pty::PlatformResult> write(core::Bytes bytes) override;
  boost::asio::awaitable<pty::PlatformResult> write_startup(core::Bytes bytes) override;
  boost::asio::awaitable<pty::PlatformResult> resize(std::uint16_t columns, std::uint16_t rows) override;
  // The host's screen, from a fresh snapshot, while the session has a route
  // on a connection that is up.
  bool redraw_screen() override;
  // The host's kill. A session the host no longer knows, or a connection
  // that is gone, counts as ended: the route goes and an idle host is let go.
  boost::asio::awaitable<pty::PlatformResult> terminate_process_tree() override;

  std::int32_t host_pid() const { return host_pid_; }

 private:
  pty::HostClient client();

  std::shared_ptr<HostSupervisor> supervisor_;
  const core::Uuid id_;
  const std::int32_t host_pid_;
  std::mutex client_mutex_;
  pty::HostClient client_;  // guarded by client_mutex_
  std::mutex output_mutex_;
  std::shared_ptr<pty::OutputQueue> output_;  // guarded by output_mutex_; until taken
};

}  // namespace vz::terminals
