#pragma once

// One gateway session: the MCP server that one agent run reaches on
// 127.0.0.1, and `Session::handle`, which turns one HTTP request into one
// answer (gateway_protocol.hpp lists the rules in order).
//
// A session is shared by every connection task of its run (up to 16
// requests at once) and is never changed after creation except through its
// own locks: the accepted call ids and the cancellers are each locked only
// for a lookup or an insertion, never across a wait, and the idle bound is
// an atomic instant. Every member function may be called from any thread;
// the coroutines run on the caller's executor, the plugin loads on the
// session's. Destroying a session does not cancel its control: its owner
// does.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "plugins/gateway/authority.hpp"
#include "plugins/gateway/call_budget.hpp"
#include "plugins/gateway/connected.hpp"
#include "plugins/gateway/control.hpp"
#include "plugins/gateway/slots.hpp"
#include "plugins/loopback/request_reader.hpp"

namespace vz::plugins::gateway {

struct SessionSettings {
  boost::asio::any_io_executor executor;  // where the session's plugin loads run
  std::shared_ptr<Authority> authority;
  std::shared_ptr<Control> control;
  core::Uuid thread;                 // the conversation the session serves
  core::Sha256Digest token_digest;   // SHA-256 of the bearer token's text
  std::map<PluginId, Connected> connected;
  bool read_only = false;    // only Read plugin calls are allowed
  bool full_access = false;  // plugin calls are not sent for approval
};

// The status and body of one answer; the content type is always JSON.
struct Answer {
  std::uint16_t status = 200;
  std::string body;
  bool operator==(const Answer&) const = default;
};

class Session {
 public:
  // `clock` outlives the session.
  static std::shared_ptr<Session> create(const core::Clock& clock, SessionSettings settings);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Never fails: every outcome is an answer.
  static boost::asio::awaitable<Answer> handle(std::shared_ptr<Session> session, loopback::Request request);

  // Nothing while the session serves; Cancelled once its control is
  // cancelled or its idle bound passed, else the authority's answer.
  boost::asio::awaitable<Outcome<void>> live();
  // `live`, then PolicyBlocked for a plugin not connected to the session,
  // else whether the plugin's connection of the session's revision is still
  // the current one.
  boost::asio::awaitable<Outcome<void>> authorized(PluginId plugin);
  // Runs one `tools/call` request (the whole JSON-RPC request object): the
  // search tool, the call tool, a plugin tool by its exposed name, or an
  // agent tool. `budget`, when given, is paused while the user is asked.
  boost::asio::awaitable<Outcome<core::Json>> call(core::Json request, CallBudget* budget = nullptr);

  // The instant at and after which the session no longer serves: the last
  // accepted request plus kIdleLimit. Moves forward only.
  core::SteadyTime expires_at() const;

  Authority& authority() const { return *authority_; }
  const std::shared_ptr<Control>& control() const { return control_; }
  const core::Uuid& thread() const { return thread_; }
  const std::map<PluginId, Connected>& connected() const { return connected_; }
  bool read_only() const { return read_only_; }
  bool full_access() const { return full_access_; }
  const std::shared_ptr<Slots>& load_slots() const { return load_slots_; }
  // Stops every plugin load of the session and waits for its end; a load
  // that opened its plugin after the control was cancelled still closes it.
  boost::asio::awaitable<void> stop_loads();

 private:
  Session(const core::Clock& clock, SessionSettings settings);

  bool bearer_matches(const loopback::Request& request) const;
  void accepted_request();
  boost::asio::awaitable<Answer> dispatch(core::Json message, core::Json id, std::string method);
  boost::asio::awaitable<Outcome<core::Json>> list_tools(core::Json message);
  boost::asio::awaitable<Outcome<core::Json>> run_call(core::Json message, core::Json id);
  std::optional<PluginError> accept_call(const std::string& key);
  boost::asio::awaitable<Outcome<core::Json>> search(core::Json arguments);
  boost::asio::awaitable<Outcome<core::Json>> list_connections();
  boost::asio::awaitable<Outcome<core::Json>> call_tool(core::Json arguments, CallBudget* budget);
  boost::asio::awaitable<Outcome<core::Json>> plugin_call(std::string exposed, core::Json arguments,
                                                          CallBudget* budget);
  struct PluginCall;
  boost::asio::awaitable<Outcome<void>> prepare_call(PluginCall& call);
  boost::asio::awaitable<Outcome<std::optional<core::Json>>> fresh_credential(PluginCall& call);
  boost::asio::awaitable<Outcome<void>> ask_user(PluginCall& call, CallBudget* budget);
  boost::asio::awaitable<Outcome<void>> approve_call(PluginCall& call, CallBudget* budget);
  boost::asio::awaitable<Outcome<core::Json>> send_call(PluginCall& call);
  LoadContext load_context();
  void cancel_call(const core::Json& request_id);

  class CancellerEntry;

  const core::Clock& clock_;
  std::atomic<core::SteadyTime::rep> expires_at_;
  std::shared_ptr<Authority> authority_;
  std::shared_ptr<Control> control_;
  std::shared_ptr<Slots> load_slots_;
  core::Uuid thread_;
  core::Sha256Digest token_digest_;
  std::map<PluginId, Connected> connected_;
  std::mutex accepted_mutex_;
  std::set<std::string> accepted_calls_;  // compact JSON of every accepted tools/call id
  std::mutex cancellers_mutex_;
  std::map<std::string, std::shared_ptr<Control>> cancellers_;  // running calls by id text
  Slots call_slots_;
  bool read_only_;
  bool full_access_;
  core::TaskSet loads_;  // the loader tasks
};

// True for null, an integer, and a string of 1 to kMaxIdBytes bytes without
// a character below U+0020 or in U+007F to U+009F.
bool valid_rpc_id(const core::Json& value);

}  // namespace vz::plugins::gateway
