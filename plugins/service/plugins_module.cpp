/*
 * Builds the plugin service for the application, gives it the ports its connection attempts need,
 * and ties it to the account and quit stages. The HTTP path is made first, and the browser and the
 * upstream context are then gathered with it in one shared owner that the ports keep alive. If the
 * HTTP path cannot be made, the module is still built, with a service that has no ports. Test
 * builds can send plugin traffic to a local port instead.
 */
#include "plugins/service/plugins_module.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "libs/core/files/files.hpp"
#include "libs/core/log.hpp"
#include "platform/browser/system_browser.hpp"
#include "platform/network/name_resolver.hpp"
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

#ifdef VZ_PLUGIN_WINDOW_ROUTE
// Every name as a public address, so the transport's checks let the request
// through to the route.
class PublicForTests final : public platform::NameResolver {
 public:
  std::expected<std::vector<platform::IpAddress>, platform::ResolveError> resolve(const std::string&) const override {
    return std::vector<platform::IpAddress>{platform::IpAddress::v4(8, 8, 8, 8)};
  }
};

// The window's tests reach stand-ins of plugin services on this machine: with
// VZ_TEST_PLUGIN_PORT set, every plugin host on port 443 goes to 127.0.0.1 at
// that port, trusted through the certificate in the file VZ_TEST_PLUGIN_TRUST.
// Test builds only.
std::optional<PluginTestRoute> window_test_route() {
  const char* port_text = std::getenv("VZ_TEST_PLUGIN_PORT");
  const char* trust_file = std::getenv("VZ_TEST_PLUGIN_TRUST");
  // Both variables are needed; with either one unset the normal HTTP path is used.
  if (port_text == nullptr || trust_file == nullptr) return std::nullopt;
  const std::string_view text(port_text);
  std::uint16_t port = 0;
  // A number that does not fit 16 bits, such as 70000, is an error for from_chars, and port 0 is
  // refused as well.
  if (std::from_chars(text.data(), text.data() + text.size(), port).ec != std::errc{} || port == 0) return std::nullopt;
  // The read is bounded at 1 << 20 = 1,048,576 bytes. If it fails, there is no route.
  auto trust = core::read_bounded(trust_file, 1 << 20);
  if (!trust) return std::nullopt;
  core::log_warn("plugins.test_route", {{"port", std::to_string(port)}});
  return PluginTestRoute{.resolver = std::make_shared<PublicForTests>(),
                         .tls_port = port,
                         .local_port = 0,
                         .extra_trust_pem = std::move(*trust),
                         .admit_test_service = true};
}
#endif

std::expected<std::unique_ptr<PluginHttp>, PluginError> make_http(const platform::ModuleContext& context) {
#ifdef VZ_PLUGIN_WINDOW_ROUTE
  if (auto route = window_test_route()) return PluginHttp::create_for_tests(context.blocking, *context.clock, std::move(*route));
#endif
  return PluginHttp::create(context.blocking, *context.clock);
}

std::optional<ConnectionPorts> make_connection_ports(const platform::ModuleContext& context) {
  auto made = make_http(context);
  // A failure here is logged and not passed on, so the application starts without plugin
  // connections instead of not starting.
  if (!made) {
    core::log_warn("plugins.http_unavailable", {{"error", code(made.error())}});
    return std::nullopt;
  }
  // Allocated once and shared, because the ports and the upstream context point into this object.
  // Its members must not be moved or replaced afterwards.
  auto owned = std::make_shared<OwnedPorts>();
  owned->clock = context.clock;
  owned->http = std::move(*made);
  owned->browser = platform::make_native_system_browser(context.reaper, context.blocking, *context.clock);
  // Must be filled before the upstream context, which stores the address of this value.
  owned->unity.emplace(
      UnityRelayContext{.process = {.reaper = context.reaper}, .blocking = context.blocking, .clock = *context.clock});
  owned->upstream.emplace(UpstreamContext{.http = *owned->http,
                                          .clock = *context.clock,
                                          .unity = &*owned->unity,
                                          .rest = {.http = *owned->http,
                                                   .clock = *context.clock,
                                                   .google_ads = &google_ads::perform_call}});
  // The raw pointers are valid only while keep is held, so whoever copies them out of the ports
  // must hold on to keep too.
  return ConnectionPorts{.http = owned->http.get(),
                         .browser = owned->browser.get(),
                         .clock = context.clock.get(),
                         .upstream = &*owned->upstream,
                         .keep = owned};
}

}  // namespace

void PluginsModule::register_states(platform::ModuleStates& states) const {
  states.add(service);
  // The same object is added a second time as its PluginSessions interface; the cast shares
  // ownership and creates no second service.
  states.add(std::static_pointer_cast<platform::PluginSessions>(service));
}

boost::asio::awaitable<void> PluginsModule::account_stage(platform::AccountStage stage) const {
  // Uses stop and not quit: the service must stay usable for the next sign-in. Other stages need
  // nothing from the plugins.
  if (stage == platform::AccountStage::CancelWork) co_await service->stop();
}

boost::asio::awaitable<void> PluginsModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  // Other stages, and a module whose service was never set, finish at once.
  if (stage != platform::QuitStage::StopPlugins || !service) co_return;
  auto quitting = service->quit();
  co_await std::move(quitting);
}

std::shared_ptr<PluginsModule> PluginsModule::build(const platform::ModuleContext& context, PluginsModuleParts parts) {
  auto module = std::make_shared<PluginsModule>();
  module->service =
      PluginService::create({.sign_in = std::move(parts.sign_in),
                             .persistence = std::move(parts.persistence),
                             .dialogs = std::move(parts.dialogs),
                             .vault = open_connection_vault(parts.app_data, context.clock, context.blocking),
                             .home = std::move(parts.home),
                             .executor = context.executor});
  // Installed before the module is handed out, so no caller of build sees the service between the
  // two steps.
  if (auto ports = make_connection_ports(context)) module->service->install_connection_ports(std::move(*ports));
  return module;
}

}  // namespace vz::plugins
