#pragma once

// The machine's limit for a terminal's bulk output: a program started on a
// fresh pseudo-terminal, its master read with read(2) in a tight loop until
// the program is gone.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <unistd.h>

#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/process_exit_signal.hpp"
#include "libs/process/pty_process.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::bench {

struct DirectRead {
  std::size_t bytes = 0;
  std::chrono::steady_clock::duration took{};
};

// Nothing when the terminal or the program could not be started.
inline std::optional<DirectRead> read_directly(const pty::TerminalLaunch& launch) {
  static const core::SystemClock clock;
  pty::ChildReaper reaper(clock);
  auto pair = pty::open_pty(launch.columns, launch.rows);
  if (!pair) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  // The reaper holds the slave until it has reaped the program.
  auto child = reaper.handle().start_child(
      pty::ChildStart{.command = {launch.executable, launch.arguments, launch.working_directory, {}},
                      .slave = std::move(pair->slave),
                      .stop = pty::StopState::create()});
  if (!child) return std::nullopt;
  std::vector<std::uint8_t> buffer(65'536);
  DirectRead out;
  for (;;) {
    ssize_t count = ::read(pair->master.get(), buffer.data(), buffer.size());
    if (count > 0) {
      out.bytes += static_cast<std::size_t>(count);
    } else if (count == 0 || errno != EINTR) {
      break;  // EIO: the child is gone
    }
  }
  out.took = std::chrono::steady_clock::now() - started;
  child->exit->wait_blocking();
  return out;
}

}  // namespace vz::bench
