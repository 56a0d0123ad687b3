#pragma once

// The terminal host's road for agent hook calls, as the terminal manager
// sees it: every relayed call goes to the hook service unchanged, and once
// the service has handled a turn hook, the pane of the session it names
// answers its waiting read at once. So the window learns that an agent asks
// for the user (or stopped asking) within a round trip instead of after the
// read's idle wait.

#include <memory>

#include "platform/hook_relay_handler.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::terminals {

class HookRelayNotices final : public platform::HookRelayHandler {
 public:
  HookRelayNotices(std::shared_ptr<platform::HookRelayHandler> hooks, TerminalManager manager)
      : hooks_(std::move(hooks)), manager_(std::move(manager)) {}

  // Runs on the task runtime, as the router calls it; the reply goes out
  // from the hook service before the pane is told.
  boost::asio::awaitable<void> handle(core::Bytes request, std::uint16_t port, platform::HookReply reply) override;

 private:
  std::shared_ptr<platform::HookRelayHandler> hooks_;
  TerminalManager manager_;
};

}  // namespace vz::terminals
