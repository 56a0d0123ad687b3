/*
 * Notification history and notification settings are turned into JSON text here, stored as one
 * document each under its own key, and turned back into domain values on load. Loading goes
 * through load_settings_document, which gets a rules table, a fallback value and a decoder from
 * this code; the history is then adjusted in memory before it is returned. Saving checks limits or
 * the schema version, builds the text, and only then locks the database to write. The synchronous
 * functions do the work under that lock, and the awaitable overloads at the end hand the same
 * functions to a PersistenceService.
 */
#include "persistence/notification_store.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "domain/value_json.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"

namespace vz::persistence {

using domain::AppNotificationRecord;
using domain::NotificationPreferences;

namespace {

constexpr SettingsDocumentRules kArchiveRules{
    .current_version = kNotificationArchiveVersion,
    .future_notice = {"future_notification_archive",
                      "Notifications were written by a newer Velmora build and are read-only here."},
    .recovered_notice = {"notification_archive_recovered",
                         "Notifications could not be read. Velmora preserved them for recovery."},
    .quarantine_reason = "invalid_notification_archive",
    .newer = NewerDocuments::ShownReadOnly,
};

constexpr SettingsDocumentRules kPreferencesRules{
    .current_version = NotificationPreferences::kSchemaVersion,
    .future_notice = {"future_notification_preferences",
                      "Notification settings were created by a newer build and are read-only."},
    .recovered_notice = {"notification_preferences_recovered",
                         "Notification settings were damaged. Velmora loaded the defaults."},
    .quarantine_reason = "invalid_notification_preferences",
};

// Member names the record reader is told about. "threadID" and "createdAt" stay listed because
// read_target and read_created_at still fall back to them, although new records write both as
// null.
constexpr std::string_view kRecordFields[] = {
    "id",   "runID",       "target",     "profileID",       "threadID",  "routineID", "outcome",
    "kind", "requestKind", "resolution", "createdAtUnixMs", "createdAt", "isRead"};

AppError history_too_large() { return AppError::invalid_request("The notification history is too large."); }

// The index of `value` among `names` when it is one of them as a string.
std::optional<std::size_t> word_index(const core::Json* value, std::span<const std::string_view> names) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (text == names[i]) return i;
  }
  return std::nullopt;
}

// Seconds as older builds wrote them, in whole milliseconds: rounded,
// saturating at the ends of the range.
std::int64_t milliseconds_from_seconds(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
  // which is undefined for it.
  if (std::isnan(ms)) return 0;
  // The bound is 2^63, one above the largest int64, which a double cannot hold exactly. Using >=
  // therefore stops the first value that would overflow the cast. For ordinary input, 1.2345
  // seconds becomes 1234.5 and rounds away from zero to 1235.
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// A non-null "target" decides the result alone: if it is malformed the answer is nullopt, with no
// second try through "threadID". The caller rejects a record for which this returns nullopt.
std::optional<domain::NotificationTarget> read_target(core::JsonObjectReader& reader) {
  const core::Json* target = reader.member("target");
  if (target != nullptr && !target->is_null()) {
    auto read = domain::read_notification_target(*target, reader.member_path("target"));
    if (!read) return std::nullopt;
    return *read;
  }
  // Older builds named only the chat thread.
  const core::Json* thread = reader.member("threadID");
  if (thread == nullptr || thread->is_null()) return std::nullopt;
  auto id = domain::read_uuid(*thread, reader.member_path("threadID"));
  if (!id) return std::nullopt;
  return domain::NotificationTarget{domain::AgentRunSource::AgentChat, *id};
}

// Whole milliseconds win over the older seconds value when both are given. With only "createdAt":
// 12.25, the result is 12250.
std::optional<std::int64_t> read_created_at(core::JsonObjectReader& reader) {
  if (auto ms = reader.optional_integer_as<std::int64_t>("createdAtUnixMs")) return ms;
  if (auto seconds = reader.optional_number("createdAt")) return milliseconds_from_seconds(*seconds);
  return std::nullopt;
}

// The stored version is ignored, because the reader does not depend on it: it skips unknown
// members and accepts the older field forms whatever the version.
std::optional<std::vector<AppNotificationRecord>> decode_archive(std::uint16_t, std::string_view text) {
  return read_notification_archive_text(text);
}

// A restart ended every run that was still asking for input.
void settle_abandoned_requests(std::vector<AppNotificationRecord>& records) {
  for (AppNotificationRecord& record : records) {
    if (record.is_open_input_request()) {
      record.resolution = domain::InputRequestResolution::Abandoned;
      record.is_read = true;
    }
  }
}

// The version that counts here is the one inside the JSON, not the argument. Text that parses but
// carries another schema_version is refused just like unreadable text.
std::optional<NotificationPreferences> decode_preferences(std::uint16_t, std::string_view text) {
  auto preferences =
      domain::read_json_text<NotificationPreferences>(text, [](const core::Json& value, const std::string& path) {
        return domain::read_notification_preferences(value, path);
      });
  if (!preferences || preferences->schema_version != NotificationPreferences::kSchemaVersion) return std::nullopt;
  return *preferences;
}

}  // namespace

