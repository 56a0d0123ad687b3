/*
 * Answers the window's two plugin commands and defines the JSON forms of their request and list
 * entries. The list path takes a lease on the session, reads the owner's records, locks the
 * attempts and then the statuses, and derives one entry per plugin from these tables. The action
 * path takes a lease, waits for the user's answer when disconnecting, and hands the lease on to
 * the service. Both paths can be suspended after taking the lease, so each checks it again before
 * it answers or acts. Inner steps fail with a `PluginError`, which the two bodies turn into the
 * command's failure.
 */
#include "plugins/service/plugin_commands.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "account/session/session_lease.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "platform/desktop/dialog_answer.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/plugins/plugin_relay.hpp"
#include "plugins/service/plugin_service.hpp"

namespace vz::plugins::ipc {
namespace {

namespace codec = core::codec;

using Done = std::expected<void, domain::CommandFailure>;
using Listed = std::expected<std::vector<PluginConnectionView>, domain::CommandFailure>;

// Indexed by the enumerations' values.
constexpr std::array<std::string_view, 3> kActionNames = {"connect", "cancel", "disconnect"};
// A new state needs its name at the same position here as in the enumeration, and the array sizes
// raised, or later states would be written under the wrong name.
constexpr std::array<std::string_view, 7> kStateNames = {
    "connecting", "preview", "unavailable", "disconnectPending", "disconnected", "needsReauth", "connected"};
constexpr std::string_view kDisconnectTitle = "Disconnect plugin";
constexpr std::string_view kDisconnectButton = "Disconnect";
constexpr std::string_view kKeepButton = "Keep connected";

void typescript_names(codec::TypeScript& ts, std::span<const std::string_view> names) {
  ts.append("c.oneOf([");
  for (std::size_t i = 0; i < names.size(); ++i) ts.append((i > 0 ? ", " : "") + codec::TypeScript::quoted(names[i]));
  ts.append("])");
}

// A plugin as its wire id, a JSON string equal to one of the 29.
struct WireId {
  using value_type = PluginId::Value;
  std::expected<PluginId::Value, core::JsonError> read(const core::Json& value, const std::string& path) const {
    auto plugin = VZ_TRY(read_plugin_id(value, path));
    return plugin.value();
  }
  core::Json write(PluginId::Value plugin) const { return to_json(PluginId(plugin)); }
  void typescript(codec::TypeScript& ts) const {
    // The transform writes one id for each entry of `ALL` without checking bounds, so `ALL` must
    // not be longer than `kCount`.
    std::array<std::string_view, PluginId::kCount> ids;
    std::ranges::transform(PluginId::ALL, ids.begin(), &PluginId::as_str);
    typescript_names(ts, ids);
  }
};

// A value of an enumeration as its name, a JSON string and nothing else.
template <typename E, std::size_t N>
struct Named {
  using value_type = E;
  // Points at one of the constant arrays above. Their static storage is what lets the descriptions
  // below be compile-time constants.
  const std::array<std::string_view, N>* names;
  std::expected<E, core::JsonError> read(const core::Json& value, const std::string& path) const {
    if (value.is_string()) {
      // The position found is the enumeration's value: "cancel" is at index 1 and becomes
      // `Action::Cancel`. The match is exact, including case.
      const auto found = std::ranges::find(*names, value.get_ref<const std::string&>());
      if (found != names->end()) return static_cast<E>(found - names->begin());
    }
    // A value that is no string and an unknown name get the same error, which lists every accepted
    // name.
    std::string expected = "expected one of";
    for (const std::string_view name : *names) expected += " \"" + std::string(name) + "\"";
    return std::unexpected(core::JsonError{path, std::move(expected)});
  }
  // The value indexes the array unchecked, so it must be a declared enumerator.
  core::Json write(E value) const { return core::Json(std::string((*names)[static_cast<std::size_t>(value)])); }
  void typescript(codec::TypeScript& ts) const { typescript_names(ts, *names); }
};

// The order of the fields is also the order of the array form, so moving one changes what such a
// request means. Only the type of the schema version is checked here; its value is checked by the
// action body.
constexpr auto kRequest = codec::record<Request>(
    "PluginConnectionRequest", {.positional = codec::Positional::Allowed},
    codec::field("schemaVersion", &Request::schema_version), codec::field("id", &Request::id, WireId{}),
    codec::field("action", &Request::action, Named<Action, 3>{&kActionNames}));

constexpr auto kConnectionView = codec::record<PluginConnectionView>(
    "PluginConnection", codec::field("id", &PluginConnectionView::id, WireId{}),
    codec::field("state", &PluginConnectionView::state, Named<ConnectionState, 7>{&kStateNames}),
    codec::field("account", &PluginConnectionView::account), codec::field("message", &PluginConnectionView::message));

// Used by the list and by `act` alike, so a plugin shown as a preview is also refused when a
// connect is asked for.
bool preview(PluginId plugin) {
  return plugin == PluginId::X || plugin == PluginId::PostHog || plugin == PluginId::Zernio ||
         plugin == PluginId::Paddle;
}
bool without_setup(PluginId plugin) {
  return plugin == PluginId::YouTube || plugin == PluginId::Gmail || plugin == PluginId::MetaAds ||
         plugin == PluginId::QuickBooks;
}

// What the plugin list reads, under the attempts and statuses locks.
struct Tables {
  // Every member is a reference, so the lease, the records and both lock guards must outlive this
  // object.
  const std::string& owner;
  const OwnerRecords& records;
  const std::map<ConnectionKey, Attempt>& attempts;
  const std::map<ConnectionKey, Status>& statuses;
  const std::filesystem::path& home;
};

// The first match wins, so the order of the checks is the rule. A disabled record whose status
// also asks for a sign-in gives DisconnectPending, because the record is looked at before the
// status.
ConnectionState state_of(const Tables& tables, PluginId plugin) {
  using enum ConnectionState;
  const ConnectionKey key{tables.owner, plugin};
  // A running attempt comes before any record, so a connected plugin that is being connected again
  // shows as Connecting.
  if (tables.attempts.contains(key)) return Connecting;
  if (preview(plugin)) return Preview;
  if (without_setup(plugin)) return Unavailable;
  if (plugin == PluginId::Unity && !platform::linux_unity_cli_candidate(tables.home)) return Unavailable;
  const auto record = tables.records.find(plugin);
  if (record != tables.records.end() && record->second.disabled) return DisconnectPending;
  // From here on a record exists and is enabled. A status left without a record therefore never
  // gives NeedsReauth.
  if (record == tables.records.end()) return Disconnected;
  const auto status = tables.statuses.find(key);
  if (status != tables.statuses.end() && status->second.needs_sign_in) return NeedsReauth;
  return Connected;
}

PluginConnectionView entry_of(const Tables& tables, PluginId plugin) {
  PluginConnectionView entry{.id = plugin.value(), .state = state_of(tables, plugin), .account = {}, .message = {}};
  if (const auto record = tables.records.find(plugin); record != tables.records.end() && !record->second.disabled) {
    entry.account = record->second.account;
  }
  // The message does not depend on the state, so a disconnected plugin can still show one.
  if (const auto status = tables.statuses.find({tables.owner, plugin}); status != tables.statuses.end()) {
    entry.message = status->second.message;
  }
  return entry;
}

// Asks the user to confirm a disconnect, with the plugin dialog lock taken
// only when it is free.
boost::asio::awaitable<std::expected<void, PluginError>> confirm_disconnect(const PluginService& service,
                                                                            PluginId plugin) {
  // Does not wait: a second request made while a dialog is open is answered at once with
  // PolicyBlocked. The guard lives until this coroutine ends, so it covers the whole wait for the
  // answer.
  auto held = service.dialog_lock()->try_lock();
  if (!held) co_return std::unexpected(PluginError::PolicyBlocked);
  platform::Dialogs* dialogs = service.dialogs();
  // Without dialogs nobody can confirm, so the disconnect counts as cancelled.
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
  // No answer at all counts as a refusal; only an explicit yes goes on.
  if (!confirmed.value_or(false)) co_return std::unexpected(PluginError::Cancelled);
  co_return std::expected<void, PluginError>{};
}

// Connect and disconnect pass the lease on to the service, while cancel needs only its user id and
// keeps the lease here until the call is done.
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
  // Every case returns, so only a value outside the enumeration gets here; one read from JSON is
  // always an index below 3.
  co_return std::unexpected(PluginError::InvalidRequest);
}

}  // namespace

