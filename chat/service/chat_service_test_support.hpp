#pragma once

// A chat service over a real main database in a temporary folder, with a
// manual clock, and builders of threads and runs. Tests only.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat::testing {

using persistence::chat_testing::agent_thread;
using persistence::chat_testing::chat_id;
using persistence::chat_testing::chat_item;
using persistence::chat_testing::general_thread;
using persistence::chat_testing::with_reply;

// Threads of the golden vectors: a minimal general chat, a general chat
// with every member it may have, an Agent's draft.
inline core::Uuid id(std::string_view tail) {
  return *core::Uuid::parse("00000000-0000-4000-8000-" + std::string(tail));
}

inline domain::ChatThread minimal_general() {
  domain::ChatThread thread;
  thread.id = id("000000000001");
  thread.provider = domain::AgentEngine::Codex;
  thread.title = "A chat";
  thread.items.push_back(chat_item("item-1", "hello"));
  thread.created_at_unix_ms = 1'000;
  thread.updated_at_unix_ms = 2'000;
  return thread;
}

inline domain::ChatThread full_general() {
  domain::ChatThread thread;
  thread.id = id("000000000002");
  thread.provider = domain::AgentEngine::ClaudeCode;
  thread.title = "Fix the \"parser\"";
  thread.title_origin = domain::ChatTitleOrigin::Manual;
  domain::ChatItem user = chat_item("u1", "Line one\nline two \xc3\xa9 \xe2\x9c\x93", 1'000);
  user.attachments.push_back(
      {.path = "/home/ada/notes.txt", .display_name = "notes.txt", .is_directory = false, .byte_size = 42});
  domain::ChatItem reply = chat_item("a1", "Done.\t\xf0\x9f\x98\x80", 1'100);
  reply.kind = domain::ChatItemKind::Assistant;
  reply.status = domain::ChatItemStatus::Completed;
  domain::ChatItem tool = chat_item("t1", "ls -la", 1'200);
  tool.kind = domain::ChatItemKind::Tool;
  tool.title = "List";
  tool.detail = "cwd";
  tool.tool_name = "Bash";
  tool.status = domain::ChatItemStatus::Failed;
  tool.exit_code = 2;
  thread.items = {user, reply, tool};
  thread.resume_cursor = "session-9";
  thread.needs_provider_handoff = true;
  thread.mode = domain::ChatRunMode::ReadOnly;
  thread.plan = true;
  thread.plans.push_back({.id = id("0000000000aa"),
                          .revision = 2,
                          .source_turn_id = id("0000000000bb"),
                          .markdown = "# Plan\n- step",
                          .status = domain::ChatPlanStatus::Ready});
  thread.active_plan_id = id("0000000000aa");
  thread.model = "sonnet";
  thread.provider_options = {{"effort", std::string("high")}};
  thread.status = domain::ChatThreadStatus::Error;
  thread.usage = {.input_tokens = 5, .output_tokens = 7, .cost_usd = 0.125};
  thread.engine_usage_total = domain::ChatUsage{.input_tokens = 50, .output_tokens = 70, .cost_usd = 1.5};
  thread.tab_order = 1.5;
  thread.workspace_id = id("0000000000cc");
  thread.pinned = true;
  thread.created_at_unix_ms = 1'000;
  thread.updated_at_unix_ms = 3'000;
  return thread;
}

inline domain::ChatThread agent_draft() {
  domain::ChatThread thread;
  thread.id = id("000000000003");
  thread.profile_id = id("0000000000dd");
  thread.provider = domain::AgentEngine::Codex;
  thread.places = {"/home/ada/work"};
  thread.title = "New chat";
  thread.title_origin = domain::ChatTitleOrigin::Placeholder;
  thread.builder_plan_override = true;
  thread.builder_model_override = true;
  thread.tab_order = 3.0;
  thread.task_workspace_id = id("0000000000ee");
  thread.created_at_unix_ms = 5;
  thread.updated_at_unix_ms = 5;
  return thread;
}

// "ok" or the error's code-like description, so a failed expectation shows
// what came back.
inline std::string kind_of(const domain::ChatApplicationError& error) {
  using Kind = domain::ChatApplicationErrorKind;
  switch (error.kind()) {
    case Kind::InvalidRequest:
      return "invalid_request: " + std::string(error.sentence());
    case Kind::Conflict:
      return "chat_conflict";
    case Kind::NotFound:
      return "chat_not_found";
    case Kind::ReadOnly:
      return "chat_read_only";
    case Kind::ProviderUnavailable:
      return "chat_provider_unavailable";
    case Kind::ProviderFailed:
      return "chat_provider_failed";
    case Kind::AlreadyRunning:
      return "chat_already_running";
    case Kind::RunNotFound:
      return "chat_run_not_found";
    case Kind::App:
      return "app: " + error.app_error()->to_string();
  }
  return "?";
}

template <typename T>
std::string outcome(const std::expected<T, domain::ChatApplicationError>& result) {
  return result ? std::string("ok") : kind_of(result.error());
}

class ChatServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    persistence_.emplace(std::move(*opened));
    service_ = std::make_unique<ChatService>(ChatService::Options{.persistence = *persistence_, .clock = clock_});
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }

  // Stores a thread through the store (its Agent, if any, must exist).
  void store(const domain::ChatThread& thread) {
    auto stored = run(persistence::replace_chat_thread_if_unchanged(*persistence_, thread.id, std::nullopt, thread));
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    ASSERT_TRUE(*stored);
  }
  std::optional<domain::ChatThread> stored(const core::Uuid& id) {
    auto loaded = run(persistence::load_chat_thread(*persistence_, id));
    if (!loaded) {
      ADD_FAILURE() << loaded.error().to_string();
      return std::nullopt;
    }
    return std::move(*loaded);
  }
  // An Agent row from before stored profiles.
  void add_agent(const core::Uuid& id) {
    auto added = run(persistence_->write([id](persistence::Connection& db) -> persistence::DbResult<void> {
      return db.execute("INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) VALUES ('" +
                        id.to_string() + "', 'Scout', '\"codex\"', '', 1)");
    }));
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
  }

  // Runs `change(ActiveChatRunState&)` with the run's state locked.
  template <typename F>
  void with_state(ActiveChatRun& active, F change) {
    run([&]() -> boost::asio::awaitable<void> {
      auto state = co_await active.state.lock();
      change(*state);
    }());
  }

  // A registered run over `thread`, finished or not.
  std::shared_ptr<ActiveChatRun> add_run(const domain::ChatThread& thread, bool finished = false,
                                         std::optional<core::SteadyTime> finished_at = std::nullopt) {
    auto revision = thread_revision(thread);
    EXPECT_TRUE(revision.has_value()) << kind_of(revision.error());
    auto state = ActiveChatRunState::create(thread, revision.value_or(std::string(64, '0')), *clock_);
    state.finished = finished;
    state.finished_at = finished_at;
    auto active = std::make_shared<ActiveChatRun>(core::Uuid::v4(), thread.id, std::move(state));
    run(service_->register_run(active));
    return active;
  }

  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'700'000'000'000);
  std::optional<persistence::PersistenceService> persistence_;
  std::unique_ptr<ChatService> service_;
};

}  // namespace vz::chat::testing
