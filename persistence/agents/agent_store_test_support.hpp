#pragma once

// An Agent store on a real main database file for the tests of the stores
// that read it: rows put as an older build or damage could have left them,
// profiles made and written, and the store's log lines.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "domain/agent/agent_profile.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_store_test_support.hpp"

namespace vz::persistence::agent_store_test {

using domain::AgentEngine;
using domain::AgentProfile;

// Log lines written while it lives.
class AgentStoreLog {
 public:
  AgentStoreLog() {
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~AgentStoreLog() { core::set_log_sink(nullptr); }
  std::vector<std::string> matching(std::string_view needle) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline AgentProfile profile_of(const core::Uuid& id, std::string name, AgentEngine engine = AgentEngine::Codex,
                        std::int64_t created = 5'000) {
  auto profile = AgentProfile::create(id, name, engine, "Keeps the books.", created);
  EXPECT_TRUE(profile.has_value());
  return *profile;
}

// The JSON text of a profile, with members replaced or added by hand.
inline std::string profile_text(const AgentProfile& profile, const std::function<void(core::Json&)>& edit = {}) {
  core::Json json = domain::to_json(profile);
  if (edit) edit(json);
  return core::write_json(json);
}

class AgentStore : public chat_testing::ChatStoreFile {
 protected:
  // A row as an older build or damage could have left it; the table's own
  // checks are lifted for rows no build writes.
  void put_agent(std::string_view id, std::string_view name, std::string_view engine_json, std::string_view purpose,
                 std::int64_t created, std::optional<std::int64_t> version, std::optional<std::string> json) {
    auto guard = database().lock();
    ASSERT_TRUE(guard.has_value());
    vz::persistence::testing::exec(**guard, "PRAGMA ignore_check_constraints = ON");
    auto insert = (*guard)->prepare(
        "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, "
        "profile_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all(id, name, engine_json, purpose, created, version, json).has_value());
    auto done = insert->run();
    vz::persistence::testing::exec(**guard, "PRAGMA ignore_check_constraints = OFF");
    ASSERT_TRUE(done.has_value()) << done.error().detail();
  }
  // A version-1 row carrying `json`, its columns taken from `profile`.
  void put_profile_row(const AgentProfile& profile, std::string json) {
    put_agent(profile.id.to_string(), profile.name, core::write_json(domain::to_json(profile.engine)), profile.brief,
              profile.created_at_unix_ms, 1, std::move(json));
  }
  void create(const AgentProfile& profile) {
    auto created = create_agent_profile(database(), profile);
    ASSERT_TRUE(created.has_value()) << created.error().to_string() << " " << created.error().sentence();
  }
  std::string agent_row(const core::Uuid& id) {
    return text(
        "SELECT name || '|' || engine_json || '|' || purpose || '|' || created_at_unix_ms || '|' || "
        "COALESCE(profile_schema_version, '-') || '|' || COALESCE(profile_json, '-') FROM agents WHERE id = '" +
        id.to_string() + "'");
  }
};

}  // namespace vz::persistence::agent_store_test
