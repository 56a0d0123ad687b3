#pragma once

// A real main database file for the Agent mail store tests, on a manual
// clock, with Agents, their chats and one-line reads of the mail tables.
// Header-only; tests only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "domain/agent/agent_profile.hpp"
#include "libs/core/clock.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence::mail_testing {

using chat_testing::chat_id;
using chat_testing::outcome;

// A version-4 UUID whose last twelve digits are `n`, in its own range so
// it never meets a chat id.
inline core::Uuid mail_id(std::int64_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-9000-%012lld", static_cast<long long>(n));
  return *core::Uuid::parse(text);
}

// The id of Agent number `n`.
inline core::Uuid agent_id(std::int64_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "a0000000-0000-4000-8000-%012lld", static_cast<long long>(n));
  return *core::Uuid::parse(text);
}

class MailStoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        Database::open(dir_ / "velmora-zenth.sqlite3", {.repairs = default_startup_repairs(), .clock = clock_});
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    database_.emplace(std::move(*opened));
  }

  const Database& database() const { return *database_; }

  // Agent number `n`, named "Agent n".
  void add_agent(std::int64_t n, bool allows_messaging = true) {
    auto profile =
        domain::AgentProfile::create(agent_id(n), "Agent " + std::to_string(n), domain::AgentEngine::Codex, "", 1'000);
    ASSERT_TRUE(profile.has_value());
    profile->allow_agent_messaging = allows_messaging;
    auto created = create_agent_profile(database(), *profile);
    ASSERT_TRUE(created.has_value()) << created.error().to_string() << " " << created.error().sentence();
  }
  // A chat of Agent `n` with the id chat_id(thread).
  void add_thread(std::int64_t thread, std::int64_t n) {
    auto stored =
        replace_chat_thread_checked(database(), chat_id(thread), std::nullopt,
                                    chat_testing::agent_thread(chat_id(thread), agent_id(n)), ArchivedThreads::Ignore);
    ASSERT_TRUE(stored.has_value() && *stored) << outcome(stored);
  }
  void delete_agent(std::int64_t n) { exec("DELETE FROM agents WHERE id = '" + agent_id(n).to_string() + "'"); }

  void exec(const std::string& sql) {
    auto guard = database_->lock();
    ASSERT_TRUE(guard.has_value());
    vz::persistence::testing::exec(**guard, sql);
  }
  std::int64_t count(const std::string& sql) {
    auto guard = database_->lock();
    return vz::persistence::testing::scalar(**guard, sql);
  }
  std::string text(const std::string& sql) {
    auto guard = database_->lock();
    return vz::persistence::testing::text_scalar(**guard, sql);
  }
  // "revision|snapshot" or "none".
  std::string ledger_row() {
    return text(
        "SELECT COALESCE((SELECT revision || '|' || CAST(snapshot AS TEXT) FROM agent_message_ledger), 'none')");
  }

  vz::testing::TempDir dir_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'700'000'000'000);
  std::optional<Database> database_;
};

}  // namespace vz::persistence::mail_testing
