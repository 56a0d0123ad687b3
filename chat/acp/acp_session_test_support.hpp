#pragma once

// What every test of protocol sessions against a real agent program sets up
// the same way: a temporary folder holding the program ("bin/agent") and its
// working folder ("work"), the real provider process backend over a real
// child reaper that starts that program for any engine, a manual clock for
// every deadline, and helpers to run a session's operations to their end.
// The scripted Python agent and the SDK agent differ only in what they put
// at "bin/agent".

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/process/provider_spawn.hpp"
#include "chat/acp/acp_session.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat::acp {

// A session failure as one short line ("closed", "rpc -32601 Method not
// found", "auth required Cursor" ...), for messages and comparisons.
inline std::string describe_session_error(const AcpSessionError& error) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, AcpSessionError::Rpc>) {
          const AcpError& inner = value.error;
          if (const auto* rpc = inner.get_if<AcpError::Rpc>()) {
            return "rpc " + std::to_string(rpc->code) + " " + rpc->message;
          }
          if (const auto* timeout = inner.get_if<AcpError::Timeout>()) return "timeout " + timeout->operation;
          if (const auto* internal = inner.get_if<AcpError::Internal>()) return "internal " + internal->message;
          if (const auto* transport = inner.get_if<AcpError::Transport>()) return "transport " + transport->message;
          return "rpc closed";
        } else if constexpr (std::is_same_v<T, AcpSessionError::AuthRequired>) {
          return "auth required " + std::string(acp_agent_display_name(value.kind));
        } else if constexpr (std::is_same_v<T, AcpSessionError::Launch>) {
          return "launch " + std::string(agents::code(value.kind));
        } else if constexpr (std::is_same_v<T, AcpSessionError::ModelUnavailable>) {
          return "model unavailable";
        } else if constexpr (std::is_same_v<T, AcpSessionError::ModeUnavailable>) {
          return "mode unavailable";
        } else if constexpr (std::is_same_v<T, AcpSessionError::NotInitialized>) {
          return "not initialized";
        } else if constexpr (std::is_same_v<T, AcpSessionError::NotEstablished>) {
          return "not established";
        } else if constexpr (std::is_same_v<T, AcpSessionError::TurnInProgress>) {
          return "turn in progress";
        } else if constexpr (std::is_same_v<T, AcpSessionError::ApprovalNotPending>) {
          return "approval not pending";
        } else {
          return "closed";
        }
      },
      error.value);
}

// Lets every other ready task of the context run once.
inline boost::asio::awaitable<void> acp_test_yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Moves the clock once `waits` deadlines are pending; the loop is bounded
// and never sleeps.
inline boost::asio::awaitable<bool> advance_when_waiting(core::ManualClock& clock, std::size_t waits,
                                                         std::chrono::steady_clock::duration by) {
  for (int round = 0; round < 200'000; ++round) {
    if (clock.pending_waits() >= waits) {
      clock.advance(by);
      co_return true;
    }
    co_await acp_test_yield();
  }
  co_return false;
}

