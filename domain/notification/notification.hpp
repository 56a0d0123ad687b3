#pragma once

// The notification ledger: the bounded inbox of the notification centre and
// the delivery decisions made as run events arrive. Pure domain core: the
// notification service owns one ledger, holds it under its lock for every
// operation and attention update, loads and saves it, and carries out the
// effects each operation returns (window updates, desktop notification,
// sound). Nothing here does input or output or locks.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "domain/notification/notification_banner.hpp"
#include "domain/notification/notification_event.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

// The desktop-notification permission state that the system notifications
// contract reports.
enum class NotificationAuthorization : std::uint8_t { NotDetermined, Denied, Authorized, Provisional };

enum class InputRequestResolution : std::uint8_t {
  Answered,    // an input-answered event of the same run arrived
  Attended,    // the user looked at the terminal that asked
  RunSettled,  // the run settled while the request was open
  Abandoned,   // still open when the stored inbox was loaded after a restart
};

std::string_view name(InputRequestResolution resolution);

// One inbox entry.
struct AppNotificationRecord {
  struct Settled {
    AgentRunOutcome outcome;
    friend bool operator==(const Settled&, const Settled&) = default;
  };
  struct NeedsInput {
    InputRequestKind request_kind;
    friend bool operator==(const NeedsInput&, const NeedsInput&) = default;
  };

  core::Uuid id;
  core::Uuid run_id;
  std::optional<NotificationTarget> target;  // absent only in records loaded from older data
  std::optional<core::Uuid> profile_id;
  std::optional<core::Uuid> routine_id;
  std::variant<Settled, NeedsInput> kind = Settled{AgentRunOutcome::Completed};
  std::optional<InputRequestResolution> resolution;  // meaningful for input requests
  std::int64_t created_at_unix_ms = 0;
  bool is_read = false;

  bool is_settled() const { return std::holds_alternative<Settled>(kind); }
  // A request for input that nothing has resolved yet.
  bool is_open_input_request() const { return std::holds_alternative<NeedsInput>(kind) && !resolution; }

  friend bool operator==(const AppNotificationRecord&, const AppNotificationRecord&) = default;
};

struct NotificationPreferences {
  static constexpr std::uint16_t kSchemaVersion = 1;

  std::uint16_t schema_version = kSchemaVersion;
  bool os_notifications_enabled = false;
  bool finish_sound_enabled = true;
  bool input_requests_enabled = true;

  friend bool operator==(const NotificationPreferences&, const NotificationPreferences&) = default;
};

// {"schemaVersion", "osNotificationsEnabled", "finishSoundEnabled",
// "inputRequestsEnabled"}. Reading requires all four and skips unknown
// members; the store accepts the document only with kSchemaVersion.
core::Json to_json(const NotificationPreferences& preferences);
std::expected<NotificationPreferences, core::JsonError> read_notification_preferences(const core::Json& value,
                                                                                      const std::string& path = "$");

// The four values that decide delivery, taken from the current preferences
// and the current authorization.
struct NotificationDeliveryPolicy {
  bool os_notifications_enabled = false;
  bool finish_sound_enabled = true;
  bool input_requests_enabled = true;
  NotificationAuthorization authorization = NotificationAuthorization::NotDetermined;

  static NotificationDeliveryPolicy from(const NotificationPreferences& preferences,
                                         NotificationAuthorization authorization);
  bool allows_desktop_notifications() const;
};

struct NotificationBanner {
  std::string title;
  std::string body;
  core::Uuid record_id;
  friend bool operator==(const NotificationBanner&, const NotificationBanner&) = default;
};

// What one operation asks the ledger's owner to do.
struct NotificationIngestEffects {
  std::vector<core::Uuid> changed_ids;  // resolved, marked read or pruned: re-send these
  std::optional<NotificationBanner> banner;
  std::optional<core::Uuid> inserted_id;  // the record added, if it survived pruning
  bool play_sound = false;
  friend bool operator==(const NotificationIngestEffects&, const NotificationIngestEffects&) = default;
};

inline constexpr std::size_t kMaxNotificationRecords = 100;
inline constexpr std::int64_t kNotificationRetentionMs = 2'592'000'000;  // 30 days
inline constexpr std::int64_t kNotificationSoundSpacingMs = 2'000;

class NotificationLedger {
 public:
  std::optional<std::int64_t> last_sound_at_ms;  // kept in memory only
  std::vector<AppNotificationRecord> records;    // newest first
  NotificationAttentionContext attention;

  // The only entry for new events.
  NotificationIngestEffects ingest(AgentRunEvent event, const NotificationDeliveryPolicy& policy, std::int64_t now_ms);

  // Marks the named unread records read; returns the ids that changed.
  std::vector<core::Uuid> mark_reviewed(const std::unordered_set<core::Uuid>& ids);
  std::vector<core::Uuid> mark_read(const core::Uuid& id);
  std::vector<core::Uuid> mark_all_read();
  std::vector<core::Uuid> mark_read_target(const NotificationTarget& target);

  // Resolves as attended the open input requests of the runs that asked in
  // the terminal `target`; only terminals of the Code workspace count.
  NotificationIngestEffects resolve_input_requests_attending(const NotificationTarget& target);

 private:
  NotificationIngestEffects deliver(AgentRunEvent event, const NotificationDeliveryPolicy& policy, std::int64_t now_ms);
  std::vector<core::Uuid> resolve_run(const core::Uuid& run_id, InputRequestResolution resolution);
  bool has_settled_record(const core::Uuid& run_id) const;
  bool has_open_request(const core::Uuid& run_id) const;
};

// The pruning rule: records older than 30 days go (future ones stay); at most
// 100 remain, open input requests first, then unread, then read, each newest
// first. The result is newest first, equal times keeping their order.
std::vector<AppNotificationRecord> retain_records(std::vector<AppNotificationRecord> records, std::int64_t now_ms);

}  // namespace vz::domain
