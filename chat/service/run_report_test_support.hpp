#pragma once

// What a run that should have ended is doing, for the message of a test that
// waited for its end in vain: whether it finished, whether its stop was
// asked, and whether its program is in its slot and still there. Tests only.

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/process/provider_process.hpp"
#include "chat/service/active_chat_run.hpp"

namespace vz::chat::testing {

inline boost::asio::awaitable<std::string> describe_run(std::shared_ptr<ActiveChatRun> run) {
  std::ostringstream text;
  {
    auto state = co_await run->state.lock();
    text << "finished " << state->finished << ", stop requested " << state->stop_requested;
  }
  auto slot = co_await run->process.lock();
  if (!*slot) {
    text << ", no program in its slot";
  } else if (const auto leader = (*slot)->session_leader()) {
    text << ", program " << *leader
         << (std::filesystem::exists("/proc/" + std::to_string(*leader)) ? " still there" : " gone");
  }
  co_return text.str();
}

}  // namespace vz::chat::testing
