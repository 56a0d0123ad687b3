/*
 * Gives a test a scripted engine to run as a real child process. A shell wrapper in the temporary
 * folder starts the Python engine with the state folder as its argument; answers are left in that
 * folder, and the inputs and arguments of the exchanges are read back from it. An answer has to be
 * written before the exchange it is meant for.
 */
#pragma once

// Reflection programs played by tests/fixtures/fake_engines/reflection_engine.py
// through the real provider process backend, on a manual clock, with the
// exchange folders in the test's own temporary folder. Tests only.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "agents/process/native_provider_process.hpp"
#include "agents/process/provider_spawn.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::reflection_testing {

namespace fs = std::filesystem;

// TMPDIR belongs to the whole process and the destructor removes it, so two of these must not be
// alive at once.
class FakeEngines {
 public:
  FakeEngines() {
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "state");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // exec puts Python in the shell's place, so the process id stays the same and signals reach
    // the engine itself. "$@" hands on the program's arguments unsplit, after the "--".
    const std::string script = "#!/bin/sh\nexec /usr/bin/python3 '" +
                               vz::testing::fixture_path("fake_engines/reflection_engine.py").string() + "' '" +
                               (dir_ / "state").string() + "' -- \"$@\"\n";
    const fs::path program = dir_.write("bin/engine", script);
    // The written file needs the execute bit before it can be started.
    fs::permissions(program, fs::perms::owner_all);
    ProviderExecutable executable{.engine = domain::AgentEngine::Codex,
                                  .canonical_path = fs::canonical(program),
                                  .launch_path = std::nullopt,
                                  .search_path = std::nullopt};
    backend_ = std::make_shared<NativeProviderProcessBackend>(
        [executable](domain::AgentEngine kind)
            -> boost::asio::awaitable<std::expected<ProviderExecutable, ProviderProcessError>> {
          // Whichever engine is asked for, the same wrapper is found under that engine's name.
          auto found = executable;
          found.engine = kind;
          co_return found;
        },
        ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
  }
  ~FakeEngines() { ::unsetenv("TMPDIR"); }

  // What exchange `n` answers (0: every exchange without its own answer).
  void answer(const std::string& directive, const std::string& text = "", int n = 0) {
    const std::string name = n == 0 ? "answer" : "answer-" + std::to_string(n);
    std::ofstream(dir_ / "state" / name, std::ios::binary) << directive << "\n" << text;
  }
  // Counts input-1.json, input-2.json and so on up to the first one missing, so a gap in the
  // numbers would end the count.
  int exchanges() const {
    int n = 0;
    while (fs::exists(dir_ / "state" / ("input-" + std::to_string(n + 1) + ".json"))) ++n;
    return n;
  }
  // Exchanges are numbered from 1. Number n must have run and left valid JSON, since the parsed
  // result is dereferenced unchecked.
  core::Json input(int n) const {
    return *core::parse_json(vz::testing::read_file(dir_ / "state" / ("input-" + std::to_string(n) + ".json")));
  }
  core::Json arguments(int n) const {
    return *core::parse_json(vz::testing::read_file(dir_ / "state" / ("argv-" + std::to_string(n) + ".json")));
  }
  bool folders_gone() const { return fs::is_empty(dir_ / "tmp"); }

  template <typename Done>
  bool pump_until(Done done) {
    return vz::testing::pump_until(io_, done);
  }

  // Members are destroyed in reverse order: the backend goes before the runtime and the reaper it
  // was built on, the reaper before its clock, and the folder last.
  vz::testing::TempDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'700'000'000'000);
  core::SystemClock reaper_clock_;
  pty::ChildReaper reaper_{reaper_clock_};
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::shared_ptr<NativeProviderProcessBackend> backend_;
};

}  // namespace vz::agents::reflection_testing
