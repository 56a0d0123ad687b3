// Connection attempts: starting one, its steps, and settling its entry.
//
// An attempt holds the plugin's refresh lock for its whole run, the user's
// time on the setup page or in the browser included, so a connection change
// and a credential refresh of one plugin never overlap. Whatever the end,
// the credential, the session and the collected fields go with their
// secrets wiped. Settling records nothing for an attempt that was
// cancelled or replaced meanwhile, nor once its account has signed out.

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "account/session/session_lease.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/oauth/connect.hpp"
#include "plugins/oauth/token_request.hpp"
#include "plugins/service/account_label.hpp"
#include "plugins/service/plugin_service.hpp"
#include "plugins/setup/setup.hpp"
#include "plugins/upstream/upstream.hpp"

namespace vz::plugins {
namespace {

using Done = std::expected<void, PluginError>;
using Obtained = std::expected<Credential, PluginError>;

// Where an attempt failed, for its log line: the step's name and the
// failure; its detail is filled in from the attempt's note as it ends.
struct Failure {
  std::string_view step;
  PluginError error;
  FailureDetail detail = FailureDetail::None;
};
using Steps = std::expected<void, Failure>;

template <typename T>
std::unexpected<Failure> failed_at(std::string_view step, const std::expected<T, PluginError>& outcome) {
  return std::unexpected(Failure{step, outcome.error()});
}

// The key of the API key form, checked for the plugin; the other fields
// are dropped.
Obtained key_from(PluginId plugin, setup::SetupFields fields) {
  const auto key = fields.find("key");
  if (key == fields.end()) return std::unexpected(PluginError::InvalidRequest);
  VZ_TRY(validate_key(plugin, key->second.reveal()));
  return Credential{Credential::Key{std::move(key->second)}};
}

// A grant whose token is already due (an `expires_in` of 0) is refreshed
// once before its first use, while it still has a refresh token.
boost::asio::awaitable<Obtained> usable(std::expected<OAuthGrant, PluginError> granted, const ConnectionPorts& ports) {
  if (!granted) co_return std::unexpected(granted.error());
  if (oauth::due(*granted) && granted->refresh) {
    auto refreshing = oauth::refreshed_grant(*ports.http, std::move(*granted));
    granted = co_await std::move(refreshing);
    if (!granted) co_return std::unexpected(granted.error());
  }
  co_return Credential{Credential::OAuth{std::move(*granted)}};
}

boost::asio::awaitable<Obtained> obtain_credential(PluginId plugin, const ConnectionPorts& ports) {
  const CredentialSource source = credential_source(plugin);
  if (source == CredentialSource::None) co_return std::unexpected(PluginError::SetupUnavailable);
  if (source == CredentialSource::Local) co_return Credential{Credential::Local{}};
  if (source == CredentialSource::OAuth) {
    auto granted = co_await oauth::connect(plugin, oauth::Discovered{}, {*ports.http, *ports.browser, *ports.clock});
    co_return co_await usable(std::move(granted), ports);
  }
  auto fields = co_await setup::collect(plugin, {*ports.browser, *ports.clock});
  if (!fields) co_return std::unexpected(fields.error());
  if (source == CredentialSource::Key) co_return key_from(plugin, std::move(*fields));
  auto granted = co_await oauth::connect(plugin, std::move(*fields), {*ports.http, *ports.browser, *ports.clock});
  co_return co_await usable(std::move(granted), ports);
}

// Opens a session with the credential, checks the account and closes the
// session again; the account's label.
boost::asio::awaitable<std::expected<std::string, Failure>> check_account(const PluginService& service,
                                                                          const ConnectionPorts& ports,
                                                                          PluginId plugin,
                                                                          const Credential& credential) {
  ports.http->note(FailureDetail::None);
  auto opened = co_await Upstream::open(*ports.upstream, plugin, credential, service.home());
  if (!opened) co_return failed_at("session", opened);
  ports.http->note(FailureDetail::None);
  auto label = co_await account_label(*ports.upstream, opened->session, plugin, credential, opened->tools.size());
  if (!label) co_return failed_at("label", label);  // dropped without closing
  co_await opened->session.close();
  co_return std::move(*label);
}

// Whether the attempt's task was aborted: a step that turns the abort into
// an error of its own must still not let the attempt store anything.
boost::asio::awaitable<bool> aborted() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

struct AttemptTask {
  std::shared_ptr<PluginService> service;
  LeaseRef lease;
  PluginId plugin;
  core::Uuid id;
};

rest::RestContext rest_through(const rest::RestContext& base, const PluginHttp& http) {
  rest::RestContext rest{.http = http, .clock = base.clock, .google_ads = base.google_ads};
#ifdef VZ_PLUGIN_TEST_ROUTES
  rest.blender_port_for_tests = base.blender_port_for_tests;
#endif
  return rest;
}

// The service's ports with every request of the attempt made through one
// noting transport, so the attempt can tell what kind of answer ended it.
struct NotedPorts {
  explicit NotedPorts(const ConnectionPorts& base)
      : http(base.http->noting(note)),
        upstream{.http = *http,
                 .clock = base.upstream->clock,
                 .unity = base.upstream->unity,
                 .rest = rest_through(base.upstream->rest, *http)},
        ports{.http = http.get(),
              .browser = base.browser,
              .clock = base.clock,
              .upstream = &upstream,
              .keep = base.keep} {}

