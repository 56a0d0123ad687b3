/*
 * Builds a migration service over temporary folders so that a test can write profile files, run
 * its awaitables and look at the resulting database. The constructor creates the folders, opens
 * the database and wires the services; make_service then joins the context, the arms and the
 * migration. Work runs on the fixture's own io_context, which advances when run or the destructor
 * drives it. The members depend on each other, so their order of declaration is part of the
 * design.
 */
#pragma once

// A migration service with the profile arms over a real main database, a
// fixture folder of the older application's profile, a home folder with
// real project folders, a scripted preference source and the manual clock.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "import/legacy_swift_migration/chat_items/chats_item.hpp"
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_arms.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"
#include "import/profile_folder/legacy_import_service.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::import::legacy_swift_migration::testing {

// For literals in tests: text that does not parse makes value() throw instead of giving a wrong
// id.
inline core::Uuid uuid_of(std::string_view text) { return core::Uuid::parse(text).value(); }

// The reason an item failed with, none when it succeeded.
inline std::optional<MigrationReason> failure_of(const ItemOutcome& outcome) {
  return outcome ? std::nullopt : std::optional(outcome.error());
}

// Answers from a plain map that a test fills through the shared preferences_ pointer. Entries come
// back in the order of the requested keys, and a key without a value is left out rather than
// returned empty.
class ScriptedPreferences final : public LegacyPreferenceSource {
 public:
  std::map<std::string, LegacySwiftPreference> values;
  std::vector<PreferenceEntry> read(const std::vector<std::string>& keys) const override {
    std::vector<PreferenceEntry> found;
    for (const std::string& key : keys) {
      if (const auto value = values.find(key); value != values.end()) found.push_back({key, value->second});
    }
    return found;
  }
};

// The constructor reports failed setup by throwing, because GoogleTest's fatal assertions cannot
// be used in a constructor.
class ProfileFixture : public ::testing::Test {
 protected:
  ProfileFixture() {
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "mac");
    std::filesystem::create_directories(dir_ / "home");
    // canonical resolves links in the temporary path and fails on a missing target, so the folders
    // have to be created first.
    app_data_ = std::filesystem::canonical(dir_ / "data");
    mac_ = std::filesystem::canonical(dir_ / "mac");
    home_ = std::filesystem::canonical(dir_ / "home");
    auto opened = persistence::PersistenceService::open(app_data_ / "velmora-zenth.sqlite3", pool_);
    if (!opened) throw std::runtime_error(opened.error().to_string());
    persistence_.emplace(std::move(*opened));
    auto recovery = create_private_child(app_data_, "legacy-import-recovery");
    if (!recovery) throw std::runtime_error("no recovery folder");
    // The import service is given the opened persistence, so persistence_ must be filled before
    // this line and outlive import_.
    import_ = std::make_shared<LegacyImportService>(*recovery, *persistence_);
    make_service();
  }
  // Stopping is asynchronous and needs io_ to run, so it is driven to its end here, while all
  // members still exist.
  ~ProfileFixture() override { vz::testing::run_to_completion(io_, service_->stop()); }

  // Needs persistence_ and import_ to be set. The constructor calls it while chat_sources_ is
  // still null; a test that sets chat_sources_ later has to call it again to get a context and a
  // service that use it.
  void make_service() {
    context_ = std::make_shared<profile::ProfileContext>(profile::ProfileContext{.persistence = *persistence_,
                                                                                 .import = import_,
                                                                                 .pool = &pool_,
                                                                                 .home = home_,
                                                                                 .carry_marker = marker_,
                                                                                 .routine_accounts = {},
                                                                                 .resume_waiting_routines = {},
                                                                                 .chat_sources = chat_sources_});
    service_ = LegacySwiftMigration::create({.app_data = app_data_,
                                             .enabled = true,
                                             .source = mac_,
                                             .executor = io_.get_executor(),
                                             .clock = clock_,
                                             .preferences = preferences_,
                                             .arms = std::make_shared<profile::ProfileArms>(context_),
                                             .owner = {}});
  }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next step reads it. Writing the same name again replaces the content.
  void write(const std::string& name, std::string_view text) { std::ofstream(mac_ / name) << text; }
  std::filesystem::path project(const std::string& relative) {
    std::filesystem::create_directories(home_ / relative);
    return home_ / relative;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    // Blocks the test until the operation has finished and hands back its result.
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  const persistence::Database& database() const { return persistence_->database(); }

  // Members are destroyed in reverse order: the service and context go first, then the import
  // service and persistence, then io_ and pool_, and the folder with the database file last.
  vz::testing::TempDir dir_;
  std::filesystem::path app_data_, mac_, home_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  // Optional because opening can fail and happens in the constructor's body, after the folders
  // exist.
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<LegacyImportService> import_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<ScriptedPreferences> preferences_ = std::make_shared<ScriptedPreferences>();
  profile::StartupCarryMarker marker_;
  std::shared_ptr<const chats::LegacyChatSources> chat_sources_;
  std::shared_ptr<profile::ProfileContext> context_;
  std::shared_ptr<LegacySwiftMigration> service_;
};

}  // namespace vz::import::legacy_swift_migration::testing
