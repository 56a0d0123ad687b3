/*
 * Carries the older application's preferences into this one and tallies what was kept, refused or
 * reset. migrate_preferences first reads the key groups into Reads and stops if they hold nothing
 * and no carry marker is present. It then fills the journal's carried preferences, adopts the
 * notification and messaging documents and the chat setups, and saves the shell preferences last,
 * where none exist. Workspace and agent ids are translated with the journal's maps, so those must
 * be filled beforehand. Safety switches and presence are counted for the report and not carried
 * over.
 */
#include "import/legacy_swift_migration/profile_items/preference_conversion.hpp"

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/agent/engine_catalog.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/shell/shell_preferences.hpp"
#include "import/legacy_swift_migration/chat_items/chat_setup_adoption.hpp"
#include "import/legacy_swift_migration/profile_readers.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"
#include "persistence/chat/chat_thread_setups.hpp"
#include "persistence/import/document_adoption.hpp"
#include "persistence/shell/shell_preferences_store.hpp"

namespace vz::import::legacy_swift_migration::profile {
namespace {

using Value = LegacySwiftPreference;
using Table = std::map<std::string, Value, std::less<>>;
using Reason = MigrationReason;

// vzen.chatProvider is read with the shell keys but saved by a call of its own, as ShellBuild
// keeps it apart from the preferences.
const std::vector<std::string> kShellKeys{"vzen.appearance",        "vzen.workMode",
                                          "vzen.zoom",              "vzen.selectedWorkspace",
                                          "vzen.selectedAgentProfile", "vzen.chatProvider",
                                          "vzen.usageMeter.titleBar", "vzen.usageMeter.paneContext"};
const std::vector<std::string> kUnrepresentableKeys{"vzen.threadProvider", "vzen.chatWorkspace",
                                                    "vzen.tavrenWakeWord", "vzen.filesSoftWrap"};
// A key added here needs a branch in carry_one as well, or its value is reported as invalid.
const std::vector<std::string> kJournalKeys{"vzen.remoteKeepAlive",    "vzen.termFontSize",
                                            "vzen.filesAutoSave",      "vzen.sideBrowser.open",
                                            "vzen.chatChangesPanel",   "vzen.sideDashboard.grouping",
                                            "vzen.sideFiles.mode",     "vzen.sideFiles.treeShown"};
// Read twice: read_groups wants their number, and adopt_document_preferences reads the values
// again for itself.
const std::vector<std::string> kDocumentKeys{"vzen.macOSNotifications", "vzen.agentFinishSound",
                                             "vzen.agentInputRequests", "vzen.agentMessaging"};
const std::vector<std::string> kPresenceKeys{"vzen.discordPresence"};
const std::vector<std::string> kChatSetupKeys{"vzen.chatThreadSetups"};
const std::vector<std::string> kSafetyKeys{"vzen.blenderUnsafeScripting", "vzen.remoteEnabled",
                                           "vzen.remoteApprovalsArmedUntil", "remoteDevelopmentApprovalConsent"};

Table table_of(std::vector<PreferenceEntry> entries) {
  Table table;
  for (PreferenceEntry& entry : entries) table.emplace(std::move(entry.key), std::move(entry.value));
  return table;
}

// The pointer leads into the table and is good only while the table lives. Null means that the key
// is absent.
const Value* find(const Table& table, std::string_view key) {
  const auto found = table.find(key);
  return found == table.end() ? nullptr : &found->second;
}

// These three pass null through and also give null for another type, so a caller that must tell
// absent from mistyped has to test the value itself.
const std::string* string_of(const Value* value) { return value ? std::get_if<std::string>(value) : nullptr; }
const bool* bool_of(const Value* value) { return value ? std::get_if<bool>(value) : nullptr; }
const double* number_of(const Value* value) { return value ? std::get_if<double>(value) : nullptr; }

bool is_text(const Value& value, std::string_view text) {
  const auto* held = std::get_if<std::string>(&value);
  return held != nullptr && *held == text;
}

void note_times(Tally& tally, Reason reason, std::uint64_t times) {
  // Returns before the map is touched, as operator[] would add an entry of 0 for a reason that did
  // not occur.
  if (times == 0) return;
  tally.reasons[reason] = saturating_add(tally.reasons[reason], times);
}

// What the seven reads gave, kept as the algorithm needs it.
struct Reads {
  Table shell;
  std::size_t unrepresentable = 0;
  std::vector<PreferenceEntry> journal_kept;
  std::size_t documents = 0;
  std::vector<PreferenceEntry> presence;  // without the text "off"
  std::vector<PreferenceEntry> chat_setups;
  std::size_t safety_on = 0;

