#pragma once

// The window's two plugin commands. `plugin_connections` lists the state of
// every plugin for the signed-in account; `plugin_connection_action`
// starts a connection attempt, cancels one, or disconnects a plugin once
// the user confirms it in a native dialog. Both serve only the main window
// and answer a failure with the bare sentence of its `PluginError`, as a
// JSON string.
//
// Every action first resolves the account it acts for: the owner and a
// lease on the signed-in session (the local session is always signed in,
// as "local"); with nobody signed in both commands answer Cancelled.
// Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/command_caller.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"

namespace vz::plugins {
class PluginService;
}

namespace vz::plugins::ipc {

enum class Action : std::uint8_t { Connect, Cancel, Disconnect };

// {"schemaVersion", "id", "action"}, or the same three values as an array
// in that order.
// Every key required, none other, each of its type; a known plugin and
// action.
// (Plugins are held by their values, which records can be made without.)
struct Request {
  std::uint16_t schema_version = 0;
  PluginId::Value id = PluginId::X;
  Action action = Action::Connect;
};

VZ_DESCRIBED(Request);

// A plugin's state in the list, in the order in which the first one that
// applies is chosen.
enum class ConnectionState : std::uint8_t {
  Connecting,
  Preview,
  Unavailable,
  DisconnectPending,
  Disconnected,
  NeedsReauth,
  Connected,
};

// One entry of the plugin list; every member is written, an empty one as
// null.
struct PluginConnectionView {
  PluginId::Value id = PluginId::X;
  ConnectionState state = ConnectionState::Disconnected;
  std::optional<std::string> account;  // the record's label, unless it is being disconnected
  std::optional<std::string> message;  // the connection status's message

  friend bool operator==(const PluginConnectionView&, const PluginConnectionView&) = default;
};

VZ_DESCRIBED(PluginConnectionView);

// The message of the disconnect confirmation for a plugin.
std::string disconnect_message(PluginId plugin);

// A failure in the commands' own form.
domain::CommandFailure command_failure(PluginError error);

// The 29 plugins in catalog order.
boost::asio::awaitable<std::expected<std::vector<PluginConnectionView>, domain::CommandFailure>> plugin_connections_body(
    domain::CommandCaller caller, std::shared_ptr<PluginService> service);

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> plugin_connection_action_body(
    domain::CommandCaller caller, std::shared_ptr<PluginService> service, Request request);

}  // namespace vz::plugins::ipc
