#pragma once

// Test harness of velmora-pty-host: the real program started in a private
// temporary data folder through the shared child process helper, and a client
// that speaks to it over its socket. Every host a test starts is ended by
// the harness: first with --shutdown-all (which ends its sessions), then by
// signal.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/pty_host/host_files.hpp"
#include "pty_host/host_link.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vz::pty_host::testing {

using namespace std::chrono_literals;
using vz::testing::run_to_completion;
using vz::testing::TempDir;

inline std::string program() { return VZ_PTY_HOST_PROGRAM; }

// A started program, its output and errors appended to a file; a child of
// the shared child process helper, whose reaper reaps it. Killed (SIGKILL
// to its whole session) if it still runs when destroyed.
class Process {
 public:
  explicit Process(const std::vector<std::string>& arguments, const std::filesystem::path& output)
      : child_(vz::testing::ChildCommand{.program = program(), .arguments = arguments, .log_file = output}) {
    child_.close_input();  // as /dev/null would be
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return child_.started() ? child_.pid() : -1; }
  // The exit status (or 128 + signal) once it ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const std::optional<pty::TerminalExitStatus> status = child_.wait_for(limit);
    if (!status) return std::nullopt;
    if (const std::optional<int> signal = vz::testing::signal_number(*status)) return 128 + *signal;
    return status->code;
  }
  bool running() { return child_.running(); }

 private:
  vz::testing::ChildProcess child_;
};

// Runs the program to its end and answers its exit status.
inline int run_program(const std::vector<std::string>& arguments, const std::filesystem::path& output) {
  Process process(arguments, output);
  return process.wait(60s).value_or(-1);
}

// Waits until `ready` holds, looking every few milliseconds; false when it
// did not within `limit`. For conditions another process brings about.
template <typename Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = 20s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A host serving a private temporary data folder.
class RunningHost {
 public:
  explicit RunningHost(std::vector<std::string> extra = {}) : data_(temp_.path() / "host") {
    std::vector<std::string> arguments = {"--data-dir", data_.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    process_.emplace(arguments, output_file());
    started_ = eventually([&] {
      auto info = pty::HostInfo::read(data_ / "host.json");
      return info && info->pid == process_->pid();
    });
  }
  ~RunningHost() { stop(); }

  bool started() const { return started_; }
  const std::filesystem::path& data_dir() const { return data_; }
  const std::filesystem::path& root() const { return temp_.path(); }
  Process& process() { return *process_; }
  std::filesystem::path output_file() const { return temp_.path() / "host-output.txt"; }
  pty::HostPaths paths() const { return pty::HostPaths(data_); }

  // Ends the sessions and the host; its exit status.
  std::optional<int> stop() {
    if (!process_ || !process_->running()) return process_ ? process_->wait(0ms) : std::nullopt;
    run_program({"--data-dir", data_.string(), "--shutdown-all"}, temp_.path() / "shutdown-output.txt");
    if (auto status = process_->wait(20s)) return status;
    ::kill(process_->pid(), SIGTERM);
    if (auto status = process_->wait(20s)) return status;
    return std::nullopt;
  }

 private:
  TempDir temp_;
  std::filesystem::path data_;
  std::optional<Process> process_;
  bool started_ = false;
};

// Both connections of one application client, driven on a private
// io_context from the test's thread.
class TestClient {
 public:
  explicit TestClient(const std::filesystem::path& data_dir, std::vector<std::string> capabilities = {"handback_exit"})
      : data_dir_(data_dir) {
    auto control = run_to_completion(io_, HostLink::open_data_dir(data_dir,
                                                                  LinkOptions{.role = pty::Role::Control,
                                                                              .client_id = std::nullopt,
                                                                              .capabilities = std::move(capabilities),
                                                                              .timeout = 20s},
                                                                  clock_));
    if (!control) return;
    control_.emplace(std::move(*control));
    auto stream =
        run_to_completion(io_, HostLink::open_data_dir(data_dir,
                                                       LinkOptions{.role = pty::Role::Stream,
                                                                   .client_id = control_->hello_ok().client_id,
                                                                   .capabilities = {},
                                                                   .timeout = 20s},
                                                       clock_));
    if (stream) stream_.emplace(std::move(*stream));
  }

