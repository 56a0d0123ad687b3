/*
 * Converts the notification inbox and the notification preferences between domain values and JSON
 * text, and loads and saves both as settings documents. Inbox text is parsed, read into wire
 * structs by the codec tables and turned into domain records by from_wire; saving goes through
 * to_wire and the same tables, so one list of members serves both directions. Loading the inbox
 * also closes open requests for input and applies retention, so the caller may get fewer or
 * different records than the row holds. The Database functions lock the writer and block, and the
 * awaitable functions at the end run those same functions through the persistence service.
 */
#include "persistence/notifications/notification_store.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "domain/value_json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/raw_json_member.hpp"
#include "persistence/row_helpers.hpp"

namespace vz::persistence {

using domain::AppNotificationRecord;
using domain::NotificationPreferences;

namespace {

namespace codec = core::codec;

// A row above version 3 is still decoded and its records shown, with saving refused. A row of
// version 4 with one good record loads that record read-only; one whose text cannot be read loads
// empty and stays in place.
constexpr SettingsDocumentRules kArchiveRules{
    .current_version = kNotificationArchiveVersion,
    .future_notice = {"future_notification_archive",
                      "Notifications were written by a newer Velmora build and are read-only here."},
    .recovered_notice = {"notification_archive_recovered",
                         "Notifications could not be read. Velmora preserved them for recovery."},
    .quarantine_reason = "invalid_notification_archive",
    .newer = NewerDocuments::ShownReadOnly,
};

// Unlike the archive, `newer` keeps its default here: a version 2 row gives the default
// preferences read-only, even when its text would decode.
constexpr SettingsDocumentRules kPreferencesRules{
    .current_version = NotificationPreferences::kSchemaVersion,
    .future_notice = {"future_notification_preferences",
                      "Notification settings were created by a newer build and are read-only."},
    .recovered_notice = {"notification_preferences_recovered",
                         "Notification settings were damaged. Velmora loaded the defaults."},
    .quarantine_reason = "invalid_notification_preferences",
};

AppError history_too_large() { return AppError::invalid_request("The notification history is too large."); }

// Seconds as older builds wrote them, in whole milliseconds: rounded,
// saturating at the ends of the range.
std::int64_t milliseconds_from_seconds(double seconds) {
  // For example, 1.5 s becomes 1500 and 1.2346 s becomes 1235.
  const double ms = std::round(seconds * 1000.0);
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(ms)) return 0;
  // The bound is 2^63, since the largest int64 has no exact double. With >= the cast below sees
  // just values that fit; 1e300 seconds ends at the maximum.
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// The archived record as stored: older builds named only the chat thread
// and wrote seconds, and words this build does not know read as defaults,
// so the lenient members are kept raw and interpreted after reading.
struct ArchivedRecordWire {
  core::Uuid id;
  core::Uuid run_id;
  std::optional<domain::NotificationTarget> target;
  std::optional<core::Uuid> profile_id;
  std::optional<core::Uuid> thread_id;
  std::optional<core::Uuid> routine_id;
  // This initial value is no fallback for a missing member: a text without "outcome" is refused.
  domain::AgentRunOutcome outcome = domain::AgentRunOutcome::Completed;
  std::optional<core::Json> kind;
  std::optional<core::Json> request_kind;
  std::optional<core::Json> resolution;
  // At least one of the two times must be present; from_wire prefers this one and falls back to
  // the seconds in created_at.
  std::optional<std::int64_t> created_at_unix_ms;
  std::optional<double> created_at;
  bool is_read = false;

