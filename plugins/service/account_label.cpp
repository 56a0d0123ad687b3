/*
 * Asks the connected service a small question chosen by plugin and turns the answer into a label.
 * `account_label` picks the check; each one awaits its calls in turn, and the answers are read by
 * the functions of `account_answers.hpp`. Stripe and the default case make no call and use only
 * what they are given. Context, session and credential are borrowed by reference across
 * suspensions, so the caller must keep them alive until the label is ready, and closing the
 * session is left to the caller.
 */
#include "plugins/service/account_label.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/google_ads/google_ads.hpp"
#include "plugins/service/plugin_service.hpp"
#include "plugins/upstream/upstream.hpp"

namespace vz::plugins {
namespace {

using Label = std::expected<std::string, PluginError>;

constexpr std::string_view kStripeTestPrefix = "rk_test_";

std::string tools_label(std::string_view name, std::size_t tools) {
  return std::string(name) + " · " + std::to_string(tools) + " tools";
}

// A tool's payload, its call and result read alike.
boost::asio::awaitable<std::expected<core::Json, PluginError>> payload_of(Upstream& session, std::string tool,
                                                                          core::Json arguments) {
  // Two kinds of failure leave here: a call that did not succeed passes on its own error, while a
  // result that arrived is judged by `read_payload`.
  auto result = co_await session.call(std::move(tool), std::move(arguments));
  if (!result) co_return std::unexpected(result.error());
  co_return read_payload(std::move(*result));
}

boost::asio::awaitable<Label> vidiq_check(Upstream& session) {
  auto user = co_await payload_of(session, "vidiq_user_channels", core::Json::object());
  if (!user) co_return std::unexpected(user.error());
  // Stays empty when the user payload names no usable channel. The second call is then skipped and
  // the label rests on the user's name.
  std::optional<core::Json> channels;
  const std::vector<std::string> ids = vidiq_channel_ids(*user);
  if (!ids.empty()) {
    core::Json arguments = core::Json::object();
    arguments["channelIds"] = ids;
    auto found = co_await payload_of(session, "vidiq_get_channels_by_ids", std::move(arguments));
    if (!found) co_return std::unexpected(found.error());
    channels = std::move(*found);
  }
  auto balance = co_await payload_of(session, "vidiq_balance", core::Json::object());
  std::optional<core::Json> credits;
  // Unlike the two calls before it, a failed balance call does not fail the check; the label just
  // lacks its credits.
  if (balance) credits = std::move(*balance);
  co_return vidiq_label(*user, channels, credits);
}

// Reads the raw result rather than a payload, which is why the pointers passed in begin with
// `/structuredContent`. A missing or unfit string gives the fallback. `pointer` is not copied and
// must outlive the call, as the string literals below do.
boost::asio::awaitable<Label> structured_label(Upstream& session, std::string tool, const char* pointer,
                                               std::string fallback) {
  auto result = co_await session.call(std::move(tool), core::Json::object());
  if (!result) co_return std::unexpected(result.error());
  co_return safe_label(string_at(*result, pointer)).value_or(std::move(fallback));
}

// Goes through the REST context with the credential and does not use the session.
boost::asio::awaitable<Label> google_ads_check(const UpstreamContext& context, const Credential& credential) {
  auto answer = co_await google_ads::perform(
      context.rest, google_ads::RestRequest{"customers:listAccessibleCustomers", std::nullopt, std::nullopt},
      credential);
  if (!answer) co_return std::unexpected(answer.error());
  auto count = google_ads_accounts(*answer);
  if (!count) co_return std::unexpected(count.error());
  // A grant that reaches no countable customer id fails the check, although the request itself
  // succeeded.
  if (*count == 0) co_return std::unexpected(PluginError::AccountRejected);
  co_return "Google Ads · " + std::to_string(*count) + " accounts";
}

boost::asio::awaitable<Label> blender_check(Upstream& session) {
  auto scene = co_await payload_of(session, "get_scene_info", core::Json::object());
  if (!scene) co_return std::unexpected(scene.error());
  // The scene's content is not used; getting an object back is the whole check.
  co_return std::string("Blender");
}

}  // namespace

std::string stripe_label(const Credential& credential, std::size_t tools) {
  // `get_if` gives null for a credential that is no key. Such a credential, like a key with
  // another prefix, is labelled "live".
  const auto* key = std::get_if<Credential::Key>(&credential.kind);
  const bool test = key != nullptr && key->secret.reveal().starts_with(kStripeTestPrefix);
  return std::string("Stripe · ") + (test ? "test mode" : "live") + " · " + std::to_string(tools) + " tools";
}

boost::asio::awaitable<Label> account_label(const UpstreamContext& context, Upstream& session, PluginId plugin,
                                            const Credential& credential, std::size_t tools) {
  switch (plugin.value()) {
    case PluginId::VidIq:
      co_return co_await vidiq_check(session);
    case PluginId::Stripe:
      co_return stripe_label(credential, tools);
    case PluginId::Shopify:
      co_return co_await structured_label(session, "shopify_get_shop", "/structuredContent/shop/name", "Shopify store");
    case PluginId::Slack:
      co_return co_await structured_label(session, "slack_auth_test", "/structuredContent/team", "Slack workspace");
    case PluginId::GoogleAds:
      co_return co_await google_ads_check(context, credential);
    case PluginId::Blender:
      co_return co_await blender_check(session);
    // A plugin without a case of its own lands here and is labelled without any call to the
    // service.
    default:
      co_return tools_label(plugin.name(), tools);
  }
}

}  // namespace vz::plugins