  std::shared_ptr<FailureNote> note = std::make_shared<FailureNote>();
  std::unique_ptr<PluginHttp> http;
  UpstreamContext upstream;
  ConnectionPorts ports;
};

boost::asio::awaitable<Steps> connection_steps(const AttemptTask& task, const ConnectionPorts& ports) {
  const std::unexpected<Failure> cancelled(Failure{"check", PluginError::Cancelled});
  PluginService& service = *task.service;
  const std::string& owner = task.lease->user_id;
  auto held = co_await service.refresh_lock(task.plugin).lock();
  auto records = co_await service.store().records(owner);
  if (!records) co_return failed_at("records", records);
  std::optional<core::Uuid> expected;
  if (const auto found = records->find(task.plugin); found != records->end()) expected = found->second.revision;
  records->clear();
  auto credential = co_await obtain_credential(task.plugin, ports);
  if (!credential) co_return failed_at("credential", credential);
  if (!service.lease_valid(*task.lease)) co_return cancelled;
  auto label = co_await check_account(service, ports, task.plugin, *credential);
  if (!label) co_return std::unexpected(label.error());
  if (co_await aborted()) co_return cancelled;
  if (!service.lease_valid(*task.lease)) co_return cancelled;
  Record record{
      .revision = core::Uuid::v4(), .account = std::move(*label), .disabled = false, .credential = std::move(*credential)};
  auto stored = co_await service.store().replace(owner, task.plugin, std::move(record), expected);
  if (!stored) co_return failed_at("store", stored);
  service.revoke_sessions();
  core::log_info("plugins.connected", {{"plugin", task.plugin.as_str()}});
  co_return Steps{};
}

// Whether `owner` is still the account signed in. A session renewed since
// the attempt began (a token refresh ends the leases taken before it) is
// still that account's: its failure is shown rather than dropped.
bool still_signed_in_as(const PluginService& service, const std::string& owner) {
  auto fresh = service.hold_lease();
  return fresh && (*fresh)->user_id == owner && service.lease_valid(**fresh);
}

boost::asio::awaitable<void> settle(const AttemptTask& task, const Steps& outcome) {
  PluginService& service = *task.service;
  const ConnectionKey key{task.lease->user_id, task.plugin};
  std::optional<Attempt> own;  // kept to the end of the task
  auto attempts = co_await service.attempts_lock().lock();
  const auto entry = service.attempts().find(key);
  if (entry == service.attempts().end() || entry->second.id != task.id) co_return;
  own = std::move(entry->second);
  service.attempts().erase(entry);
  if (!service.lease_valid(*task.lease) && !still_signed_in_as(service, key.first)) co_return;
  auto statuses = co_await service.statuses_lock().lock();
  if (outcome) {
    service.statuses().erase(key);
  } else {
    Status& status = service.statuses()[key];
    status.message =
        "Connection failed. " + std::string(connection_sentence(outcome.error().error, outcome.error().detail));
  }
}

// One line for every attempt that did not connect: the plugin, the step it
// ended in, the failure's code and what kind of answer ended it, never a
// secret or the vendor's text.
Steps logged(PluginId plugin, Steps steps) {
  if (steps) return steps;
  const Failure& failure = steps.error();
  const core::LogLevel level = failure.error == PluginError::Cancelled ? core::LogLevel::Info : core::LogLevel::Warn;
  core::log(level, "plugins.connection_failed",
            {{"plugin", plugin.as_str()},
             {"step", failure.step},
             {"cause", code(failure.error)},
             {"detail", detail_code(failure.detail)}});
  return steps;
}

boost::asio::awaitable<Steps> noted_steps(const AttemptTask& task, const ConnectionPorts& base) {
  const NotedPorts noted(base);
  Steps steps = co_await connection_steps(task, noted.ports);
  if (!steps) steps.error().detail = noted.note->detail();
  co_return steps;
}

boost::asio::awaitable<void> run_attempt(AttemptTask task) {
  const std::optional<ConnectionPorts> ports = task.service->connection_ports();
  Steps steps = ports ? co_await noted_steps(task, *ports)
                      : Steps(std::unexpected(Failure{"setup", PluginError::SetupUnavailable}));
  co_await settle(task, logged(task.plugin, std::move(steps)));
}

}  // namespace

bool PluginService::lease_valid(const account::SessionLease& lease) const {
  return parts_.sign_in && parts_.sign_in->revalidate_lease(lease);
}

boost::asio::awaitable<std::expected<void, PluginError>> PluginService::connect(LeaseRef lease, PluginId plugin) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto guard = co_await attempts_lock_.lock();
  const ConnectionKey key{lease->user_id, plugin};
  if (attempts_.contains(key)) co_return Done{};
  if (attempts_.size() >= kMaxConnectionAttempts) co_return std::unexpected(PluginError::PolicyBlocked);
  if (!lease_valid(*lease)) co_return std::unexpected(PluginError::Cancelled);
  AttemptTask task{.service = shared_from_this(), .lease = std::move(lease), .plugin = plugin, .id = core::Uuid::v4()};
  const core::Uuid id = task.id;
  auto handle = std::make_shared<core::TaskHandle>(
      core::spawn(executor, run_attempt(std::move(task)), {.name = "plugins.connection_attempt"}));
  attempts_.emplace(key, Attempt{.id = id, .abort = [handle] { handle->cancel(); }});
  co_return Done{};
}

}  // namespace vz::plugins