  friend bool operator==(const ArchivedRecordWire&, const ArchivedRecordWire&) = default;
};

// The version inside the text has no say in how it is read. A version 3 row whose text says
// "schemaVersion":9 loads normally, because the row's own version was already checked against
// kArchiveRules.
struct ArchiveWire {
  std::int64_t schema_version = kNotificationArchiveVersion;  // not compared when read
  std::vector<ArchivedRecordWire> records;
};

// These words are strict, unlike the two lists below: an unknown outcome makes the record
// unreadable, and with it the archive.
constexpr std::pair<domain::AgentRunOutcome, std::string_view> kOutcomes[] = {
    {domain::AgentRunOutcome::Completed, "completed"},
    {domain::AgentRunOutcome::Failed, "failed"},
    {domain::AgentRunOutcome::Cancelled, "cancelled"}};
// Position is meaning: from_wire casts the index to InputRequestKind, so the order must follow the
// enum's values. "question" at index 1 becomes the enumerator with value 1. The words must also
// match what domain::name gives, since to_wire writes those.
constexpr std::array<std::string_view, 2> kRequestKinds = {"toolApproval", "question"};
// Indexed the same way for InputRequestResolution: "abandoned" at index 3 becomes the enumerator
// with value 3.
constexpr std::array<std::string_view, 4> kResolutions = {"answered", "attended", "runSettled", "abandoned"};

// Leaves the target's JSON form to the domain functions; a target they refuse, such as one with
// source "mail", makes the record unreadable rather than reading as absent.
constexpr auto kTarget = codec::custom<domain::NotificationTarget>(
    [](const core::Json& value, const std::string& path) { return domain::read_notification_target(value, path); },
    [](const domain::NotificationTarget& target) { return domain::to_json(target); });

// Positional reading accepts an array in place of an object, so [3,[]] is a valid empty archive.
// The order of the fields in the tables below is therefore part of the stored format: moving or
// inserting one changes what such arrays mean.
constexpr codec::Policy kStoredPolicy{.unknown = core::UnknownMembers::Ignore,
                                      .positional = codec::Positional::Allowed};

// Members are written in this order too. "threadID" and "createdAt" stay listed for the sake of
// older text, although to_wire leaves them empty and they are written as null.
constexpr auto kRecord = codec::record<ArchivedRecordWire>(
    "AppNotificationRecordWire", kStoredPolicy, codec::field("id", &ArchivedRecordWire::id),
    codec::field("runID", &ArchivedRecordWire::run_id), codec::field("target", &ArchivedRecordWire::target, kTarget),
    codec::field("profileID", &ArchivedRecordWire::profile_id),
    codec::field("threadID", &ArchivedRecordWire::thread_id),
    codec::field("routineID", &ArchivedRecordWire::routine_id),
    codec::field("outcome", &ArchivedRecordWire::outcome, codec::enumeration(kOutcomes)),
    codec::field("kind", &ArchivedRecordWire::kind, RawJson{}),
    codec::field("requestKind", &ArchivedRecordWire::request_kind, RawJson{}),
    codec::field("resolution", &ArchivedRecordWire::resolution, RawJson{}),
    codec::field("createdAtUnixMs", &ArchivedRecordWire::created_at_unix_ms),
    codec::field("createdAt", &ArchivedRecordWire::created_at), codec::field("isRead", &ArchivedRecordWire::is_read));

constexpr auto kArchive = codec::record<ArchiveWire>(
    "AppNotificationArchive", kStoredPolicy, codec::field("schemaVersion", &ArchiveWire::schema_version),
    codec::field("records", &ArchiveWire::records, codec::array_of(codec::nested(kRecord))));

// The index of `value` among `names` when it is one of them as a string.
template <std::size_t N>
std::optional<std::size_t> word_index(const std::optional<core::Json>& value,
                                      const std::array<std::string_view, N>& names) {
  // A missing member, a JSON null, a number or an object all count as no known word. The check
  // also has to come before get_ref, which needs the value to be a string.
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) return i;
  }
  return std::nullopt;
}

