/*
 * Drives the list, save and delete commands against a real database in a temporary directory and
 * checks each reply as written JSON. The fixture runs one coroutine to completion before the next
 * starts, so later expectations in a test rest on the rows that earlier calls left behind. Time
 * comes from a manual clock, which makes timestamps exact, and one helper writes the stored row
 * directly to set up a newer or damaged document.
 */
#include "agents/commands/launch_preset_commands.hpp"

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agent_commands {
namespace {

// The number is zero-padded to the last twelve digits, so id(51) ends in 000000000051; 36
// characters and the terminator fill the buffer exactly. It has to be non-negative, since a minus
// sign is no hex digit.
core::Uuid id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *core::Uuid::parse(text);
}

domain::SavedLaunchPreset preset(int n, std::string name = "Pair") {
  domain::SavedLaunchPreset p;
  p.id = id(n);
  p.name = std::move(name);
  // Slot ids are offset by 1000 to keep them apart from the preset ids used here: preset(51) gets
  // slot id(1051). The spaces around the startup text are there for the trimming check.
  p.slots = {domain::LaunchSlotSpec{
      id(1000 + n), domain::LaunchSeatKind{domain::LaunchSeatKind::Terminal{domain::AgentEngine::Codex}}, " review ",
      std::nullopt}};
  // Placeholder times in valid order; the first test expects the clock's time in their place.
  p.created_at_unix_ms = 1;
  p.updated_at_unix_ms = 2;
  return p;
}

// The reply as the window receives it, written through its description.
using Written = std::expected<core::Json, domain::CommandFailure>;
Written written(PresetReply reply) {
  const auto view = VZ_TRY(std::move(reply));
  auto json = describe(std::type_identity<LaunchPresetsView>{}).write(view);
  // An ASSERT would need a function returning void, so the failure is recorded and an empty value
  // returned.
  EXPECT_TRUE(json.has_value());
  if (!json) return core::Json();
  return std::move(*json);
}

class LaunchPresetCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
  }
  LaunchPresetContext context() { return {&*persistence_, &lock_, &clock_}; }

  Written list(std::uint16_t version = 1, std::string_view caller = "main") {
    return written(vz::testing::run_to_completion(io_, list_launch_presets(context(), std::string(caller), {version})));
  }
  Written save(domain::SavedLaunchPreset p, std::uint16_t version = 1) {
    return written(vz::testing::run_to_completion(io_, save_launch_preset(context(), "main", {version, std::move(p)})));
  }
  Written remove(core::Uuid preset_id) {
    return written(vz::testing::run_to_completion(io_, delete_launch_preset(context(), "main", {1, preset_id})));
  }
  // Writes the row without going through the commands, replacing the one under the same key. The
  // version column and the version inside the text are separate values, so a caller keeps them in
  // step by hand.
  void store_row(int version, std::string text) {
    auto body = [version, text](persistence::Connection& connection) -> persistence::DbResult<void> {
      auto statement =
          VZ_TRY(connection.prepare("INSERT OR REPLACE INTO documents(key, schema_version, document_json, "
                                    "updated_at_unix_ms) VALUES ('launch-presets', ?1, ?2, 0)"));
      VZ_TRY(statement.bind_all(static_cast<std::int64_t>(version), text));
      VZ_TRY(statement.step());
      return {};
    };
    ASSERT_TRUE(vz::testing::run_to_completion(io_, persistence_->write(body)).has_value());
  }
  static domain::CommandError error_of(const Written& reply) {
    if (reply) {
      ADD_FAILURE() << "expected a failure, got " << reply->dump();
      return {};
    }
    return reply.error().error;
  }

  // Members are destroyed in reverse order, so the persistence service goes first, while the pool
  // it was opened with and the directory holding its file still exist.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  core::ManualClock clock_{1'700'000'000'000};
  core::AsyncMutex lock_;
  std::optional<persistence::PersistenceService> persistence_;
};

