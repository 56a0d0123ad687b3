/*
 * Turns MCP operations into HTTP exchanges: `call` goes through `rpc`, which numbers the request,
 * and `rpc` through `send`, which looks up the endpoint, builds the headers and posts the body.
 * The answer comes back the same way: `send` checks its session id, `rpc` decodes it by request id
 * and `call` validates the result. Token, version and session id are members that `headers` reads
 * afresh for each request, so a change made by one answer shows in the next request. Failures are
 * returned as PluginError values, some with a FailureDetail noted on the transport first.
 */
#include "plugins/mcp/mcp_client.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "plugins/http/answer_codecs.hpp"
#include "plugins/mcp/plugin_endpoints.hpp"

#ifndef VZ_APP_VERSION
// Fallback for a build that defines no version; the server sees it in `clientInfo`.
#define VZ_APP_VERSION "0.0.0"
#endif

namespace vz::plugins {
namespace {

Local local_of(const PluginEndpoint& endpoint) { return endpoint.local ? Local::Allowed : Local::Refused; }

// Compares whole strings, so an absent version or a near miss such as "2025-06-1" is unknown.
bool known_version(const std::optional<std::string>& version) {
  return version && std::find(std::begin(kMcpProtocolVersions), std::end(kMcpProtocolVersions), *version) !=
                        std::end(kMcpProtocolVersions);
}

// The answer to `initialize`, as far as the version the server speaks; one
// of another type is none.
struct InitializeResult {
  Lenient<std::string> protocol_version;
};

// Members such as `capabilities` are ignored and a missing version does not fail the decode;
// refusing it is left to `known_version`.
constexpr auto kInitializeResult = core::codec::record<InitializeResult>(
    "InitializeResult", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("protocolVersion", &InitializeResult::protocol_version, lenient(core::codec::Text{}))
        .defaulted());

core::Json initialize_params() {
  return core::Json{{"protocolVersion", std::string(kMcpClientProtocolVersion)},
                    {"capabilities", core::Json::object()},
                    {"clientInfo", {{"name", "Velmora"}, {"version", VZ_APP_VERSION}}}};
}

// What a failed decode of `response` says beyond its error: the server
// refused (a JSON-RPC error, a 4xx other than the account's refusal) or its
// answer could not be read. A 5xx or other status says nothing more.
FailureDetail failure_detail(const HttpResponse& response, PluginError error) {
  if (error == PluginError::InvalidResponse) return FailureDetail::Unreadable;
  if (error != PluginError::Unreachable) return FailureDetail::None;
  // A JSON-RPC error can arrive under a 2xx status, so Unreachable with 200 or 404 gives Refused,
  // while with 503 it gives None.
  const bool success = response.status >= 200 && response.status <= 299;
  return success || (response.status >= 400 && response.status <= 499) ? FailureDetail::Refused : FailureDetail::None;
}

}  // namespace

boost::asio::awaitable<std::expected<McpClient, PluginError>> McpClient::connect(
    const PluginHttp& http, PluginId plugin, std::optional<core::SecretText> token) {
  // The client stays in this coroutine until the handshake has succeeded; on failure it is
  // destroyed with its token and the caller gets only the error.
  McpClient client(http, plugin, std::move(token));
  auto shaking = client.handshake();
  auto shaken = co_await std::move(shaking);
  if (!shaken) co_return std::unexpected(shaken.error());
  co_return std::move(client);
}

boost::asio::awaitable<std::expected<void, PluginError>> McpClient::handshake() {
  auto initializing = rpc("initialize", initialize_params());
  auto result = co_await std::move(initializing);
  if (!result) co_return std::unexpected(result.error());
  const Lenient<std::string> version = lenient_read(kInitializeResult, *result).protocol_version;
  if (!known_version(version)) {
    // `rpc` decoded this answer without complaint and so noted nothing; the detail has to be noted
    // here.
    http_->note(FailureDetail::Unreadable);
    co_return std::unexpected(PluginError::InvalidResponse);
  }
  // Set before the notification goes out, because `headers` must already name the server's choice
  // there.
  protocol_version_ = *version;
  auto notifying = send(core::Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  auto answer = co_await std::move(notifying);
  if (!answer) co_return std::unexpected(answer.error());
  // `send` accepts any status and a notification has no result to decode, so the status is the
  // only check: 202 passes, 404 ends the handshake.
  if (answer->status < 200 || answer->status > 299) co_return std::unexpected(PluginError::Unreachable);
  co_return std::expected<void, PluginError>{};
}

std::expected<PluginHeaders, PluginError> McpClient::headers() const {
  PluginHeaders headers;
  if (token_) {
    auto bearer = VZ_TRY(bearer_headers(token_->reveal()));
    // Replaces the whole set, so it has to come before the inserts below.
    headers = std::move(bearer);
  }
  headers.insert("content-type", "application/json");
  headers.insert("accept", "application/json, text/event-stream");
  // The error tells the sides apart: InvalidRequest here, InvalidResponse for a session id that
  // came from the server.
  if (!valid_header_value(protocol_version_)) return std::unexpected(PluginError::InvalidRequest);
  headers.insert("mcp-protocol-version", protocol_version_);
  if (session_id_) {
    // The id came from the server.
    if (!valid_header_value(*session_id_)) return std::unexpected(PluginError::InvalidResponse);
    headers.insert("mcp-session-id", *session_id_);
  }
  return headers;
}

std::expected<void, PluginError> McpClient::keep_session(const HttpResponse& response) {
  const auto offered = response.header("mcp-session-id");
  // An answer may leave the header out at any time; the id already kept stays.
  if (!offered) return {};
  // With "a" kept, an answer naming "a" passes and one naming "b" fails. The check precedes the
  // assignment, so a refused id never replaces the kept one.
  if (!acceptable_session_id(*offered) || (session_id_ && *session_id_ != *offered)) {
    return std::unexpected(PluginError::InvalidResponse);
  }
  session_id_ = std::string(*offered);
  return {};
}

boost::asio::awaitable<std::expected<HttpResponse, PluginError>> McpClient::send(core::Json message) {
  const auto endpoint = plugin_endpoint(plugin_);
  if (!endpoint) co_return std::unexpected(PluginError::SetupUnavailable);
  auto url = parse_plugin_url(endpoint->url);
  if (!url) co_return std::unexpected(url.error());
  auto headers = this->headers();
  if (!headers) co_return std::unexpected(headers.error());
  // A named local, like `url` and `headers`, so that it stays alive in the coroutine frame while
  // the post is awaited.
  const core::SecretText body(core::write_sorted_json(message));
  auto posting = http_->request_with_rpc_id(platform::HttpMethod::Post, *url, *headers, body.reveal(), rpc_id(message),
                                            local_of(*endpoint));
  auto response = co_await std::move(posting);
  if (!response) co_return std::unexpected(response.error());
  // A refused answer's body goes with it, wiped.
  if (auto kept = keep_session(*response); !kept) {
    http_->note(FailureDetail::Unreadable);
    co_return std::unexpected(kept.error());
  }
  co_return std::move(*response);
}

boost::asio::awaitable<std::expected<core::Json, PluginError>> McpClient::rpc(std::string method, core::Json params) {
  // Checked before the increment: wrapping round to 0 would hand out used ids again.
  if (next_id_ == std::numeric_limits<std::uint64_t>::max()) co_return std::unexpected(PluginError::InvalidResponse);
  // Taken before anything is sent, so a request that fails in `send` uses up its id as well.
  const std::uint64_t id = ++next_id_;
  const core::Json request{
      {"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  auto sending = send(request);
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(response.error());
  auto decoded = decode_rpc(*response, id);
  if (!decoded) http_->note(failure_detail(*response, decoded.error()));
  co_return decoded;
}

boost::asio::awaitable<std::expected<core::Json, PluginError>> McpClient::call(std::string name, core::Json arguments) {
  auto calling = rpc("tools/call", core::Json{{"name", std::move(name)}, {"arguments", std::move(arguments)}});
  auto result = co_await std::move(calling);
  if (!result) co_return std::unexpected(result.error());
  // A well-formed JSON-RPC result can still be no valid tool result; this failure is returned
  // without a detail noted here.
  if (auto valid = validate_result(*result); !valid) co_return std::unexpected(valid.error());
  co_return std::move(*result);
}

boost::asio::awaitable<void> McpClient::close() {
  const auto endpoint = plugin_endpoint(plugin_);
  if (!session_id_ || !endpoint) co_return;
  auto url = parse_plugin_url(endpoint->url);
  auto headers = this->headers();
  // With no result to report, a bad URL or header merely skips the DELETE.
  if (url && headers) {
    auto deleting = http_->request(platform::HttpMethod::Delete, *url, *headers, std::nullopt, local_of(*endpoint));
    // The outcome does not matter; its body is wiped as it goes.
    (void)co_await std::move(deleting);
  }
  // Reset last, because `headers` needs the id for the DELETE; a second `close` then sends
  // nothing.
  session_id_.reset();
}

}  // namespace vz::plugins