// Fails in two cases: nothing says what the notification points at, or nothing says when it was
// created. Unknown words in the raw members fall back to defaults instead of failing.
std::optional<AppNotificationRecord> from_wire(const ArchivedRecordWire& wire) {
  AppNotificationRecord record;
  record.id = wire.id;
  record.run_id = wire.run_id;
  record.target = wire.target;
  // A stored target wins over a thread id when both are present.
  if (!record.target && wire.thread_id) {
    record.target = domain::NotificationTarget{domain::AgentRunSource::AgentChat, *wire.thread_id};
  }
  if (!record.target) return std::nullopt;
  record.profile_id = wire.profile_id;
  record.routine_id = wire.routine_id;
  // Anything but exactly "needsInput" gives a settled record, be it missing, another word or
  // another JSON type. With kind "ping" and outcome "cancelled" the result is Settled with
  // Cancelled.
  if (wire.kind && *wire.kind == "needsInput") {
    const auto request = word_index(wire.request_kind, kRequestKinds);
    record.kind = AppNotificationRecord::NeedsInput{request ? static_cast<domain::InputRequestKind>(*request)
                                                            : domain::InputRequestKind::Unknown};
  } else {
    record.kind = AppNotificationRecord::Settled{wire.outcome};
  }
  // An unknown word such as "later" leaves the record without a resolution.
  if (const auto resolution = word_index(wire.resolution, kResolutions)) {
    record.resolution = static_cast<domain::InputRequestResolution>(*resolution);
  }
  // Presence decides, not the value, so a stored 0 is a valid time and does not fall through to
  // the seconds.
  if (wire.created_at_unix_ms) {
    record.created_at_unix_ms = *wire.created_at_unix_ms;
  } else if (wire.created_at) {
    record.created_at_unix_ms = milliseconds_from_seconds(*wire.created_at);
  } else {
    return std::nullopt;
  }
  record.is_read = wire.is_read;
  return record;
}

ArchivedRecordWire to_wire(const AppNotificationRecord& record) {
  const auto* asking = std::get_if<AppNotificationRecord::NeedsInput>(&record.kind);
  ArchivedRecordWire wire;
  wire.id = record.id;
  wire.run_id = record.run_id;
  wire.target = record.target;
  wire.profile_id = record.profile_id;
  wire.routine_id = record.routine_id;
  // A request for input has no outcome, yet the member is required on reading, so "failed" fills
  // the place. from_wire ignores it for "needsInput", and the round trip loses nothing.
  wire.outcome = asking != nullptr ? domain::AgentRunOutcome::Failed
                                   : std::get<AppNotificationRecord::Settled>(record.kind).outcome;
  wire.kind = core::Json(asking != nullptr ? "needsInput" : "settled");
  if (asking != nullptr) wire.request_kind = core::Json(domain::name(asking->request_kind));
  if (record.resolution) wire.resolution = core::Json(domain::name(*record.resolution));
  wire.created_at_unix_ms = record.created_at_unix_ms;
  wire.is_read = record.is_read;
  return wire;
}

// The row version is ignored: the older layouts differ in members that from_wire already handles
// record by record, so versions 0 to 3 share one reader.
std::optional<std::vector<AppNotificationRecord>> decode_archive(std::uint16_t, std::string_view text) {
  return read_notification_archive_text(text);
}

// A restart ended every run that was still asking for input.
void settle_abandoned_requests(std::vector<AppNotificationRecord>& records) {
  for (AppNotificationRecord& record : records) {
    // Records that are not open requests keep their resolution and read flag, so applying this
    // again changes nothing further.
    if (record.is_open_input_request()) {
      record.resolution = domain::InputRequestResolution::Abandoned;
      record.is_read = true;
    }
  }
}

std::optional<NotificationPreferences> decode_preferences(std::uint16_t, std::string_view text) {
  auto preferences =
      domain::read_json_text<NotificationPreferences>(text, [](const core::Json& value, const std::string& path) {
        return domain::read_notification_preferences(value, path);
      });
  // The row version was checked by the caller; this checks the one inside the text. A version 1
  // row whose text says 2 is treated as damaged and loads as the defaults.
  if (!preferences || preferences->schema_version != NotificationPreferences::kSchemaVersion) return std::nullopt;
  return *preferences;
}

}  // namespace

core::Json archived_record_json(const AppNotificationRecord& record) { return kRecord.write(to_wire(record)); }

std::optional<AppNotificationRecord> read_archived_record(const core::Json& value) {
  auto wire = kRecord.read(value, "$");
  if (!wire) return std::nullopt;
  return from_wire(*wire);
}

