#pragma once

// The plugins module: the one plugin service, over the connection vault of
// the data folder (or the vault that stores nothing when that cannot be
// opened). Sign-out's CancelWork stage and the quit's StopPlugins stage stop
// it: every gateway session ends, every connection attempt is aborted and
// every status forgotten; the connection records stay. The quit then waits
// for the sessions' server tasks, which close the plugins they opened, and
// stops the wired programs' tasks. Connection attempts reach
// the vendors through the guarded plugin HTTP path and the user's browser;
// without the HTTP path (no TLS trust store) they end with SetupUnavailable.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"
#include "plugins/service/plugin_service.hpp"

namespace vz::plugins {

struct PluginsModuleParts {
  std::shared_ptr<const account::SessionLeases> sign_in;
  persistence::PersistenceService persistence;
  std::function<platform::Dialogs*()> dialogs;
  std::filesystem::path app_data;
  std::filesystem::path home;
};

struct PluginsModule final : platform::AppModule {
  std::shared_ptr<PluginService> service;

  void register_states(platform::ModuleStates& states) const override;
  boost::asio::awaitable<void> account_stage(platform::AccountStage stage) const override;
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;

  static std::shared_ptr<PluginsModule> build(const platform::ModuleContext& context, PluginsModuleParts parts);

  // What connection attempts and live sessions are opened with, for the
  // application's own gateway work too; none when the HTTP path could not be
  // made.
  std::optional<ConnectionPorts> connection_ports() const { return service->connection_ports(); }
};

}  // namespace vz::plugins
