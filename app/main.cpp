// Entry of velmora-zenth-desktop. Before anything else it checks whether ssh
// started it as its askpass helper; otherwise it runs the start-up sequence,
// which never returns.

#include <malloc.h>

#include <chrono>

#include "app/askpass.hpp"
#include "app/telemetry/crash_report.hpp"
#include "app/startup.hpp"
#include "app/startup_wiring.hpp"

// Every thread of this program, whoever starts it (our services, the
// runtime, GTK, WebKit, libcurl), gets an alternate signal stack, so that a
// stack overflow on any of them still leaves a crash report. Defined here,
// in the program itself, it stands in for the C library's pthread_create.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept {
  return vz::app::crash_report::create_thread(thread, attributes, start, argument);
}

int main(int argc, char** argv) {
  // What the core frees goes back to the system rather than staying with
  // the allocator: its many threads (the runtime, the blocking pool, the
  // toolkit's and the software renderer's) share two arenas instead of one
  // each, and large blocks (the pages and scripts it decompresses to serve,
  // long command replies) are mapped apart and returned when freed, rather
  // than left behind in the heap by the allocator's growing thresholds.
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  vz::app::run_ssh_askpass(argc, argv);
  const auto start = std::chrono::steady_clock::now();
  vz::app::run_from(start, argc > 0 ? argv[0] : "velmora-zenth-desktop", vz::app::program_arguments(argc, argv),
                    vz::app::program_startup_hooks());
}
