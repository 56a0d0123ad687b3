/*
 * Decides, from state read anew on each call, whether a session may go on using a plugin, and
 * supplies the credential for it. `open` goes through `credential`, which first asks `connection`
 * and then `current_record`, where a due grant is renewed by `refreshed`. A rejected account flows
 * back through `failure` into the service's shared statuses, and `connection` reads them on the
 * next call. The refresh lock and the statuses lock guard what sessions share; the authority
 * itself changes none of its own fields.
 */
#include "plugins/authority/native_authority.hpp"

#include <algorithm>

#include "libs/core/log.hpp"
#include "persistence/agents/agent_store.hpp"
#include "platform/desktop/dialog_answer.hpp"
#include "platform/desktop/dialogs.hpp"
#include "plugins/authority/live_upstream.hpp"
#include "plugins/gateway/approval_text.hpp"
#include "plugins/oauth/token_request.hpp"

namespace vz::plugins {
namespace {

namespace asio = boost::asio;
using core::Json;
using gateway::Outcome;

// Changes ASCII letters only, whatever the locale: 'W' (87) becomes 87 - 65 + 97 = 119, 'w'.
std::string lower_risk(policy::Risk risk) {
  std::string name(policy::name(risk));
  std::ranges::transform(name, name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return name;
}

// The pointer points into `records` and is valid only while that map lives unchanged; null when
// the plugin has no record.
const Record* record_of(const OwnerRecords& records, PluginId plugin) {
  const auto found = records.find(plugin);
  return found == records.end() ? nullptr : &found->second;
}

// A credential that is not an OAuth grant is never due, so it is used as stored.
bool due(const Credential& credential) {
  const auto* oauth = std::get_if<Credential::OAuth>(&credential.kind);
  return oauth != nullptr && oauth::due(oauth->grant);
}

}  // namespace

// A change in any part gives a different key. A call without spend writes `confirmation` as null
// instead of leaving it out, so the key has the same nine members each time.
Json approval_key(const ApprovalKeyParts& parts) {
  Json key = Json::object();
  key["arguments"] = parts.arguments;
  key["confirmation"] = parts.spend ? *parts.spend : Json(nullptr);
  key["owner"] = parts.owner;
  key["plugin"] = parts.plugin.as_str();
  key["profile"] = parts.profile;
  key["revision"] = parts.revision.to_string();
  key["risk"] = lower_risk(parts.risk);
  key["thread"] = parts.thread.to_string();
  key["tool"] = parts.tool;
  return key;
}

// `owner()` dereferences the lease without a check, so `connection` and `current_record` call this
// before they read the owner's records.
bool NativeAuthority::lease_valid() const {
  const auto& leases = settings_.service->sign_in();
  return leases != nullptr && settings_.lease != nullptr && leases->revalidate_lease(*settings_.lease);
}

asio::awaitable<Outcome<void>> NativeAuthority::live() {
  if (!lease_valid()) co_return std::unexpected(PluginError::Cancelled);
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<domain::AgentProfile>> NativeAuthority::agent_profile() const {
  auto loading = persistence::load_agent_profile(settings_.service->persistence(), settings_.agent_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(PluginError::VaultFailed);
  if (!*loaded) co_return std::unexpected(PluginError::PolicyBlocked);
  co_return std::move(**loaded);
}

asio::awaitable<Outcome<Json>> NativeAuthority::profile_json() const {
  auto loading = agent_profile();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return domain::to_json(*loaded);
}

// The checks run from the session outward: sign-in, stored record, sign-in status, then the
// Agent's own list of disabled plugins. Only a lost lease gives Cancelled; a refusal by any of the
// others gives PolicyBlocked.
asio::awaitable<Outcome<void>> NativeAuthority::connection(PluginId plugin, core::Uuid revision) {
  if (!lease_valid()) co_return std::unexpected(PluginError::Cancelled);
  auto reading = settings_.service->store().records(owner());
  auto records = co_await std::move(reading);
  if (!records) co_return std::unexpected(records.error());
  const Record* record = record_of(*records, plugin);
  // A different revision means the record is no longer the one this session loaded, so the session
  // may not go on with it even if the plugin is connected.
  if (record == nullptr || record->disabled || record->revision != revision) {
    co_return std::unexpected(PluginError::PolicyBlocked);
  }
  {
    // The block ends the guard's life, so the statuses lock is not held during the profile read
    // below. No entry for the connection counts as no sign-in needed.
    auto locking = settings_.service->statuses_lock().lock();
    auto guard = co_await std::move(locking);
    const auto& statuses = settings_.service->statuses();
    const auto status = statuses.find(ConnectionKey{owner(), plugin});
    if (status != statuses.end() && status->second.needs_sign_in) co_return std::unexpected(PluginError::PolicyBlocked);
  }
  auto profiling = agent_profile();
  auto loaded = co_await std::move(profiling);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (std::ranges::find(loaded->disabled_plugin_ids, plugin.as_str()) != loaded->disabled_plugin_ids.end()) {
    co_return std::unexpected(PluginError::PolicyBlocked);
  }
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<Record>> NativeAuthority::current_record(PluginId plugin) {
  // The guard stays in this frame until the refresh and its write have ended. Of two calls that
  // find a grant due, the second waits here, then reads the record the first one wrote, and does
  // not spend the refresh token again. The lease and the record are therefore read after the lock,
  // not before.
  auto locking = settings_.service->refresh_lock(plugin).lock();
  auto guard = co_await std::move(locking);
  if (!lease_valid()) co_return std::unexpected(PluginError::Cancelled);
  auto reading = settings_.service->store().records(owner());
  auto records = co_await std::move(reading);
  if (!records) co_return std::unexpected(records.error());
  const auto found = records->find(plugin);
  if (found == records->end() || found->second.disabled) co_return std::unexpected(PluginError::AccountRejected);
  Record record = std::move(found->second);
  if (!due(record.credential)) co_return record;
  auto refreshing = refreshed(plugin, std::move(record));
  co_return co_await std::move(refreshing);
}

// Refreshes a due grant and writes it back under the same revision. A
// rotating refresh token is spent once the token endpoint answered, so the
// new grant is written back even when the sign-in ended meanwhile; the call
// itself then ends as cancelled.
asio::awaitable<Outcome<Record>> NativeAuthority::refreshed(PluginId plugin, Record record) {
  // `grant` refers into `record`, which this coroutine owns, so `record` must stay untouched until
  // the token request is done.
  const auto& grant = std::get<Credential::OAuth>(record.credential.kind).grant;
  auto requesting = oauth::refreshed_grant(settings_.upstream->http, grant);
  auto updated = co_await std::move(requesting);
  if (!updated) co_return std::unexpected(updated.error());
  const bool signed_in = lease_valid();
  const core::Uuid revision = record.revision;
  // Keeping the revision lets `connection` still match the record after a refresh; a new one would
  // cut off the sessions that loaded it.
  Record renewed{.revision = revision,
                 .account = record.account,
                 .disabled = record.disabled,
                 .credential = Credential{Credential::OAuth{std::move(*updated)}}};
  auto writing = settings_.service->store().replace(owner(), plugin, renewed, revision);
  auto written = co_await std::move(writing);
  if (!signed_in) co_return std::unexpected(PluginError::Cancelled);
  if (!written) co_return std::unexpected(written.error());
  co_return renewed;
}

// Checks the connection, then fetches the record, refreshed if due. A failed fetch is reported to
// `failure` before it is returned, so a rejected account is noted even if the caller drops the
// error.
asio::awaitable<Outcome<Credential>> NativeAuthority::credential(PluginId plugin, core::Uuid revision) {
  auto checking = connection(plugin, revision);
  const Outcome<void> allowed = co_await std::move(checking);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto reading = current_record(plugin);
  auto record = co_await std::move(reading);
  if (!record) {
    auto recording = failure(plugin, record.error());
    co_await std::move(recording);
    co_return std::unexpected(record.error());
  }
  // `current_record` may have waited for the lock or for the token endpoint, and the connection
  // may have been replaced meanwhile, so the revision is compared again.
  if (record->revision != revision || record->disabled) co_return std::unexpected(PluginError::PolicyBlocked);
  co_return std::move(record->credential);
}

// Only the revision of `record` is used; the credential comes from the store, since the one in
// `record` may have been refreshed since.
asio::awaitable<Outcome<gateway::Loaded>> NativeAuthority::open(PluginId plugin, Record record) {
  auto fetching = credential(plugin, record.revision);
  auto credential = co_await std::move(fetching);
  if (!credential) co_return std::unexpected(credential.error());
  auto opening = Upstream::open(*settings_.upstream, plugin, std::move(*credential), settings_.service->home());
  auto opened = co_await std::move(opening);
  if (!opened) {
    auto recording = failure(plugin, opened.error());
    co_await std::move(recording);
    core::log_warn("plugins.discovery_failed", {{"plugin", plugin.as_str()}, {"reason", message(opened.error())}});
    co_return std::unexpected(opened.error());
  }
  gateway::Loaded loaded;
  loaded.tools = std::move(opened->tools);
  // The upstream keeps a reference to the context, not a copy, so the context must outlive each
  // session opened here.
  loaded.upstream = std::make_shared<LiveUpstream>(*settings_.upstream, std::move(opened->session));
  co_return loaded;
}

// Only a rejected account changes the status; other errors leave it alone. Once the flag is set,
// `connection` answers PolicyBlocked for this owner and plugin for as long as the entry stays so.
asio::awaitable<void> NativeAuthority::failure(PluginId plugin, PluginError error) {
  if (error != PluginError::AccountRejected) co_return;
  auto locking = settings_.service->statuses_lock().lock();
  auto guard = co_await std::move(locking);
  settings_.service->statuses()[ConnectionKey{owner(), plugin}] =
      Status{.message = std::string(kNeedsSignInMessage), .needs_sign_in = true};
}

}  // namespace vz::plugins
