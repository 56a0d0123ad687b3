#pragma once

// The handle of a gateway-wired agent program: the wrapped process, the
// session's turn and, for Claude Code, its configuration channel. It acts
// as the wrapped process does, except that interrupting or terminating it
// ends the session first (the gateway refuses requests before the program
// sees the signal), and its output goes through a relay (32 events deep)
// that ends the session when the program's exit event passes, the output
// ends or the receiver is dropped. Dropping the handle drops the process,
// then ends the session and aborts a configuration still being served. The
// relay is a task of the plugin service's program tasks; stopped, it ends
// the session and the relayed output too.

#include <memory>
#include <optional>

#include "agents/process/provider_process.hpp"
#include "libs/core/async/task_set.hpp"
#include "platform/plugins/plugin_config.hpp"
#include "plugins/gateway/turn.hpp"

namespace vz::plugins {

inline constexpr std::size_t kPluginOutputRelayCapacity = 32;

class PluginProcess final : public agents::ProviderProcess {
 public:
  PluginProcess(std::shared_ptr<agents::ProviderProcess> inner, gateway::Turn turn,
                std::optional<platform::NativePluginConfig> config, std::shared_ptr<core::TaskSet> tasks)
      : inner_(std::move(inner)), turn_(std::move(turn)), config_(std::move(config)), tasks_(std::move(tasks)) {}
  ~PluginProcess() override;

  core::Uuid id() const override { return inner_->id(); }
  boost::asio::awaitable<std::optional<agents::ProviderOutputReceiver>> take_output() override;
  boost::asio::awaitable<agents::ProviderResult> write_ndjson_frame(std::string frame) override {
    return inner_->write_ndjson_frame(std::move(frame));
  }
  std::optional<agents::ProviderResult> write_ndjson_frame_now(const std::string& frame) override {
    return inner_->write_ndjson_frame_now(frame);
  }
  boost::asio::awaitable<agents::ProviderResult> write_stdin_chunk(std::string chunk) override {
    return inner_->write_stdin_chunk(std::move(chunk));
  }
  boost::asio::awaitable<agents::ProviderResult> close_stdin() override { return inner_->close_stdin(); }
  boost::asio::awaitable<agents::ProviderResult> interrupt() override;
  boost::asio::awaitable<agents::ProviderResult> terminate_process_tree() override;

  // The session's control (tests look at it).
  const std::shared_ptr<gateway::Control>& control() const { return turn_.control(); }

 private:
  std::shared_ptr<agents::ProviderProcess> inner_;
  gateway::Turn turn_;
  std::optional<platform::NativePluginConfig> config_;
  std::shared_ptr<core::TaskSet> tasks_;
};

}  // namespace vz::plugins
