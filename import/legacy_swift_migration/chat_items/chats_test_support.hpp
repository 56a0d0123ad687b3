#pragma once

// Chat threads of the older Mac application as JSON, chat archives written
// by the test as real SQLite files, and a migration over a real main
// database whose chat sources are a fixture the test fills.

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "domain/agent/agent_profile.hpp"
#include "import/legacy_swift_migration/chat_items/chats_item.hpp"
#include "import/legacy_swift_migration/profile_test_support.hpp"
#include "persistence/agents/agent_store.hpp"

namespace vz::import::legacy_swift_migration::testing {

// Profile ids of the older application.
inline constexpr std::string_view kOlderAda = "0a000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kOlderGone = "0a000000-0000-4000-8000-000000000002";

// The id of fixture thread `n`.
inline std::string thread_uuid(int n) { return fmt::format("7e000000-0000-4000-8000-{:012d}", n); }

// One older thread: `items` user items, then the members of `extra` (an
// object's members, which replace the defaults).
inline core::Json older_thread(int n, int items = 1, const std::string& extra = "{}") {
  core::Json thread = core::Json::object();
  thread["id"] = thread_uuid(n);
  thread["provider"] = "claude";
  thread["title"] = fmt::format("Chat {}", n);
  thread["createdAt"] = "2025-01-01T10:00:00Z";
  thread["updatedAt"] = "2025-01-02T10:00:00Z";
  core::Json list = core::Json::array();
  for (int i = 0; i < items; ++i) {
    list.push_back({{"id", fmt::format("item-{}", i)}, {"kind", "user"}, {"text", fmt::format("prompt {}", i)}});
  }
  thread["items"] = std::move(list);
  const core::Json members = core::parse_json(extra).value();
  for (const auto& [key, value] : members.items()) thread[key] = value;
  return thread;
}

// A row of a fixture chat archive; a payload of none is stored as NULL.
struct ArchiveRowData {
  std::string id;
  std::int64_t updated_at = 0;
  std::optional<std::string> payload;
  bool as_text = false;
};

// Writes a chat archive as the older application laid it out.
class ArchiveFile {
 public:
  // A new archive; with `schema_version_sql` empty, the one at `path` again.
  explicit ArchiveFile(const std::filesystem::path& path, std::string_view schema_version_sql = "'1'") {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    if (schema_version_sql.empty()) return;
    exec("CREATE TABLE archive_metadata(key TEXT PRIMARY KEY, value)");
    exec("CREATE TABLE chat_threads(id TEXT PRIMARY KEY, updated_at INTEGER, payload BLOB)");
    exec(fmt::format("INSERT INTO archive_metadata VALUES ('schema_version', {})", schema_version_sql));
  }
  ~ArchiveFile() { sqlite3_close(db_); }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : sql);
    sqlite3_free(message);
  }
  void add(const ArchiveRowData& row) {
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO chat_threads VALUES (?1, ?2, ?3)", -1, &insert, nullptr), SQLITE_OK);
    sqlite3_bind_text(insert, 1, row.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, row.updated_at);
    if (!row.payload) {
      sqlite3_bind_null(insert, 3);
    } else if (row.as_text) {
      sqlite3_bind_text(insert, 3, row.payload->data(), static_cast<int>(row.payload->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_blob(insert, 3, row.payload->data(), static_cast<int>(row.payload->size()), SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
  }
  // Thread `n` of older_thread, by its own id.
  void add_thread(int n, std::int64_t updated_at, int items = 1, const std::string& extra = "{}") {
    add({thread_uuid(n), updated_at, core::write_json(older_thread(n, items, extra)), false});
  }

 private:
  sqlite3* db_ = nullptr;
};

// The fixture's chat sources: an archive file copied when staged, and the
// other sources as the test sets them.
class FixtureChatSources final : public chats::LegacyChatSources {
 public:
  std::optional<std::filesystem::path> archive;
  std::optional<MigrationReason> staging_failure;
  std::optional<std::string> document;
  std::optional<std::vector<chats::ThreadPaneSource>> panes;
  std::optional<std::vector<core::Json>> archived;
  std::optional<chats::ThreadGridSource> grid;
  mutable std::optional<std::filesystem::path> staged_to;

  std::expected<bool, MigrationReason> stage_archive(const std::filesystem::path& target) const override {
    staged_to = target;
    if (staging_failure) return std::unexpected(*staging_failure);
    if (!archive) return false;
    std::filesystem::copy_file(*archive, target);
    return true;
  }
  std::optional<std::string> chat_document() const override { return document; }
  std::optional<std::expected<std::vector<chats::ThreadPaneSource>, MigrationReason>> thread_panes() const override {
    if (!panes) return std::nullopt;
    return *panes;
  }
  std::optional<std::vector<core::Json>> archived_chats() const override { return archived; }
  std::optional<chats::ThreadGridSource> thread_grid() const override { return grid; }
};

class ChatsFixture : public ProfileFixture {
 protected:
  ChatsFixture() {
    chat_sources_ = sources_;
    // The service again, now with the fixture's chat sources.
    make_service();
  }

  std::shared_ptr<const chats::ChatItemContext> chat_context(
      const persistence::ChatThreadLimits& limits = persistence::kChatThreadLimits) {
    return std::make_shared<const chats::ChatItemContext>(chats::ChatItemContext{
        .persistence = *persistence_, .pool = &pool_, .home = home_, .sources = sources_, .limits = limits});
  }
  ItemOutcome migrate(MigrationItem item, const persistence::ChatThreadLimits& limits = persistence::kChatThreadLimits) {
    return run(chats::migrate_chat_item(service_, chat_context(limits), journal_, item));
  }
  // An Agent here, and the older profile id mapped to it.
  core::Uuid add_agent(std::string_view older) {
    const core::Uuid id = core::Uuid::v4();
    auto profile = domain::AgentProfile::create(id, "Scout", domain::AgentEngine::ClaudeCode, "", 1).value();
    EXPECT_TRUE(persistence::create_agent_profile(database(), profile).has_value());
    journal_.agent_ids[uuid_of(older)] = id;
    return id;
  }
  std::optional<domain::ChatThread> stored(int n) {
    return persistence::load_chat_thread(database(), uuid_of(thread_uuid(n))).value();
  }
  std::filesystem::path archive_path() const { return dir_ / "mac-chats.sqlite3"; }

  std::shared_ptr<FixtureChatSources> sources_ = std::make_shared<FixtureChatSources>();
  Journal journal_ = Journal::fresh();
};

}  // namespace vz::import::legacy_swift_migration::testing