  bool empty() const {
    // A profile with nothing but safety switches that are off and a presence of "off" counts as
    // empty, whereas a shell key with an unusable value does not.
    return shell.empty() && unrepresentable == 0 && journal_kept.empty() && documents == 0 && presence.empty() &&
           chat_setups.empty() && safety_on == 0;
  }
};

std::size_t safety_count(const std::vector<PreferenceEntry>& entries, std::int64_t now_unix_ms) {
  std::size_t on = 0;
  for (const PreferenceEntry& entry : entries) {
    if (entry.key == "vzen.remoteApprovalsArmedUntil") {
      const double* until = std::get_if<double>(&entry.value);
      // The deadline is in seconds and the clock in milliseconds: 50 counts while the clock is
      // below 50'000 and stops counting at 50'000. The comparison is made in double, so a huge
      // value does not overflow an integer.
      on += until != nullptr && *until > 0 && *until * 1000.0 > static_cast<double>(now_unix_ms) ? 1 : 0;
    } else {
      on += preference_is_on(entry.value) ? 1 : 0;
    }
  }
  return on;
}

Reads read_groups(const LegacyPreferenceSource& source, const core::Clock& clock) {
  Reads reads;
  reads.shell = table_of(source.read(kShellKeys));
  reads.unrepresentable = source.read(kUnrepresentableKeys).size();
  reads.journal_kept = source.read(kJournalKeys);
  reads.documents = source.read(kDocumentKeys).size();
  for (PreferenceEntry& entry : source.read(kPresenceKeys)) {
    // The text "off" is left out; a boolean false is kept and later noted as consent to ask again.
    if (!is_text(entry.value, "off")) reads.presence.push_back(std::move(entry));
  }
  reads.chat_setups = source.read(kChatSetupKeys);
  const std::int64_t now = std::max<std::int64_t>(0, clock.now_unix_ms());
  reads.safety_on = safety_count(source.read(kSafetyKeys), now);
  return reads;
}

// ---- journal-kept preferences ----

std::optional<bool> boolean(const Value& value) {
  // Takes real booleans; the number 1 or the text "yes" is refused here, though preference_is_on
  // takes both.
  const bool* held = std::get_if<bool>(&value);
  return held ? std::optional<bool>(*held) : std::nullopt;
}

std::optional<std::uint8_t> font_size(const Value& value) {
  const double* size = std::get_if<double>(&value);
  // Written as a negated range so that NaN is refused too. The range is tested before rounding:
  // 12.5 becomes 13, but 9.6 is refused although it would round to 10.
  if (size == nullptr || !(*size >= 10.0 && *size <= 22.0)) return std::nullopt;
  return static_cast<std::uint8_t>(std::round(*size));
}

template <typename E>
std::optional<E> word(const Value& value, std::string_view first, E first_value, std::string_view second,
                      E second_value) {
  if (is_text(value, first)) return first_value;
  if (is_text(value, second)) return second_value;
  return std::nullopt;
}

// Whether the value was accepted into `carried`.
bool carry_one(CarriedPreferences& carried, std::string_view key, const Value& value) {
  auto set = [](auto& member, auto read) {
    // Asks whether there is a value, not what it is, so a stored false is accepted. A refused
    // value leaves the member as it was.
    if (!read) return false;
    member = *read;
    return true;
  };
  if (key == "vzen.remoteKeepAlive") return set(carried.remote_keep_alive, boolean(value));
  if (key == "vzen.termFontSize") return set(carried.terminal_font_size, font_size(value));
  if (key == "vzen.filesAutoSave") return set(carried.files_auto_save, boolean(value));
  if (key == "vzen.sideBrowser.open") return set(carried.side_browser_open, boolean(value));
  if (key == "vzen.chatChangesPanel") return set(carried.chat_changes_panel, boolean(value));
  if (key == "vzen.sideDashboard.grouping") {
    return set(carried.dashboard_grouping,
               word(value, "project", DashboardGrouping::Project, "status", DashboardGrouping::Status));
  }
  if (key == "vzen.sideFiles.mode") {
    return set(carried.side_files_mode, word(value, "changes", SideFilesMode::Changes, "files", SideFilesMode::Files));
  }
  if (key == "vzen.sideFiles.treeShown") return set(carried.side_files_tree_shown, boolean(value));
  return false;
}

void carry_journal_kept(const std::vector<PreferenceEntry>& entries, Journal& journal, Tally& tally) {
  for (const PreferenceEntry& entry : entries) {
    // Goes straight into the journal object, so these values stay there even if a later step of
    // the item fails.
    if (carry_one(journal.carried_preferences, entry.key, entry.value)) {
      tally.add_migrated();
    } else {
      tally.note(Reason::PreferenceInvalid);
    }
  }
}

// ---- shell preferences ----

struct ShellBuild {
  domain::ShellPreferences preferences;
  // Accepted keys, added to the tally once the preferences have been written.
  std::uint32_t applied = 0;
  std::uint64_t invalid = 0;
  std::optional<domain::AgentEngine> chat_provider;
};

// Applies one text key: `read` gives the value for an accepted text, none
// for a refused one; a value that is not text is ignored.
template <typename Apply>
void apply_shell_text(ShellBuild& build, const Value* value, Apply apply) {
  const std::string* text = string_of(value);
  if (value == nullptr || text == nullptr) return;
  if (apply(*text)) {
    ++build.applied;
  } else {
    ++build.invalid;
  }
}

// Unlike the text keys, a value of another type counts as invalid here.
void apply_boolean(ShellBuild& build, const Value* value, bool& member) {
  if (value == nullptr) return;
  if (const bool* held = bool_of(value)) {
    member = *held;
    ++build.applied;
  } else {
    ++build.invalid;
  }
}

void apply_zoom(ShellBuild& build, const Value* value) {
  if (value == nullptr) return;
  const double* zoom = number_of(value);
  if (zoom == nullptr || !(*zoom >= 0.6 && *zoom <= 2.0)) {
    ++build.invalid;
    return;
  }
  // Fractions become whole percent, so 1.25 gives 125. Rounding matters because 1.15 * 100.0 comes
  // out just under 115 and a bare cast would give 114.
  build.preferences.zoom_percent = static_cast<std::uint16_t>(std::clamp(std::round(*zoom * 100.0), 60.0, 200.0));
  ++build.applied;
}

std::optional<domain::WorkMode> work_mode_named(std::string_view text) {
  if (text == "agent") return domain::WorkMode::Agent;
  if (text == "code") return domain::WorkMode::Code;
  if (text == "chat") return domain::WorkMode::Chat;
  return std::nullopt;
}

void apply_selected_workspace(ShellBuild& build, const Value* value, const Journal& journal,
                              const ProfileContext& context, Tally& tally) {
  const std::string* text = string_of(value);
  if (text == nullptr) return;
  // A workspace without an entry in the journal's map gets its own reason and is not counted as
  // invalid; the selection then keeps its default.
  const auto mapped = mapped_workspace_in(journal.workspace_ids, *text, context.home);
  if (!mapped) {
    tally.note(Reason::WorkspaceNotEnrolled);
    return;
  }
  build.preferences.selected_workspace_id = *mapped;
  ++build.applied;
}

ShellBuild build_shell(const Table& shell, const Journal& journal, const ProfileContext& context, Tally& tally) {
  // Starts from the defaults of ShellPreferences; a key that is absent or refused leaves its
  // default in place.
  ShellBuild build;
  domain::ShellPreferences& out = build.preferences;
  apply_shell_text(build, find(shell, "vzen.appearance"), [&out](const std::string& text) {
    if (text != "dark" && text != "light") return false;
    out.appearance = text == "dark" ? domain::AppearanceMode::Dark : domain::AppearanceMode::Light;
    return true;
  });
  apply_shell_text(build, find(shell, "vzen.workMode"), [&out](const std::string& text) {
    const auto mode = work_mode_named(text);
    if (!mode) return false;
    out.work_mode = *mode;
    // The route follows from the mode and is set with it, so the two cannot disagree.
    out.route = domain::route_for(*mode);
    return true;
  });
  apply_zoom(build, find(shell, "vzen.zoom"));
  apply_selected_workspace(build, find(shell, "vzen.selectedWorkspace"), journal, context, tally);
  apply_shell_text(build, find(shell, "vzen.selectedAgentProfile"), [&out, &journal](const std::string& text) {
    const auto id = core::Uuid::parse(text);
    // An unreadable id and one that the journal does not know both end at end() and are refused.
    const auto found = id ? journal.agent_ids.find(*id) : journal.agent_ids.end();
    if (found == journal.agent_ids.end()) return false;
    out.selected_agent_id = found->second;
    return true;
  });
  apply_boolean(build, find(shell, "vzen.usageMeter.titleBar"), out.usage_meter.show_plan_usage);
  apply_boolean(build, find(shell, "vzen.usageMeter.paneContext"), out.usage_meter.show_pane_context);
  const std::string* provider = string_of(find(shell, "vzen.chatProvider"));
  if (provider != nullptr) {
    auto engine = domain::engine_for_legacy_id(*provider);
    // A known engine that cannot chat is refused like an unknown one. Success is counted in
    // save_shell, after the provider has been saved.
    if (engine && domain::is_chat_engine(*engine)) {
      build.chat_provider = *engine;
    } else {
      ++build.invalid;
    }
  }
  note_times(tally, Reason::PreferenceInvalid, build.invalid);
  return build;
}

bool shell_valid(const domain::ShellPreferences& preferences) {
  return preferences.schema_version == domain::ShellPreferences::kSchemaVersion && preferences.zoom_percent >= 60 &&
         preferences.zoom_percent <= 200 && domain::terminal_preference_is_valid(preferences.terminal_preference);
}

// Steps 8 to 10: the shell documents, only where none exist.
boost::asio::awaitable<ItemOutcome> save_shell(Tally tally, std::uint32_t baseline, Table shell,
                                               const Journal& journal, std::shared_ptr<const ProfileContext> context) {
  ShellBuild build = build_shell(shell, journal, *context, tally);
  // Checked before the first write, so a failure here leaves no shell data behind.
  if (!shell_valid(build.preferences)) co_return std::unexpected(Reason::SourceInvalid);
  auto saving = persistence::save_shell_preferences_if_absent(context->persistence, build.preferences);
  const auto written = co_await std::move(saving);
  if (!written) co_return std::unexpected(Reason::TargetUnavailable);
  // Shell preferences already exist and stay as they are. None of the applied keys are counted,
  // and the chat provider is not saved either.
  if (!*written) {
    tally.note(Reason::RustDataExists);
    // baseline holds the marker's count plus the documents and chat setups; with 0 of those the
    // item reports Skipped.
    if (baseline == 0) tally.status_override = ItemStatus::Skipped;
    co_return tally;
  }
  // Saved after the preferences, so it is written just when they were. A failure is noted and does
  // not undo or fail the item.
  if (build.chat_provider) {
    auto remembering = persistence::save_last_chat_provider(context->persistence, *build.chat_provider);
    const auto remembered = co_await std::move(remembering);
    if (remembered) {
      ++build.applied;
    } else {
      tally.note(Reason::TargetUnavailable);
    }
  }
  tally.add_migrated(build.applied);
  co_return tally;
}

// ---- documents ----

// An absent key gives nothing; a boolean its value; anything else nothing
// and one `preferenceInvalid`.
std::optional<bool> document_boolean(const Table& table, std::string_view key, Tally& tally) {
  const Value* value = find(table, key);
  if (value == nullptr) return std::nullopt;
  if (const bool* held = bool_of(value)) return *held;
  tally.note(Reason::PreferenceInvalid);
  return std::nullopt;
}

// The table is taken by value, so the coroutine frame owns it, while the tally is a reference and
// must live until the await is over.
boost::asio::awaitable<std::expected<std::uint32_t, Reason>> adopt_notifications(
    Table table, persistence::PersistenceService persistence, Tally& tally) {
  domain::NotificationPreferences preferences;
  std::uint32_t given = 0;
  const std::array<std::pair<std::string_view, bool*>, 3> keys{{
      {"vzen.macOSNotifications", &preferences.os_notifications_enabled},
      {"vzen.agentFinishSound", &preferences.finish_sound_enabled},
      {"vzen.agentInputRequests", &preferences.input_requests_enabled},
  }};
  for (const auto& [key, member] : keys) {
    if (const auto value = document_boolean(table, key, tally)) {
      *member = *value;
      ++given;
    }
  }
  // Without a given key nothing is written, so no document of bare defaults is created. With two
  // of three given, the third keeps its default and 2 is returned, or 0 if a document already
  // exists.
  if (given == 0) co_return 0u;
  auto adopting = persistence::adopt_notification_preferences(std::move(persistence), preferences);
  const auto written = co_await std::move(adopting);
  if (!written) co_return std::unexpected(Reason::TargetUnavailable);
  if (!*written) tally.note(Reason::RustDataExists);
  co_return *written ? given : 0u;
}

boost::asio::awaitable<std::expected<std::uint32_t, Reason>> adopt_messaging(
    Table table, persistence::PersistenceService persistence, Tally& tally) {
  const auto enabled = document_boolean(table, "vzen.agentMessaging", tally);
  if (!enabled) co_return 0u;
  core::Json document = core::Json::object();
  document["schemaVersion"] = 1;
  document["enabled"] = *enabled;
  document["generation"] = core::Uuid::v4().to_string();
  auto saving = persistence::save_agent_messaging_preference_if_absent(std::move(persistence),
                                                                       core::write_json(document));
  const auto written = co_await std::move(saving);
  if (!written) co_return std::unexpected(Reason::TargetUnavailable);
  if (!*written) tally.note(Reason::RustDataExists);
  co_return *written ? 1u : 0u;
}

}  // namespace

bool preference_is_on(const LegacySwiftPreference& value) {
  if (const bool* held = std::get_if<bool>(&value)) return *held;
  if (const double* number = std::get_if<double>(&value)) return *number != 0.0;
  const std::string* text = std::get_if<std::string>(&value);
  if (text == nullptr) return false;
  std::string_view rest = core::trim_white_space(*text);
  // At most one sign and then the leading zeros are skipped, and the first character left decides:
  // "+007" is on through 7, "-0" is off because nothing is left, "yes" is on, and "on" and "0.5"
  // are off.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == '0') rest.remove_prefix(1);
  if (rest.empty()) return false;
  const char first = rest.front();
  return first == 'T' || first == 't' || first == 'Y' || first == 'y' || (first >= '1' && first <= '9');
}

// Returns the number of keys carried, at most 4, and leaves adding it to the tally to the caller;
// the tally gets reasons only.
boost::asio::awaitable<std::expected<std::uint32_t, MigrationReason>> adopt_document_preferences(
    std::shared_ptr<LegacySwiftMigration> service, persistence::PersistenceService persistence, Tally& tally) {
  Table table = table_of(service->preferences().read(kDocumentKeys));
  auto notifying = adopt_notifications(table, persistence, tally);
  const auto notifications = co_await std::move(notifying);
  if (!notifications) co_return notifications;
  auto messaging = adopt_messaging(table, persistence, tally);
  const auto messages = co_await std::move(messaging);
  if (!messages) co_return messages;
  co_return *notifications + *messages;
}

boost::asio::awaitable<ItemOutcome> migrate_preferences(std::shared_ptr<LegacySwiftMigration> service,
                                                        std::shared_ptr<const ProfileContext> context,
                                                        Journal& journal) {
  Reads reads = read_groups(service->preferences(), service->clock());
  // A carry marker keeps the item going even with nothing to read, so its count still reaches the
  // tally.
  if (reads.empty() && !context->carry_marker.present) co_return Tally::with_status(ItemStatus::NotPresent);
  Tally tally;
  tally.migrated = context->carry_marker.count.value_or(0);
  // Taken before the journal values are added, so they are not part of it.
  std::uint32_t baseline = tally.migrated;
  carry_journal_kept(reads.journal_kept, journal, tally);
  auto documenting = adopt_document_preferences(service, context->persistence, tally);
  const auto documents = co_await std::move(documenting);
  // An error returns in place of the tally, so the counts and reasons gathered so far are dropped.
  if (!documents) co_return std::unexpected(documents.error());
  auto adopting = adopt_chat_thread_setups(context->persistence, std::move(reads.chat_setups), tally);
  const std::uint64_t setups = co_await std::move(adopting);
  const std::uint32_t added = saturating_add(*documents, setups);
  tally.add_migrated(added);
  // With a marker count of 4, 2 document keys and 3 chat setups, added is 5 and baseline 9.
  baseline = saturating_add(baseline, added);
  note_times(tally, Reason::ConsentAskedAgain, reads.presence.size());
  note_times(tally, Reason::SafetySettingReset, reads.safety_on);
  note_times(tally, Reason::PreferenceNotRepresentable, reads.unrepresentable);
  auto saving = save_shell(std::move(tally), baseline, std::move(reads.shell), journal, std::move(context));
  co_return co_await std::move(saving);
}

}  // namespace vz::import::legacy_swift_migration::profile
