/*
 * The fixture puts the store and the drop record on one manual clock, so advancing it ages both
 * together. Tests stage content through short helpers that fill in a fixed owner and thread, then
 * claim the returned ids or look at the files under the store's root. The table class writes
 * thread payloads into a database and hands out a callback that searches them for an attachment
 * id. That callback reads the database when it is called, so rows stored after it was made count
 * too.
 */
#pragma once

// Helpers for the chat attachment tests: a store over a temporary data
// folder and a manual clock, files and folders to attach, and the chat
// thread tables of a real main database (every migration applied) with the
// query the sweep asks. Tests only.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/attachments/native_file_drop.hpp"
#include "libs/core/text/encoding.hpp"
#include "persistence/database.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat::testing {

inline constexpr std::string_view kOwner = "user-ann";
// Parsed during static initialisation; the dereference relies on the literal being a well-formed
// UUID.
inline const core::Uuid kThread = *core::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
inline const core::Uuid kOtherThread = *core::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000002");

inline std::string base64_of(std::string_view text) { return core::base64_encode(core::as_bytes(text)); }

// Uses lstat so that a symbolic link reports its own mode, not its target's. The mask drops the
// file type: a regular file with st_mode 0100600 gives 0600. A path that cannot be read gives 0,
// the same as a file without permission bits.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The snapshot folders under the store's root (its quarantine left out).
inline std::size_t snapshot_folders(const std::filesystem::path& root) {
  // With the error_code overload, a root that cannot be opened gives an empty range and so a count
  // of 0, not an exception.
  std::error_code error;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    if (entry.path().filename() != ".quarantine") ++count;
  }
  return count;
}

class AttachmentStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  vz::testing::TempDir data_;
  vz::testing::TempDir outside_;  // where the user's files lie
  std::shared_ptr<NativeFileDrop> drop_ = std::make_shared<NativeFileDrop>(clock_);
  // Declared last because its initialiser uses the folder, the clock and the drop record above;
  // members are built in declaration order.
  ChatAttachmentStore store_{{.app_data = data_.path(), .clock = clock_, .dropped = drop_}};

  // Encodes the content itself, so tests pass plain text, and returns a refusal unchanged for
  // tests that expect one.
  std::expected<ChatAttachmentView, AttachmentError> blob(std::string_view name, std::string_view content,
                                                          const core::Uuid& thread = kThread) {
    return store_.stage_blob(kOwner, thread, name, "", base64_of(content));
  }
  // For tests where staging is only preparation: a refusal becomes an exception, which fails the
  // test with the error's message.
  ChatAttachmentView staged(std::string_view name, std::string_view content, const core::Uuid& thread = kThread) {
    auto view = blob(name, content, thread);
    if (!view) throw std::runtime_error(std::string(message(view.error())));
    return *view;
  }
  std::expected<std::vector<ChatAttachmentView>, AttachmentError> pick(std::vector<std::filesystem::path> paths,
                                                                       FolderMode mode = FolderMode::Files) {
    return store_.stage_paths(kOwner, kThread, paths, mode);
  }
  // Owner and thread can be overridden to claim as somebody else or from another thread.
  std::expected<AttachmentClaim, AttachmentError> claim(std::vector<core::Uuid> ids, std::string_view owner = kOwner,
                                                        const core::Uuid& thread = kThread) {
    return store_.claim(owner, thread, ids);
  }
  std::filesystem::path content_of(const ChatAttachmentView& view) const {
    return store_.resource_root(view.resource_id) / "content" / view.display_name;
  }
};

// The chat thread tables of a real main database, and the sweep's query
// over them.
class ThreadTables {
 public:
  explicit ThreadTables(const std::filesystem::path& file) : database_(open(file)) {}

  void store_live(const core::Uuid& thread, std::string_view payload) {
    run("INSERT OR REPLACE INTO chat_threads (id, profile_id, updated_at_unix_ms, payload) VALUES (?1, NULL, 1, ?2)",
        thread, payload);
  }
  // Keeps ?1 and ?2 in the same roles as the live insert, so run() can bind both. The revision is
  // filler; query() reads only the id and the payload.
  void store_archived(const core::Uuid& thread, std::string_view payload) {
    run("INSERT OR REPLACE INTO archived_chat_threads (id, profile_id, schema_version, archived_at_unix_ms, revision, "
        "payload) VALUES (?1, NULL, 1, 1, '" +
            std::string(64, 'a') + "', ?2)",
        thread, payload);
  }

  // The returned function captures this object, which must outlive it. An empty answer means the
  // database could not be asked; false means that neither table mentions the id.
  AttachmentReferenceQuery query() const {
    return [this](core::Uuid thread, core::Uuid id) -> std::optional<bool> {
      auto guard = database_.read_lock();
      if (!guard) return std::nullopt;
      // instr gives the position of the id in the text, counted from 1, or 0 when it is absent, so
      // a mention anywhere in the payload counts.
      auto statement = (*guard)->prepare(
          "SELECT EXISTS(SELECT 1 FROM chat_threads WHERE id=?1 AND instr(CAST(payload AS TEXT),?2)>0) OR "
          "EXISTS(SELECT 1 FROM archived_chat_threads WHERE id=?1 AND instr(CAST(payload AS TEXT),?2)>0)");
      if (!statement || !statement->bind_all(thread, id)) return std::nullopt;
      auto found = statement->single_int64();
      if (!found) return std::nullopt;
      return *found != 0;
    };
  }

 private:
  static persistence::Database open(const std::filesystem::path& file) {
    auto database = persistence::Database::open(file);
    // Throws because GoogleTest's fatal assertions need a function returning void, and this one
    // returns the database.
    if (!database) throw std::runtime_error("the test database did not open: " + database.error().detail());
    return std::move(*database);
  }
  // A failed ASSERT leaves only this function: the test is marked as failed, but its next
  // statements still run.
  void run(const std::string& sql, const core::Uuid& thread, std::string_view payload) {
    auto guard = database_.lock();
    ASSERT_TRUE(guard.has_value());
    auto statement = (*guard)->prepare(sql);
    ASSERT_TRUE(statement.has_value()) << statement.error().detail();
    ASSERT_TRUE(statement->bind_all(thread, persistence::Blob{payload}).has_value());
    auto done = statement->run();
    ASSERT_TRUE(done.has_value()) << done.error().detail();
  }

  persistence::Database database_;
};

}  // namespace vz::chat::testing
