#include "plugins/oauth/connect.hpp"

#include <memory>
#include <set>
#include <utility>

#include "account/values/pkce.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/form_encoding.hpp"
#include "libs/core/try.hpp"
#include "plugins/http/answer_codecs.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/loopback/loopback.hpp"
#include "plugins/loopback/serve.hpp"
#include "plugins/oauth/discovery.hpp"
#include "plugins/oauth/google_settings.hpp"
#include "plugins/oauth/token_request.hpp"
#include "plugins/store/connection_document.hpp"

namespace vz::plugins::oauth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Json;
using loopback::Served;

constexpr std::string_view kSignedInPage =
    "<!doctype html><title>Return to Velmora</title><p>Authorization received. Return to Velmora to finish "
    "account verification.</p>";

// The client of one sign-in and where it signs in.
struct Client {
  PluginUrl authorization_endpoint = {};
  std::string token_url = {};
  std::string client_id = {};
  std::optional<VaultSecret> client_secret = std::nullopt;
  std::string auth_method = "none";
  std::vector<std::string> scopes = {};
  std::string issuer = {};  // the `iss` a redirect may carry
  std::optional<std::string> resource = std::nullopt;
  std::optional<VaultSecret> developer_token = std::nullopt;
  bool google = false;
};

const core::SecretText* field(const setup::SetupFields& fields, std::string_view name) {
  const auto found = fields.find(name);
  return found == fields.end() ? nullptr : &found->second;
}

std::expected<Client, PluginError> google_client(const setup::SetupFields& fields) {
  const core::SecretText* id = field(fields, "client_id");
  const std::string_view suffix = kGoogleOAuth.client_id_suffix;
  if (id == nullptr || id->size() < suffix.size() || id->size() > kMaxGoogleClientIdBytes ||
      !id->reveal().ends_with(suffix)) {
    return std::unexpected(PluginError::InvalidRequest);
  }
  const core::SecretText* developer = field(fields, "developer_token");
  if (developer == nullptr || developer->empty()) return std::unexpected(PluginError::InvalidRequest);
  auto authorization = VZ_TRY(secure_url(kGoogleOAuth.authorization_endpoint));
  auto token = VZ_TRY(secure_url(kGoogleOAuth.token_endpoint));
  Client client{.authorization_endpoint = std::move(authorization), .token_url = token.serialized};
  client.client_id = std::string(id->reveal());
  if (const core::SecretText* secret = field(fields, "client_secret"); secret != nullptr && !secret->empty()) {
    client.client_secret = *secret;
    client.auth_method = "client_secret_post";
  }
  client.scopes = {std::string(kGoogleOAuth.ads_scope)};
  client.issuer = std::string(kGoogleOAuth.issuer);
  client.developer_token = *developer;
  client.google = true;
  return client;
}

std::string registration_body(const std::string& redirect_uri) {
  const Json body = {{"client_name", "Velmora"},
                     {"grant_types", {"authorization_code", "refresh_token"}},
                     {"redirect_uris", {redirect_uri}},
                     {"response_types", {"code"}},
                     {"token_endpoint_auth_method", "none"}};
  return body.dump();
}

// The registered client's id, secret and authentication method.
std::expected<void, PluginError> registered_as(const Json& answer, Client& client) {
  auto registration = VZ_TRY(read_registration(answer));
  client.client_id = std::move(registration.client_id);
  client.client_secret = std::move(registration.client_secret);
  client.auth_method = std::move(registration.auth_method);
  return {};
}

asio::awaitable<std::expected<void, PluginError>> register_client(const PluginHttp& http, const PluginUrl& endpoint,
                                                                  std::string redirect_uri, Client& client) {
  PluginHeaders headers;
  headers.insert("content-type", "application/json");
  const std::string body = registration_body(redirect_uri);
  auto response = co_await http.request(platform::HttpMethod::Post, endpoint, headers, body, Local::Refused);
  if (!response) co_return std::unexpected(response.error());
  if (response->status == 401 || response->status == 403) co_return std::unexpected(PluginError::AccountRejected);
  if (response->status < 200 || response->status > 299) co_return std::unexpected(PluginError::Unreachable);
  auto parsed = core::parse_json(response->body.reveal());
  if (!parsed) co_return std::unexpected(PluginError::InvalidResponse);
  const SecretJson answer(std::move(*parsed));
  co_return registered_as(answer.value(), client);
}

