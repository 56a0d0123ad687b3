#pragma once

// A plain, sequential link to a running host over its socket: one
// connection, the hello exchange, then one request at a time. The host
// program uses it for `--shutdown-all`; it is no general client (the
// desktop program has its own, with both connections, routing and
// reconnection).
//
// Call from coroutines on one executor; one operation at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/clock.hpp"
#include "libs/pty_host/client/host_socket.hpp"
#include "libs/pty_host/host_files.hpp"
#include "libs/pty_host/protocol/host_frames.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"

namespace vz::pty_host {

enum class LinkError { Connect, Refused, Timeout, Broken };

struct LinkOptions {
  pty::Role role = pty::Role::Control;
  std::optional<std::uint64_t> client_id;
  std::vector<std::string> capabilities;
  std::chrono::milliseconds timeout{10'000};
};

class HostLink {
 public:
  // Not connected; only for containers and coroutine results.
  HostLink() = default;

  // Connects to `endpoint`, says hello with the token and waits for hello_ok.
  static boost::asio::awaitable<std::expected<HostLink, LinkError>> open(const pty::Endpoint& endpoint,
                                                                         const pty::HostToken& token,
                                                                         LinkOptions options, const core::Clock& clock);
  // The same for the host of a data folder (its token file and endpoint).
  static boost::asio::awaitable<std::expected<HostLink, LinkError>> open_data_dir(std::filesystem::path data_dir,
                                                                                  LinkOptions options,
                                                                                  const core::Clock& clock);

  const pty::HelloOk& hello_ok() const { return hello_ok_; }

  // Sends one request and waits for its response (control role).
  boost::asio::awaitable<std::expected<pty::Outcome, LinkError>> call(pty::Call call);
  // Sends one request without waiting; its id.
  boost::asio::awaitable<std::expected<std::uint64_t, LinkError>> send(pty::Call call);
  // Waits for the response to `id`, skipping others.
  boost::asio::awaitable<std::expected<pty::Outcome, LinkError>> response(std::uint64_t id);
  // The next frame from the host (stream role); nullopt at the end.
  boost::asio::awaitable<std::expected<std::optional<pty::Frame>, LinkError>> next_frame();

  void close();

 private:
  HostLink(std::shared_ptr<pty::HostStream> stream, pty::HelloOk hello_ok, const core::Clock& clock,
           std::chrono::milliseconds timeout)
      : stream_(std::move(stream)),
        reader_(std::make_unique<pty::FrameReader>(*stream_)),
        hello_ok_(std::move(hello_ok)),
        clock_(&clock),
        timeout_(timeout) {}

  std::shared_ptr<pty::HostStream> stream_;
  std::unique_ptr<pty::FrameReader> reader_;  // reads stream_ after the greeting
  pty::HelloOk hello_ok_;
  const core::Clock* clock_ = nullptr;
  std::chrono::milliseconds timeout_{10'000};
  std::uint64_t next_id_ = 1;
};

// The `--shutdown-all` mode: ends every session of the folder's host and
// asks it to shut down. 0 when it agreed (or no host could be reached), 1
// otherwise.
int shutdown_all(const std::filesystem::path& data_dir, const core::Clock& clock);

}  // namespace vz::pty_host
