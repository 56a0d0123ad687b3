// Entry of velmora-zenth-desktop. Before anything else it checks whether ssh
// started it as its askpass helper; otherwise it runs the start-up sequence,
// which never returns.

#include <chrono>
#include <memory>

#include "app/askpass.hpp"
#include "app/startup.hpp"
#include "app/startup_wiring.hpp"
#include "libs/core/clock.hpp"

int main(int argc, char** argv) {
  vz::app::run_ssh_askpass(argc, argv);
  const auto start = std::chrono::steady_clock::now();
  // The program's one clock: whatever reads the time or waits on it gets it.
  auto clock = std::make_shared<const vz::core::SystemClock>();
  vz::app::run_from(start, argc > 0 ? argv[0] : "velmora-zenth-desktop", vz::app::program_arguments(argc, argv),
                    vz::app::program_startup_hooks(clock));
}
