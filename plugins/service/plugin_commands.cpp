#include "plugins/service/plugin_commands.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "account/session_lease.hpp"
#include "platform/dialog_answer.hpp"
#include "platform/dialogs.hpp"
#include "platform/plugin_relay.hpp"
#include "plugins/service/plugin_service.hpp"

namespace vz::plugins::ipc {
namespace {

using Done = std::expected<void, domain::CommandFailure>;
using Listed = std::expected<core::Json, domain::CommandFailure>;

constexpr std::array<std::string_view, 3> kKeys = {"schemaVersion", "id", "action"};
constexpr std::array<std::pair<std::string_view, Action>, 3> kActions = {{
    {"connect", Action::Connect},
    {"cancel", Action::Cancel},
    {"disconnect", Action::Disconnect},
}};
constexpr std::string_view kDisconnectTitle = "Disconnect plugin";
constexpr std::string_view kDisconnectButton = "Disconnect";
constexpr std::string_view kKeepButton = "Keep connected";

bool preview(PluginId plugin) {
  return plugin == PluginId::X || plugin == PluginId::PostHog || plugin == PluginId::Zernio ||
         plugin == PluginId::Paddle;
}
bool without_setup(PluginId plugin) {
  return plugin == PluginId::YouTube || plugin == PluginId::Gmail || plugin == PluginId::MetaAds ||
         plugin == PluginId::QuickBooks;
}

std::expected<std::uint16_t, core::JsonError> read_version(const core::Json& value, const std::string& path) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT16_MAX) {
    return std::unexpected(core::JsonError{path, "expected an unsigned 16-bit integer"});
  }
  return static_cast<std::uint16_t>(value.get<std::uint64_t>());
}

std::expected<Action, core::JsonError> read_action(const core::Json& value, const std::string& path) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& [name, action] : kActions) {
      if (text == name) return action;
    }
  }
  return std::unexpected(core::JsonError{path, "expected \"connect\", \"cancel\" or \"disconnect\""});
}

// The three values in their order, from either form.
std::expected<std::array<const core::Json*, 3>, core::JsonError> request_values(const core::Json& value,
                                                                                 const std::string& path) {
  std::array<const core::Json*, 3> values{};
  if (value.is_array() && value.size() == kKeys.size()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = &value[i];
    return values;
  }
  if (!value.is_object() || value.size() != kKeys.size()) {
    return std::unexpected(core::JsonError{path, "expected {schemaVersion, id, action}"});
  }
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const auto found = value.find(kKeys[i]);
    if (found == value.end()) return std::unexpected(core::JsonError{path + "." + std::string(kKeys[i]), "missing"});
    values[i] = &*found;
  }
  return values;
}

// What the plugin list reads, under the attempts and statuses locks.
struct Tables {
  const std::string& owner;
  const OwnerRecords& records;
  const std::map<ConnectionKey, Attempt>& attempts;
  const std::map<ConnectionKey, Status>& statuses;
  const std::filesystem::path& home;
};

std::string_view state_of(const Tables& tables, PluginId plugin) {
  const ConnectionKey key{tables.owner, plugin};
  if (tables.attempts.contains(key)) return "connecting";
  if (preview(plugin)) return "preview";
  if (without_setup(plugin)) return "unavailable";
  if (plugin == PluginId::Unity && !platform::linux_unity_cli_candidate(tables.home)) return "unavailable";
  const auto record = tables.records.find(plugin);
  if (record != tables.records.end() && record->second.disabled) return "disconnectPending";
  if (record == tables.records.end()) return "disconnected";
  const auto status = tables.statuses.find(key);
  if (status != tables.statuses.end() && status->second.needs_sign_in) return "needsReauth";
  return "connected";
}

core::Json entry_of(const Tables& tables, PluginId plugin) {
  core::Json account(nullptr);
  if (const auto record = tables.records.find(plugin); record != tables.records.end() && !record->second.disabled) {
    account = record->second.account;
  }
  core::Json message(nullptr);
  if (const auto status = tables.statuses.find({tables.owner, plugin}); status != tables.statuses.end()) {
    message = status->second.message;
  }
  // Members in this order on the wire.
  core::Json entry = core::Json::object();
  entry["id"] = plugin.as_str();
  entry["state"] = state_of(tables, plugin);
  entry["account"] = std::move(account);
  entry["message"] = std::move(message);
  return entry;
}

