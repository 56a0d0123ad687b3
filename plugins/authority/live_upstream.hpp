#pragma once

// A live upstream session as the gateway drives it: the plugin's `Upstream`,
// and the Google Ads spend context read through the same adapter context.

#include "plugins/gateway/authority.hpp"
#include "plugins/upstream/upstream.hpp"

namespace vz::plugins {

class LiveUpstream final : public gateway::PluginUpstream {
 public:
  // `context` outlives the session.
  LiveUpstream(const UpstreamContext& context, Upstream session) : context_(context), session_(std::move(session)) {}

  boost::asio::awaitable<gateway::Outcome<core::Json>> call_authorized(std::string tool, core::Json arguments,
                                                                       std::optional<ApprovedCall> approved) override;
  boost::asio::awaitable<void> close() override;
  void refresh_credential(Credential credential) override;
  boost::asio::awaitable<gateway::Outcome<std::optional<core::Json>>> spend_context(
      std::string tool, core::Json arguments, const Credential& credential) override;

 private:
  const UpstreamContext& context_;
  Upstream session_;
};

}  // namespace vz::plugins
