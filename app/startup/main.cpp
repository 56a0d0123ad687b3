// Entry of velmora-zenth-desktop. Before anything else it checks whether ssh
// started it as its askpass helper; otherwise it runs the start-up sequence,
// which never returns.

#include <chrono>

#include "app/askpass.hpp"
#include "app/shell/web_painting.hpp"
#include "app/startup/startup.hpp"
#include "app/startup/startup_wiring.hpp"
#include "app/telemetry/crash/crash_report.hpp"
#include "libs/core/files/large_blocks.hpp"
#include "libs/process/session_sweeper.hpp"
#include "voice/whisper/native_whisper_api.hpp"

// Every thread of this program, whoever starts it (our services, the
// runtime, GTK, WebKit, libcurl), gets an alternate signal stack, so that a
// stack overflow on any of them still leaves a crash report. Defined here,
// in the program itself, it stands in for the C library's pthread_create.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept {
  return vz::app::crash_report::create_thread(thread, attributes, start, argument);
}

int main(int argc, char** argv) {
  vz::core::keep_large_blocks_returnable();
  vz::app::shell::paint_on_processor_without_gpu();
  vz::app::run_ssh_askpass(argc, argv);
  const auto start = std::chrono::steady_clock::now();
  // Forked while this is the only thread. Without it, children still end at
  // a clean quit and by the kernel's parent-death signal.
  auto sweeper = vz::pty::SessionSweeper::start();
  vz::app::StartupHooks hooks = vz::app::program_startup_hooks();
  if (sweeper) hooks.session_sweeper = std::move(*sweeper);
  hooks.whisper = vz::voice::native_whisper_api();
  vz::app::run_from(start, argc > 0 ? argv[0] : "velmora-zenth-desktop", vz::app::program_arguments(argc, argv),
                    std::move(hooks));
}
