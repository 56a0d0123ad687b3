#pragma once

// The seam through which a gateway session reaches the rest of the
// application, and the per-plugin state a session holds.
//
// Every operation is asynchronous and awaited by the session's request
// tasks, several at once; an implementation is shared by them and must be
// safe to call concurrently. When the awaiting task is cancelled (a tool
// call that ran out of time or was cancelled) an operation leaves at its
// next wait: the session abandons it where it stands.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json.hpp"
#include "libs/core/uuid.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/catalog/tool.hpp"
#include "plugins/policy/risk.hpp"
#include "plugins/store/connection_record.hpp"

namespace vz::plugins::gateway {

// A plugin opened for a session: its tool list.
struct Loaded {
  std::vector<Tool> tools;
};

// One connected plugin of a session: the connection record as it was when
// the session was created.
struct Connected {
  Record record;
};

template <typename T>
using Outcome = std::expected<T, PluginError>;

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
                                                                 const core::Json& request) = 0;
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
