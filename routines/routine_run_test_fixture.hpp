#pragma once

// What the tests of routine runs share: the routine chats' fixture
// (routines/turns/routine_chat_test_fixture.hpp: the folder, the main
// database, the fake engines and the real chat service) with one Agent and
// its routines stored, and the routine service over them. The clock is the
// test's choice (a manual one drives the scheduler). Tests only.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/agent_profile.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/legacy_import/legacy_routine_waits.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "persistence/routines/routine_run_receipts.hpp"
#include "routines/routine_service.hpp"
#include "routines/routine_test_support.hpp"
#include "routines/turns/routine_chat_test_fixture.hpp"

namespace vz::routines::routine_testing {

inline const core::Uuid kAgent = *core::Uuid::parse("a3000000-0000-4000-8000-000000000001");
inline const core::Uuid kRoutine = *core::Uuid::parse("b3000000-0000-4000-8000-000000000001");
inline const core::Uuid kOther = *core::Uuid::parse("b3000000-0000-4000-8000-000000000002");

class RoutineRunFixture : public routines::routine_turn_testing::RoutineChatFixture {
 protected:
  explicit RoutineRunFixture(std::shared_ptr<core::Clock> clock) : RoutineChatFixture(std::move(clock)) {}

  void SetUp() override {
    RoutineChatFixture::SetUp();
    add_agent(kAgent, domain::AgentEngine::Codex);
    store({routine(kRoutine, "Morning digest"), routine(kOther, "Evening digest")});
    log_.clear();
    core::set_log_sink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    core::set_log_sink({});
    RoutineChatFixture::TearDown();
    routines_.reset();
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

  // The chat service runs `script` as the Codex program (see make_chat);
  // the routine service has it as its chat runtime unless told otherwise.
  void make_services(const std::string& script, bool minds = true, bool chat_runtime = true) {
    make_chat(codex_backend(script), nullptr, minds);
    routines_ = std::make_shared<RoutineService>(RoutineServiceParts{
        .persistence = *persistence_,
        .calendar = std::make_shared<domain::ZonedRoutineCalendar>(domain::ZonedRoutineCalendar::for_zone("UTC")),
        .clock = std::make_shared<domain::CoreRoutineClock>(*clock_),
        .home_folder = root_ / "home",
        .chat_runtime = chat_runtime ? chat_ : nullptr,
        .app_data = root_ / "data",
        .grant_fence = grant_fence_,
    });
  }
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

  // The first line logged for `event`; empty when none was.
  std::string logged_line(std::string_view event) {
    for (const std::string& line : log_) {
      if (line.find(event) != std::string::npos) return line;
    }
    return {};
  }

  std::shared_ptr<RoutineService> routines_;
  std::vector<std::string> log_;
  domain::RoutineBook stored_;
};

}  // namespace vz::routines::routine_testing
