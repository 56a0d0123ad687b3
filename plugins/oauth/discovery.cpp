/*
 * Turns one POST and a handful of GETs into a checked set of sign-in endpoints. `discover` drives
 * the network part: `probe` yields a `Probe`, whose endpoint and challenge choose the resource
 * documents to try, and the document found, or its absence, settles the issuer whose metadata is
 * fetched next. The collected JSON is then judged by `read_discovery`, which does no I/O.
 * Documents travel between the steps as raw `Json` and are decoded again by each helper that needs
 * a member, so the helpers share no state and depend only on their arguments.
 */
#include "plugins/oauth/discovery.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>

#include "libs/core/try.hpp"
#include "plugins/http/answer_codecs.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/mcp/plugin_endpoints.hpp"

namespace vz::plugins::oauth {
namespace {

namespace asio = boost::asio;
using core::Json;

// The two raw literals join into one JSON object, an MCP `initialize` request; the first ends with
// the comma after `capabilities`, so neither piece is valid JSON alone.
constexpr std::string_view kProbe =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"Velmora","version":"1"},"protocolVersion":"2025-06-18"}})";
// These paths start with "/" and end without one, so they fit directly behind `origin_of` and in
// front of a path that has lost its trailing slashes.
constexpr std::string_view kProtectedResource = "/.well-known/oauth-protected-resource";
constexpr std::string_view kAuthorizationServer = "/.well-known/oauth-authorization-server";
constexpr std::string_view kOpenIdConfiguration = "/.well-known/openid-configuration";

// Scopes of Diruru's server that would let an agent spend or install.
constexpr std::array<std::string_view, 6> kDiruruDropped = {
    "purchase", "data_source", "website_visitor", "domain_tracker", "install_script", "send_install_email"};

// The result is a view into the caller's text, empty when the text is nothing but whitespace.
std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// U+0000 to U+001F and U+007F to U+009F, the latter in UTF-8.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // A byte from 0x80 to 0x9f counts only after 0xc2, because it is also an ordinary continuation
    // byte: C2 85 (U+0085) is reported, while C3 89 (É) and C2 A0 (U+00A0) pass.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// Tab and printable ASCII only; empty text passes. `probe` drops the whole challenge when one byte
// falls outside this range.
bool header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
}

// The value of one "key=value" piece for `name`, when quoted.
std::optional<std::string_view> quoted_value(std::string_view piece, std::string_view name) {
  piece = trimmed(piece);
  const std::size_t equals = piece.find('=');
  // Splitting at the first "=" leaves later ones in the value, as in a URL with a query. The name
  // must match exactly, including its case.
  if (equals == std::string_view::npos || trimmed(piece.substr(0, equals)) != name) return std::nullopt;
  const std::string_view value = trimmed(piece.substr(equals + 1));
  // The length test comes first for a reason: a lone quote is both front and back, and `size() -
  // 2` below would wrap around. An empty pair of quotes is accepted and gives an empty value,
  // which is not the same as no value.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  return value.substr(1, value.size() - 2);
}

std::expected<void, PluginError> add_checked(std::vector<PluginUrl>& candidates, const std::string& text) {
  auto url = VZ_TRY(secure_url(text));
  candidates.push_back(std::move(url));
  return {};
}

}  // namespace

std::string origin_of(const PluginUrl& url) {
  std::string origin = url.scheme + "://" + url.host;
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

// "/mcp//" becomes "/mcp" and "/" becomes empty, so a root path adds nothing when appended to a
// well-known location.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> challenge_parameter(std::string_view header_value, std::string_view name) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!header_value.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = header_value.substr(kScheme.size());
  std::optional<std::string_view> found;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a further comma the count is `npos`, and `substr` then takes all that remains.
    const std::optional<std::string_view> value = quoted_value(rest.substr(0, comma), name);
    if (value && found) return std::nullopt;  // given twice counts as not given
    if (value) found = value;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Escapes are not decoded, so a value with a backslash or an inner quote is turned down instead
  // of being returned half-read.
  if (!found || found->find_first_of("\"\\") != std::string_view::npos || has_control(*found)) return std::nullopt;
  return std::string(*found);
}