// Writes the form read_archived_record accepts, so the two must change together. The reader needs
// a target, an outcome and a creation time, so a record must have a target to survive being saved
// and loaded.
core::Json archived_record_json(const AppNotificationRecord& record) {
  const auto* asking = std::get_if<AppNotificationRecord::NeedsInput>(&record.kind);
  core::Json out = core::Json::object();
  out["id"] = domain::uuid_json(record.id);
  out["runID"] = domain::uuid_json(record.run_id);
  out["target"] = record.target ? domain::to_json(*record.target) : core::Json(nullptr);
  out["profileID"] = domain::optional_uuid_json(record.profile_id);
  out["threadID"] = nullptr;
  out["routineID"] = domain::optional_uuid_json(record.routine_id);
  // An input request has no outcome of its own, but the reader rejects records without a known
  // one, so "failed" fills the place. On reading, "kind" is checked first and the filler is
  // dropped. The std::get is reached only when the record is not NeedsInput.
  out["outcome"] = asking != nullptr ? std::string_view("failed")
                                     : domain::name(std::get<AppNotificationRecord::Settled>(record.kind).outcome);
  out["kind"] = asking != nullptr ? "needsInput" : "settled";
  out["requestKind"] = asking != nullptr ? core::Json(domain::name(asking->request_kind)) : core::Json(nullptr);
  out["resolution"] = record.resolution ? core::Json(domain::name(*record.resolution)) : core::Json(nullptr);
  out["createdAtUnixMs"] = record.created_at_unix_ms;
  out["createdAt"] = nullptr;
  out["isRead"] = record.is_read;
  return out;
}

std::optional<AppNotificationRecord> read_archived_record(const core::Json& value) {
  // The position of a word in these three lists is cast straight to the matching enum, so their
  // order must follow the enumerators. "cancelled", for example, gives index 2 and becomes the
  // outcome with value 2. Reordering either side would silently change the meaning of stored
  // records.
  static constexpr std::string_view kOutcomes[] = {"completed", "failed", "cancelled"};
  static constexpr std::string_view kRequestKinds[] = {"toolApproval", "question"};
  static constexpr std::string_view kResolutions[] = {"answered", "attended", "runSettled", "abandoned"};
  core::JsonObjectReader reader(value, "$", "AppNotificationRecordWire", kRecordFields);
  AppNotificationRecord record;
  record.id = domain::uuid_member(reader, "id");
  record.run_id = domain::uuid_member(reader, "runID");
  record.target = read_target(reader);
  record.profile_id = domain::optional_uuid_member(reader, "profileID");
  record.routine_id = domain::optional_uuid_member(reader, "routineID");
  const auto outcome = word_index(reader.member("outcome"), kOutcomes);
  const core::Json* kind = reader.member("kind");
  // Only the exact string "needsInput" selects a request. A missing or different kind is read as a
  // settled run if the outcome is known, so a record with just "outcome": "completed" still loads.
  if (kind != nullptr && *kind == "needsInput") {
    const auto request = word_index(reader.member("requestKind"), kRequestKinds);
    // An unrecognised request kind is kept as Unknown instead of failing the record, since one
    // failed record would reject the whole archive.
    record.kind = AppNotificationRecord::NeedsInput{request ? static_cast<domain::InputRequestKind>(*request)
                                                            : domain::InputRequestKind::Unknown};
  } else if (outcome) {
    record.kind = AppNotificationRecord::Settled{static_cast<domain::AgentRunOutcome>(*outcome)};
  }
  if (const auto resolution = word_index(reader.member("resolution"), kResolutions)) {
    record.resolution = static_cast<domain::InputRequestResolution>(*resolution);
  }
  const auto created_at = read_created_at(reader);
  record.is_read = reader.boolean("isRead");
  // Members are read first and judged together here. Unknown members are tolerated, while a
  // missing target, outcome or creation time rejects the record. An unrecognised resolution is no
  // error and is just left unset.
  if (!reader.finish(core::UnknownMembers::Ignore) || !record.target || !outcome || !created_at) return std::nullopt;
  record.created_at_unix_ms = *created_at;
  return record;
}

