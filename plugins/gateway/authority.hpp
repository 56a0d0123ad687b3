#pragma once

// The seam through which a gateway session reaches the rest of the
// application, and the per-plugin state a session holds.
//
// Every operation is asynchronous and awaited by the session's request
// tasks, several at once; an implementation is shared by them and must be
// safe to call concurrently. When the awaiting task is cancelled (a tool
// call that ran out of time or was cancelled) an operation leaves at its
// next wait: the session abandons it where it stands.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "plugins/catalog/approved_call.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/catalog/tool.hpp"
#include "plugins/policy/risk.hpp"
#include "plugins/store/connection_record.hpp"

namespace vz::plugins::gateway {

template <typename T>
using Outcome = std::expected<T, PluginError>;

// The live session with an opened plugin, as the gateway drives it (the
// application wraps its upstream session in one). Its holder serializes
// `call_authorized`, `refresh_credential` and `close` with the lock of the
// `Loaded` it sits in; `spend_context` reads nothing of the session.
class PluginUpstream {
 public:
  virtual ~PluginUpstream() = default;
  virtual boost::asio::awaitable<Outcome<core::Json>> call_authorized(std::string tool, core::Json arguments,
                                                                      std::optional<ApprovedCall> approved) = 0;
  // Never fails.
  virtual boost::asio::awaitable<void> close() = 0;
  virtual void refresh_credential(Credential credential) = 0;
  // The budget change a Google Ads call would make; none for any other call.
  virtual boost::asio::awaitable<Outcome<std::optional<core::Json>>> spend_context(std::string tool,
                                                                                   core::Json arguments,
                                                                                   const Credential& credential) = 0;
};

// A plugin opened for a session: its tool list and its live upstream, one
// call at a time under `lock`.
struct Loaded {
  std::vector<Tool> tools;
  std::shared_ptr<PluginUpstream> upstream;
  std::shared_ptr<core::AsyncMutex> lock = std::make_shared<core::AsyncMutex>();
};

struct LoadState;

// One connected plugin of a session: the connection record as it was when
// the session was created, and the plugin's opened state, shared by every
// call of the session (connected.hpp).
struct Connected {
  Record record;
  std::shared_ptr<LoadState> state = make_load_state();

  static std::shared_ptr<LoadState> make_load_state();
};

// The operations, in this order:
class Authority {
 public:
  virtual ~Authority() = default;

  // 1. Nothing while the signed-in session the gateway acts for is still
  //    valid, else Cancelled. Asked before every request.
  virtual boost::asio::awaitable<Outcome<void>> live() = 0;
  // 2. The application's agent tools this session's agent may use.
  virtual boost::asio::awaitable<Outcome<std::vector<Tool>>> agent_catalog() = 0;
  // 3. Runs one agent tool; `request` is the whole JSON-RPC request and
  //    stays alive until the call ends.
  virtual boost::asio::awaitable<Outcome<core::Json>> agent_call(std::string tool, core::Json arguments,
                                                                 core::Json request) = 0;
  // 4. Opens the plugin's upstream and lists its tools.
  virtual boost::asio::awaitable<Outcome<Loaded>> open(PluginId plugin, Record record) = 0;
  // 5. Nothing while the plugin's connection of that revision is still the
  //    current one.
  virtual boost::asio::awaitable<Outcome<void>> connection(PluginId plugin, core::Uuid revision) = 0;
  // 6. The credential to use now (an OAuth grant refreshed when due).
  virtual boost::asio::awaitable<Outcome<Credential>> credential(PluginId plugin, core::Uuid revision) = 0;
  // 7. Records that an upstream call failed.
  virtual boost::asio::awaitable<void> failure(PluginId plugin, PluginError error) = 0;
  // 8. Asks the user to approve a call; nothing means approved.
  virtual boost::asio::awaitable<Outcome<void>> approve(PluginId plugin, std::string account, std::string tool,
                                                        core::Json arguments, policy::Risk risk,
                                                        std::optional<core::Json> spend) = 0;
};

}  // namespace vz::plugins::gateway
