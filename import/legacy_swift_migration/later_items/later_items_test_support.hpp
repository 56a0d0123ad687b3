#pragma once

// The profile fixture with what the later items carry into: a plugin
// service stand-in that names the signed-in owner and answers each grant's
// import as scripted, and a real tickets store in the data folder.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "import/legacy_swift_migration/profile_test_support.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "platform/plugins/legacy_plugin_target.hpp"

namespace vz::import::legacy_swift_migration::testing {

inline constexpr std::string_view kOwner = "user-7";

class ScriptedPluginTarget final : public platform::LegacyPluginTarget {
 public:
  std::optional<std::string> signed_in = std::string(kOwner);
  // By plugin wire id; others are imported.
  std::map<std::string, platform::LegacyPluginOutcome> outcomes;
  std::vector<std::pair<std::string, std::string>> imports;  // (owner, plugin)
  int owner_calls = 0;

  boost::asio::awaitable<std::optional<std::string>> owner() override {
    ++owner_calls;
    co_return signed_in;
  }
  boost::asio::awaitable<platform::LegacyPluginOutcome> import(std::string owner,
                                                               platform::LegacyPluginGrant grant) override {
    imports.emplace_back(owner, grant.plugin);
    const auto found = outcomes.find(grant.plugin);
    co_return found == outcomes.end() ? platform::LegacyPluginOutcome::Imported : found->second;
  }
};

class LaterItems : public ProfileFixture {
 protected:
  LaterItems() {
    std::filesystem::create_directories(app_data_ / "Tickets");
    context_->plugins = target_;
    context_->tickets = std::make_shared<const tickets::TicketStore>(app_data_ / "Tickets");
  }

  ItemOutcome migrate(MigrationItem item) {
    SkipTopUp skip = 0;
    return run(LegacySwiftMigration::run_item(service_, skip, journal_, item));
  }

  // A documents row as another build would have left it.
  void put_document(const std::string& key, std::int64_t version, const std::string& json) {
    auto writer = database().lock();
    auto insert = (*writer)->prepare(
        "INSERT INTO documents(key, schema_version, document_json, updated_at_unix_ms) VALUES (?1, ?2, ?3, 0)");
    ASSERT_TRUE(insert->bind_all(key, version, json).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }

  std::shared_ptr<ScriptedPluginTarget> target_ = std::make_shared<ScriptedPluginTarget>();
  Journal journal_ = Journal::fresh();
};

using Reasons = std::map<MigrationReason, std::uint32_t>;

}  // namespace vz::import::legacy_swift_migration::testing
