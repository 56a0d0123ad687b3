/*
 * Builds the profile-folder import service and the app migration service, registers both as states
 * and ends the migration at quit. The import service is made first, because the migration's
 * profile context shares it; the context then moves into the arms the migration is created with.
 * The accounts gate comes last, since it watches the finished migration. Both services are held by
 * shared pointers, so the module and its other holders keep them alive together.
 */
#include "import/import_module.hpp"

#include <cstdlib>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_arms.hpp"
#include "import/legacy_swift_migration/profile_items/managed_accounts_settled.hpp"
#include "import/profile_folder/legacy_import_service.hpp"
#include "libs/tickets/ticket_store.hpp"

namespace vz::import {
namespace {

std::optional<std::filesystem::path> user_home() {
  const char* home = std::getenv("HOME");
  // Only an absolute path counts as a home. An unset, empty or relative HOME gives none, so no
  // path is ever resolved against the working directory.
  if (home == nullptr || *home != '/') return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace

// Reads the members that build fills in, so it is meant for a module that build returned.
void ImportModule::register_states(platform::ModuleStates& states) const {
  states.add(service);
  states.add(migration);
}

boost::asio::awaitable<void> ImportModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  // Every earlier stage returns at once; the migration keeps running until the last one and is
  // then awaited to its end.
  if (stage != platform::QuitStage::Last) co_return;
  auto stopping = migration->stop();
  co_await std::move(stopping);
}

std::shared_ptr<ImportModule> ImportModule::build(const platform::ModuleContext& context,
                                                  std::filesystem::path app_data, std::filesystem::path recovery_folder,
                                                  const persistence::PersistenceService& persistence,
                                                  std::shared_ptr<platform::LegacyPluginTarget> plugins,
                                                  std::optional<std::filesystem::path> tickets_folder) {
  auto module = std::make_shared<ImportModule>();
  module->service = std::make_shared<LegacyImportService>(std::move(recovery_folder), persistence);
  auto profile = std::make_shared<legacy_swift_migration::profile::ProfileContext>(
      legacy_swift_migration::profile::ProfileContext{.persistence = persistence,
                                                      .import = module->service,
                                                      .pool = &context.blocking,
                                                      .home = user_home(),
                                                      .carry_marker = {},
                                                      .routine_accounts = {},
                                                      .resume_waiting_routines = {},
                                                      .chat_sources = {},
                                                      .minds = nullptr,
                                                      .claude_accounts = nullptr,
                                                      .codex_accounts = nullptr,
                                                      .plugins = std::move(plugins),
                                                      .sealed_grants = {},
                                                      .tickets = nullptr});
  // Without a folder the store stays null. This has to happen before the context is moved into the
  // arms below, after which profile is empty.
  if (tickets_folder) profile->tickets = std::make_shared<const tickets::TicketStore>(std::move(*tickets_folder));
  module->migration = legacy_swift_migration::LegacySwiftMigration::create(
      {.app_data = std::move(app_data),
       .enabled = false,
       .source = std::nullopt,
       .executor = context.executor,
       .clock = context.clock,
       .preferences = legacy_swift_migration::LegacySwiftMigration::native_preferences(),
       .arms = std::make_shared<legacy_swift_migration::profile::ProfileArms>(std::move(profile)),
       .owner = {}});
  // Takes the migration just created, so it cannot be moved above that step.
  module->accounts_settled =
      std::make_shared<legacy_swift_migration::MigrationAccountsSettled>(module->migration, context.blocking);
  return module;
}

}  // namespace vz::import
