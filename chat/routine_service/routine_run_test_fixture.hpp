#pragma once

// What the tests of routine runs share: a real main database file with one
// Agent and its routines, the real chat service starting fake engine
// programs (tests/fixtures/fake_engines/replay_engine.py and plain scripts)
// through the real provider process backend, and the routine service over
// them, on a loop the test pumps. The clock is the test's choice (a manual
// one drives the scheduler). Tests only.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_spawn.hpp"
#include "chat/routine_service/routine_service.hpp"
#include "chat/routine_service/routine_test_support.hpp"
#include "chat/routines/routine_receipt_follow_ups.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "libs/core/runtime.hpp"
#include "libs/pty_host/child_reaper.hpp"
#include "persistence/agent_routine_store.hpp"
#include "persistence/agent_store.hpp"
#include "persistence/legacy_routine_waits.hpp"
#include "persistence/persistence_test_support.hpp"
#include "persistence/routine_run_receipts.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::routines::routine_testing {

inline const core::Uuid kAgent = *core::Uuid::parse("a3000000-0000-4000-8000-000000000001");
inline const core::Uuid kRoutine = *core::Uuid::parse("b3000000-0000-4000-8000-000000000001");
inline const core::Uuid kOther = *core::Uuid::parse("b3000000-0000-4000-8000-000000000002");

