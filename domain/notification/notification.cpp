#include "domain/notification/notification.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"

namespace vz::domain {
namespace {

constexpr std::array<std::string_view, 4> kResolutionNames = {"answered", "attended", "runSettled", "abandoned"};

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

void sort_newest_first(std::vector<AppNotificationRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.created_at_unix_ms > b.created_at_unix_ms; });
}

// Whether an event makes a record at all.
bool makes_record(const AgentRunEvent& event, const NotificationDeliveryPolicy& policy) {
  if (const auto* settled = std::get_if<AgentRunEvent::Settled>(&event.kind)) {
    return settled->outcome != AgentRunOutcome::Cancelled;
  }
  if (std::holds_alternative<AgentRunEvent::NeedsInput>(event.kind)) return policy.input_requests_enabled;
  return false;
}

AppNotificationRecord record_of(const AgentRunEvent& event, bool is_read) {
  AppNotificationRecord record;
  record.id = core::Uuid::v4();
  record.run_id = event.run_id;
  record.target = event.target;
  record.profile_id = event.profile_id;
  record.routine_id = event.routine_id;
  if (const auto* settled = std::get_if<AgentRunEvent::Settled>(&event.kind)) {
    record.kind = AppNotificationRecord::Settled{settled->outcome};
  } else {
    record.kind = AppNotificationRecord::NeedsInput{std::get<AgentRunEvent::NeedsInput>(event.kind).request_kind};
  }
  record.created_at_unix_ms = event.occurred_at_ms;
  record.is_read = is_read;
  return record;
}

}  // namespace

std::string_view name(InputRequestResolution resolution) {
  return kResolutionNames[static_cast<std::size_t>(resolution)];
}

namespace {

// Files written by later builds may carry more members.
constexpr auto kPreferences = core::codec::record<NotificationPreferences>(
    "NotificationPreferences", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("schemaVersion", &NotificationPreferences::schema_version),
    core::codec::field("osNotificationsEnabled", &NotificationPreferences::os_notifications_enabled),
    core::codec::field("finishSoundEnabled", &NotificationPreferences::finish_sound_enabled),
    core::codec::field("inputRequestsEnabled", &NotificationPreferences::input_requests_enabled));

}  // namespace

core::Json to_json(const NotificationPreferences& preferences) { return kPreferences.write(preferences); }

std::expected<NotificationPreferences, core::JsonError> read_notification_preferences(const core::Json& value,
                                                                                      const std::string& path) {
  return kPreferences.read(value, path);
}

NotificationDeliveryPolicy NotificationDeliveryPolicy::from(const NotificationPreferences& preferences,
                                                            NotificationAuthorization authorization) {
  return {preferences.os_notifications_enabled, preferences.finish_sound_enabled, preferences.input_requests_enabled,
          authorization};
}

bool NotificationDeliveryPolicy::allows_desktop_notifications() const {
  return os_notifications_enabled && (authorization == NotificationAuthorization::Authorized ||
                                      authorization == NotificationAuthorization::Provisional);
}

// ---------------------------------------------------------------------------
// Ledger

bool NotificationLedger::has_settled_record(const core::Uuid& run_id) const {
  return std::any_of(records.begin(), records.end(),
                     [&](const auto& record) { return record.run_id == run_id && record.is_settled(); });
}

bool NotificationLedger::has_open_request(const core::Uuid& run_id) const {
  return std::any_of(records.begin(), records.end(),
                     [&](const auto& record) { return record.run_id == run_id && record.is_open_input_request(); });
}

std::vector<core::Uuid> NotificationLedger::resolve_run(const core::Uuid& run_id, InputRequestResolution resolution) {
  std::vector<core::Uuid> changed;
  for (AppNotificationRecord& record : records) {
    if (record.run_id != run_id || !record.is_open_input_request()) continue;
    record.resolution = resolution;
    record.is_read = true;
    changed.push_back(record.id);
  }
  return changed;
}

NotificationIngestEffects NotificationLedger::ingest(AgentRunEvent event, const NotificationDeliveryPolicy& policy,
                                                     std::int64_t now_ms) {
  const core::Uuid run_id = event.run_id;
  if (std::holds_alternative<AgentRunEvent::Settled>(event.kind)) {
    if (has_settled_record(run_id)) return {};  // a repeated report of the same end
    std::vector<core::Uuid> changed = resolve_run(run_id, InputRequestResolution::RunSettled);
    NotificationIngestEffects effects = deliver(std::move(event), policy, now_ms);
    changed.insert(changed.end(), effects.changed_ids.begin(), effects.changed_ids.end());
    effects.changed_ids = std::move(changed);
    return effects;
  }
  if (std::holds_alternative<AgentRunEvent::NeedsInput>(event.kind)) {
    // One open request per run, and none after the run ended.
    if (has_open_request(run_id) || has_settled_record(run_id)) return {};
    return deliver(std::move(event), policy, now_ms);
  }
  NotificationIngestEffects effects;
  effects.changed_ids = resolve_run(run_id, InputRequestResolution::Answered);
  return effects;
}

