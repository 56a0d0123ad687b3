#include "plugins/service/plugins_module.hpp"

#include <utility>

#include "libs/core/log.hpp"
#include "platform/system_browser.hpp"
#include "plugins/google_ads/google_ads.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/upstream/upstream.hpp"

namespace vz::plugins {
namespace {

// Everything the connection ports point at, owned together.
struct OwnedPorts {
  std::shared_ptr<const core::Clock> clock;
  std::unique_ptr<PluginHttp> http;
  std::shared_ptr<platform::SystemBrowser> browser;
  std::optional<UnityRelayContext> unity;
  std::optional<UpstreamContext> upstream;
};

std::optional<ConnectionPorts> make_connection_ports(const platform::ModuleContext& context) {
  auto made = PluginHttp::create(context.blocking, *context.clock);
  if (!made) {
    core::log_warn("plugins.http_unavailable", {{"error", code(made.error())}});
    return std::nullopt;
  }
  auto owned = std::make_shared<OwnedPorts>();
  owned->clock = context.clock;
  owned->http = std::move(*made);
  owned->browser = platform::make_native_system_browser(context.reaper, context.blocking, *context.clock);
  owned->unity.emplace(
      UnityRelayContext{.process = {.reaper = context.reaper}, .blocking = context.blocking, .clock = *context.clock});
  owned->upstream.emplace(UpstreamContext{.http = *owned->http,
                                          .clock = *context.clock,
                                          .unity = &*owned->unity,
                                          .rest = {.http = *owned->http,
                                                   .clock = *context.clock,
                                                   .google_ads = &google_ads::perform_call}});
  return ConnectionPorts{.http = owned->http.get(),
                         .browser = owned->browser.get(),
                         .clock = context.clock.get(),
                         .upstream = &*owned->upstream,
                         .keep = owned};
}

}  // namespace

void PluginsModule::register_states(platform::ModuleStates& states) const { states.add(service); }

boost::asio::awaitable<void> PluginsModule::account_stage(platform::AccountStage stage) const {
  if (stage == platform::AccountStage::CancelWork) co_await service->stop();
}

boost::asio::awaitable<void> PluginsModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  if (stage == platform::QuitStage::Early) co_await service->stop();
}

std::shared_ptr<PluginsModule> PluginsModule::build(const platform::ModuleContext& context, PluginsModuleParts parts) {
  auto module = std::make_shared<PluginsModule>();
  module->service =
      PluginService::create({.sign_in = std::move(parts.sign_in),
                             .persistence = std::move(parts.persistence),
                             .dialogs = std::move(parts.dialogs),
                             .vault = open_connection_vault(parts.app_data, context.clock, context.blocking),
                             .home = std::move(parts.home)});
  if (auto ports = make_connection_ports(context)) module->service->install_connection_ports(std::move(*ports));
  return module;
}

}  // namespace vz::plugins