class RoutineRunFixture : public ::testing::Test {
 protected:
  explicit RoutineRunFixture(std::shared_ptr<core::Clock> clock) : clock_(std::move(clock)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    // A fresh folder each time: a table test sets the fixture up per case.
    root_ = dir_ / ("case-" + std::to_string(++cases_));
    for (const fs::path& folder : {root_ / "data", root_ / "data" / "agents", root_ / "home"}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all);
    }
    open_database();
    add_agent(kAgent, domain::AgentEngine::Codex);
    store({routine(kRoutine, "Morning digest"), routine(kOther, "Evening digest")});
    auto minds = agents::AgentMindService::open(root_ / "data" / "agents", runtime_.blocking());
    ASSERT_TRUE(minds.has_value());
    minds_ = *minds;
    log_.clear();
    core::set_log_sink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    core::set_log_sink({});
    if (chat_) vz::testing::run_to_completion(io_, chat_->stop_tasks());
    chat_.reset();
    routines_.reset();
  }
  void open_database() {
    persistence_.reset();
    auto opened = persistence::PersistenceService::open(root_ / "velmora-zenth.sqlite3", runtime_.blocking());
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    persistence_.emplace(std::move(*opened));
  }

  void add_agent(const core::Uuid& id, domain::AgentEngine engine, std::string name = "Ada") {
    auto profile = domain::AgentProfile::create(id, std::move(name), engine, "Keeps the inbox tidy.", 1'000);
    ASSERT_TRUE(profile.has_value());
    ASSERT_TRUE(persistence::create_agent_profile(persistence_->database(), *profile).has_value());
  }
  void set_engine(domain::AgentEngine engine) {
    auto profile = *persistence::load_agent_profile(persistence_->database(), kAgent);
    profile->engine = engine;
    ASSERT_TRUE(*persistence::update_agent_profile(persistence_->database(), *profile));
  }
  // Enabled, due an hour from now unless changed.
  domain::Routine routine(const core::Uuid& id, std::string name, std::optional<core::Uuid> workspace = std::nullopt,
                          const core::Uuid& agent = kAgent) {
    domain::Routine routine;
    routine.id = id;
    routine.agent_id = agent;
    routine.name = std::move(name);
    routine.prompt = "Summarise the inbox.";
    routine.cadence = domain::RoutineCadence::interval(3'600);
    routine.created_at_unix_ms = now() - kHour;
    routine.next_run_at_unix_ms = now() + kHour;
    routine.workspace_id = workspace;
    return routine;
  }
  void store(std::vector<domain::Routine> routines, const core::Uuid& agent = kAgent) {
    auto book = domain::RoutineBook::from_routines(1, std::move(routines));
    ASSERT_TRUE(book.has_value());
    ASSERT_TRUE(*persistence::replace_agent_routine_book_with_intent(
        persistence_->database(), agent, this->book(agent), *book, persistence::legacy_routine_waits::NoWaitChange{}));
  }
  domain::RoutineBook book(const core::Uuid& agent = kAgent) {
    return *persistence::load_agent_routine_book(persistence_->database(), agent);
  }
  std::int64_t now() const { return domain::CoreRoutineClock(*clock_).now_unix_ms(); }
  const domain::Routine& stored(const core::Uuid& id, const core::Uuid& agent = kAgent) {
    stored_ = book(agent);
    for (const domain::Routine& routine : stored_.routines()) {
      if (routine.id == id) return routine;
    }
    throw std::logic_error("no such routine");
  }

  // The chat service runs `script` as the Codex program; without minds it
  // cannot brief an Agent and every routine start fails before its claim.
  void make_services(const std::string& script, bool minds = true, bool chat_runtime = true) {
    namespace fs = std::filesystem;
    const fs::path program = dir_.write("case-" + std::to_string(cases_) + "/bin/codex", script);
    fs::permissions(program, fs::perms::owner_all);
    const agents::ProviderExecutable executable{.engine = domain::AgentEngine::Codex,
                                                .canonical_path = fs::canonical(program),
                                                .launch_path = std::nullopt,
                                                .search_path = std::nullopt};
    auto backend = std::make_shared<agents::NativeProviderProcessBackend>(
        [executable](domain::AgentEngine)
            -> boost::asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          co_return executable;
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
    chat_ = std::make_shared<chat::ChatService>(
        chat::ChatService::Options{.persistence = *persistence_,
                                   .clock = clock_,
                                   .provider_backend = std::move(backend),
                                   .follow_ups = std::make_shared<chat::testing::ReceiptFollowUps>(*persistence_)});
    if (minds) chat_->with_agent_minds(minds_);
    routines_ = std::make_shared<RoutineService>(RoutineServiceParts{
        .persistence = *persistence_,
        .calendar = std::make_shared<domain::ZonedRoutineCalendar>(domain::ZonedRoutineCalendar::for_zone("UTC")),
        .clock = std::make_shared<domain::CoreRoutineClock>(*clock_),
        .home_folder = root_ / "home",
        .chat_runtime = chat_runtime ? chat_ : nullptr,
        .app_data = root_ / "data",
    });
  }
  // Answers a finished Codex turn at once.
  std::string answering_engine() { return engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0"); }
  // Takes its prompt and waits to be ended.
  std::string silent_engine() { return engine("silent"); }
  std::string engine(const std::string& scenario) {
    return "#!/bin/sh\nexec /usr/bin/python3 '" + fixture("fake_engines/replay_engine.py") + "' '" +
           (root_ / "input.txt").string() + "' " + scenario + " -- \"$@\"\n";
  }
  static std::string fixture(const char* name) { return vz::testing::fixture_path(name).string(); }
  // Closes its input before anyone writes, then waits to be ended.
  static std::string closing_engine() { return "#!/bin/sh\nexec 0<&-\nexec sleep 600\n"; }
  // Never reads its input, so a prompt larger than a pipe holds keeps its
  // launch waiting.
  static std::string hanging_engine() { return "#!/bin/sh\nexec sleep 600\n"; }
  // The routine with a prompt larger than a pipe holds, in one grapheme
  // cluster, so that an engine that does not read never takes it.
  domain::Routine long_prompt(domain::Routine changed) {
    changed.prompt = "a";
    for (int i = 0; i < 40'000; ++i) changed.prompt += "\xCC\x81";
    return changed;
  }
  void store_long_prompt() {
    store({long_prompt(routine(kRoutine, "Morning digest")), routine(kOther, "Evening digest")});
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  template <typename Done>
  bool pump_until(Done done) {
    return vz::testing::pump_until(io_, done);
  }
  // "state|chat" of every receipt, in insertion order; "none" without any.
  std::string receipts() {
    auto guard = persistence_->database().lock();
    return persistence::testing::text_scalar(
        **guard,
        "SELECT COALESCE((SELECT group_concat(state || '|' || COALESCE(thread_id, 'null'), ',') FROM "
        "routine_run_receipts), 'none')");
  }
  std::int64_t chats() {
    auto guard = persistence_->database().lock();
    return persistence::testing::scalar(**guard, "SELECT count(*) FROM chat_threads");
  }
  // The first line logged for `event`; empty when none was.
  std::string logged_line(std::string_view event) {
    for (const std::string& line : log_) {
      if (line.find(event) != std::string::npos) return line;
    }
    return {};
  }

  vz::testing::TempDir dir_;
  std::filesystem::path root_;
  int cases_ = 0;
  std::shared_ptr<core::Clock> clock_;
  core::SystemClock reaper_clock_;
  // Before the reaper and the runtime: their threads are joined before the
  // loop their answers go to is destroyed.
  boost::asio::io_context io_;
  pty::ChildReaper reaper_{reaper_clock_};
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<agents::AgentMindService> minds_;
  std::shared_ptr<chat::ChatService> chat_;
  std::shared_ptr<RoutineService> routines_;
  std::vector<std::string> log_;
  domain::RoutineBook stored_;
};

}  // namespace vz::routines::routine_testing