VZ_DESCRIBE(kRequest)
VZ_DESCRIBE(kConnectionView)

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
  if (!lease) {
    // A sign-in that could not be kept because the credential store is
    // unavailable is gone after a restart: the store is the cause to name.
    auto readable = co_await service->store().readable();
    // Only an unavailable store replaces the lease's error; any other read error leaves the
    // lease's own error as the answer.
    const bool store_gone = !readable && readable.error() == PluginError::StoreUnavailable;
    co_return std::unexpected(command_failure(store_gone ? PluginError::StoreUnavailable : lease.error()));
  }
  // Refers into the lease, which must stay in place until the list is built.
  const std::string& owner = (*lease)->user_id;
  // Read before the locks are taken, so neither is held while waiting for the store.
  auto records = co_await service->store().records(owner);
  if (!records) co_return std::unexpected(command_failure(records.error()));
  // Code that holds both locks must take them in this order, attempts first, or two tasks could
  // wait for each other forever.
  auto attempts = co_await service->attempts_lock().lock();
  auto statuses = co_await service->statuses_lock().lock();
  // The session may have ended during any wait above. Nothing suspends after this check, so the
  // list belongs to a session that was valid when it was built.
  if (!service->lease_valid(**lease)) co_return std::unexpected(command_failure(PluginError::Cancelled));
  const Tables tables{owner, *records, service->attempts(), service->statuses(), service->home()};
  std::vector<PluginConnectionView> list;
  list.reserve(PluginId::kCount);
  for (const PluginId plugin : PluginId::ALL) list.push_back(entry_of(tables, plugin));
  co_return list;
}

boost::asio::awaitable<Done> plugin_connection_action_body(domain::CommandCaller caller,
                                                           std::shared_ptr<PluginService> service, Request request) {
  if (!caller.main_window() || request.schema_version != 1) {
    co_return std::unexpected(command_failure(PluginError::InvalidRequest));
  }
  // Taken before the dialog opens, so the action stays bound to the account that asked for it,
  // whoever is signed in when the user answers.
  auto lease = service->hold_lease();
  if (!lease) co_return std::unexpected(command_failure(lease.error()));
  if (request.action == Action::Disconnect) {
    auto confirmed = co_await confirm_disconnect(*service, request.id);
    if (!confirmed) co_return std::unexpected(command_failure(confirmed.error()));
  }
  // The dialog can stay open for a long time, so the lease is checked again before anything is
  // changed.
  if (!service->lease_valid(**lease)) co_return std::unexpected(command_failure(PluginError::PolicyBlocked));
  // The lease is moved away here and must not be used afterwards.
  auto acted = co_await act(*service, std::move(*lease), request);
  if (!acted) co_return std::unexpected(command_failure(acted.error()));
  co_return Done{};
}

}  // namespace vz::plugins::ipc
