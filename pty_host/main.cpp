// velmora-pty-host: the terminal host daemon. It prints and logs nothing;
// its outcome is its exit status.

#include <malloc.h>
#include <csignal>
#include <string_view>
#include <variant>
#include <vector>

#include <unistd.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "pty_host/host_link.hpp"
#include "pty_host/host_options.hpp"
#include "pty_host/server.hpp"

int main(int argc, char** argv) {
  using namespace vz;
  (void)::setsid();
  // A write to a peer that went away fails on that connection instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every session has a history thread; one malloc arena per thread would
  // keep each thread's freed memory resident.
  ::mallopt(M_ARENA_MAX, 2);

  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto mode = pty_host::parse_arguments(arguments);
  if (!mode) return pty_host::kExitUsage;

  try {
    // Every handler of the host is short (renders and file work run on the
    // blocking pool), so a worker keeps the work it makes: a keystroke's
    // request is read, written to its terminal and answered on one thread.
    core::Runtime runtime(core::Runtime::Options{
        .worker_threads = 2, .blocking_threads = 4, .hand_over = core::WorkerHandOver::Keep});
    core::SystemClock clock;
    if (auto* shutdown = std::get_if<pty_host::ShutdownAllMode>(&*mode)) {
      return pty_host::shutdown_all(shutdown->data_dir, clock);
    }
    auto& server = std::get<pty_host::ServerMode>(*mode);
    const auto outcome =
        pty_host::run(std::move(server.config), pty_host::ServerEnvironment{runtime, clock, nullptr, false});
    return pty_host::exit_status(outcome);
  } catch (...) {
    return pty_host::kExitFailed;
  }
}