asio::awaitable<std::expected<Client, PluginError>> registered_client(const PluginHttp& http, PluginId plugin,
                                                                      std::string redirect_uri) {
  auto discovered = co_await discover(http, plugin);
  if (!discovered) co_return std::unexpected(discovered.error());
  Metadata& metadata = discovered->metadata;
  if (!metadata.registration_endpoint) co_return std::unexpected(PluginError::SetupUnavailable);
  Client client{.authorization_endpoint = std::move(metadata.authorization_endpoint),
                .token_url = metadata.token_endpoint.serialized};
  if (auto registered = co_await register_client(http, *metadata.registration_endpoint, redirect_uri, client);
      !registered) {
    co_return std::unexpected(registered.error());
  }
  client.scopes = std::move(metadata.scopes);
  client.issuer = std::move(metadata.issuer);
  client.resource = std::move(discovered->resource);
  co_return client;
}

// A discovered and registered client; a failure of either is noted as the
// plugin's account setup failing, whatever its error.
asio::awaitable<std::expected<Client, PluginError>> discovered_client(const PluginHttp& http, PluginId plugin,
                                                                      std::string redirect_uri) {
  auto client = co_await registered_client(http, plugin, std::move(redirect_uri));
  if (!client) http.note(FailureDetail::Discovery);
  co_return client;
}

void append_parameter(std::string& url, std::string_view name, std::string_view value) {
  url.push_back('&');
  core::append_form_encoded(url, name);
  url.push_back('=');
  core::append_form_encoded(url, value);
}

// The code exchange a redirect with the right state leads to: the grant of
// the client, filled from the token endpoint's answer.
struct CodeExchange {
  const PluginHttp* http = nullptr;
  OAuthGrant grant;  // the client's part
  std::string redirect_uri;
  core::SecretText verifier;
};

asio::awaitable<std::expected<OAuthGrant, PluginError>> exchange_code(std::shared_ptr<const CodeExchange> exchange,
                                                                      core::SecretText code) {
  OAuthGrant grant = exchange->grant;
  std::vector<FormPair> pairs;
  pairs.push_back({"grant_type", core::SecretText("authorization_code")});
  pairs.push_back({"code", std::move(code)});
  pairs.push_back({"redirect_uri", core::SecretText(std::string_view(exchange->redirect_uri))});
  pairs.push_back({"code_verifier", exchange->verifier});
  auto answer = co_await token_request(*exchange->http, grant, std::move(pairs));
  if (!answer) co_return std::unexpected(answer.error());
  if (auto updated = update_grant(grant, answer->value()); !updated) co_return std::unexpected(updated.error());
  co_return grant;
}

// One sign-in's redirect listener: what every connection task reads, the
// last refusal of a callback, and where the winner leaves the grant. Shared
// with the connection tasks, which may outlive `connect`.
struct RedirectWait {
  std::uint16_t port = 0;
  core::SecretText state;
  std::string issuer;
  const core::Clock* clock = nullptr;
  std::shared_ptr<const CodeExchange> exchange;
  // Why the latest callback was refused: what the sign-in ends with when its
  // deadline passes.
  std::optional<PluginError> last_refusal;
  bool declined = false;  // the redirect carried `error`
  std::optional<OAuthGrant> grant;
};

// The request's target, path and query, wiped when released: the query
// carries the code.
struct Target {
  std::string path;
  core::SecretText query;
};

std::expected<Target, PluginError> target_of(const loopback::Request& request, std::uint16_t port) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  core::SecretText text;
  text.buffer().reserve(origin.size() + request.path.size());  // one buffer: no unwiped copy of the code
  text.buffer().append(origin).append(request.path.reveal());
  std::optional<PluginUrl> url = core::parse_web_url(text.reveal());
  if (!url) return std::unexpected(PluginError::InvalidRequest);
  Target target{url->path, core::SecretText(url->query.value_or(""))};
  core::wipe_string(url->serialized);
  if (url->query) core::wipe_string(*url->query);
  return target;
}

// Answers a callback that cannot finish the sign-in with 400 and keeps
// waiting: a forged or stale callback never ends the user's attempt.
asio::awaitable<std::expected<Served, PluginError>> refuse(RedirectWait& wait, tcp::socket& connection,
                                                           PluginError why, std::string body) {
  wait.last_refusal = why;
  (void)co_await loopback::respond(connection, 400, "text/plain", std::move(body), *wait.clock);
  co_return Served::KeepWaiting;
}

