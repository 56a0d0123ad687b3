#pragma once

// The notification centre's stored state: the inbox as the settings
// document "notification-archive" (row version 3; 0 to 3 read; above 3
// shown read-only with whatever records it holds) and the preferences as
// "notification-preferences" (row version 1; 0 and 1 read, the text's own
// "schemaVersion" must be 1; above 1 read-only with the defaults). A
// damaged archive or preferences document is set aside with reason
// "invalid_notification_archive" or "invalid_notification_preferences".
//
// Every operation runs on the writer (loads may set a document aside). The
// `Database` functions take it themselves and block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/notification/notification.hpp"
#include "persistence/database.hpp"
#include "persistence/settings_document.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::string_view kNotificationArchiveKey = "notification-archive";
inline constexpr std::string_view kNotificationPreferencesKey = "notification-preferences";
inline constexpr std::uint16_t kNotificationArchiveVersion = 3;
inline constexpr std::size_t kMaxNotificationArchiveBytes = 524'288;

// Usable, read-only or recovered as the settings document rules say; the
// records are those the load settled and kept (see load_notification_archive).
using NotificationArchiveLoad = SettingsLoad<std::vector<domain::AppNotificationRecord>>;
using NotificationPreferencesLoad = SettingsLoad<domain::NotificationPreferences>;

// One archived record, 13 members: "id", "runID", "target", "profileID",
// "threadID" (null), "routineID", "outcome" ("failed" for a request for
// input), "kind", "requestKind" (null for a settled record), "resolution",
// "createdAtUnixMs", "createdAt" (null), "isRead".
core::Json archived_record_json(const domain::AppNotificationRecord& record);
// Reads what this and older builds wrote: without "target", "threadID"
// names an agent chat; without "createdAtUnixMs", "createdAt" gives
// seconds. Unknown words in "kind", "requestKind" and "resolution" read as
// their defaults; an unknown "outcome" makes the record invalid.
std::optional<domain::AppNotificationRecord> read_archived_record(const core::Json& value);
// {"schemaVersion", "records"}, other members ignored; one invalid record
// makes the whole text unreadable.
std::optional<std::vector<domain::AppNotificationRecord>> read_notification_archive_text(std::string_view text);

// Loads the archive, then settles every open request for input as
// abandoned and read (a restart ended the run that asked), and applies the
// inbox's retention at `now_unix_ms`.
DbResult<NotificationArchiveLoad> load_notification_archive(Connection& writer, std::int64_t now_unix_ms);
DbResult<NotificationArchiveLoad> load_notification_archive(const Database& database);
// More than 100 records, or more than 524,288 bytes of text, is
// InvalidRequest "The notification history is too large."; a newer stored
// archive is UnsupportedSchema. Writes version 3.
DbResult<void> save_notification_archive(const Database& database,
                                         const std::vector<domain::AppNotificationRecord>& records);

DbResult<NotificationPreferencesLoad> load_notification_preferences(const Database& database);
// A version other than 1 is InvalidRequest "Notification settings are
// invalid." before anything is locked; a newer stored document is
// UnsupportedSchema.
DbResult<void> save_notification_preferences(const Database& database,
                                             const domain::NotificationPreferences& preferences);

boost::asio::awaitable<DbResult<NotificationArchiveLoad>> load_notification_archive(PersistenceService service);
boost::asio::awaitable<DbResult<void>> save_notification_archive(PersistenceService service,
                                                                 std::vector<domain::AppNotificationRecord> records);
boost::asio::awaitable<DbResult<NotificationPreferencesLoad>> load_notification_preferences(PersistenceService service);
boost::asio::awaitable<DbResult<void>> save_notification_preferences(PersistenceService service,
                                                                     domain::NotificationPreferences preferences);

}  // namespace vz::persistence