// Stops a turn the agent is inside: waits for the turn's first item,
// cancels, then `follow` reads the rest of the turn. An agent that ignores
// the cancel is ended by the watchdog once the clock passes it; for one
// that answers, the watchdog then finds the turn over. Afterwards waits,
// boundedly, until the agent has exited exactly when it ignored the cancel.
template <typename Record>
boost::asio::awaitable<Record> cancel_and_follow(AcpSession& session, std::shared_ptr<AcpTurnChannel> channel,
                                                 core::ManualClock& clock, bool agent_ignores,
                                                 boost::asio::awaitable<Record> (*follow)(std::shared_ptr<AcpTurnChannel>)) {
  auto first = co_await channel->recv();
  EXPECT_TRUE(first);
  auto cancelled = co_await session.cancel();
  EXPECT_TRUE(cancelled.has_value());
  Record record;
  if (agent_ignores) {
    EXPECT_TRUE(co_await advance_when_waiting(clock, 1, kAcpCancelWatchdog));
    record = co_await follow(channel);
  } else {
    record = co_await follow(channel);
    EXPECT_TRUE(co_await advance_when_waiting(clock, 1, kAcpCancelWatchdog));
  }
  for (int round = 0; round < 50'000 && session.is_exited() != agent_ignores; ++round) co_await acp_test_yield();
  co_return record;
}

// A step of the scripted agent's turn: it asks to run a command ("Run the
// tests", request 77 of session "sess-1"), which the policy hands to the
// user; a "waitReply" step after it waits for the answer.
inline core::Json permission_request_step() {
  using core::Json;
  return Json{
      {"raw",
       Json{{"jsonrpc", "2.0"},
            {"id", 77},
            {"method", "session/request_permission"},
            {"params",
             Json{{"sessionId", "sess-1"},
                  {"toolCall", Json{{"toolCallId", "t-1"}, {"title", "Run the tests"}, {"kind", "execute"}}},
                  {"options", Json::array({Json{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                           Json{{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}})}}}}
           .dump()}};
}

class AcpAgentTest : public ::testing::Test {
 protected:
  AcpAgentTest() {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "work");
    program_ = dir_ / "bin" / "agent";
    backend_ = backend_attaching(nullptr);
  }

  // The backend, its launches attached through `attachments` (none:
  // nothing).
  std::shared_ptr<agents::ProviderProcessBackend> backend_attaching(
      std::shared_ptr<agents::ProgramAttachments> attachments) {
    return std::make_shared<agents::NativeProviderProcessBackend>(
        [this](domain::AgentEngine engine)
            -> boost::asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          co_return agents::ProviderExecutable{.engine = engine,
                                               .canonical_path = std::filesystem::canonical(program_),
                                               .launch_path = std::nullopt,
                                               .search_path = "/usr/bin:/bin"};
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking(), std::move(attachments));
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  void run(boost::asio::awaitable<void> operation) { vz::testing::run_to_completion(io_, std::move(operation)); }

  AcpSessionContext context() {
    return AcpSessionContext{io_.get_executor(), &clock_, "0.3.4", endings_, &runtime_.blocking()};
  }

  std::filesystem::path work_dir() const { return dir_ / "work"; }

  AcpSessionLaunch launch(domain::ChatRunMode mode = domain::ChatRunMode::AcceptEdits, bool read_only = false) {
    return AcpSessionLaunch{*agents::ProviderWorkingDirectory::try_from_backend_path(work_dir()), {}, read_only, mode};
  }

  // Started, nothing sent yet.
  std::unique_ptr<AcpSession> spawned(AcpAgentKind kind = AcpAgentKind::OpenCode,
                                      domain::ChatRunMode mode = domain::ChatRunMode::AcceptEdits,
                                      bool read_only = false) {
    auto session = run(AcpSession::spawn(launch(mode, read_only), backend_, kind, context()));
    EXPECT_TRUE(session.has_value()) << (session ? "" : describe_session_error(session.error()));
    return session ? std::move(*session) : nullptr;
  }

  void dispose(std::unique_ptr<AcpSession> session) { run(AcpSession::dispose(std::move(session))); }

  vz::testing::TempDir dir_;
  std::filesystem::path program_;
  core::SystemClock system_clock_;
  // Outlives the reaper: the reaper's own thread ends the waits for the
  // agent's exit, whose process state holds strands of this loop, until the
  // reaper is joined.
  boost::asio::io_context io_;
  pty::ChildReaper reaper_{system_clock_};
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  // Gone before the loop: its end resumes the waits still pending (a
  // watchdog that never fired), which needs their executors alive.
  core::ManualClock clock_;
  std::shared_ptr<core::TaskSet> endings_ = std::make_shared<core::TaskSet>(io_.get_executor());
  std::shared_ptr<agents::ProviderProcessBackend> backend_;
};

}  // namespace vz::chat::acp
