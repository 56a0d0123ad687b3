#pragma once

// A real PulseAudio server for the microphone tests and benchmarks: Debian's
// pulseaudio in user mode on a runtime folder and home the caller names,
// with pipe sources standing in for microphones and, if asked, a null sink
// whose monitor a backend must skip. A pipe source sends only what is
// written into its FIFO; `feed` starts the feeder (tests/fixtures/voice/
// pipe_feeder.py) that keeps one source sending silence at the pace of
// real time and plays spoken sentences into it on request.
//
// Header-only and without the test framework, so that a benchmark can use it
// too. One thread drives the object. The destructor ends the feeder and then
// the server (by its pid, through ChildProcess) before its reaper goes.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"

namespace vz::testing {

struct PulsePipeSource {
  std::string name;              // "alsa_input.test", "bluez_input.test"
  std::string bus = "";          // device.bus, none when empty
};

struct PulseServerOptions {
  std::filesystem::path runtime_folder;  // the server's XDG_RUNTIME_DIR; must exist, 0700
  std::filesystem::path home;            // its HOME, and where the FIFOs go
  std::vector<PulsePipeSource> sources;
  bool null_sink = true;
};

class PulseServer {
 public:
  explicit PulseServer(PulseServerOptions options) : options_(std::move(options)) {
    std::vector<std::string> arguments = {"-n", "--daemonize=no", "--exit-idle-time=-1", "-L",
                                          "module-native-protocol-unix"};
    for (const PulsePipeSource& source : options_.sources) {
      std::string module = "module-pipe-source source_name=" + source.name + " file=" + fifo(source.name).native() +
                           " format=s16le rate=16000 channels=1";
      if (!source.bus.empty()) module += " source_properties=device.bus=" + source.bus;
      arguments.insert(arguments.end(), {"-L", module});
    }
    if (options_.null_sink) arguments.insert(arguments.end(), {"-L", "module-null-sink sink_name=vz_null"});
    server_.emplace(ChildCommand{.program = "/usr/bin/pulseaudio",
                                 .arguments = std::move(arguments),
                                 .environment = {{"HOME", options_.home.native()},
                                                 {"XDG_RUNTIME_DIR", options_.runtime_folder.native()},
                                                 {"LANG", "C"}},
                                 .inherits_environment = false,
                                 .output = ChildCommand::Output::Discarded,
                                 .errors = ChildCommand::Errors::Discarded});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(socket())) {
      if (std::chrono::steady_clock::now() > until || !server_->running())
        throw std::runtime_error("pulseaudio did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  ~PulseServer() {
    feeder_.reset();
    if (server_) {
      server_->signal(SIGTERM);
      server_->wait_for(std::chrono::seconds(5));
    }
  }

  std::filesystem::path socket() const { return options_.runtime_folder / "pulse" / "native"; }
  std::filesystem::path fifo(const std::string& source) const { return options_.home / (source + ".fifo"); }

  // Runs pactl against this server and waits for it; false when it failed.
  bool pactl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "--server=unix:" + socket().native());
    ChildProcess tool(ChildCommand{.program = "/usr/bin/pactl",
                                   .arguments = std::move(arguments),
                                   .environment = {{"LANG", "C"}, {"XDG_RUNTIME_DIR", options_.runtime_folder.native()}},
                                   .inherits_environment = false,
                                   .output = ChildCommand::Output::Discarded,
                                   .errors = ChildCommand::Errors::Discarded});
    const auto status = tool.wait();
    return status && status->code == 0 && !status->signal;
  }

  // Keeps `source` sending silence at the pace of real time from now on.
  void feed(const std::string& source, const std::filesystem::path& feeder_script) {
    feeder_.emplace(ChildCommand{.program = "/usr/bin/python3",
                                 .arguments = {feeder_script.native(), fifo(source).native()},
                                 .environment = {{"LANG", "C"}},
                                 .inherits_environment = false,
                                 .output = ChildCommand::Output::Discarded});
  }

  // Plays `sentence`, spoken by espeak-ng, into the fed source.
  void say(const std::string& sentence) {
    const std::filesystem::path wav = options_.home / "speech.wav";
    ChildProcess speaker(ChildCommand{.program = "/usr/bin/espeak-ng",
                                      .arguments = {"-w", wav.native(), sentence},
                                      .output = ChildCommand::Output::Discarded,
                                      .errors = ChildCommand::Errors::Discarded});
    speaker.wait();
    if (!feeder_ || !feeder_->write_line(wav.native())) throw std::runtime_error("no feeder runs");
  }

 private:
  PulseServerOptions options_;
  std::optional<ChildProcess> server_;
  std::optional<ChildProcess> feeder_;
};

}  // namespace vz::testing