TEST_F(LaunchPresetCommands, SavingListingAndDeletingKeepTheUsersOrder) {
  EXPECT_EQ(list()->dump(), R"({"schemaVersion":1,"presets":[],"readOnly":false,"notice":null})");
  ASSERT_TRUE(save(preset(1, "  First ")).has_value());
  clock_.set_unix_ms(1'700'000'005'000);
  const auto two = save(preset(2, "Second"));
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ((*two)["presets"].size(), 2u);
  EXPECT_EQ((*two)["presets"][0]["name"], "First");
  // Still the time of the first save, although the clock has since moved five seconds.
  EXPECT_EQ((*two)["presets"][0]["createdAtUnixMs"], 1'700'000'000'000);
  EXPECT_EQ((*two)["presets"][0]["slots"][0]["startup"], "review");
  EXPECT_EQ((*two)["presets"][1]["updatedAtUnixMs"], 1'700'000'005'000);

  clock_.set_unix_ms(1'700'000'009'000);
  const auto replaced = save(preset(1, "First, renamed"));
  EXPECT_EQ((*replaced)["presets"][0]["name"], "First, renamed");
  // Replacing at nine seconds keeps the place in the list and the creation time; of the two times
  // only the update one moves.
  EXPECT_EQ((*replaced)["presets"][0]["createdAtUnixMs"], 1'700'000'000'000);
  EXPECT_EQ((*replaced)["presets"][0]["updatedAtUnixMs"], 1'700'000'009'000);

  const auto left = remove(id(1));
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ((*left)["presets"].size(), 1u);
  EXPECT_EQ(error_of(remove(id(1))).message, "That preset no longer exists.");
  EXPECT_EQ(error_of(remove(core::Uuid())).message, "The launch preset identifier is invalid.");
}

TEST_F(LaunchPresetCommands, RefusalsComeBeforeAnythingIsStored) {
  // Wrong on both counts, caller and version: the caller refusal wins.
  EXPECT_EQ(error_of(list(2, "settings")).message, "This request is not allowed from this surface.");
  EXPECT_EQ(error_of(list(2)).code, "unsupported_schema");
  domain::SavedLaunchPreset backwards = preset(1);
  backwards.created_at_unix_ms = 10;
  backwards.updated_at_unix_ms = 5;
  EXPECT_EQ(error_of(save(backwards)).message, "The launch preset timestamps are invalid.");
  for (int n = 1; n <= 50; ++n) ASSERT_TRUE(save(preset(n)).has_value()) << n;
  EXPECT_EQ(error_of(save(preset(51))).message, "You can keep up to 50 presets — delete one first.");
  // At the limit of 50 a known id still saves, because it replaces a preset and the count stays
  // put.
  EXPECT_TRUE(save(preset(50, "Replaced while full")).has_value());
  EXPECT_EQ((*list())["presets"].size(), 50u);
}

TEST_F(LaunchPresetCommands, ANewerBuildsPresetsAreShownReadOnlyAndDamagedOnesSetAside) {
  store_row(2, R"({"schemaVersion":2,"presets":[],"future":true})");
  const auto newer = list();
  EXPECT_EQ((*newer)["readOnly"], true);
  EXPECT_EQ((*newer)["notice"], "Launch presets were saved by a newer Velmora build and can't be changed here.");
  EXPECT_EQ(error_of(save(preset(1))).code, "launch_presets_read_only");
  EXPECT_EQ(error_of(remove(id(1))).code, "launch_presets_read_only");

  store_row(1, R"({"schemaVersion":1,"presets":"not a list"})");
  EXPECT_EQ((*list())["notice"], "Saved launch presets were damaged. Velmora set them aside and started with none.");
  // The first list set the damaged row aside, so the second has nothing to report.
  EXPECT_EQ((*list())["notice"], nullptr);
}

}  // namespace
}  // namespace vz::agent_commands
