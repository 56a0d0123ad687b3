/*
 * Hands the gateway's calls on to one open `Upstream` session, and reads the spend context through
 * the shared adapter context instead.
 */
#include "plugins/authority/live_upstream.hpp"

#include "plugins/google_ads/spend_guard.hpp"

namespace vz::plugins {

boost::asio::awaitable<gateway::Outcome<core::Json>> LiveUpstream::call_authorized(
    std::string tool, core::Json arguments, std::optional<ApprovedCall> approved) {
  auto calling = session_.call_authorized(std::move(tool), std::move(arguments), std::move(approved));
  co_return co_await std::move(calling);
}

boost::asio::awaitable<void> LiveUpstream::close() {
  auto closing = session_.close();
  co_await std::move(closing);
}

void LiveUpstream::refresh_credential(Credential credential) { session_.refresh_credential(std::move(credential)); }

boost::asio::awaitable<gateway::Outcome<std::optional<core::Json>>> LiveUpstream::spend_context(
    std::string tool, core::Json arguments, const Credential& credential) {
  // Success with an empty optional: another plugin has no spend to read, which is not an error.
  // For Google Ads the credential is a reference and must outlive the awaited read.
  if (session_.plugin() != PluginId::GoogleAds) co_return std::optional<core::Json>{};
  auto reading = google_ads::spend_context(context_.rest, std::move(tool), std::move(arguments), credential);
  co_return co_await std::move(reading);
}

}  // namespace vz::plugins
