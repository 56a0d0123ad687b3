#pragma once

// Helpers for the tests of the terminal session library: a runtime to run
// sessions on, blocking waits for coroutines, output collection with a
// time limit, and looks at real processes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/pty_host/native_pty_session.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::pty::testing {

using namespace std::chrono_literals;

// Runs `operation` on `executor` and waits for it from the test thread. A
// hang ends the test program rather than leave a coroutine pointing at a
// dead stack frame.
template <typename T>
T block_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> operation,
           std::chrono::seconds limit = 30s) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(operation),
                        [&promise](std::exception_ptr error, T value) {
                          if (error) {
                            promise.set_exception(error);
                          } else {
                            promise.set_value(std::move(value));
                          }
                        });
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "coroutine did not finish within the test's limit\n");
    std::abort();
  }
  return future.get();
}

// Waits for a real process event by polling; true once `ready` holds.
template <typename Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The number written right after `label` in `text` (a child's report such
// as "pid=42"); 0 when `label` is not there.
inline int number_after(const std::string& text, const std::string& label) {
  auto at = text.find(label);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + label.size());
}

// True while `pid` exists and is not a zombie (orphans may stay zombies
// here: the container's first process need not reap them).
inline bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The threads of this process.
inline std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

inline TerminalLaunch shell_launch(std::string script, std::string working_directory = "/") {
  return TerminalLaunch{.executable = "/bin/sh",
                        .arguments = {"-c", std::move(script)},
                        .working_directory = std::move(working_directory),
                        .environment = {},
                        .columns = 80,
                        .rows = 24};
}

// Everything a receiver yielded until it ended or the limit passed.
struct Collected {
  std::string text;
  std::vector<TerminalOutputEvent> items;
  std::optional<TerminalExitStatus> exit;
  bool ended = false;  // the channel ended (after Exited, or early)
};

// One runtime for every session test of the program, never torn down: the
// tasks that read from a session may finish after a test ends, and they
// must always find a live runtime to wake.
inline core::Runtime& session_runtime() {
  static auto* runtime = new core::Runtime(core::Runtime::Options{.worker_threads = 2, .blocking_threads = 4});
  return *runtime;
}

inline const core::Clock& session_clock() {
  static const auto* clock = new core::SystemClock();
  return *clock;
}

// Each test has a reaper of its own, so that its end kills and reaps what
// the test left running.
class SessionFixture : public ::testing::Test {
 protected:
  core::Runtime& runtime = session_runtime();
  const core::Clock& clock = session_clock();
  ChildReaper reaper{clock};
  NativePtyContext context{reaper.handle(), runtime.blocking()};
  NativePtyBackend backend{context};

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return block_on(runtime.executor(), std::move(operation));
  }

  std::shared_ptr<TerminalSession> start(TerminalLaunch launch) {
    auto session = run(backend.spawn(std::move(launch)));
    EXPECT_TRUE(session.has_value());
    return session ? *session : nullptr;
  }

  std::unique_ptr<TerminalOutputReceiver> output_of(TerminalSession& session) {
    auto receiver = run(session.take_output());
    EXPECT_TRUE(receiver.has_value());
    return receiver ? std::move(*receiver) : nullptr;
  }

  // Receives until the text holds `needle` (or the channel ends, or the
  // limit passes); keeps what it read in `into`.
  bool read_until(TerminalOutputReceiver& receiver, Collected& into, std::string_view needle,
                  std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (into.text.find(needle) == std::string::npos && !into.ended) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ms) return false;
      if (!receive_one(receiver, into, std::chrono::duration_cast<std::chrono::milliseconds>(left))) return false;
    }
    return into.text.find(needle) != std::string::npos;
  }

  // Receives until the channel ends; false when the limit passes first.
  bool read_to_end(TerminalOutputReceiver& receiver, Collected& into, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!into.ended) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ms) return false;
      if (!receive_one(receiver, into, std::chrono::duration_cast<std::chrono::milliseconds>(left))) return false;
    }
    return true;
  }

 private:
  boost::asio::awaitable<std::optional<std::optional<TerminalOutputEvent>>> receive_with_limit(
      TerminalOutputReceiver* receiver, std::chrono::milliseconds limit) {
    auto next = receiver->recv();
    co_return co_await core::with_timeout(clock, limit, std::move(next));
  }

  bool receive_one(TerminalOutputReceiver& receiver, Collected& into, std::chrono::milliseconds limit) {
    auto item = run(receive_with_limit(&receiver, limit));
    if (!item) return false;
    if (!*item) {
      into.ended = true;
      return true;
    }
    if (auto* output = std::get_if<TerminalOutputEvent::Output>(&(*item)->payload)) {
      into.text.append(output->bytes.begin(), output->bytes.end());
    } else {
      into.exit = std::get<TerminalOutputEvent::Exited>((*item)->payload).status;
    }
    into.items.push_back(std::move(**item));
    return true;
  }
};

}  // namespace vz::pty::testing
