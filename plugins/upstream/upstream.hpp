#pragma once

// One live session with one connected plugin: a hosted MCP server (or the
// Unreal editor's, on this machine), the Unity relay, or a built-in REST
// adapter. `open` shakes hands and lists the plugin's tools within 60
// seconds (at most 32 pages and 250 tools, no name twice, no cursor twice);
// `call` sends one tool call; `close` ends the server's side; and
// `refresh_credential` swaps a fresh credential into the live session.
//
// A session owns its secrets and wipes them when it goes; it stores and
// logs nothing. One holder at a time, each operation awaited before the
// next. The context outlives every session opened with it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/catalog/tool.hpp"
#include "plugins/gateway/approval_cache.hpp"
#include "plugins/mcp/mcp_client.hpp"
#include "plugins/rest/rest_context.hpp"
#include "plugins/store/connection_record.hpp"
#include "plugins/unity/unity_client.hpp"
#include "plugins/upstream/tool_pages.hpp"

namespace vz::plugins {

inline constexpr std::chrono::seconds kUpstreamOpenLimit{60};

// What sessions are opened with.
struct UpstreamContext {
  const PluginHttp& http;
  const core::Clock& clock;
  // How the Unity relay is started; none where it cannot be.
  const UnityRelayContext* unity = nullptr;
  rest::RestContext rest;
};

// How a plugin is reached.
enum class UpstreamKind : std::uint8_t { Mcp, Rest, Unity };
UpstreamKind upstream_kind(PluginId plugin);

class Upstream {
 public:
  struct Opened;

  // Consumes the credential; a failure leaves nothing behind.
  static boost::asio::awaitable<std::expected<Opened, PluginError>> open(const UpstreamContext& context,
                                                                         PluginId plugin, Credential credential,
                                                                         std::filesystem::path home);
  Upstream(Upstream&&) noexcept = default;
  Upstream& operator=(Upstream&&) noexcept = default;

  boost::asio::awaitable<std::expected<core::Json, PluginError>> call(std::string tool, core::Json arguments);
  // As `call`; only an approved Google Ads call looks at the approval.
  boost::asio::awaitable<std::expected<core::Json, PluginError>> call_authorized(
      std::string tool, core::Json arguments, std::optional<gateway::ApprovedCall> approved);
  // Never fails.
  boost::asio::awaitable<void> close();
  void refresh_credential(Credential credential);

  PluginId plugin() const { return plugin_; }
  UpstreamKind kind() const { return static_cast<UpstreamKind>(session_.index()); }
  // The hosted session's client (for its holder's checks), or none.
  const McpClient* mcp() const { return std::get_if<McpClient>(&session_); }
  const Credential* rest_credential() const;

 private:
  struct Rest {
    Credential credential;
  };
  using Session = std::variant<McpClient, Rest, UnityClient>;
  Upstream(const UpstreamContext& context, PluginId plugin, Session session)
      : context_(&context), plugin_(plugin), session_(std::move(session)) {}

  static boost::asio::awaitable<std::expected<Opened, PluginError>> open_now(const UpstreamContext& context,
                                                                             PluginId plugin, Credential credential,
                                                                             std::filesystem::path home);

  const UpstreamContext* context_;
  PluginId plugin_;
  Session session_;
};

struct Upstream::Opened {
  Upstream session;
  std::vector<Tool> tools;
};

}  // namespace vz::plugins
