// libFuzzer target for the Mac app migration's chat archive (cmake --preset
// fuzz; scripts/fuzz runs it): the archive opened as the migration opens its
// staged copy, every row read and converted as the chats item converts it.
// When the first byte is even the rest is the database file itself, loaded
// into memory; when it is odd the rest is split at 0xFF bytes (which UTF-8
// never holds) into the schema version's value and then triples of a row's
// id, update time and payload (bit 1 of the first byte stores the payloads
// as text instead of blobs). Besides not crashing, the promises checked
// are: the archive lists each row once; a converted thread keeps the id of
// its document, validates, and reads back from its stored payload as the
// same thread.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/chat/chat_thread.hpp"
#include "import/legacy_swift_migration/chat_items/chat_archive.hpp"
#include "libs/core/json/json.hpp"
#include "tests/support/fuzz_check.hpp"
#include "tests/support/fuzz_database.hpp"

using vz::testing::fuzz_check;
using vz::testing::bind_text;
using vz::testing::FuzzDatabase;
namespace core = vz::core;
namespace chats = vz::import::legacy_swift_migration::chats;

namespace {

core::Uuid uuid(std::string_view text) { return *core::Uuid::parse(text); }

// The journal's maps as a run that carried one Agent, one routine and one
// workspace would hold them.
const chats::ChatConversionContext& context() {
  static const chats::ChatConversionContext made{
      .home = "/home/ada",
      .existing_agents = {uuid("a0000000-0000-4000-8000-000000000001")},
      .agent_ids = {{uuid("b0000000-0000-4000-8000-000000000001"), uuid("a0000000-0000-4000-8000-000000000001")}},
      .routine_ids = {{uuid("c0000000-0000-4000-8000-000000000001"), uuid("d0000000-0000-4000-8000-000000000001")}},
      .workspace_ids = {{"/home/ada/code/app", uuid("e0000000-0000-4000-8000-000000000001")}}};
  return made;
}

FuzzDatabase built(const std::vector<std::string_view>& pieces, bool text_payloads) {
  FuzzDatabase db = vz::testing::empty_database();
  if (!db ||
      !vz::testing::run_sql(db.get(),
                            "CREATE TABLE archive_metadata(key TEXT PRIMARY KEY, value);"
                            "CREATE TABLE chat_threads(id TEXT PRIMARY KEY, updated_at INTEGER, payload BLOB);")) {
    return nullptr;
  }
  vz::testing::store_archive_version(db.get(), pieces[0]);
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(db.get(), "INSERT INTO chat_threads VALUES (?1, ?2, ?3)", -1, &row, nullptr);
  for (std::size_t i = 1; i + 2 < pieces.size(); i += 3) {
    bind_text(row, 1, pieces[i]);
    bind_text(row, 2, pieces[i + 1]);
    if (text_payloads) {
      bind_text(row, 3, pieces[i + 2]);
    } else {
      sqlite3_bind_blob(row, 3, pieces[i + 2].data(), static_cast<int>(pieces[i + 2].size()), SQLITE_TRANSIENT);
    }
    sqlite3_step(row);
    sqlite3_reset(row);
  }
  sqlite3_finalize(row);
  return db;
}

void read_row(chats::ChatArchive& archive, std::int64_t rowid) {
  auto [outcome, tally] = chats::read_archive_row(archive, rowid, context());
  const auto* thread = std::get_if<vz::domain::ChatThread>(&outcome);
  if (thread == nullptr) return;
  fuzz_check(thread->validate_scoped().has_value());
  const auto payload = chats::read_payload(archive.connection.get(), rowid);
  fuzz_check(payload.has_value());
  const auto document = core::parse_json(*payload, {.max_bytes = payload->size(), .max_depth = 128});
  fuzz_check(document && document->is_object());
  const core::Json* id = core::find_member(*document, "id");
  fuzz_check(id != nullptr && id->is_string() && core::Uuid::parse(id->get<std::string>()) == thread->id);
  auto stored = vz::domain::read_chat_thread(vz::domain::to_json(*thread));
  fuzz_check(stored.has_value() && *stored == *thread);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  FuzzDatabase db = data[0] % 2 == 0 ? vz::testing::database_of_file(rest)
                                     : built(vz::testing::pieces_between_ff(rest), (data[0] & 2) != 0);
  if (!db || !vz::testing::run_sql(db.get(), "PRAGMA query_only=ON; PRAGMA trusted_schema=OFF;")) return 0;
  auto archive = chats::read_archive(chats::ArchiveConnection(db.release()));
  if (!archive) return 0;
  std::set<std::int64_t> listed;
  for (const chats::ArchiveRow& row : (*archive)->rows) {
    fuzz_check(listed.insert(row.rowid).second);
    if (!row.oversized) read_row(**archive, row.rowid);
  }
  return 0;
}
