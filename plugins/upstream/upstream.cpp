/*
 * Opens a plugin session over one of three transports and passes later operations to it. Opening
 * chooses the transport from the plugin id, connects, reads the whole tool listing and returns
 * session and tools together, all under one deadline. From then on the variant inside the session
 * decides which client gets a call, a close or a new credential. The hosted and Unity clients
 * share one paging loop, while the REST adapters take their tools from a local table of calls
 * without opening a client.
 */
#include "plugins/upstream/upstream.hpp"

#include <utility>

#include "libs/core/async/deadline.hpp"
#include "plugins/rest/rest_call.hpp"
#include "plugins/rest/rest_tools.hpp"
#include "plugins/upstream/tool_pages.hpp"

namespace vz::plugins {
namespace {

using core::Json;

// A plugin that is neither listed here nor Unity is reached as a hosted MCP server, so a new REST
// adapter has to be added here too.
constexpr PluginId::Value kRestPlugins[] = {
    PluginId::X,          PluginId::YouTube, PluginId::Gmail,     PluginId::Shopify,
    PluginId::Slack,      PluginId::MetaAds, PluginId::GoogleAds, PluginId::Blender,
    PluginId::QuickBooks, PluginId::PostHog, PluginId::Zernio,    PluginId::Paddle,
};

// The bearer of a hosted session: the key, or the grant's access token.
std::optional<core::SecretText> bearer_of(const Credential& credential) {
  if (const auto* key = std::get_if<Credential::Key>(&credential.kind)) return key->secret;
  if (const auto* oauth = std::get_if<Credential::OAuth>(&credential.kind)) return oauth->grant.access;
  // Any other kind, such as Local, gives no bearer, and the hosted client then holds no token.
  return std::nullopt;
}

// Every page of tools/list, bounded in pages, tools and cursors; a refusal's
// detail goes to the transport's note.
template <typename Client>
boost::asio::awaitable<std::expected<std::vector<Tool>, PluginError>> list_tools(Client& client,
                                                                                 const PluginHttp& http) {
  ToolListing listing;
  Json params = Json::object();
  for (std::size_t pages = 0;; ++pages) {
    // `pages` counts the pages already read. After the 32nd the loop stops before a 33rd request,
    // even if the last cursor was a good one.
    if (pages == kMaxToolPages) {
      http.note(FailureDetail::Unreadable);
      co_return std::unexpected(PluginError::InvalidResponse);
    }
    // `params` is moved away here and set anew at the end of each turn, so no request sees a
    // moved-from value.
    auto page = co_await client.rpc("tools/list", std::move(params));
    if (!page) co_return std::unexpected(page.error());
    auto next = listing.read_page(*page);
    if (!next) {
      http.note(next.error());
      co_return std::unexpected(PluginError::InvalidResponse);
    }
    // No cursor means this was the last page, and only then does the listing leave the loop.
    if (!*next) co_return std::move(listing.tools);
    params = Json{{"cursor", std::move(**next)}};
  }
}

}  // namespace

UpstreamKind upstream_kind(PluginId plugin) {
  if (plugin == PluginId::Unity) return UpstreamKind::Unity;
  for (PluginId::Value rest : kRestPlugins) {
    if (plugin == rest) return UpstreamKind::Rest;
  }
  return UpstreamKind::Mcp;
}

boost::asio::awaitable<std::expected<Upstream::Opened, PluginError>> Upstream::open(const UpstreamContext& context,
                                                                                    PluginId plugin,
                                                                                    Credential credential,
                                                                                    std::filesystem::path home) {
  // One limit covers the connection and all pages. At 60 seconds it is shorter than the 90 a
  // single Unity request may take.
  const auto deadline = context.clock.now_monotonic() + kUpstreamOpenLimit;
  auto opened = co_await core::with_deadline(context.clock, deadline,
                                             open_now(context, plugin, std::move(credential), std::move(home)));
  // The outer result is empty when the deadline passed. An error of the opening itself sits one
  // level deeper and is returned unchanged below.
  if (!opened) co_return std::unexpected(PluginError::Unreachable);
  co_return std::move(*opened);
}

boost::asio::awaitable<std::expected<Upstream::Opened, PluginError>> Upstream::open_now(const UpstreamContext& context,
                                                                                        PluginId plugin,
                                                                                        Credential credential,
                                                                                        std::filesystem::path home) {
  switch (upstream_kind(plugin)) {
    case UpstreamKind::Rest: {
      auto tools = rest::tools(plugin);
      if (!tools) co_return std::unexpected(PluginError::SetupUnavailable);
      // The credential is only stored, not tried, so a bad key does not show until a call uses it.
      co_return Opened{Upstream(context, plugin, Rest{std::move(credential)}), std::move(*tools)};
    }
    case UpstreamKind::Unity: {
      // Without a relay context the plugin cannot be started on this machine, which is a matter of
      // setup and not of reach.
      if (context.unity == nullptr) co_return std::unexpected(PluginError::SetupUnavailable);
      auto client = co_await UnityClient::connect(*context.unity, std::move(home));
      if (!client) co_return std::unexpected(client.error());
      auto tools = co_await list_tools(*client, context.http);
      // Returning here destroys the local client, which ends the relay it started.
      if (!tools) co_return std::unexpected(tools.error());
      co_return Opened{Upstream(context, plugin, std::move(*client)), std::move(*tools)};
    }
    case UpstreamKind::Mcp:
      break;
  }
  auto client = co_await McpClient::connect(context.http, plugin, bearer_of(credential));
  if (!client) co_return std::unexpected(client.error());
  auto tools = co_await list_tools(*client, context.http);
  if (!tools) co_return std::unexpected(tools.error());
  co_return Opened{Upstream(context, plugin, std::move(*client)), std::move(*tools)};
}

// The coroutine works on this session's own members, so the session must not be moved or destroyed
// before the call ends.
boost::asio::awaitable<std::expected<Json, PluginError>> Upstream::call(std::string tool, Json arguments) {
  if (auto* mcp = std::get_if<McpClient>(&session_))
    co_return co_await mcp->call(std::move(tool), std::move(arguments));
  if (auto* unity = std::get_if<UnityClient>(&session_)) {
    co_return co_await unity->call(std::move(tool), std::move(arguments));
  }
  // The other two alternatives have returned by now, so the session holds Rest and `std::get`
  // cannot throw.
  co_return co_await rest::call(context_->rest, plugin_, std::move(tool), std::move(arguments),
                                std::get<Rest>(session_).credential);
}

boost::asio::awaitable<std::expected<Json, PluginError>> Upstream::call_authorized(
    std::string tool, Json arguments, std::optional<gateway::ApprovedCall> approved) {
  if (plugin_ == PluginId::GoogleAds && approved && std::holds_alternative<Rest>(session_)) {
    // The approved Google Ads path (its spend check) is not built in: an
    // approved call is refused rather than sent unchecked.
    co_return std::unexpected(PluginError::PolicyBlocked);
  }
  co_return co_await call(std::move(tool), std::move(arguments));
}

// At most one branch runs. A REST session holds only a credential and has nothing to end.
boost::asio::awaitable<void> Upstream::close() {
  if (auto* mcp = std::get_if<McpClient>(&session_)) co_await mcp->close();
  if (auto* unity = std::get_if<UnityClient>(&session_)) co_await unity->terminate();
}

void Upstream::refresh_credential(Credential credential) {
  // The bearer is taken from the credential before the next line may move it away. A credential
  // without a bearer clears the token, and a Unity session ignores the change.
  if (auto* mcp = std::get_if<McpClient>(&session_)) mcp->replace_token(bearer_of(credential));
  if (auto* rest = std::get_if<Rest>(&session_)) rest->credential = std::move(credential);
}

// The pointer leads into the session itself: it is good until the session is moved or destroyed,
// and a refresh changes the credential behind it.
const Credential* Upstream::rest_credential() const {
  const auto* rest = std::get_if<Rest>(&session_);
  return rest == nullptr ? nullptr : &rest->credential;
}

}  // namespace vz::plugins
