#pragma once

// What the tests of chat turns share: a real chat service over a real main
// database in a temporary folder, engine programs played by
// tests/fixtures/fake_engines/replay_engine.py through the real provider
// process backend over a real child reaper, and helpers to start a turn and
// follow its run. Tests only.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agents/process/provider_spawn.hpp"
#include "chat/runs/launch/provider_turn_launch.hpp"
#include "chat/runs/launch/turn_launch.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat::turn_testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using StartOutcome = std::expected<ChatTurnStart, domain::ChatApplicationError>;

// A real chat service over a real database, with engine programs played by
// tests/fixtures/fake_engines/replay_engine.py through the real provider
// process backend. The service's clock is a manual one.
class TurnDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    service_ = std::make_shared<ChatService>(ChatService::Options{.persistence = *persistence_, .clock = clock_});
    fs::create_directories(dir_ / "work");
  }
  // Drivers still running end here, and the programs they followed.
  void TearDown() override {
    if (service_) vz::testing::run_to_completion(io_, service_->stop_tasks());
  }

  // The backend over a program that acts out `scenario`.
  std::shared_ptr<agents::ProviderProcessBackend> engine(const std::string& scenario,
                                                         std::optional<agents::ProviderProcessError> refusal = {},
                                                         std::shared_ptr<agents::ProgramAttachments> attachments = {},
                                                         const std::string& prelude = {}) {
    const std::string script = "#!/bin/sh\n" + prelude + "exec /usr/bin/python3 '" +
                               vz::testing::fixture_path("fake_engines/replay_engine.py").string() + "' '" +
                               (dir_ / "input.txt").string() + "' " + scenario + " -- \"$@\"\n";
    const fs::path program = dir_.write("bin/engine", script);
    fs::permissions(program, fs::perms::owner_all);
    agents::ProviderExecutable executable{.engine = AgentEngine::Codex,
                                          .canonical_path = fs::canonical(program),
                                          .launch_path = std::nullopt,
                                          .search_path = std::nullopt};
    return std::make_shared<agents::NativeProviderProcessBackend>(
        [executable, refusal](AgentEngine kind)
            -> asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          if (refusal) co_return std::unexpected(*refusal);
          auto found = executable;
          found.engine = kind;
          co_return found;
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking(), std::move(attachments));
  }

  std::string fixture(std::string_view name) { return vz::testing::fixture_path(name).string(); }

  TurnPlan turn(const domain::ChatThread& thread, std::shared_ptr<agents::ProviderProcessBackend> backend,
                bool draft = false) {
    auto built = build_provider_launch_with_briefing(
        thread, "Fix it", *agents::ProviderWorkingDirectory::try_from_backend_path(dir_ / "work"), "BRIEF", {});
    EXPECT_TRUE(built);
    return TurnPlan{.thread = thread,
                    .from_general_draft = draft,
                    .prompt_text = "Fix it",
                    .claim = std::nullopt,
                    .launch = std::move(built->launch),
                    .provider_input = std::move(built->stdin_text),
                    .backend = std::move(backend),
                    .run_id = core::Uuid::v4(),
                    .thread_lock = {}};
  }

  StartOutcome start(TurnPlan resolved) {
    return vz::testing::run_to_completion(io_, launch_chat_turn(service_, std::move(resolved)));
  }

  // Runs the loop until `done` holds, waiting on real events (the engine's
  // output, the reaper) a bounded number of times.
  template <typename Done>
  bool pump_until(Done done) {
    return vz::testing::pump_until(io_, done);
  }

  std::shared_ptr<ActiveChatRun> run_of(const core::Uuid& thread_id, const core::Uuid& run_id) {
    auto found = vz::testing::run_to_completion(io_, service_->run_for_pair(thread_id, run_id));
    return found ? *found : nullptr;
  }
  bool finished(ActiveChatRun& active) {
    bool done = false;
    vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
      auto state = co_await active.state.lock();
      done = state->finished;
    }());
    return done;
  }
  std::optional<domain::ChatThread> stored(const core::Uuid& id) {
    auto loaded = vz::testing::run_to_completion(io_, persistence::load_chat_thread(*persistence_, id));
    return loaded ? *loaded : std::nullopt;
  }
  static bool shows(const domain::ChatThread& thread, std::string_view text) {
    for (const auto& item : thread.items) {
      if (item.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  asio::io_context io_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'700'000'000'000);
  core::SystemClock reaper_clock_;
  pty::ChildReaper reaper_{reaper_clock_};
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<ChatService> service_;
};

}  // namespace vz::chat::turn_testing
