#pragma once

// A terminal manager over real pseudo-terminals for the manager's tests, and
// a recording hook tracking.

#include <mutex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/pty_host/pty_test_support.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::terminals::testing {

using namespace std::chrono_literals;

inline core::Uuid id(char last) {
  return *core::Uuid::parse(std::string("0190c4f2-5a3b-7c1d-8e9f-00000000000") + last);
}

inline domain::TerminalOwner workspace_owner(char last = '1') {
  return {domain::TerminalOwner::Workspace{id(last), domain::TerminalPreference{}}};
}

inline domain::TerminalOwner launch_owner(domain::AgentEngine engine = domain::AgentEngine::ClaudeCode) {
  return {domain::TerminalOwner::WorkspaceLaunch{id('1'), id('2'), engine}};
}

// Records what the manager tells the hook tracking.
class RecordingHooks final : public agents::TerminalHookTracking {
 public:
  std::optional<agents::HookSnapshot> answer;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  boost::asio::awaitable<void> forget(core::Uuid session) override {
    {
      std::lock_guard lock(mutex_);
      registered_.erase(session);
    }
    co_return record("forget");
  }
  boost::asio::awaitable<void> interrupted(core::Uuid) override { co_return record("interrupted"); }
  boost::asio::awaitable<void> input_resolved(core::Uuid) override { co_return record("input_resolved"); }
  boost::asio::awaitable<std::optional<agents::HookSnapshot>> snapshot(core::Uuid) override { co_return answer; }
  boost::asio::awaitable<void> readopt(core::Uuid session, core::Uuid, domain::AgentEngine,
                                       std::optional<agents::PaneAccount> account,
                                       std::optional<std::filesystem::path>) override {
    {
      std::lock_guard lock(mutex_);
      registered_.insert(session);
      readopted_accounts_[session] = std::move(account);
    }
    co_return record("readopt");
  }
  // The account a readopted session was given.
  std::optional<agents::PaneAccount> readopted_account(core::Uuid session) const {
    std::lock_guard lock(mutex_);
    auto found = readopted_accounts_.find(session);
    return found == readopted_accounts_.end() ? std::nullopt : found->second;
  }
  bool is_registered(core::Uuid session) const override {
    std::lock_guard lock(mutex_);
    return registered_.contains(session);
  }
  boost::asio::awaitable<void> handle_retained(core::Bytes request, std::uint16_t) override {
    co_return record("retained:" + std::string(request.begin(), request.end()));
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<core::Uuid> registered_;
  std::map<core::Uuid, std::optional<agents::PaneAccount>> readopted_accounts_;
};

class ManagerFixture : public pty::testing::SessionFixture {
 protected:
  TerminalManager manager = TerminalManager::native(runtime.executor(), clock, runtime.blocking(),
                                                    std::make_shared<pty::NativePtyBackend>(context));

  std::shared_ptr<pty::TerminalSession> spawn(pty::TerminalLaunch launch) {
    auto session = run(manager.native_backend()->spawn(std::move(launch)));
    EXPECT_TRUE(session.has_value());
    return session.value_or(nullptr);
  }

  // Starts `script` under /bin/sh and admits it for `owner`.
  core::Uuid start(const domain::TerminalOwner& owner, std::string script) {
    auto session = spawn(pty::testing::shell_launch(std::move(script)));
    auto admitted = run(manager.admit_spawned(session, owner, TerminalSize{80, 24}));
    EXPECT_TRUE(admitted.has_value());
    return admitted ? admitted->session_id : core::Uuid{};
  }

  // Reads answers until their output holds `needle` or the terminal exits;
  // every answer is kept.
  struct Reading {
    std::string text;
    std::vector<OutputAnswer> answers;
    bool exited = false;
  };
  Reading read_until(const domain::TerminalOwner& owner, core::Uuid session, std::string_view needle,
                     int max_reads = 20) {
    Reading reading;
    for (int i = 0; i < max_reads && reading.text.find(needle) == std::string::npos && !reading.exited; ++i) {
      auto reply = run(manager.read_reply(owner, session));
      EXPECT_TRUE(reply.has_value());
      if (!reply) break;
      const OutputAnswer& answer = reply->answer;
      if (answer.kind == OutputAnswer::Kind::Output) reading.text.append(answer.bytes.begin(), answer.bytes.end());
      if (answer.kind == OutputAnswer::Kind::Exited) reading.exited = true;
      if (answer.kind != OutputAnswer::Kind::Idle) reading.answers.push_back(answer);
    }
    return reading;
  }
  Reading read_to_exit(const domain::TerminalOwner& owner, core::Uuid session) {
    return read_until(owner, session, std::string(1, '\0'));
  }
};

template <typename T>
core::PlatformError error_of(const std::expected<T, core::PlatformError>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? core::PlatformError::ShortcutConflict : result.error();
}

}  // namespace vz::terminals::testing
