#pragma once

// What the terminal manager asks of the agent hook tracking (the hook
// service implements it): forget a session, mark its turn interrupted or
// its pending question answered, and read its turn state for the output
// answers. The manager holds it optionally; without it these calls are
// skipped and say so in the log at debug level.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::terminals {

// The agent's turn as the window shows it beside a terminal's output.
struct HookSnapshot {
  std::optional<std::int64_t> turn_started_at_unix_ms;
  std::optional<std::string> work_title;
  bool waiting_for_input = false;
  std::optional<core::Json> usage;  // the latest usage reading, written by its own writer
};

class TerminalHookTracking {
 public:
  virtual ~TerminalHookTracking() = default;

  virtual boost::asio::awaitable<void> forget(core::Uuid session) = 0;
  virtual boost::asio::awaitable<void> interrupted(core::Uuid session) = 0;
  virtual boost::asio::awaitable<void> input_resolved(core::Uuid session) = 0;
  // Nothing for a session without hook tracking.
  virtual boost::asio::awaitable<std::optional<HookSnapshot>> snapshot(core::Uuid session) = 0;
};

}  // namespace vz::terminals
