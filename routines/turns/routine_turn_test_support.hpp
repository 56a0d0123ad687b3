#pragma once

// What the tests of a routine's turn share: one Agent (Ada, a Codex Agent)
// with one hourly routine in the main database, the request that starts its
// turn, the run receipt as one line of text and the fake Codex program that
// replays a scenario.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_test_support.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "routines/turns/routine_turn_start.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::routines::routine_turn_testing {

inline const core::Uuid kAgent = *core::Uuid::parse("a1000000-0000-4000-8000-000000000001");
inline const core::Uuid kRoutine = *core::Uuid::parse("b1000000-0000-4000-8000-000000000001");
inline const core::Uuid kRequest = *core::Uuid::parse("c1000000-0000-4000-8000-000000000001");
inline const core::Uuid kThread = *core::Uuid::parse("d1000000-0000-4000-8000-000000000001");
inline constexpr std::int64_t kCreated = 1'600'000'000'000;

inline domain::Routine stored_routine() {
  domain::Routine routine;
  routine.id = kRoutine;
  routine.agent_id = kAgent;
  routine.name = "Morning digest";
  routine.prompt = "Summarise the inbox.";
  routine.cadence = domain::RoutineCadence::interval(3'600);
  routine.created_at_unix_ms = kCreated;
  routine.next_run_at_unix_ms = kCreated + 3'600'000;
  return routine;
}

inline domain::RoutineBook book_with(domain::Routine routine) {
  return *domain::RoutineBook::from_routines(1, {std::move(routine)});
}

// Ada and her book with the stored routine.
inline void add_routine_agent(const persistence::Database& database) {
  auto profile =
      domain::AgentProfile::create(kAgent, "Ada", domain::AgentEngine::Codex, "Keeps the inbox tidy.", kCreated);
  ASSERT_TRUE(profile.has_value());
  ASSERT_TRUE(persistence::create_agent_profile(database, *profile).has_value());
  ASSERT_TRUE(*persistence::replace_agent_routine_book_with_intent(database, kAgent, domain::RoutineBook{},
                                                                   book_with(stored_routine()),
                                                                   persistence::legacy_routine_waits::NoWaitChange{}));
}

// The start of the stored routine's scheduled run, with the books it writes
// when the turn starts and when it fails.
inline RoutineTurnRequest routine_turn_request(std::string prompt = "Summarise the inbox.") {
  domain::Routine advanced = stored_routine();
  advanced.last_run_thread_id = kThread;
  advanced.last_run_at_unix_ms = advanced.next_run_at_unix_ms;
  advanced.next_run_at_unix_ms += 3'600'000;
  domain::Routine failed = advanced;
  failed.last_run_thread_id.reset();
  failed.last_error = "The routine could not start.";
  return RoutineTurnRequest{.routine_name = "Morning digest",
                            .prompt = std::move(prompt),
                            .routine_id = kRoutine,
                            .agent_id = kAgent,
                            .scheduled_for_unix_ms = stored_routine().next_run_at_unix_ms,
                            .version = 1,
                            .observed = book_with(stored_routine()),
                            .advanced = book_with(advanced),
                            .failure = book_with(failed),
                            .workspace_folder = std::nullopt,
                            .request_id = kRequest,
                            .thread_id = kThread,
                            .created_at_unix_ms = kCreated + 4'000'000};
}

// "state|thread" of the one receipt, "none" without one.
inline std::string routine_receipt(const persistence::Database& database) {
  auto guard = database.lock();
  return persistence::testing::text_scalar(
      **guard,
      "SELECT COALESCE((SELECT state || '|' || COALESCE(thread_id, 'null') FROM routine_run_receipts), "
      "'none')");
}

// A Codex program that plays `scenario` of replay_engine.py, keeping its
// input in `input`.
inline std::string replay_engine_script(const std::filesystem::path& input, const std::string& scenario) {
  return "#!/bin/sh\nexec /usr/bin/python3 '" + vz::testing::fixture_path("fake_engines/replay_engine.py").string() +
         "' '" + input.string() + "' " + scenario + " -- \"$@\"\n";
}

}  // namespace vz::routines::routine_turn_testing
