#pragma once

// The client side of the Model Context Protocol over streamable HTTP, for
// plugins whose service is a hosted MCP server and for the Unreal plugin's
// server on this machine. Every exchange is one POST (a DELETE to close)
// through the plugin transport (plugin_http.hpp); the answer is plain JSON
// or an event stream, and the client picks the one answer with its
// request's id (mcp_messages.hpp).
//
// Ordering rules:
//   1. `connect` performs the whole handshake: "initialize", then the
//      "notifications/initialized" notification; the client is usable only
//      after both succeeded;
//   2. request ids count from 1 per client and are never reused, whatever
//      fails; notifications take none;
//   3. the session id is learned from the first answer that carries
//      "mcp-session-id" and then sent with every request; an answer naming
//      another (or an unacceptable) id fails that request and the client
//      keeps its own;
//   4. every request carries the protocol version the server chose;
//   5. `close` sends one DELETE when there is a session, then forgets it.
//
// A client runs one operation at a time: its owner awaits each before it
// starts the next (ids and the session id change as they run). The
// transport outlives the client. The destructor wipes the token.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "libs/core/secret_text.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/http/plugin_headers.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/mcp/mcp_messages.hpp"

namespace vz::plugins {

class McpClient {
 public:
  // A client of `plugin`'s endpoint with its bearer credential (none for a
  // server without one), after the handshake.
  static boost::asio::awaitable<std::expected<McpClient, PluginError>> connect(const PluginHttp& http,
                                                                              PluginId plugin,
                                                                              std::optional<core::SecretText> token);

  McpClient(McpClient&&) noexcept = default;
  McpClient& operator=(McpClient&&) noexcept = default;

  // One request and its decoded result object.
  boost::asio::awaitable<std::expected<core::Json, PluginError>> rpc(std::string method, core::Json params);
  // One tools/call, its result checked by validate_result.
  boost::asio::awaitable<std::expected<core::Json, PluginError>> call(std::string name, core::Json arguments);
  // Posts one message (request or notification) and returns the raw
  // answer, whatever its status; keeps the session id.
  boost::asio::awaitable<std::expected<HttpResponse, PluginError>> send(core::Json message);
  // Ends the server's session, if there is one; the outcome is ignored.
  boost::asio::awaitable<void> close();

  std::expected<PluginHeaders, PluginError> headers() const;
  // Sends `token` from the next request on (none: no bearer); the previous
  // one is wiped.
  void replace_token(std::optional<core::SecretText> token) { token_ = std::move(token); }
  bool has_token() const { return token_.has_value(); }

  const std::string& protocol_version() const { return protocol_version_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  std::uint64_t next_id() const { return next_id_; }
  PluginId plugin() const { return plugin_; }

 private:
  McpClient(const PluginHttp& http, PluginId plugin, std::optional<core::SecretText> token)
      : http_(&http), plugin_(plugin), token_(std::move(token)) {}

  std::expected<void, PluginError> keep_session(const HttpResponse& response);
  boost::asio::awaitable<std::expected<void, PluginError>> handshake();

  const PluginHttp* http_;
  PluginId plugin_;
  std::optional<core::SecretText> token_;
  std::string protocol_version_ = std::string(kMcpClientProtocolVersion);
  std::optional<std::string> session_id_;
  std::uint64_t next_id_ = 0;
};

}  // namespace vz::plugins