  bool connected() const { return control_.has_value() && stream_.has_value(); }
  boost::asio::io_context& io() { return io_; }
  std::uint64_t id() const { return control_->hello_ok().client_id; }
  const pty::HelloOk& hello_ok() const { return control_->hello_ok(); }

  pty::Outcome call(pty::Call call) {
    auto outcome = run_to_completion(io_, control_->call(std::move(call)));
    if (!outcome) {
      ADD_FAILURE() << "the call got no response";
      return std::unexpected(pty::HostError::make(pty::ErrorCode::Failed, "no response"));
    }
    return std::move(*outcome);
  }
  // The next frame on the stream connection, or nullopt at its end.
  std::optional<pty::Frame> next_frame() {
    auto frame = run_to_completion(io_, stream_->next_frame());
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }
  void close() {
    if (control_) control_->close();
    if (stream_) stream_->close();
  }

 private:
  std::filesystem::path data_dir_;
  boost::asio::io_context io_;
  core::SystemClock clock_;
  std::optional<HostLink> control_;
  std::optional<HostLink> stream_;
};

// A launch of /bin/sh running `script` in `folder`.
inline pty::TerminalLaunch shell_launch(const std::string& script, const std::filesystem::path& folder,
                                        std::uint16_t cols = 80, std::uint16_t rows = 24) {
  pty::TerminalLaunch launch;
  launch.executable = "/bin/sh";
  launch.arguments = {"-c", script};
  launch.working_directory = folder.string();
  launch.environment = {{"TERM", "xterm-256color"}};
  launch.columns = cols;
  launch.rows = rows;
  return launch;
}

inline pty::Call create_call(const core::Uuid& id, pty::TerminalLaunch launch, std::string owner_tag = "owner",
                             std::optional<std::string> hook_secret = std::nullopt) {
  return pty::Call{pty::CreateCall{
      pty::CreateArgs{id, std::move(owner_tag), std::move(launch), std::nullopt, std::move(hook_secret)}}};
}

inline pty::Call write_call(const core::Uuid& id, std::string_view text) {
  return pty::Call{pty::WriteCall{pty::WriteArgs{id, core::to_bytes(text), false}}};
}

inline pty::Call kill_call(const core::Uuid& id) { return pty::Call{pty::KillCall{pty::SessionRef{id}}}; }

inline pty::Call attach_call(const core::Uuid& id, bool include_raw = false) {
  return pty::Call{pty::AttachCall{pty::AttachArgs{id, include_raw}}};
}

inline std::vector<pty::SessionInfo> list_sessions(TestClient& client) {
  auto outcome = client.call(pty::Call{pty::ListCall{}});
  if (!outcome) return {};
  return std::get<pty::SessionsReply>(outcome->value).sessions;
}

inline pty::HostError error_of(const pty::Outcome& outcome) {
  if (outcome) {
    ADD_FAILURE() << "the call succeeded";
    return {};
  }
  return outcome.error();
}

// What a stream connection carried: output of one session and events.
struct StreamLog {
  std::string output;
  std::uint64_t last_seq = 0;
  std::vector<std::uint64_t> seqs;
  std::vector<pty::Event> events;
};

// Reads the stream until `done` holds for what was read, or it ends.
template <typename Done>
bool read_stream(TestClient& client, const core::Uuid& session, StreamLog& log, Done done) {
  while (!done(log)) {
    auto frame = client.next_frame();
    if (!frame) return false;
    if (auto* data = std::get_if<pty::Frame::Data>(&frame->content)) {
      if (data->session != session) continue;
      log.output += core::as_text(data->bytes);
      log.last_seq = data->seq;
      log.seqs.push_back(data->seq);
    } else {
      auto message = pty::decode_host_message(std::get<pty::Frame::Json>(frame->content).text);
      if (!message) return false;
      if (auto* event = std::get_if<pty::Event>(&message->value)) log.events.push_back(*event);
    }
  }
  return true;
}

inline bool read_until_output(TestClient& client, const core::Uuid& session, StreamLog& log, std::string_view text) {
  return read_stream(client, session, log,
                     [&](const StreamLog& l) { return l.output.find(text) != std::string::npos; });
}

inline std::optional<pty::ExitedEvent> exited_in(const StreamLog& log) {
  for (const auto& event : log.events) {
    if (auto* exited = std::get_if<pty::ExitedEvent>(&event.value)) return *exited;
  }
  return std::nullopt;
}

}  // namespace vz::pty_host::testing
