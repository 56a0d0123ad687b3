#pragma once

// Starting a gateway session for one run of an agent program, and what its
// owner keeps: the address, the bearer token and the instructions that tell
// the agent how to use the gateway. `Turn::start` binds the listener on
// 127.0.0.1 and starts the session's server task, which accepts up to 16
// connections at once (one request each) until the control is cancelled or
// the session's idle bound passes; then it stops its connections and closes
// every plugin it opened, in plugin order, each within 2 seconds.
//
// Dropping the `Turn` cancels its control; the server task ends on its own.
// The task belongs to the owner's set of sessions; stopping the set ends
// the accepting, and the task still stops its connections and closes its
// plugins before the stop is over.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/secret_text.hpp"
#include "libs/core/uuid.hpp"
#include "plugins/gateway/authority.hpp"
#include "plugins/gateway/control.hpp"

namespace vz::plugins::gateway {

inline constexpr std::size_t kConnectionSlots = 16;

// The access a session has. The thread's own, locally chosen mode decides;
// a mode that arrives from elsewhere can only narrow it.
struct Access {
  bool read_only = false;    // only Read plugin calls
  bool full_access = false;  // Write and Unknown calls run without a dialog
  bool operator==(const Access&) const = default;
};
Access narrowed(Access local, Access remote);

struct TurnStart {
  std::shared_ptr<Authority> authority;
  core::Uuid thread;
  std::map<PluginId, Connected> connected;
  Access access;
  // Lists the session's control with the plugin service's live sessions.
  std::function<void(const std::shared_ptr<Control>&)> register_session;
  // Kept by the session's server task until it ends (its session permit).
  std::shared_ptr<void> hold = {};
};

class Turn {
 public:
  // `clock` and `sessions` outlive the session, whose server task is one of
  // `sessions` and runs on its executor. Fails with Cancelled once
  // `sessions` is stopped.
  static Outcome<Turn> start(core::TaskSet& sessions, const core::Clock& clock, TurnStart start);
  Turn(Turn&&) noexcept = default;
  Turn& operator=(Turn&&) noexcept = default;
  ~Turn();

  const std::string& url() const { return url_; }
  const std::string& instructions() const { return instructions_; }
  const core::SecretText& token() const { return token_; }
  const std::shared_ptr<Control>& control() const { return control_; }

 private:
  Turn() = default;
  std::string url_;
  std::string instructions_;
  std::shared_ptr<Control> control_;
  core::SecretText token_;
};

class Session;

// Reads one request from the connection and writes the session's answer; a
// read that fails leaves the connection unanswered.
boost::asio::awaitable<void> serve_request(boost::asio::ip::tcp::socket& connection, std::shared_ptr<Session> session,
                                           std::uint16_t port, const core::Clock& clock);

// The preamble, then one block per connected plugin in plugin order.
std::string gateway_instructions(const std::map<PluginId, Connected>& connected);

}  // namespace vz::plugins::gateway