// All or nothing: a single unreadable record makes the whole text unreadable, so no partial
// history is returned. An empty "records" array is valid and gives an empty vector, which differs
// from nullopt.
std::optional<std::vector<AppNotificationRecord>> read_notification_archive_text(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::nullopt;
  static constexpr std::string_view kFields[] = {"schemaVersion", "records"};
  core::JsonObjectReader reader(*parsed, "$", "AppNotificationArchive", kFields);
  // Read so that finish can judge it; the value itself is not used.
  reader.integer("schemaVersion");
  const core::Json* list = reader.array("records");
  // Must stay ahead of the loop, which dereferences `list` without a check of its own.
  if (!reader.finish(core::UnknownMembers::Ignore)) return std::nullopt;
  std::vector<AppNotificationRecord> records;
  for (const core::Json& element : *list) {
    auto record = read_archived_record(element);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

DbResult<NotificationArchiveLoad> load_notification_archive(Connection& writer, std::int64_t now_unix_ms) {
  auto loaded = load_settings_document(writer, kNotificationArchiveKey, kArchiveRules,
                                       std::vector<AppNotificationRecord>{}, decode_archive);
  if (!loaded) return loaded;
  // Requests are settled before retain_records runs, so it sees them as abandoned and read. Both
  // steps change only the loaded value; the stored document stays as it was until a save.
  settle_abandoned_requests(loaded->value);
  loaded->value = domain::retain_records(std::move(loaded->value), now_unix_ms);
  return loaded;
}

// Takes the lock and the current time for the overload above, which expects a connection the
// caller already holds.
DbResult<NotificationArchiveLoad> load_notification_archive(const Database& database) {
  auto writer = database.lock();
  if (!writer) return std::unexpected(writer.error());
  return load_notification_archive(**writer, now_unix_ms());
}

DbResult<void> save_notification_archive(const Database& database, const std::vector<AppNotificationRecord>& records) {
  // The count is checked before any JSON is built or the lock is taken, so an oversized history
  // costs little to refuse.
  if (records.size() > domain::kMaxNotificationRecords) return std::unexpected(history_too_large());
  core::Json list = core::Json::array();
  for (const AppNotificationRecord& record : records) list.push_back(archived_record_json(record));
  core::Json document = core::Json::object();
  document["schemaVersion"] = kNotificationArchiveVersion;
  document["records"] = std::move(list);
  const std::string text = core::write_json(document);

  auto writer = database.lock();
  if (!writer) return std::unexpected(writer.error());
  // A newer archive is refused before the size of this one matters.
  if (auto newer = refuse_newer_document(**writer, kNotificationArchiveKey, kNotificationArchiveVersion); !newer) {
    return newer;
  }
  // A second limit, on the bytes of the finished text, since a permitted number of records can
  // still be too long. Text of exactly the maximum size passes.
  if (text.size() > kMaxNotificationArchiveBytes) return std::unexpected(history_too_large());
  // The lock taken above is still held, so the version check and this write use the same locked
  // connection.
  return upsert_document(**writer, kNotificationArchiveKey, kNotificationArchiveVersion, text);
}

DbResult<NotificationPreferencesLoad> load_notification_preferences(const Database& database) {
  auto writer = database.lock();
  if (!writer) return std::unexpected(writer.error());
  return load_settings_document(**writer, kNotificationPreferencesKey, kPreferencesRules, NotificationPreferences{},
                                decode_preferences);
}

DbResult<void> save_notification_preferences(const Database& database, const NotificationPreferences& preferences) {
  // Refuses what decode_preferences would not accept back, before the database is touched.
  if (preferences.schema_version != NotificationPreferences::kSchemaVersion) {
    return std::unexpected(AppError::invalid_request("Notification settings are invalid."));
  }
  const std::string text = core::write_json(domain::to_json(preferences));
  auto writer = database.lock();
  if (!writer) return std::unexpected(writer.error());
  return save_settings_document(**writer, kNotificationPreferencesKey, NotificationPreferences::kSchemaVersion, text);
}

boost::asio::awaitable<DbResult<NotificationArchiveLoad>> load_notification_archive(PersistenceService service) {
  // The argument type picks the synchronous overload that takes a Database, not this coroutine.
  auto body = [](const Database& database) { return load_notification_archive(database); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

// The records are taken by value because the coroutine may start after the caller's own vector is
// gone. They then move into the closure, which owns them while the save runs.
boost::asio::awaitable<DbResult<void>> save_notification_archive(PersistenceService service,
                                                                 std::vector<AppNotificationRecord> records) {
  auto body = [records = std::move(records)](const Database& database) {
    return save_notification_archive(database, records);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<NotificationPreferencesLoad>> load_notification_preferences(
    PersistenceService service) {
  auto body = [](const Database& database) { return load_notification_preferences(database); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<void>> save_notification_preferences(PersistenceService service,
                                                                     NotificationPreferences preferences) {
  // Captures a copy, so the work does not refer back to the coroutine's parameter.
  auto body = [preferences](const Database& database) { return save_notification_preferences(database, preferences); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
