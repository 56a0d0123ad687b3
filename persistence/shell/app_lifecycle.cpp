/*
 * Keeps one row in the documents table that tells how the previous run ended. A record is
 * validated, written as compact JSON and upserted under a fixed key. Taking it back reads and
 * deletes the row first and judges the text afterwards, so an unusable record is gone too. The
 * awaitable functions pass the same `write` and `take` to the service, while the blocking one
 * locks the database itself.
 */
#include "persistence/shell/app_lifecycle.hpp"

#include <utility>

#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence::app_lifecycle {
namespace {

namespace codec = core::codec;
using domain::AppExitIntent;

// These names are stored in the row, so changing one makes records already written with it
// unreadable.
constexpr std::pair<AppExitIntent, std::string_view> kIntentNames[] = {
    {AppExitIntent::Detach, "detach"},   {AppExitIntent::EndSessions, "endSessions"}, {AppExitIntent::Update, "update"},
    {AppExitIntent::Restart, "restart"}, {AppExitIntent::External, "external"},
};
constexpr auto kIntent = codec::enumeration(kIntentNames);

// The members marked as defaulted may be missing, which has to match what `to_json_text` leaves
// out.
constexpr auto kRecord = codec::record<AppLifecycleRecord>(
    "AppLifecycleRecord", codec::field("schemaVersion", &AppLifecycleRecord::schema_version),
    codec::field("clean", &AppLifecycleRecord::clean), codec::field("intent", &AppLifecycleRecord::intent, kIntent),
    codec::field("appVersion", &AppLifecycleRecord::app_version),
    codec::field("atUnixMs", &AppLifecycleRecord::at_unix_ms),
    codec::field("inProcessEnded", &AppLifecycleRecord::in_process_ended).defaulted(),
    codec::field("bootId", &AppLifecycleRecord::boot_id),
    codec::field("agentsKeptRunning", &AppLifecycleRecord::agents_kept_running).defaulted());

// Whether a document names a boot at all, null included: the first version
// had no such member.
struct BootIdPresence {
  bool present = false;
};
// The reader answers true for any value, so `"bootId":null` counts as present, while a missing
// member keeps the default false. `kRecord` gives no boot id in both cases and cannot tell them
// apart. Unknown members are ignored because a whole record is read for this one member.
constexpr auto kBootIdPresence = codec::record<BootIdPresence>(
    "AppLifecycleBootIdPresence", {.unknown = core::UnknownMembers::Ignore},
    codec::field("bootId", &BootIdPresence::present,
                 codec::custom<bool>(
                     [](const core::Json&, const std::string&) -> std::expected<bool, core::JsonError> { return true; },
                     [](bool) { return core::Json(nullptr); }))
        .defaulted());

// The cast makes length() count bytes; on text it would count characters and let a longer document
// through. An oversized text is not copied out of the database, but its row still comes back.
constexpr std::string_view kTake =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json ELSE '' END "
    "FROM documents WHERE key=?1";
constexpr std::string_view kDelete = "DELETE FROM documents WHERE key=?1";

bool is_c1_or_c0(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

// Counts scalars, not bytes, so 64 two-byte letters pass. The UTF-8 check is separate from the
// walk over the scalars.
bool valid_text(std::string_view text) {
  std::size_t count = 0;
  bool clean = true;
  core::for_each_scalar(text, [&](char32_t scalar) {
    ++count;
    if (is_c1_or_c0(scalar)) clean = false;
  });
  return clean && count >= 1 && count <= kMaxTextScalars && core::is_valid_utf8(text);
}

// The version in the row and the one in the text must agree, so a row marked 2 holding
// `"schemaVersion":1` is dropped. Version 1 may not name a boot. The record is raised to 2 before
// `valid()` runs, since that accepts 2 only.
std::optional<AppLifecycleRecord> usable_record(std::int64_t row_version, const std::optional<std::string>& text) {
  if (row_version != 1 && row_version != 2) return std::nullopt;
  auto parsed = core::parse_json(text.value_or(""), {.max_bytes = kReadCap, .max_depth = 4});
  if (!parsed) return std::nullopt;
  auto record = kRecord.read(*parsed, "$");
  if (!record || record->schema_version != row_version) return std::nullopt;
  if (row_version == 1 && kBootIdPresence.read(*parsed).value_or(BootIdPresence{}).present) return std::nullopt;
  record->schema_version = 2;
  if (!record->valid()) return std::nullopt;
  return std::move(*record);
}

}  // namespace

// Does not promise a valid record: an empty version or one with a control character is kept, and
// `write` refuses it later. A clock before 1970 is stored as 0.
AppLifecycleRecord AppLifecycleRecord::make(bool clean, AppExitIntent intent, std::string_view app_version,
                                            const std::optional<std::string>& boot_id) {
  AppLifecycleRecord record;
  record.clean = clean;
  record.intent = intent;
  record.app_version = std::string(core::clip_scalars(app_version, kMaxTextScalars));
  record.at_unix_ms = core::SystemClock().now_unix_ms();
  if (record.at_unix_ms < 0) record.at_unix_ms = 0;
  if (boot_id && !boot_id->empty() && *boot_id != "unknown") record.boot_id = boot_id;
  return record;
}

bool AppLifecycleRecord::valid() const {
  return schema_version == 2 && valid_text(app_version) && (!boot_id || valid_text(*boot_id));
}

std::string to_json_text(const AppLifecycleRecord& record) {
  core::Json json{{"schemaVersion", record.schema_version},
                  {"clean", record.clean},
                  {"intent", kIntent.write(record.intent)},
                  {"appVersion", record.app_version},
                  {"atUnixMs", record.at_unix_ms}};
  if (record.in_process_ended) json["inProcessEnded"] = true;
  if (record.boot_id) json["bootId"] = *record.boot_id;
  if (record.agents_kept_running != 0) json["agentsKeptRunning"] = record.agents_kept_running;
  return json.dump();
}

DbResult<void> write(Connection& writer, const AppLifecycleRecord& record) {
  if (!record.valid()) return std::unexpected(AppError::persisted_data_invalid());
  return upsert_document(writer, kKey, record.schema_version, to_json_text(record));
}

// The values are copied into `row` and the query is reset before the delete runs. The delete runs
// even when no row was found. An unusable text is not an error, so the caller's transaction still
// commits the removal.
DbResult<std::optional<AppLifecycleRecord>> take(Connection& writer) {
  Statement query = VZ_TRY(writer.prepare(kTake));
  VZ_TRY(query.bind(1, kKey));
  VZ_TRY(query.bind(2, static_cast<std::int64_t>(kReadCap)));
  std::optional<std::pair<std::int64_t, std::optional<std::string>>> row;
  if (VZ_TRY(query.step())) row.emplace(VZ_TRY(query.column_int64(0)), VZ_TRY(query.column_optional_text(1)));
  query.reset();
  Statement remove = VZ_TRY(writer.prepare(kDelete));
  VZ_TRY(remove.bind(1, kKey));
  VZ_TRY(remove.run());
  if (!row) return std::nullopt;
  return usable_record(row->first, row->second);
}

boost::asio::awaitable<DbResult<void>> write_app_lifecycle(PersistenceService service, AppLifecycleRecord record) {
  auto writing = service.write([record = std::move(record)](Connection& writer) { return write(writer, record); });
  co_return co_await std::move(writing);
}

DbResult<void> write_app_lifecycle_blocking(const PersistenceService& service, const AppLifecycleRecord& record) {
  auto guard = VZ_TRY(service.database().lock());
  return write(*guard, record);
}

// The immediate transaction takes the write lock before the read, so no other connection can
// replace the row between the read and the delete. An error in `take` returns before the commit.
boost::asio::awaitable<DbResult<std::optional<AppLifecycleRecord>>> take_app_lifecycle(PersistenceService service) {
  auto taking = service.write([](Connection& writer) -> DbResult<std::optional<AppLifecycleRecord>> {
    Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
    std::optional<AppLifecycleRecord> record = VZ_TRY(take(writer));
    VZ_TRY(transaction.commit());
    return record;
  });
  co_return co_await std::move(taking);
}

}  // namespace vz::persistence::app_lifecycle