// Success means only that the body parsed: neither the content type nor the JSON's shape is looked
// at, so an array or a bare string passes and the readers of the document have to cope with it.
asio::awaitable<std::expected<Json, PluginError>> fetch(const PluginHttp& http, const PluginUrl& url) {
  auto response = co_await http.request(platform::HttpMethod::Get, url, PluginHeaders{}, std::nullopt, Local::Refused);
  if (!response) co_return std::unexpected(response.error());
  if (response->status == 401 || response->status == 403) co_return std::unexpected(PluginError::AccountRejected);
  if (response->status < 200 || response->status > 299) co_return std::unexpected(PluginError::Unreachable);
  auto parsed = core::parse_json(response->body.reveal());
  if (!parsed) co_return std::unexpected(PluginError::InvalidResponse);
  co_return std::move(*parsed);
}

namespace {

asio::awaitable<std::expected<Probe, PluginError>> probe(const PluginHttp& http, PluginId plugin) {
  const std::optional<PluginEndpoint> endpoint = plugin_endpoint(plugin);
  if (!endpoint) co_return std::unexpected(PluginError::SetupUnavailable);
  auto url = secure_url(endpoint->url);
  if (!url) co_return std::unexpected(url.error());
  PluginHeaders headers;
  headers.insert("content-type", "application/json");
  // MCP's HTTP transport expects a client to accept both a plain JSON answer and an event stream.
  headers.insert("accept", "application/json, text/event-stream");
  // Whatever the status, only the challenge matters.
  auto response = co_await http.request(platform::HttpMethod::Post, *url, headers, kProbe, Local::Refused);
  if (!response) co_return std::unexpected(response.error());
  // A missing header becomes empty text, which lacks the "Bearer " prefix, so both parameters stay
  // unset. That is still a successful probe: the later steps fall back to well-known locations and
  // listed scopes.
  std::string_view challenge = response->header("www-authenticate").value_or("");
  if (!header_text(challenge)) challenge = {};
  co_return Probe{std::move(*url), challenge_parameter(challenge, "resource_metadata"),
                  challenge_parameter(challenge, "scope")};
}

// The first candidate that answers with JSON, whatever its type.
asio::awaitable<std::optional<Json>> first_document(const PluginHttp& http, std::vector<PluginUrl> candidates) {
  for (const PluginUrl& candidate : candidates) {
    // The reason for a failed fetch is dropped and the next candidate is tried, so a 401, a 404
    // and a non-JSON body count alike. Running out of candidates is a normal result, not an error.
    auto document = co_await fetch(http, candidate);
    if (document) co_return std::move(*document);
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::optional<Json>, PluginError>> resource_metadata(const PluginHttp& http,
                                                                                  const Probe& probe) {
  std::vector<std::string> texts;
  if (probe.resource_metadata) texts.push_back(*probe.resource_metadata);
  const std::string origin = origin_of(probe.endpoint);
  texts.push_back(origin + std::string(kProtectedResource) + without_trailing_slashes(probe.endpoint.path));
  texts.push_back(origin + std::string(kProtectedResource));
  std::vector<PluginUrl> candidates;
  for (const std::string& text : texts) {
    // Each address is checked before the first request goes out. A refused one ends discovery,
    // even if a later candidate would have answered.
    if (auto added = add_checked(candidates, text); !added) co_return std::unexpected(added.error());
  }
  co_return co_await first_document(http, candidates);
}

// The string elements of a `scopes_supported` array, the first 256; any
// other value lists none.
std::vector<std::string> listed_scopes(const Json& supported) {
  std::vector<std::string> scopes;
  if (!supported.is_array()) return scopes;
  for (const Json& scope : supported) {
    // The limit counts the strings kept, not the elements seen: a number among them uses up no
    // place.
    if (scopes.size() == kMaxScopes) break;
    if (scope.is_string()) scopes.push_back(scope.get<std::string>());
  }
  return scopes;
}

// `scopes_supported` present, whatever its value, lists the scopes.
constexpr auto kListedScopes = core::codec::custom<Lenient<std::vector<std::string>>>(
    [](const Json& value, const std::string&) -> std::expected<Lenient<std::vector<std::string>>, core::JsonError> {
      // This never reports an error. `"scopes_supported": 5` gives a list that is present but
      // empty, and `offered_scopes` accepts that as an answer without turning to the next source.
      return listed_scopes(value);
    },
    [](const Lenient<std::vector<std::string>>& scopes) { return scopes ? Json(*scopes) : Json(nullptr); });

// An array of which only the string elements count.
using Texts = Lenient<std::vector<Lenient<std::string>>>;
// The inner `lenient` applies to each element and the outer one to the array as a whole, which is
// why readers test the list first and then the entry.
constexpr auto kTexts = lenient(core::codec::array_of(lenient(core::codec::Text{})));

// The members of a protected resource's metadata read here; the others are
// its own. A document other than an object has none of them.
struct ResourceMetadata {
  Lenient<std::string> resource;
  Texts authorization_servers;
  Lenient<std::vector<std::string>> scopes_supported;
};

constexpr auto kResourceMetadata = core::codec::record<ResourceMetadata>(
    "ResourceMetadata", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("resource", &ResourceMetadata::resource, lenient(core::codec::Text{})).defaulted(),
    core::codec::field("authorization_servers", &ResourceMetadata::authorization_servers, kTexts).defaulted(),
    core::codec::field("scopes_supported", &ResourceMetadata::scopes_supported, kListedScopes).defaulted());

// The same of an authorization server's metadata.
struct ServerMetadata {
  // Nothing is mandatory at this level; `checked_metadata` decides that the issuer, the PKCE
  // methods and the authorization and token endpoints must be there.
  Lenient<std::string> issuer;
  Lenient<std::string> authorization_endpoint;
  Lenient<std::string> token_endpoint;
  Lenient<std::string> registration_endpoint;
  Texts code_challenge_methods_supported;
  Lenient<std::vector<std::string>> scopes_supported;
};

constexpr auto kServerMetadata = core::codec::record<ServerMetadata>(
    "ServerMetadata", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("issuer", &ServerMetadata::issuer, lenient(core::codec::Text{})).defaulted(),
    core::codec::field("authorization_endpoint", &ServerMetadata::authorization_endpoint, lenient(core::codec::Text{}))
        .defaulted(),
    core::codec::field("token_endpoint", &ServerMetadata::token_endpoint, lenient(core::codec::Text{})).defaulted(),
    core::codec::field("registration_endpoint", &ServerMetadata::registration_endpoint, lenient(core::codec::Text{}))
        .defaulted(),
    core::codec::field("code_challenge_methods_supported", &ServerMetadata::code_challenge_methods_supported, kTexts)
        .defaulted(),
    core::codec::field("scopes_supported", &ServerMetadata::scopes_supported, kListedScopes).defaulted());

// No document reads like one without any of the members, so callers can apply their fallbacks
// without asking which case they have.
ResourceMetadata resource_members(const std::optional<Json>& document) {
  return document ? lenient_read(kResourceMetadata, *document) : ResourceMetadata{};
}

// The resource the grant is for: the metadata's own, or the endpoint; on
// the endpoint's origin and path either way.
std::expected<std::string, PluginError> resource_of(const std::optional<Json>& metadata, const PluginUrl& endpoint) {
  const std::string resource = resource_members(metadata).resource.value_or(endpoint.serialized);
  auto url = VZ_TRY(secure_url(resource));
  if (origin_of(url) != origin_of(endpoint) ||
      without_trailing_slashes(url.path) != without_trailing_slashes(endpoint.path)) {
    return std::unexpected(PluginError::InvalidRequest);
  }
  // The text goes back as the metadata spelled it, trailing slash included, not in the parsed
  // URL's form.
  return resource;
}

asio::awaitable<std::expected<Json, PluginError>> server_metadata(const PluginHttp& http, const PluginUrl& issuer) {
  const std::string origin = origin_of(issuer);
  const std::string path = without_trailing_slashes(issuer.path);
  for (const std::string& text : {origin + std::string(kAuthorizationServer) + path,
                                  origin + path + std::string(kOpenIdConfiguration),
                                  origin + std::string(kOpenIdConfiguration) + path}) {
    auto url = secure_url(text);
    if (!url) co_return std::unexpected(url.error());
    auto document = co_await fetch(http, *url);
    if (document) co_return std::move(*document);
  }
  co_return std::unexpected(PluginError::SetupUnavailable);
}

// For the endpoints sign-in cannot do without: absence is an error here, whereas
// `checked_metadata` handles the optional registration endpoint itself.
std::expected<PluginUrl, PluginError> endpoint_member(const Lenient<std::string>& text) {
  if (!text) return std::unexpected(PluginError::InvalidRequest);
  return secure_url(*text);
}

// The comparison is exact, so "s256" does not count; entries that were not strings are skipped.
bool offers_s256(const std::vector<Lenient<std::string>>& methods) {
  return std::ranges::any_of(methods, [](const Lenient<std::string>& method) { return method && *method == "S256"; });
}

std::expected<Metadata, PluginError> checked_metadata(const Json& document, const PluginUrl& issuer) {
  ServerMetadata server = lenient_read(kServerMetadata, document);
  // Ties the document to the issuer it was fetched for, so that metadata claiming a different
  // issuer is not used. Only trailing slashes may differ.
  if (!server.issuer || without_trailing_slashes(*server.issuer) != without_trailing_slashes(issuer.serialized)) {
    return std::unexpected(PluginError::InvalidRequest);
  }
  const Texts& methods = server.code_challenge_methods_supported;
  // A missing or empty list and a list lacking S256 are different errors: `[]` gives
  // SetupUnavailable, `["plain"]` gives InvalidRequest.
  if (!methods || methods->empty()) return std::unexpected(PluginError::SetupUnavailable);
  if (!offers_s256(*methods)) return std::unexpected(PluginError::InvalidRequest);
  auto authorization = VZ_TRY(endpoint_member(server.authorization_endpoint));
  auto token = VZ_TRY(endpoint_member(server.token_endpoint));
  // The scopes stay empty here, and `read_discovery` fills them in. The issuer is moved out last,
  // after its comparison above.
  Metadata metadata{std::move(authorization), std::move(token), std::nullopt, {}, std::move(*server.issuer)};
  // Absence is fine, but an address that is given and refused fails the whole metadata.
  if (server.registration_endpoint) {
    auto url = VZ_TRY(secure_url(*server.registration_endpoint));
    metadata.registration_endpoint = std::move(url);
  }
  return metadata;
}

std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> scopes;
  std::size_t at = 0;
  while (at < text.size() && scopes.size() < kMaxScopes) {
    const std::size_t start = text.find_first_not_of(" \t\n\f\r", at);
    if (start == std::string_view::npos) break;
    // `find_first_of` returns `npos` for the last word, and `min` turns that into the end of the
    // text. For " a  b" the rounds take [1, 2) and [4, 5), giving "a" and "b"; blank text gives an
    // empty list.
    const std::size_t end = std::min(text.find_first_of(" \t\n\f\r", start), text.size());
    scopes.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return scopes;
}

// The first source that is present wins, even when it is empty: a challenge with `scope=""` yields
// no scopes and the documents are not consulted.
std::vector<std::string> offered_scopes(const Probe& probe, const std::optional<Json>& resource, const Json& server) {
  if (probe.scope) return split_scopes(*probe.scope);
  if (auto listed = resource_members(resource).scopes_supported) return std::move(*listed);
  if (auto listed = lenient_read(kServerMetadata, server).scopes_supported) return std::move(*listed);
  return {};
}

// Matches anywhere in the lowercased scope, so "Purchase:create" and "read_purchases" are both
// dropped. The `unsigned char` parameter matters because `std::tolower` is undefined for negative
// values.
bool diruru_dropped(const std::string& scope) {
  std::string lower = scope;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::any_of(kDiruruDropped, [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::expected<std::vector<std::string>, PluginError> scopes_for(PluginId plugin, const Probe& probe,
                                                                const std::optional<Json>& resource,
                                                                const Json& server) {
  // A fixed list: what the probe and the documents offer is ignored for this plugin.
  if (plugin == PluginId::Ryze) return std::vector<std::string>{"mcp:read", "mcp:write"};
  std::vector<std::string> scopes = offered_scopes(probe, resource, server);
  // Dropping comes before the checks, so an overlong scope that is dropped anyway cannot fail the
  // discovery.
  if (plugin == PluginId::Diruru) std::erase_if(scopes, diruru_dropped);
  for (const std::string& scope : scopes) {
    // One bad scope rejects them all instead of being left out. Exactly `kMaxScopeBytes` bytes is
    // still allowed, and an empty list passes.
    if (scope.size() > kMaxScopeBytes || has_control(scope)) return std::unexpected(PluginError::InvalidRequest);
  }
  return scopes;
}

}  // namespace

std::expected<PluginUrl, PluginError> issuer_location(const std::optional<Json>& metadata, const PluginUrl& endpoint) {
  const Texts servers = resource_members(metadata).authorization_servers;
  if (servers && !servers->empty() && servers->front()) return secure_url(*servers->front());
  return secure_url(origin_of(endpoint));
}

std::expected<Discovery, PluginError> read_discovery(PluginId plugin, const Probe& probe,
                                                     const std::optional<Json>& resource_document,
                                                     const Json& server_document) {
  auto resource = VZ_TRY(resource_of(resource_document, probe.endpoint));
  auto issuer = VZ_TRY(issuer_location(resource_document, probe.endpoint));
  // The issuer is derived again from `resource_document`, so `server_document` must be the one
  // fetched for that issuer; metadata naming another is refused here.
  auto metadata = VZ_TRY(checked_metadata(server_document, issuer));
  auto scopes = VZ_TRY(scopes_for(plugin, probe, resource_document, server_document));
  metadata.scopes = std::move(scopes);
  return Discovery{std::move(metadata), std::move(resource)};
}

asio::awaitable<std::expected<Discovery, PluginError>> discover(const PluginHttp& plugin_http, PluginId plugin) {
  // Its requests go mostly to one or two hosts: each keeps its connection.
  const std::unique_ptr<PluginHttp> kept = plugin_http.keeping_connections(kKeptPluginConnections);
  // The helpers below take this by reference across their suspensions, so `kept` has to live until
  // the last of them has finished.
  const PluginHttp& http = *kept;
  auto probed = co_await probe(http, plugin);
  if (!probed) co_return std::unexpected(probed.error());
  auto resource_document = co_await resource_metadata(http, *probed);
  if (!resource_document) co_return std::unexpected(resource_document.error());
  // Only the check matters at this point, since `read_discovery` works out the resource again.
  // Making it now stops a mismatched resource before any request goes to the authorization server.
  auto resource = resource_of(*resource_document, probed->endpoint);
  if (!resource) co_return std::unexpected(resource.error());
  auto issuer = issuer_location(*resource_document, probed->endpoint);
  if (!issuer) co_return std::unexpected(issuer.error());
  auto server = co_await server_metadata(http, *issuer);
  if (!server) co_return std::unexpected(server.error());
  co_return read_discovery(plugin, *probed, *resource_document, *server);
}

}  // namespace vz::plugins::oauth
