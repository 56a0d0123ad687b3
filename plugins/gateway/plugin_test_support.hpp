#pragma once

// A scripted authority with plugins behind it, for the tests of searches,
// plugin calls, loads and turns: each plugin has a tool list and an upstream
// that answers every call with its tool and arguments. Opens, approvals and
// closes can be held until a test releases them.

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/core/clock.hpp"
#include "plugins/gateway/authority.hpp"
#include "plugins/gateway/control.hpp"

namespace vz::plugins::gateway::testing {

// Shared log of what reached the upstreams, in order.
struct UpstreamLog {
  std::mutex mutex;
  std::vector<std::string> calls;   // "<wire id>__<tool>"
  std::vector<std::string> closes;  // wire ids, in closing order
  std::vector<bool> approved;       // whether each call carried an approved call
  std::vector<std::string> credentials;

  std::vector<std::string> calls_made() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(mutex);
    return closes;
  }
};

class ScriptedUpstream final : public PluginUpstream {
 public:
  ScriptedUpstream(PluginId plugin, std::shared_ptr<UpstreamLog> log) : plugin_(plugin), log_(std::move(log)) {}

  // When set, `close` waits a day on the clock.
  const core::Clock* hang_close_on = nullptr;
  // Spend contexts answered in turn (the last one repeats); none answers none.
  std::vector<core::Json> spends;
  std::atomic<int> spend_reads{0};

  boost::asio::awaitable<Outcome<core::Json>> call_authorized(std::string tool, core::Json arguments,
                                                              std::optional<ApprovedCall> approved) override {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back(std::string(plugin_.as_str()) + "__" + tool);
    log_->approved.push_back(approved.has_value());
    co_return tool_result(core::Json{{"tool", tool}, {"arguments", std::move(arguments)}});
  }
  boost::asio::awaitable<void> close() override {
    if (hang_close_on != nullptr) {
      auto sleeping = hang_close_on->sleep_for(std::chrono::hours(24));
      co_await std::move(sleeping);
    }
    std::lock_guard lock(log_->mutex);
    log_->closes.push_back(std::string(plugin_.as_str()));
  }
  void refresh_credential(Credential credential) override {
    const auto* key = std::get_if<Credential::Key>(&credential.kind);
    std::lock_guard lock(log_->mutex);
    log_->credentials.push_back(key != nullptr ? std::string(key->secret.reveal()) : std::string());
  }
  boost::asio::awaitable<Outcome<std::optional<core::Json>>> spend_context(std::string, core::Json,
                                                                           const Credential&) override {
    const int read = spend_reads++;
    if (spends.empty()) co_return std::optional<core::Json>{};
    co_return std::optional<core::Json>(spends[std::min<std::size_t>(read, spends.size() - 1)]);
  }

 private:
  PluginId plugin_;
  std::shared_ptr<UpstreamLog> log_;
};

inline Tool plugin_tool(std::string name, std::string description = "A tool.") {
  return Tool{std::move(name), std::move(description), core::Json{{"type", "object"}}};
}

class PluginAuthority final : public Authority {
 public:
  std::map<PluginId, std::vector<Tool>> tools;
  std::map<PluginId, std::shared_ptr<ScriptedUpstream>> upstreams;
  std::shared_ptr<UpstreamLog> log = std::make_shared<UpstreamLog>();
  std::atomic<int> opens{0};
  // While set and not cancelled, opens wait for it.
  std::shared_ptr<Control> hold_opens;
  std::deque<PluginError> open_failures;  // the next opens fail with these
  std::mutex mutex;
  std::map<PluginId, Outcome<void>> connection_results;  // guarded by mutex
  // Answers of `approve`, in turn; empty approves.
  std::deque<Outcome<void>> approvals;  // guarded by mutex
  std::atomic<int> approvals_asked{0};
  // While set and not cancelled, approvals wait for it.
  std::shared_ptr<Control> hold_approvals;
  std::function<void()> while_approving;  // runs once the hold is released

  ScriptedUpstream& upstream(PluginId plugin) {
    auto& made = upstreams[plugin];
    if (!made) made = std::make_shared<ScriptedUpstream>(plugin, log);
    return *made;
  }
  void block(PluginId plugin, PluginError error) {
    std::lock_guard lock(mutex);
    connection_results[plugin] = std::unexpected(error);
  }

  boost::asio::awaitable<Outcome<void>> live() override { co_return Outcome<void>{}; }
  boost::asio::awaitable<Outcome<std::vector<Tool>>> agent_catalog() override { co_return std::vector<Tool>{}; }
  boost::asio::awaitable<Outcome<core::Json>> agent_call(std::string tool, core::Json, core::Json) override {
    co_return tool_result(core::Json{{"agent_tool", tool}});
  }
  boost::asio::awaitable<Outcome<Loaded>> open(PluginId plugin, Record) override {
    ++opens;
    if (hold_opens) {
      auto released = hold_opens->cancelled();
      co_await std::move(released);
    }
    {
      std::lock_guard lock(mutex);
      if (!open_failures.empty()) {
        const PluginError error = open_failures.front();
        open_failures.pop_front();
        co_return std::unexpected(error);
      }
    }
    upstream(plugin);
    co_return Loaded{.tools = tools[plugin], .upstream = upstreams[plugin]};
  }
  boost::asio::awaitable<Outcome<void>> connection(PluginId plugin, core::Uuid) override {
    std::lock_guard lock(mutex);
    const auto found = connection_results.find(plugin);
    co_return found == connection_results.end() ? Outcome<void>{} : found->second;
  }
  boost::asio::awaitable<Outcome<Credential>> credential(PluginId plugin, core::Uuid) override {
    co_return Credential{Credential::Key{VaultSecret(std::string("key-of-") + std::string(plugin.as_str()))}};
  }
  boost::asio::awaitable<void> failure(PluginId, PluginError) override { co_return; }
  boost::asio::awaitable<Outcome<void>> approve(PluginId, std::string, std::string, core::Json, policy::Risk,
                                                std::optional<core::Json>) override {
    ++approvals_asked;
    if (hold_approvals) {
      auto released = hold_approvals->cancelled();
      co_await std::move(released);
    }
    if (while_approving) std::exchange(while_approving, nullptr)();
    std::lock_guard lock(mutex);
    if (approvals.empty()) co_return Outcome<void>{};
    Outcome<void> answer = approvals.front();
    approvals.pop_front();
    co_return answer;
  }
};

inline std::map<PluginId, Connected> connected_plugins(std::initializer_list<PluginId> plugins) {
  std::map<PluginId, Connected> connected;
  for (PluginId plugin : plugins) {
    Record record;
    record.revision = core::Uuid::v4();
    record.account = std::string(plugin.as_str()) + "-account";
    connected.emplace(plugin, Connected{std::move(record)});
  }
  return connected;
}

}  // namespace vz::plugins::gateway::testing