NotificationIngestEffects NotificationLedger::deliver(AgentRunEvent event, const NotificationDeliveryPolicy& policy,
                                                      std::int64_t now_ms) {
  if (!makes_record(event, policy)) return {};
  const bool sound_allowed =
      !last_sound_at_ms || saturating_sub(now_ms, *last_sound_at_ms) >= kNotificationSoundSpacingMs;
  // The user is looking right at it: store it read and say nothing.
  const bool focused = attention.app_active && attention.focused && *attention.focused == event.target;
  bool desktop = false;
  bool sound = false;
  if (!focused) {
    desktop = !attention.is_on_screen(event) && policy.allows_desktop_notifications();
    sound = policy.finish_sound_enabled && sound_allowed;
  }

  AppNotificationRecord record = record_of(event, focused);
  const core::Uuid new_id = record.id;
  std::vector<core::Uuid> before;
  before.reserve(records.size());
  for (const auto& existing : records) before.push_back(existing.id);
  records.insert(records.begin(), std::move(record));

  NotificationIngestEffects effects;
  if (focused) effects.changed_ids = resolve_input_requests_attending(event.target).changed_ids;
  records = retain_records(std::move(records), now_ms);

  std::unordered_set<core::Uuid> kept;
  for (const auto& existing : records) kept.insert(existing.id);
  for (const core::Uuid& id : before) {
    if (!kept.contains(id)) effects.changed_ids.push_back(id);
  }
  if (kept.contains(new_id)) {
    effects.inserted_id = new_id;
    if (desktop) effects.banner = NotificationBanner{banner_title(event), banner_body(event), new_id};
  }
  if (sound) {
    effects.play_sound = true;
    last_sound_at_ms = now_ms;
  }
  return effects;
}

std::vector<core::Uuid> NotificationLedger::mark_reviewed(const std::unordered_set<core::Uuid>& ids) {
  std::vector<core::Uuid> changed;
  for (AppNotificationRecord& record : records) {
    if (record.is_read || !ids.contains(record.id)) continue;
    record.is_read = true;
    changed.push_back(record.id);
  }
  return changed;
}

std::vector<core::Uuid> NotificationLedger::mark_read(const core::Uuid& id) { return mark_reviewed({id}); }

std::vector<core::Uuid> NotificationLedger::mark_all_read() {
  std::unordered_set<core::Uuid> unread;
  for (const auto& record : records) {
    if (!record.is_read) unread.insert(record.id);
  }
  return mark_reviewed(unread);
}

std::vector<core::Uuid> NotificationLedger::mark_read_target(const NotificationTarget& target) {
  std::unordered_set<core::Uuid> matching;
  for (const auto& record : records) {
    if (!record.is_read && record.target == target) matching.insert(record.id);
  }
  return mark_reviewed(matching);
}

NotificationIngestEffects NotificationLedger::resolve_input_requests_attending(const NotificationTarget& target) {
  if (target.source != AgentRunSource::CodeTerminal) return {};
  std::vector<core::Uuid> runs;
  for (const auto& record : records) {
    if (record.is_open_input_request() && record.target == target &&
        std::find(runs.begin(), runs.end(), record.run_id) == runs.end()) {
      runs.push_back(record.run_id);
    }
  }
  NotificationIngestEffects effects;
  for (const core::Uuid& run_id : runs) {
    // Every open request of the run, wherever it asked.
    std::vector<core::Uuid> changed = resolve_run(run_id, InputRequestResolution::Attended);
    effects.changed_ids.insert(effects.changed_ids.end(), changed.begin(), changed.end());
  }
  return effects;
}

std::vector<AppNotificationRecord> retain_records(std::vector<AppNotificationRecord> records, std::int64_t now_ms) {
  std::erase_if(records, [&](const AppNotificationRecord& record) {
    return saturating_sub(now_ms, record.created_at_unix_ms) > kNotificationRetentionMs;
  });
  sort_newest_first(records);
  if (records.size() <= kMaxNotificationRecords) return records;

  // Open requests keep their place first, then what the user has not seen.
  // The groups are disjoint, so each record is picked at most once.
  std::vector<std::size_t> picked;
  picked.reserve(kMaxNotificationRecords);
  const auto pick = [&](auto belongs) {
    for (std::size_t i = 0; i < records.size() && picked.size() < kMaxNotificationRecords; ++i) {
      if (belongs(records[i])) picked.push_back(i);
    }
  };
  pick([](const AppNotificationRecord& r) { return r.is_open_input_request(); });
  pick([](const AppNotificationRecord& r) { return !r.is_open_input_request() && !r.is_read; });
  pick([](const AppNotificationRecord& r) { return !r.is_open_input_request() && r.is_read; });
  std::vector<AppNotificationRecord> chosen;
  chosen.reserve(picked.size());
  for (std::size_t index : picked) chosen.push_back(std::move(records[index]));
  sort_newest_first(chosen);
  return chosen;
}

}  // namespace vz::domain