asio::awaitable<std::expected<Served, PluginError>> serve_redirect(std::shared_ptr<RedirectWait> wait,
                                                                   tcp::socket& connection,
                                                                   loopback::ServeClaim& claim) {
  const core::Clock& clock = *wait->clock;
  auto request = co_await loopback::read(connection, wait->port, clock);
  if (!request) co_return Served::KeepWaiting;  // dropped without an answer
  auto target = target_of(*request, wait->port);
  if (!target) co_return co_await refuse(*wait, connection, target.error(), "Bad request");
  if (request->method != "GET" || target->path != "/callback") {
    (void)co_await loopback::respond(connection, 404, "text/plain", "Not found", clock);
    co_return Served::KeepWaiting;
  }
  const std::vector<core::FormField> pairs = core::decode_form_fields(target->query.reveal());
  const RedirectReading reading = read_redirect(pairs, wait->state.reveal(), wait->issuer);
  if (reading.verdict == RedirectVerdict::Refused) {
    co_return co_await refuse(*wait, connection, PluginError::InvalidRequest, "Invalid authorization state");
  }
  if (reading.verdict == RedirectVerdict::Declined) {
    if (!claim.take()) co_return Served::KeepWaiting;  // another redirect won meanwhile
    wait->declined = true;
    (void)co_await loopback::respond(connection, 200, "text/plain", "Connection cancelled. Return to Velmora.", clock);
    co_return std::unexpected(PluginError::Cancelled);
  }
  if (reading.verdict == RedirectVerdict::NoCode) {
    co_return co_await refuse(*wait, connection, PluginError::InvalidRequest, "Invalid authorization code");
  }
  // Exchanged before anything is answered, so that a code the token endpoint
  // refuses leaves the sign-in waiting for the right one. Two callbacks may
  // exchange side by side; the first whose exchange succeeds wins.
  auto exchanging = exchange_code(wait->exchange, *reading.code);
  auto grant = co_await std::move(exchanging);
  if (!grant) co_return co_await refuse(*wait, connection, grant.error(), std::string(message(grant.error())));
  if (!claim.take()) co_return Served::KeepWaiting;
  auto written = co_await loopback::respond(connection, 200, "text/html; charset=utf-8", std::string(kSignedInPage),
                                            clock);
  if (!written) co_return std::unexpected(written.error());
  wait->grant = std::move(*grant);
  co_return Served::Finished;
}

// A dynamic registration's answer; its other members are the server's own.
struct RegistrationAnswer {
  std::string client_id;
  Lenient<VaultSecret> client_secret;
  Lenient<std::string> auth_method;
};

constexpr auto kRegistrationAnswer = core::codec::record<RegistrationAnswer>(
    "RegistrationAnswer", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("client_id", &RegistrationAnswer::client_id),
    core::codec::field("client_secret", &RegistrationAnswer::client_secret, lenient(secret_text())).defaulted(),
    core::codec::field("token_endpoint_auth_method", &RegistrationAnswer::auth_method, lenient(core::codec::Text{}))
        .defaulted());

OAuthGrant grant_for(Client& client) {
  OAuthGrant grant;
  grant.client_id = client.client_id;
  grant.client_secret = std::move(client.client_secret);
  grant.client_auth_method = client.auth_method;
  grant.token_url = client.token_url;
  grant.resource = client.resource;
  grant.developer_token = std::move(client.developer_token);
  return grant;
}

}  // namespace

std::expected<Registration, PluginError> read_registration(const Json& answer) {
  auto read = kRegistrationAnswer.read(answer);
  if (!read || read->client_id.empty() || read->client_id.size() > kMaxClientIdBytes) {
    return std::unexpected(PluginError::InvalidResponse);
  }
  Registration registration{.client_id = std::move(read->client_id),
                            .client_secret = std::move(read->client_secret),
                            .auth_method = std::move(read->auth_method).value_or("none")};
  const std::string& method = registration.auth_method;
  const bool with_secret = method == "client_secret_basic" || method == "client_secret_post";
  if (with_secret ? !registration.client_secret : method != "none") {
    return std::unexpected(PluginError::SetupUnavailable);
  }
  return registration;
}

RedirectReading read_redirect(const std::vector<core::FormField>& pairs, std::string_view state,
                              std::string_view issuer) {
  std::set<std::string_view> seen;
  const core::SecretText* given_state = nullptr;
  const core::SecretText* iss = nullptr;
  const core::SecretText* code = nullptr;
  bool declined = false;
  for (const core::FormField& pair : pairs) {
    if (!seen.insert(pair.name).second) return {};
    if (pair.name == "state") given_state = &pair.value;
    if (pair.name == "iss") iss = &pair.value;
    if (pair.name == "code") code = &pair.value;
    if (pair.name == "error") declined = true;
  }
  if (given_state == nullptr || !core::constant_time_equal(given_state->reveal(), state)) return {};
  if (iss != nullptr && iss->reveal() != issuer) return {};
  if (declined) return {.verdict = RedirectVerdict::Declined};
  if (code == nullptr || code->empty() || code->size() > kMaxCodeBytes) return {.verdict = RedirectVerdict::NoCode};
  return {.verdict = RedirectVerdict::Code, .code = code};
}

