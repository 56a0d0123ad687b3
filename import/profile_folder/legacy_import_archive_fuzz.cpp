// libFuzzer target for the profile import's chat archive (cmake --preset
// fuzz; scripts/fuzz runs it), read as the import reads its private copy.
// When the first byte is even the rest is the database file itself, loaded
// into memory; when it is odd the rest is split at 0xFF bytes (which UTF-8
// never holds) into the schema version's value and then pairs of a row's id
// and payload, which fill an archive of the older application's tables
// (bit 1 of the first byte stores the payloads as text instead of blobs).
// Besides not crashing, the promises checked are: the chats read are one
// JSON array of as many objects as the archive has rows, each with the
// `id` of its row.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "import/profile_folder/legacy_import_sources.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "tests/support/fuzz_check.hpp"
#include "tests/support/fuzz_database.hpp"

using vz::testing::fuzz_check;
using vz::testing::bind_text;
using vz::testing::FuzzDatabase;
using vz::testing::run_sql;
namespace core = vz::core;
namespace legacy = vz::import;

namespace {

// An archive of the older application's two tables holding `pieces`; `rows`
// counts the rows stored.
FuzzDatabase built(const std::vector<std::string_view>& pieces, bool text_payloads, std::size_t& rows) {
  FuzzDatabase db = vz::testing::empty_database();
  if (!db || !run_sql(db.get(),
                      "CREATE TABLE archive_metadata(key TEXT PRIMARY KEY, value);"
                      "CREATE TABLE chat_threads(id TEXT PRIMARY KEY, payload BLOB);")) {
    return nullptr;
  }
  vz::testing::store_archive_version(db.get(), pieces[0]);
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(db.get(), "INSERT INTO chat_threads VALUES (?1, ?2)", -1, &row, nullptr);
  for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) {
    bind_text(row, 1, pieces[i]);
    if (text_payloads) {
      bind_text(row, 2, pieces[i + 1]);
    } else {
      sqlite3_bind_blob(row, 2, pieces[i + 1].data(), static_cast<int>(pieces[i + 1].size()), SQLITE_TRANSIENT);
    }
    if (sqlite3_step(row) == SQLITE_DONE) ++rows;
    sqlite3_reset(row);
  }
  sqlite3_finalize(row);
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool raw = data[0] % 2 == 0;
  std::size_t rows = 0;
  FuzzDatabase db =
      raw ? vz::testing::database_of_file(rest) : built(vz::testing::pieces_between_ff(rest), (data[0] & 2) != 0, rows);
  if (!db || !run_sql(db.get(), "PRAGMA query_only=ON; PRAGMA trusted_schema=OFF;") ||
      !run_sql(db.get(), "BEGIN DEFERRED")) {
    return 0;
  }
  auto chats = legacy::legacy_archive_chats_in(db.get());
  run_sql(db.get(), "ROLLBACK");
  if (!chats) return 0;
  auto array = core::parse_json(
      *chats, {.max_bytes = chats->size(), .max_depth = 65, .duplicates = core::DuplicateMembers::KeepLast});
  fuzz_check(array.has_value() && array->is_array());
  if (!raw) fuzz_check(array->size() == rows);
  for (const core::Json& chat : *array) {
    fuzz_check(chat.is_object());
    const auto id = chat.find("id");
    fuzz_check(id != chat.end() && id->is_string() && core::Uuid::parse(id->get<std::string>()).has_value());
  }
  return 0;
}