// Asks the user to confirm a disconnect, with the plugin dialog lock taken
// only when it is free.
boost::asio::awaitable<std::expected<void, PluginError>> confirm_disconnect(const PluginService& service,
                                                                            PluginId plugin) {
  auto held = service.dialog_lock()->try_lock();
  if (!held) co_return std::unexpected(PluginError::PolicyBlocked);
  platform::Dialogs* dialogs = service.dialogs();
  if (dialogs == nullptr) co_return std::unexpected(PluginError::Cancelled);
  platform::DialogAnswer<bool> answer;
  dialogs->confirm_action(platform::ConfirmRequest{.kind = platform::MessageKind::Warning,
                                                   .title = std::string(kDisconnectTitle),
                                                   .text = disconnect_message(plugin),
                                                   .confirm_label = std::string(kDisconnectButton),
                                                   .cancel_label = std::string(kKeepButton)},
                          [send = answer.sender()](bool confirmed) { send(confirmed); });
  auto receiving = answer.received();
  const std::optional<bool> confirmed = co_await std::move(receiving);
  if (!confirmed.value_or(false)) co_return std::unexpected(PluginError::Cancelled);
  co_return std::expected<void, PluginError>{};
}

boost::asio::awaitable<std::expected<void, PluginError>> act(PluginService& service, LeaseRef lease,
                                                             const Request& request) {
  switch (request.action) {
    case Action::Connect:
      if (preview(request.id) || without_setup(request.id)) co_return std::unexpected(PluginError::SetupUnavailable);
      co_return co_await service.connect(std::move(lease), request.id);
    case Action::Cancel:
      co_await service.cancel(lease->user_id, request.id);
      co_return std::expected<void, PluginError>{};
    case Action::Disconnect:
      co_return co_await service.disconnect(std::move(lease), request.id);
  }
  co_return std::unexpected(PluginError::InvalidRequest);
}

}  // namespace

std::expected<Request, core::JsonError> read_request(const core::Json& value, const std::string& path) {
  auto values = request_values(value, path);
  if (!values) return std::unexpected(values.error());
  auto version = read_version(*(*values)[0], path + ".schemaVersion");
  if (!version) return std::unexpected(version.error());
  auto plugin = read_plugin_id(*(*values)[1], path + ".id");
  if (!plugin) return std::unexpected(plugin.error());
  auto action = read_action(*(*values)[2], path + ".action");
  if (!action) return std::unexpected(action.error());
  return Request{.schema_version = *version, .id = *plugin, .action = *action};
}

std::string disconnect_message(PluginId plugin) {
  return "Disconnect " + std::string(plugin.name()) +
         " from Velmora? This removes access for every agent on this account and stops active plugin sessions.";
}

domain::CommandFailure command_failure(PluginError error) {
  return domain::CommandFailure(domain::CommandError{code(error), message(error)},
                                domain::FailureForm::MessageOnly);
}

boost::asio::awaitable<Listed> plugin_connections_body(domain::CommandCaller caller,
                                                       std::shared_ptr<PluginService> service) {
  if (!caller.main_window()) co_return std::unexpected(command_failure(PluginError::PolicyBlocked));
  auto lease = service->hold_lease();
  if (!lease) co_return std::unexpected(command_failure(lease.error()));
  const std::string& owner = (*lease)->user_id;
  auto records = co_await service->store().records(owner);
  if (!records) co_return std::unexpected(command_failure(records.error()));
  auto attempts = co_await service->attempts_lock().lock();
  auto statuses = co_await service->statuses_lock().lock();
  if (!service->lease_valid(**lease)) co_return std::unexpected(command_failure(PluginError::Cancelled));
  const Tables tables{owner, *records, service->attempts(), service->statuses(), service->home()};
  core::Json list = core::Json::array();
  for (const PluginId plugin : PluginId::ALL) list.push_back(entry_of(tables, plugin));
  co_return list;
}

boost::asio::awaitable<Done> plugin_connection_action_body(domain::CommandCaller caller,
                                                           std::shared_ptr<PluginService> service, Request request) {
  if (!caller.main_window() || request.schema_version != 1) {
    co_return std::unexpected(command_failure(PluginError::InvalidRequest));
  }
  auto lease = service->hold_lease();
  if (!lease) co_return std::unexpected(command_failure(lease.error()));
  if (request.action == Action::Disconnect) {
    auto confirmed = co_await confirm_disconnect(*service, request.id);
    if (!confirmed) co_return std::unexpected(command_failure(confirmed.error()));
  }
  if (!service->lease_valid(**lease)) co_return std::unexpected(command_failure(PluginError::PolicyBlocked));
  auto acted = co_await act(*service, std::move(*lease), request);
  if (!acted) co_return std::unexpected(command_failure(acted.error()));
  co_return Done{};
}

}  // namespace vz::plugins::ipc