std::string authorization_url(const Authorization& authorization) {
  std::string url = authorization.endpoint.serialized;
  const std::size_t start = url.size();
  append_parameter(url, "response_type", "code");
  append_parameter(url, "client_id", authorization.client_id);
  append_parameter(url, "redirect_uri", authorization.redirect_uri);
  append_parameter(url, "state", authorization.state);
  append_parameter(url, "code_challenge", authorization.code_challenge);
  append_parameter(url, "code_challenge_method", "S256");
  if (!authorization.scopes.empty()) {
    std::string joined;
    for (const std::string& scope : authorization.scopes) joined += (joined.empty() ? "" : " ") + scope;
    append_parameter(url, "scope", joined);
  }
  if (authorization.resource) append_parameter(url, "resource", *authorization.resource);
  if (authorization.google) {
    append_parameter(url, "access_type", "offline");
    append_parameter(url, "prompt", "consent");
  }
  // The first "&" joins the parameters to a query the endpoint already has,
  // or starts the query.
  const std::optional<std::string>& query = authorization.endpoint.query;
  if (!query) url[start] = '?';
  else if (query->empty()) url.erase(start, 1);
  return url;
}

namespace {

struct Listener {
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

asio::awaitable<std::expected<Listener, PluginError>> redirect_listener() {
  auto acceptor = loopback::bind(co_await asio::this_coro::executor);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  boost::system::error_code error;
  const tcp::endpoint local = acceptor->local_endpoint(error);
  if (error) co_return std::unexpected(PluginError::Unreachable);
  co_return Listener{std::move(*acceptor), local.port()};
}

asio::awaitable<std::expected<Client, PluginError>> client_for(const PluginHttp& http, PluginId plugin,
                                                               const ClientSource& source, std::string redirect_uri) {
  if (const auto* fields = std::get_if<setup::SetupFields>(&source)) co_return google_client(*fields);
  co_return co_await discovered_client(http, plugin, redirect_uri);
}

// Sends the browser to the authorization endpoint and waits, until the
// deadline, for a redirect whose code the token endpoint takes; the grant
// it gave.
asio::awaitable<std::expected<OAuthGrant, PluginError>> authorize(Listener listener, const Client& client,
                                                                  Authorization authorization, core::SecretText state,
                                                                  std::shared_ptr<const CodeExchange> exchange,
                                                                  ConnectPorts ports) {
  const std::string url = authorization_url(authorization);
  if (!co_await ports.browser.open_system_browser(url)) co_return std::unexpected(PluginError::SetupUnavailable);
  auto wait = std::make_shared<RedirectWait>();
  wait->port = listener.port;
  wait->state = std::move(state);
  wait->issuer = client.issuer;
  wait->clock = &ports.clock;
  wait->exchange = std::move(exchange);
  const core::SteadyTime deadline = ports.clock.now_monotonic() + kRedirectWait;
  auto handler = [wait](tcp::socket& connection, loopback::ServeClaim& claim) {
    return serve_redirect(wait, connection, claim);
  };
  auto served = co_await loopback::serve(std::move(listener.acceptor), ports.clock, deadline, std::move(handler));
  if (!served) {
    const bool expired = served.error() == PluginError::Cancelled && !wait->declined;
    co_return std::unexpected(expired && wait->last_refusal ? *wait->last_refusal : served.error());
  }
  co_return std::move(*wait->grant);
}

}  // namespace

asio::awaitable<std::expected<OAuthGrant, PluginError>> connect(PluginId plugin, ClientSource source,
                                                                ConnectPorts ports) {
  auto listener = co_await redirect_listener();
  if (!listener) co_return std::unexpected(listener.error());
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener->port) + "/callback";
  auto state = loopback::random_token();
  if (!state) co_return std::unexpected(state.error());
  auto verifier = loopback::random_token();
  if (!verifier) co_return std::unexpected(verifier.error());
  auto client = co_await client_for(ports.http, plugin, source, redirect_uri);
  if (!client) co_return std::unexpected(client.error());

  Authorization authorization{client->authorization_endpoint, client->client_id, redirect_uri,
                              std::string(state->reveal()), account::pkce_challenge(verifier->reveal()),
                              client->scopes, client->resource, client->google};
  auto exchange = std::make_shared<CodeExchange>();
  exchange->http = &ports.http;
  exchange->grant = grant_for(*client);
  exchange->redirect_uri = redirect_uri;
  exchange->verifier = std::move(*verifier);
  co_return co_await authorize(std::move(*listener), *client, std::move(authorization), std::move(*state),
                               std::move(exchange), ports);
}

}  // namespace vz::plugins::oauth
