#pragma once

// A real main database file for the chat store tests, with builders of
// valid threads and one-line reads of the chat tables. Header-only; tests
// only.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "domain/chat/chat_thread.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence::chat_testing {

// A version-4 UUID whose last twelve digits are `n`.
inline core::Uuid chat_id(std::int64_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012lld", static_cast<long long>(n));
  return *core::Uuid::parse(text);
}

// An id with hex letters in it, so that it has an upper-case alias.
inline core::Uuid lettered_id(std::int64_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "abcdef00-0000-4000-8000-%012lld", static_cast<long long>(n));
  return *core::Uuid::parse(text);
}
inline std::string upper_case_text(const core::Uuid& id) {
  std::string text = id.to_string();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A result as text, so a failed expectation shows the error: "true",
// "false", "ok", "none", "some", or the error's name and sentence.
template <typename T>
std::string outcome(const DbResult<T>& result) {
  if (!result) return "error: " + result.error().to_string() + " " + std::string(result.error().sentence());
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *result ? "true" : "false";
  } else {
    return result->has_value() ? "some" : "none";
  }
}

inline domain::ChatItem chat_item(std::string id, std::string text, std::int64_t at = 1'000) {
  domain::ChatItem item;
  item.id = std::move(id);
  item.kind = domain::ChatItemKind::User;
  item.text = std::move(text);
  item.created_at_unix_ms = at;
  return item;
}

// A general chat with one item, created at 1,000 and updated at `updated`.
inline domain::ChatThread general_thread(const core::Uuid& id, std::int64_t updated = 2'000,
                                         std::string title = "A chat") {
  domain::ChatThread thread;
  thread.id = id;
  thread.provider = domain::AgentEngine::Codex;
  thread.title = std::move(title);
  thread.items.push_back(chat_item("item-1", "hello"));
  thread.created_at_unix_ms = 1'000;
  thread.updated_at_unix_ms = updated;
  return thread;
}

// An Agent's chat with one item.
inline domain::ChatThread agent_thread(const core::Uuid& id, const core::Uuid& agent, std::int64_t updated = 2'000) {
  domain::ChatThread thread = general_thread(id, updated, "An Agent chat");
  thread.profile_id = agent;
  thread.places = {"/home/ada/work"};
  return thread;
}

// The same thread one turn later.
inline domain::ChatThread with_reply(domain::ChatThread thread, std::string text = "a reply") {
  domain::ChatItem reply = chat_item("item-" + std::to_string(thread.items.size() + 1), std::move(text));
  reply.kind = domain::ChatItemKind::Assistant;
  thread.items.push_back(std::move(reply));
  thread.updated_at_unix_ms += 1;
  return thread;
}

class ChatStoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(path());
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    database_.emplace(std::move(*opened));
  }

  std::filesystem::path path() const { return dir_ / "velmora-zenth.sqlite3"; }
  const Database& database() const { return *database_; }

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
  // An Agent row from before stored profiles, which every profile check
  // accepts.
  void add_agent(const core::Uuid& id) {
    exec("INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) VALUES ('" + id.to_string() +
         "', 'Scout', '\"codex\"', '', 1)");
  }
  // Stores a row as damage or an older build could have left it.
  void put_row(std::string_view id, std::optional<std::string_view> profile, std::int64_t updated,
               std::string_view payload) {
    auto guard = database_->lock();
    auto insert = (*guard)->prepare("INSERT INTO chat_threads VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all(id, profile, updated, Blob{payload}).has_value());
    auto done = insert->run();
    ASSERT_TRUE(done.has_value()) << done.error().detail();
  }

  DbResult<bool> replace(const core::Uuid& id, const std::optional<domain::ChatThread>& expected,
                         const std::optional<domain::ChatThread>& next,
                         ArchivedThreads archived = ArchivedThreads::Ignore,
                         const ChatThreadLimits& limits = kChatThreadLimits) {
    return replace_chat_thread_checked(database(), id, expected, next, archived, limits);
  }
  // The stored thread, or none; a failed load fails the test.
  std::optional<domain::ChatThread> loaded(const core::Uuid& id) {
    auto thread = load_chat_thread(database(), id);
    if (!thread) {
      ADD_FAILURE() << "load failed: " << thread.error().to_string();
      return std::nullopt;
    }
    return std::move(*thread);
  }
  // Stores a new thread through the store.
  void store(const domain::ChatThread& thread) {
    auto stored = replace(thread.id, std::nullopt, thread);
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    ASSERT_TRUE(*stored);
  }

  // Every row of the three trigger-kept chat tables, one line each: what a
  // refused write must leave exactly as it was.
  std::string chat_tables() {
    return text(
        "SELECT COALESCE((SELECT group_concat(id || ' ' || COALESCE(profile_id, '-') || ' ' || updated_at_unix_ms "
        "|| ' ' || hex(payload), char(10)) FROM (SELECT * FROM chat_threads ORDER BY id)), '') || char(10) || "
        "COALESCE((SELECT group_concat(thread_id || ' ' || title || ' ' || updated_at_unix_ms, char(10)) "
        "FROM (SELECT * FROM chat_thread_summaries ORDER BY thread_id)), '') || char(10) || "
        "(SELECT thread_count || ' ' || payload_bytes FROM chat_archive_totals)");
  }
  // The totals agree with the rows, and every thread has its summary.
  void expect_consistent_totals() {
    EXPECT_EQ(count("SELECT thread_count FROM chat_archive_totals"), count("SELECT count(*) FROM chat_threads"));
    EXPECT_EQ(count("SELECT payload_bytes FROM chat_archive_totals"),
              count("SELECT COALESCE(sum(length(payload)), 0) FROM chat_threads"));
    EXPECT_EQ(count("SELECT count(*) FROM chat_thread_summaries"), count("SELECT count(*) FROM chat_threads"));
  }

  vz::testing::TempDir dir_;
  std::optional<Database> database_;
};

}  // namespace vz::persistence::chat_testing
