// The chats source built from the older application's chat archive. The
// user's database is never opened: its snapshot is written to a fresh
// private folder (without the -shm index, which SQLite rebuilds from the
// copied log), that copy is opened read-write without creating anything,
// made query-only with untrusted schema objects switched off, read inside
// one deferred transaction that is rolled back, closed, and the folder
// removed on every path.

#include <cstdlib>

#include <fcntl.h>
#include <memory>

#include <sqlite3.h>

#include "import/profile_folder/legacy_import_sources.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::import {
namespace {

using Kind = LegacyImportFailureKind;

constexpr std::int64_t kMaxArchiveRows = 4'096;
// 64 MiB, used both for the sum of all payloads and for the largest one.
constexpr std::int64_t kMaxArchivePayloadBytes = 67'108'864;
// One byte below 64 MiB, which leaves room for the closing bracket: the finished array is at most
// 67,108,864 bytes.
constexpr std::size_t kMaxArchiveChatsText = 67'108'863;

std::unexpected<LegacyImportFailure> archive_failure(Kind kind) { return std::unexpected(LegacyImportFailure{kind, {}}); }

// A private folder under the system's temporary folder, removed with this.
class PrivateScratch {
 public:
  static ImportResult<PrivateScratch> create() {
    std::error_code error;
    // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards. The
    // error is tested first, so no folder is made when the temporary path is unknown.
    std::string pattern = (std::filesystem::temp_directory_path(error) / "velmora-legacy-import-XXXXXX").string();
    if (error || ::mkdtemp(pattern.data()) == nullptr) return archive_failure(Kind::Unavailable);
    // Ownership starts before hardening, so a folder that cannot be hardened is removed on the way
    // out.
    PrivateScratch scratch(pattern);
    if (!core::harden_private_path(scratch.path_, core::PathKind::Directory, core::MissingPolicy::Refuse)) {
      return archive_failure(Kind::Unavailable);
    }
    return scratch;
  }
  // The source is left with an empty path, which its destructor takes as nothing to remove.
  // Without that, returning the scratch by move would delete the folder still in use.
  PrivateScratch(PrivateScratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateScratch& operator=(PrivateScratch&&) = delete;
  ~PrivateScratch() {
    if (path_.empty()) return;
    // A destructor must not throw, so a failed removal is dropped.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateScratch(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The copy lives only while it is read and is removed afterwards: written
// owner-only and new, but not flushed to disk, which would only wait for
// the disk.
bool write_scratch_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes an existing name fail instead of being overwritten, and 0600 limits the file to
  // its owner from the moment it exists.
  auto fd = core::open_no_follow(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  return fd && core::write_all(fd->get(), bytes);
}

struct CloseDatabase {
  void operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* handle) const { sqlite3_finalize(handle); }
};
using DatabaseHandle = std::unique_ptr<sqlite3, CloseDatabase>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Gives an empty handle when the SQL does not compile, for instance because a table is missing;
// each caller chooses the failure kind for that.
StatementHandle prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return StatementHandle(nullptr);
  return StatementHandle(statement);
}

ImportResult<DatabaseHandle> open_copy(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a snapshot that holds no chats.sqlite3 fails here instead of
  // yielding a new, empty database.
  const int code = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite usually returns a handle even when opening fails, and it must be closed too, so it is
  // owned before the code is looked at.
  DatabaseHandle db(raw);
  if (code != SQLITE_OK || sqlite3_busy_timeout(db.get(), 1'000) != SQLITE_OK ||
      sqlite3_exec(db.get(), "PRAGMA query_only=ON; PRAGMA trusted_schema=OFF;", nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db.get(), "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return archive_failure(Kind::Internal);
  }
  return db;
}

// A missing table, a missing row and a value of another type all count as Invalid. The value must
// be the text "1"; an integer 1 is refused.
ImportResult<void> check_schema_version(sqlite3* db) {
  StatementHandle query = prepare(db, "SELECT value FROM archive_metadata WHERE key='schema_version'");
  if (!query || sqlite3_step(query.get()) != SQLITE_ROW || sqlite3_column_type(query.get(), 0) != SQLITE_TEXT) {
    return archive_failure(Kind::Invalid);
  }
  // The text is fetched before its length, because fetching may convert the encoding and so change
  // the byte count. The pointer is valid only until the query is stepped or finalized.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 0));
  const std::string_view value(text, static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 0)));
  if (value != "1") return archive_failure(Kind::Invalid);
  return {};
}

// Lets SQLite measure the table before any payload is copied out. COALESCE turns the NULL that sum
// and max give for an empty table into 0, so an empty archive passes.
ImportResult<void> check_sizes(sqlite3* db) {
  StatementHandle query = prepare(
      db, "SELECT count(*), COALESCE(sum(length(payload)),0), COALESCE(max(length(payload)),0) FROM chat_threads");
  if (!query || sqlite3_step(query.get()) != SQLITE_ROW) return archive_failure(Kind::Internal);
  // The limits themselves are allowed: 4,096 rows pass and 4,097 are TooLarge.
  if (sqlite3_column_int64(query.get(), 0) > kMaxArchiveRows ||
      sqlite3_column_int64(query.get(), 1) > kMaxArchivePayloadBytes ||
      sqlite3_column_int64(query.get(), 2) > kMaxArchivePayloadBytes) {
    return archive_failure(Kind::TooLarge);
  }
  return {};
}

// A payload is one JSON object whose `id` is the row's id.
ImportResult<void> check_payload(std::string_view payload, const core::Uuid& row_id) {
  const std::size_t first = payload.find_first_not_of(" \t\n\r");
  // An empty or blank payload, or one that starts with anything but an object, is refused before
  // the cost of parsing.
  if (first == std::string_view::npos || payload[first] != '{') return archive_failure(Kind::Invalid);
  // With repeated members the last one wins, so the last `id` is the one compared. A payload may
  // nest 64 deep, which becomes 65 once it sits in the array, so a reader of the joined text has
  // to allow one level more.
  auto parsed = core::parse_json(payload, {.max_bytes = payload.size(), .max_depth = 64,
                                           .duplicates = core::DuplicateMembers::KeepLast});
  if (!parsed || !parsed->is_object()) return archive_failure(Kind::Invalid);
  const auto id = parsed->find("id");
  if (id == parsed->end() || !id->is_string()) return archive_failure(Kind::Invalid);
  const auto payload_id = core::Uuid::parse(id->get_ref<const std::string&>());
  // The ids are compared as parsed values, not as text.
  if (!payload_id || *payload_id != row_id) return archive_failure(Kind::Invalid);
  return {};
}

// Joins the payloads into one JSON array, in id order so that the same archive gives the same
// text. No rows give "[]".
ImportResult<std::string> chats_array(sqlite3* db) {
  StatementHandle rows = prepare(db, "SELECT id, payload FROM chat_threads ORDER BY id");
  if (!rows) return archive_failure(Kind::Internal);
  std::string text = "[";
  bool first = true;
  for (;;) {
    const int step = sqlite3_step(rows.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return archive_failure(Kind::Internal);
    // The types are tested before the columns are read, since reading a column as another type
    // would make SQLite convert it.
    if (sqlite3_column_type(rows.get(), 0) != SQLITE_TEXT || sqlite3_column_type(rows.get(), 1) != SQLITE_BLOB) {
      return archive_failure(Kind::Internal);
    }
    const std::string_view id(reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 0)),
                              static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 0)));
    // Both views point into memory SQLite owns until the next step, so the payload has to be
    // checked and appended within this pass. A zero-length blob gives an empty view, which
    // check_payload refuses.
    const std::string_view payload(static_cast<const char*>(sqlite3_column_blob(rows.get(), 1)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 1)));
    if (!core::is_valid_utf8(id)) return archive_failure(Kind::Internal);
    const auto row_id = core::Uuid::parse(id);
    if (!row_id) return archive_failure(Kind::Invalid);
    VZ_TRY(check_payload(payload, *row_id));
    if (!first) text += ',';
    first = false;
    // The payload is copied byte for byte, not written out anew, so its spacing, number forms and
    // repeated members survive.
    text.append(payload);
    // The opening bracket and the commas count here too, so payloads that together just meet the
    // limit in check_sizes can still be too large at this point.
    if (text.size() > kMaxArchiveChatsText) return archive_failure(Kind::TooLarge);
  }
  text += ']';
  return text;
}

}  // namespace

ImportResult<std::string> legacy_archive_chats(const LegacyArchiveSnapshot& snapshot) {
  // Declared before the database handle and so destroyed after it: the copy is closed before its
  // folder is removed.
  auto scratch = VZ_TRY(PrivateScratch::create());
  for (const LegacyArchiveFile& file : snapshot) {
    if (file.name == "chats.sqlite3-shm") continue;
    // Files are created only when new, so a name that occurs twice in the snapshot ends as
    // Unavailable.
    if (!write_scratch_file(scratch.path() / file.name, file.bytes)) return archive_failure(Kind::Unavailable);
  }
  auto db = VZ_TRY(open_copy(scratch.path() / "chats.sqlite3"));
  // The result owns its text or its failure, so the rollback below runs either way and cannot
  // disturb it.
  auto text = legacy_archive_chats_in(db.get());
  sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  return text;
}

// Starts no transaction itself. The caller must hold one open, so that the version, the sizes and
// the rows all come from the same state.
ImportResult<std::string> legacy_archive_chats_in(sqlite3* archive) {
  VZ_TRY(check_schema_version(archive));
  VZ_TRY(check_sizes(archive));
  return chats_array(archive);
}

}  // namespace vz::import