std::optional<std::vector<AppNotificationRecord>> read_notification_archive_text(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::nullopt;
  auto archive = kArchive.read(*parsed, "$");
  if (!archive) return std::nullopt;
  std::vector<AppNotificationRecord> records;
  for (const ArchivedRecordWire& wire : archive->records) {
    auto record = from_wire(wire);
    // One bad record fails the whole text, so the document is set aside complete. Skipping the
    // record would hand out a shortened list, and saving that list would overwrite the stored one.
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

DbResult<NotificationArchiveLoad> load_notification_archive(Connection& writer, std::int64_t now_unix_ms) {
  // The empty list is the value handed back when the stored one cannot be used.
  auto loaded = load_settings_document(writer, kNotificationArchiveKey, kArchiveRules,
                                       std::vector<AppNotificationRecord>{}, decode_archive);
  if (!loaded) return loaded;
  // Settling comes first, so retention judges these requests as already closed and read. Neither
  // step writes back here: the row changes at the next save.
  settle_abandoned_requests(loaded->value);
  loaded->value = domain::retain_records(std::move(loaded->value), now_unix_ms);
  return loaded;
}

DbResult<NotificationArchiveLoad> load_notification_archive(const Database& database) {
  auto writer = VZ_TRY(database.lock());
  // The clock is read through the connection that is already locked, not through a second lock.
  return load_notification_archive(*writer, now_unix_ms(*writer));
}

DbResult<void> save_notification_archive(const Database& database, const std::vector<AppNotificationRecord>& records) {
  // Checked before any text is built or the writer is locked: 100 records pass, 101 are refused.
  if (records.size() > domain::kMaxNotificationRecords) return std::unexpected(history_too_large());
  ArchiveWire archive;
  for (const AppNotificationRecord& record : records) archive.records.push_back(to_wire(record));
  // Built before the lock is taken, so the writer is not held while up to 100 records are
  // serialised.
  const std::string text = core::write_json(kArchive.write(archive));

  auto writer = VZ_TRY(database.lock());
  // A newer archive is refused before the size of this one matters.
  VZ_TRY(refuse_newer_document(*writer, kNotificationArchiveKey, kNotificationArchiveVersion));
  // Counts bytes, not characters; exactly 524,288 still passes. The guard taken above is held from
  // the version check to the write below.
  if (text.size() > kMaxNotificationArchiveBytes) return std::unexpected(history_too_large());
  return upsert_document(*writer, kNotificationArchiveKey, kNotificationArchiveVersion, text);
}

DbResult<NotificationPreferencesLoad> load_notification_preferences(const Database& database) {
  auto writer = VZ_TRY(database.lock());
  return load_settings_document(*writer, kNotificationPreferencesKey, kPreferencesRules, NotificationPreferences{},
                                decode_preferences);
}

DbResult<void> save_notification_preferences(const Database& database, const NotificationPreferences& preferences) {
  // decode_preferences refuses any other version, so text saved with one would come back as
  // damaged at the next load.
  if (preferences.schema_version != NotificationPreferences::kSchemaVersion) {
    return std::unexpected(AppError::invalid_request("Notification settings are invalid."));
  }
  const std::string text = core::write_json(domain::to_json(preferences));
  auto writer = VZ_TRY(database.lock());
  // Also refuses to replace a row of a newer version. The archive makes that check as a separate
  // step because its size test must come after it.
  return save_settings_document(*writer, kNotificationPreferencesKey, NotificationPreferences::kSchemaVersion, text);
}

// This and the coroutines below take their parameters by value, so the values live in the
// coroutine frame and stay valid after the caller's own have gone.
boost::asio::awaitable<DbResult<NotificationArchiveLoad>> load_notification_archive(PersistenceService service) {
  auto body = [](const Database& database) { return load_notification_archive(database); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<void>> save_notification_archive(PersistenceService service,
                                                                 std::vector<AppNotificationRecord> records) {
  // The records move into the body, which then owns them for as long as the service keeps it.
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
  auto body = [preferences](const Database& database) { return save_notification_preferences(database, preferences); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
