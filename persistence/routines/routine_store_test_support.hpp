#pragma once

// A real main database file for the routine store tests: Agents, routines
// built field by field, books, and one-line writes of routine rows.
// Header-only; tests only.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/routine/routine_book.hpp"
#include "persistence/agents/agent_mail_test_support.hpp"
#include "persistence/routines/agent_routine_store.hpp"

namespace vz::persistence::routine_testing {

using mail_testing::agent_id;

// Routine number `n`, in a range of its own.
inline core::Uuid routine_id(std::int64_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "b0000000-0000-4000-8000-%012lld", static_cast<long long>(n));
  return *core::Uuid::parse(text);
}

// Run request number `n`.
inline core::Uuid request_id(std::int64_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "c1000000-0000-4000-8000-%012lld", static_cast<long long>(n));
  return *core::Uuid::parse(text);
}

inline constexpr std::int64_t kCreated = 1'600'000'000'000;

// Routine `n` of Agent `agent`, hourly, created `n` ms after kCreated.
inline domain::Routine routine(std::int64_t agent, std::int64_t n, bool enabled = true) {
  domain::Routine routine;
  routine.id = routine_id(n);
  routine.agent_id = agent_id(agent);
  routine.name = "Routine " + std::to_string(n);
  routine.prompt = "Summarise the inbox.";
  routine.cadence = domain::RoutineCadence::interval(3'600);
  routine.enabled = enabled;
  routine.created_at_unix_ms = kCreated + n;
  routine.next_run_at_unix_ms = kCreated + n + 3'600'000;
  return routine;
}

inline domain::RoutineBook book_of(std::vector<domain::Routine> routines) {
  auto book = domain::RoutineBook::from_routines(1, std::move(routines));
  EXPECT_TRUE(book.has_value());
  return book.value_or(domain::RoutineBook{});
}

inline std::string sentence_of(const AppError& error) { return std::string(error.sentence()); }

class RoutineStoreFile : public mail_testing::MailStoreFile {
 protected:
  DbResult<bool> replace(std::int64_t agent, const domain::RoutineBook& expected, const domain::RoutineBook& next,
                         legacy_routine_waits::RoutineWaitIntent intent = legacy_routine_waits::NoWaitChange{}) {
    return replace_agent_routine_book_with_intent(database(), agent_id(agent), expected, next, std::move(intent));
  }
  // Stores `book` over an empty one.
  void store(std::int64_t agent, const domain::RoutineBook& book) {
    auto stored = replace(agent, domain::RoutineBook{}, book);
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string() << " " << sentence_of(stored.error());
    ASSERT_TRUE(*stored);
  }
  DbResult<domain::RoutineBook> load(std::int64_t agent) { return load_agent_routine_book(database(), agent_id(agent)); }

  // A row written straight into the table; the payload is taken as given.
  void insert_row(const std::string& id, const core::Uuid& agent, std::int64_t created, std::int64_t next_run,
                  bool enabled, const std::string& payload, std::int64_t schema_version = 1) {
    auto guard = database().lock();
    ASSERT_TRUE(guard.has_value());
    auto insert = (*guard)->prepare(
        "INSERT INTO agent_routines(id, agent_id, schema_version, created_at_unix_ms, next_run_at_unix_ms, enabled, "
        "payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all(id, agent, schema_version, created, next_run, enabled, Blob{payload}).has_value());
    auto ran = insert->run();
    ASSERT_TRUE(ran.has_value()) << ran.error().detail();
  }
  // The routine's row as a freshly encoded row, with `edit` applied to its text.
  void insert_routine(const domain::Routine& routine, const std::string& payload, std::string id_text = {}) {
    insert_row(id_text.empty() ? routine.id.to_string() : id_text, routine.agent_id, routine.created_at_unix_ms,
               routine.next_run_at_unix_ms, routine.enabled, payload);
  }
  std::int64_t rows() { return count("SELECT count(*) FROM agent_routines"); }
};

}  // namespace vz::persistence::routine_testing
