/*
 * Decides whether a launch reaches the wrapped backend as it came or with a gateway session
 * attached. `spawn` tests the launch and the installed service, has `prepare_gateway_session` make
 * a turn, and hands that turn with the service's task set to `spawn_wired`. There the turn fills
 * the configuration pipe (Claude Code only), rewrites the launch and, once the program has
 * started, moves into the `PluginProcess` that is returned. The service is held weakly and locked
 * per spawn, so `install` has to come before a launch that should be wired.
 */
#include "plugins/provider/plugin_provider_backend.hpp"

#include "libs/core/json/json.hpp"
#include "platform/plugins/plugin_config.hpp"
#include "plugins/provider/plugin_process.hpp"

namespace vz::plugins {
namespace {

namespace asio = boost::asio;
using agents::ProviderProcessError;
using Spawned = std::expected<std::shared_ptr<agents::ProviderProcess>, ProviderProcessError>;

// Where a launch can reach a gateway on 127.0.0.1: this machine, natively.
bool wirable(const agents::ProviderProcessLaunch& launch) {
  return launch.plugin_gateway_request() && !launch.is_ssh_transport() && launch.working_directory().is_native() &&
         (launch.kind() == domain::AgentEngine::ClaudeCode || launch.kind() == domain::AgentEngine::Codex);
}

ProviderProcessError config_failure(platform::PluginConfigError error) {
  return error == platform::PluginConfigError::TooLarge ? ProviderProcessError::InvalidLaunch
                                                        : ProviderProcessError::OperationFailed;
}

}  // namespace

core::SecretText claude_gateway_configuration(const gateway::Turn& turn) {
  core::Json server = core::Json::object();
  server["headers"] = core::Json{{"Authorization", "Bearer " + std::string(turn.token().reveal())}};
  server["type"] = "http";
  server["url"] = turn.url();
  core::Json document = core::Json{{"mcpServers", core::Json{{"velmora_plugins", std::move(server)}}}};
  std::string text = core::write_json(document);
  // Has to follow `write_json`, or the wiped value would be what gets serialized. `get_ref` yields
  // the document's own string rather than a copy, so the wipe reaches the token held there.
  core::wipe_string(document["mcpServers"]["velmora_plugins"]["headers"]["Authorization"].get_ref<std::string&>());
  return core::SecretText(std::move(text));
}

std::shared_ptr<PluginProviderBackend> PluginProviderBackend::create(
    std::shared_ptr<agents::ProviderProcessBackend> inner, const core::Clock& clock, const UpstreamContext* upstream) {
  // The constructor is private, which rules out `std::make_shared`.
  std::shared_ptr<PluginProviderBackend> backend(new PluginProviderBackend(std::move(inner), clock));
  backend->upstream_ = upstream;
  return backend;
}

PluginProviderBackend::~PluginProviderBackend() = default;

// The service's own transport is the one its connections were checked
// with, and it carries the Unity relay and the Google Ads calls. A caller's
// context (tests) is always the one given.
const UpstreamContext* PluginProviderBackend::opening_context(const PluginService& service) const {
  if (upstream_ != nullptr) return upstream_;
  const std::optional<ConnectionPorts> ports = service.connection_ports();
  return ports ? ports->upstream : nullptr;
}

void PluginProviderBackend::install(const std::shared_ptr<PluginService>& service) {
  service_.set(std::weak_ptr<PluginService>(service));
}

asio::awaitable<Spawned> PluginProviderBackend::spawn(agents::ProviderProcessLaunch launch) {
  std::shared_ptr<PluginService> service;
  // A service not yet installed and one already destroyed both end as a null pointer here, so the
  // single test below covers them.
  if (wirable(launch)) service = service_.get().value_or(std::weak_ptr<PluginService>()).lock();
  if (!service) {
    auto passing = inner_->spawn(std::move(launch));
    co_return co_await std::move(passing);
  }
  auto preparing =
      prepare_gateway_session(service, *launch.plugin_gateway_request(), *clock_, opening_context(*service));
  auto prepared = co_await std::move(preparing);
  // Fetched while the service is still held; after the reset this coroutine keeps the task set
  // alone while the program starts.
  std::shared_ptr<core::TaskSet> tasks = service->program_tasks();
  service.reset();
  // Two layers: a failed outcome refuses the spawn, whatever its cause, while a successful but
  // empty one means nothing to serve and lets the launch through.
  if (!prepared) co_return std::unexpected(ProviderProcessError::ExecutableUnavailable);
  if (!*prepared) {
    auto passing = inner_->spawn(std::move(launch));
    co_return co_await std::move(passing);
  }
  auto wiring = spawn_wired(std::move(launch), std::move(**prepared), std::move(tasks));
  co_return co_await std::move(wiring);
}

asio::awaitable<Spawned> PluginProviderBackend::spawn_wired(agents::ProviderProcessLaunch launch, gateway::Turn turn,
                                                            std::shared_ptr<core::TaskSet> tasks) {
  // Stays empty for Codex, which then gets no configuration path below.
  std::optional<platform::NativePluginConfig> config;
  if (launch.kind() == domain::AgentEngine::ClaudeCode) {
    auto made = platform::NativePluginConfig::create(*tasks, *clock_, claude_gateway_configuration(turn));
    if (!made) co_return std::unexpected(config_failure(made.error()));
    config.emplace(std::move(*made));
  }
  auto configured = launch.configure_plugin_gateway(turn.url(), turn.token(), turn.instructions(),
                                                    config ? std::optional(config->path()) : std::nullopt);
  if (!configured) {
    // No program will read the pipe on this path, so it is aborted before the error goes back.
    if (config) config->abort();
    co_return std::unexpected(configured.error());
  }
  auto spawning = inner_->spawn(std::move(launch));
  Spawned started = co_await std::move(spawning);
  if (!started) {
    if (config) config->abort();
    co_return std::unexpected(started.error());
  }
  co_return std::make_shared<PluginProcess>(std::move(*started), std::move(turn), std::move(config), std::move(tasks));
}

}  // namespace vz::plugins
