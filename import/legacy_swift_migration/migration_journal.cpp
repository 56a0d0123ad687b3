/*
 * Turns the migration's journal into JSON text and back, and writes private files in one step.
 * Reading first scans the raw text for repeated members, then parses it, reads the required
 * members, the optional ones, and last the state and the items; the first error ends it with the
 * path where it arose. Writing mirrors this, so a name or member changed on one side must change
 * on the other. A separate check looks at the version alone, so that a newer journal can be
 * recognised even when its other members would be refused.
 */
#include "import/legacy_swift_migration/migration_journal.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "libs/core/files/files.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

using core::Json;
using core::JsonError;
using core::JsonObjectReader;

// A journal's version alone, whatever else it holds.
struct JournalVersion {
  // Wider than the 16 bits read_journal allows, so a version such as 70000 still reads here and
  // counts as newer.
  std::optional<std::uint64_t> schema_version;
};
// Unknown members are ignored because a newer journal may well hold some, and refusing them would
// hide its version.
constexpr auto kJournalVersion =
    core::codec::record<JournalVersion>("JournalVersion", {.unknown = core::UnknownMembers::Ignore},
                                        core::codec::field("schemaVersion", &JournalVersion::schema_version));

// ---- written form ----

template <typename Map>
Json uuid_values_json(const Map& map) {
  // Starting from an object makes an empty map {} rather than null, which read_uuid_map would
  // refuse.
  Json object = Json::object();
  for (const auto& [key, value] : map) {
    // JSON member names are strings, so UUID keys are written as text, while the workspace map's
    // string keys go in as they are.
    if constexpr (std::is_same_v<typename Map::key_type, core::Uuid>) {
      object[key.to_string()] = value.to_string();
    } else {
      object[key] = value.to_string();
    }
  }
  return object;
}

Json uuid_set_json(const std::set<core::Uuid>& set) {
  // An empty set becomes [], which read_uuid_set accepts. The set's own order makes equal sets
  // give equal arrays.
  Json array = Json::array();
  for (const core::Uuid& id : set) array.push_back(id.to_string());
  return array;
}

template <typename T>
Json optional_json(const std::optional<T>& value) {
  // An empty optional is written as null, so the member stays visible in the file.
  return value ? Json(*value) : Json();
}

Json record_json(const ItemRecord& record) {
  return Json{{"status", name(record.status)}, {"migrated", record.migrated},
              {"skipped", record.skipped},     {"reasons", reasons_json(record.reasons)},
              {"attempts", record.attempts},   {"updatedAtUnixMs", record.updated_at_unix_ms}};
}

// These names must match the ones read_carried passes to optional_choice, or a written journal
// would not read back. The same holds for side_mode_name.
constexpr std::string_view grouping_name(DashboardGrouping grouping) {
  return grouping == DashboardGrouping::Status ? "status" : "project";
}
constexpr std::string_view side_mode_name(SideFilesMode mode) {
  return mode == SideFilesMode::Files ? "files" : "changes";
}

// ---- repeated members ----

// Finds a member given twice in one object, except among the items, where
// the last one is kept.
class RepeatedMembers final : public nlohmann::json_sax<Json> {
 public:
  // Holds only for what was scanned: the scan ends at the first repeat or at the first syntax
  // error.
  bool found() const { return found_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  // Arrays get a frame as well, so that the number of frames equals the nesting depth that key()
  // relies on.
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    // Remembered so that, once a nested object opens, the outer frame tells which member it
    // belongs to.
    frame.key = name;
    // In {"items":{"chats":{},"chats":{}}} the second "chats" is met with two frames open and
    // "items" as the outer key, so it is let through. A repeat inside one item's record has three
    // frames open, and a second "items" has one, so both are refused.
    const bool among_items = frames_.size() == 2 && frames_[0].is_object && frames_[0].key == "items";
    if (!frame.keys.insert(name).second && !among_items) found_ = true;
    // Returning false stops the scan, since one repeat is enough to refuse the journal.
    return !found_;
  }
  // Malformed text ends the scan without setting found_; read_journal then gets the syntax error
  // from its own parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool is_object = false;
    std::set<std::string> keys;
    std::string key;  // the member being read
  };
  bool value() { return true; }
  bool open(bool is_object) {
    frames_.push_back(Frame{is_object, {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }
  // One frame for each object or array still open, the innermost at the back.
  std::vector<Frame> frames_;
  bool found_ = false;
};

bool has_repeated_members(std::string_view text) {
  RepeatedMembers check;
  (void)Json::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json, true, false);
  // The result of the parse itself is dropped, so false means "no repeat seen" and not "valid
  // JSON".
  return check.found();
}

// ---- read form ----

JsonError error_at(const std::string& path, std::string message) { return JsonError{path, std::move(message)}; }

std::expected<core::Uuid, JsonError> read_uuid(const Json& value, const std::string& path) {
  if (!value.is_string()) return std::unexpected(error_at(path, "expected a UUID string"));
  auto id = core::Uuid::parse(value.get_ref<const std::string&>());
  if (!id) return std::unexpected(error_at(path, "invalid UUID"));
  return *id;
}

std::expected<std::set<core::Uuid>, JsonError> read_uuid_set(const Json& value, const std::string& path) {
  if (!value.is_array()) return std::unexpected(error_at(path, "expected an array"));
  std::set<core::Uuid> set;
  // An id listed twice collapses into one entry and is no error. The first bad element ends the
  // read, with its index in the path.
  for (std::size_t i = 0; i < value.size(); ++i) set.insert(VZ_TRY(read_uuid(value[i], core::element_path(path, i))));
  return set;
}

template <typename Key>
std::expected<std::map<Key, core::Uuid>, JsonError> read_uuid_map(const Json& value, const std::string& path) {
  if (!value.is_object()) return std::unexpected(error_at(path, "expected an object"));
  std::map<Key, core::Uuid> map;
  for (const auto& [key, entry] : value.items()) {
    const std::string member = path + "." + key;
    core::Uuid id = VZ_TRY(read_uuid(entry, member));
    if constexpr (std::is_same_v<Key, core::Uuid>) {
      // The key is wrapped as a JSON string so that it passes the same check as a value. A bad key
      // and a bad value are therefore reported under the same path.
      map[VZ_TRY(read_uuid(Json(key), member))] = id;
    } else {
      map[key] = id;
    }
  }
  return map;
}

std::expected<ReasonCount, JsonError> read_reason(const Json& value, const std::string& path) {
  JsonObjectReader reader(value, path);
  const std::string text = reader.string("reason");
  const auto count = reader.integer_as<std::uint32_t>("count");
  // The reads above don't stop at a missing or mistyped member; finish reports it. The values may
  // be relied on only after this line.
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  auto reason = reason_named(text);
  if (!reason) return std::unexpected(error_at(reader.member_path("reason"), "unknown reason"));
  return ReasonCount{*reason, count};
}

std::expected<ItemRecord, JsonError> read_record(const Json& value, const std::string& path) {
  JsonObjectReader reader(value, path);
  ItemRecord record;
  const std::string status = reader.string("status");
  record.migrated = reader.integer_as<std::uint32_t>("migrated");
  record.skipped = reader.integer_as<std::uint32_t>("skipped");
  // Kept as a pointer and followed only once finish has succeeded, because a failed read leaves no
  // array to walk.
  const Json* reasons = reader.array("reasons");
  record.attempts = reader.integer_as<std::uint32_t>("attempts");
  record.updated_at_unix_ms = reader.integer_as<std::int64_t>("updatedAtUnixMs");
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  auto named_status = status_named(status);
  if (!named_status) return std::unexpected(error_at(reader.member_path("status"), "unknown status"));
  record.status = *named_status;
  const std::string reasons_path = reader.member_path("reasons");
  for (std::size_t i = 0; i < reasons->size(); ++i) {
    record.reasons.push_back(VZ_TRY(read_reason((*reasons)[i], core::element_path(reasons_path, i))));
  }
  return record;
}

std::expected<std::map<MigrationItem, ItemRecord>, JsonError> read_items(const Json& value, const std::string& path) {
  std::map<MigrationItem, ItemRecord> items;
  for (const auto& [key, entry] : value.items()) {
    auto item = item_named(key);
    // One unknown item name refuses the whole journal; it isn't dropped, since the next write
    // would lose its record.
    if (!item) return std::unexpected(error_at(path + "." + key, "unknown item"));
    items[*item] = VZ_TRY(read_record(entry, path + "." + key));
  }
  return items;
}

// Maps two names to the enumerators with values 0 and 1, so callers must pass the names in
// enumerator order: for the grouping, "status" gives 0 and "project" gives 1. Reordering either
// enum would silently swap the meanings.
template <typename E>
std::optional<E> optional_choice(JsonObjectReader& reader, std::string_view member, std::string_view first,
                                 std::string_view second) {
  auto text = reader.optional_string(member);
  if (!text) return std::nullopt;
  if (*text == first) return static_cast<E>(0);
  if (*text == second) return static_cast<E>(1);
  // The error stays with the reader, and the caller's finish returns it. The empty result alone
  // looks the same as an absent member.
  reader.fail(member, "unknown value");
  return std::nullopt;
}

std::expected<CarriedPreferences, JsonError> read_carried(const Json& value, const std::string& path) {
  JsonObjectReader reader(value, path);
  CarriedPreferences carried;
  carried.remote_keep_alive = reader.optional_boolean("remoteKeepAlive");
  carried.terminal_font_size = reader.optional_integer_as<std::uint8_t>("terminalFontSize");
  carried.files_auto_save = reader.optional_boolean("filesAutoSave");
  carried.side_browser_open = reader.optional_boolean("sideBrowserOpen");
  carried.chat_changes_panel = reader.optional_boolean("chatChangesPanel");
  carried.dashboard_grouping = optional_choice<DashboardGrouping>(reader, "dashboardGrouping", "status", "project");
  carried.side_files_mode = optional_choice<SideFilesMode>(reader, "sideFilesMode", "files", "changes");
  carried.side_files_tree_shown = reader.optional_boolean("sideFilesTreeShown");
  // The one preference that isn't optional in memory: a missing member counts as false.
  carried.scratchpad = reader.optional_boolean("scratchpad").value_or(false);
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  return carried;
}

std::expected<ImportedAccounts, JsonError> read_accounts(const Json& value, const std::string& path) {
  JsonObjectReader reader(value, path);
  ImportedAccounts accounts;
  const Json* claude = reader.member("claude");
  const Json* codex = reader.member("codex");
  // Unknown members are refused before either list is read, so such an error is reported ahead of
  // a bad id.
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  if (claude != nullptr) accounts.claude = VZ_TRY(read_uuid_set(*claude, path + ".claude"));
  if (codex != nullptr) accounts.codex = VZ_TRY(read_uuid_set(*codex, path + ".codex"));
  return accounts;
}

// Reads one optional member with `read`; a missing member keeps the default.
template <typename T, typename F>
std::expected<void, JsonError> read_optional(JsonObjectReader& reader, std::string_view member, T& into, F read) {
  const Json* value = reader.member(member);
  if (value == nullptr) return {};
  // Assigned only when the read succeeded; on an error the target keeps what it had.
  into = VZ_TRY(read(*value, reader.member_path(member)));
  return {};
}

// Lets a journal without these members still read, with the defaults of a new Journal in their
// place. It must run before the caller's finish, which refuses members that nobody has asked for.
std::expected<void, JsonError> read_optional_members(JsonObjectReader& reader, Journal& journal) {
  VZ_TRY(read_optional(reader, "agentIds", journal.agent_ids, read_uuid_map<core::Uuid>));
  VZ_TRY(read_optional(reader, "routineIds", journal.routine_ids, read_uuid_map<core::Uuid>));
  VZ_TRY(read_optional(reader, "workspaceIds", journal.workspace_ids, read_uuid_map<std::string>));
  // Unlike its neighbours, a wrong type here doesn't return at once; it surfaces at the finish in
  // read_journal.
  journal.profile_fingerprint = reader.optional_string("profileFingerprint");
  VZ_TRY(read_optional(reader, "carriedPreferences", journal.carried_preferences, read_carried));
  VZ_TRY(read_optional(reader, "importedAccounts", journal.imported_accounts, read_accounts));
  VZ_TRY(read_optional(reader, "carriedChats", journal.carried_chats, read_uuid_set));
  VZ_TRY(read_optional(reader, "unsettledWorkspaces", journal.unsettled_workspaces, read_uuid_set));
  return {};
}

}  // namespace

Journal Journal::fresh() {
  Journal journal;
  // Gives each item a default record. The cast needs the item codes to run from 0 to kItemCount -
  // 1 without gaps.
  for (std::size_t code = 0; code < kItemCount; ++code) journal.items[static_cast<MigrationItem>(code)] = {};
  return journal;
}

ItemRecord Journal::record(MigrationItem item) const {
  const auto found = items.find(item);
  // An item the journal doesn't list reads as a default record, so callers needn't tell the two
  // apart.
  return found == items.end() ? ItemRecord{} : found->second;
}

// Goes through the run order and not the stored map, so an item missing from the map is judged by
// its default record. A single unsettled item is enough for NeedsAttention.
RunState Journal::finish_state() const {
  for (MigrationItem item : kRunOrder) {
    if (!is_settled(record(item).status)) return RunState::NeedsAttention;
  }
  return RunState::Completed;
}

core::Json reasons_json(const std::vector<ReasonCount>& reasons) {
  Json array = Json::array();
  for (const ReasonCount& entry : reasons)
    array.push_back(Json{{"reason", name(entry.reason)}, {"count", entry.count}});
  return array;
}

// Unset preferences are written as null, while scratchpad is a plain true or false.
core::Json to_json(const CarriedPreferences& carried) {
  return Json{
      {"remoteKeepAlive", optional_json(carried.remote_keep_alive)},
      {"terminalFontSize", optional_json(carried.terminal_font_size)},
      {"filesAutoSave", optional_json(carried.files_auto_save)},
      {"sideBrowserOpen", optional_json(carried.side_browser_open)},
      {"chatChangesPanel", optional_json(carried.chat_changes_panel)},
      {"dashboardGrouping", carried.dashboard_grouping ? Json(grouping_name(*carried.dashboard_grouping)) : Json()},
      {"sideFilesMode", carried.side_files_mode ? Json(side_mode_name(*carried.side_files_mode)) : Json()},
      {"sideFilesTreeShown", optional_json(carried.side_files_tree_shown)},
      {"scratchpad", carried.scratchpad},
  };
}

core::Json to_json(const ImportedAccounts& accounts) {
  return Json{{"claude", uuid_set_json(accounts.claude)}, {"codex", uuid_set_json(accounts.codex)}};
}

std::string write_journal(const Journal& journal) {
  Json items = Json::object();
  // Items are keyed by name and not by code; read_items looks the same names up again.
  for (const auto& [item, record] : journal.items) items[std::string(name(item))] = record_json(record);
  Json document{{"schemaVersion", journal.schema_version},
                {"state", name(journal.state)},
                {"runs", journal.runs},
                {"items", std::move(items)},
                {"agentIds", uuid_values_json(journal.agent_ids)},
                {"routineIds", uuid_values_json(journal.routine_ids)},
                {"workspaceIds", uuid_values_json(journal.workspace_ids)},
                {"profileFingerprint", optional_json(journal.profile_fingerprint)},
                {"carriedPreferences", to_json(journal.carried_preferences)},
                {"importedAccounts", to_json(journal.imported_accounts)}};
  // Left out when empty, as is the next set. read_optional turns the missing member back into an
  // empty set, so nothing is lost on the way.
  if (!journal.carried_chats.empty()) document["carriedChats"] = uuid_set_json(journal.carried_chats);
  if (!journal.unsettled_workspaces.empty()) {
    document["unsettledWorkspaces"] = uuid_set_json(journal.unsettled_workspaces);
  }
  return core::write_json_pretty(document, 2);
}

std::expected<Journal, core::JsonError> read_journal(std::string_view text) {
  // Has to look at the raw text: the parse below keeps the last of two equal members, after which
  // a repeat can no longer be seen.
  if (has_repeated_members(text)) return std::unexpected(error_at("$", "a member is given twice"));
  const core::Json parsed =
      VZ_TRY(core::parse_json(text, {.max_bytes = kMaxJournalBytes, .duplicates = core::DuplicateMembers::KeepLast}));
  JsonObjectReader reader(parsed, "$");
  Journal journal;
  // Read but not compared with any known version here; written_by_newer_build answers that
  // question.
  journal.schema_version = reader.integer_as<std::uint16_t>("schemaVersion");
  const std::string state = reader.string("state");
  journal.runs = reader.integer_as<std::uint32_t>("runs");
  const Json* items = reader.object("items");
  // Errors in the required members are returned before the optional ones are read, and from here
  // on items is known to point to an object.
  if (!reader.ok()) return std::unexpected(*reader.error());
  VZ_TRY(read_optional_members(reader, journal));
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  auto named_state = state_named(state);
  if (!named_state) return std::unexpected(error_at("$.state", "unknown state"));
  journal.state = *named_state;
  // Read last, so an unknown member or state at the top level is reported before anything wrong
  // within an item.
  journal.items = VZ_TRY(read_items(*items, "$.items"));
  return journal;
}

bool written_by_newer_build(std::string_view text) {
  auto parsed = core::parse_json(text, {.max_bytes = kMaxJournalBytes, .duplicates = core::DuplicateMembers::KeepLast});
  // Text that doesn't parse, or is over the size limit, gives false: no version can be told from
  // it.
  if (!parsed) return false;
  // A version that is no integer of 0 or more was written by no build.
  const auto version = kJournalVersion.read(*parsed);
  // A missing version also gives false. {"schemaVersion":2,"other":1} gives true, and the same
  // with 1 gives false.
  return version && version->schema_version && *version->schema_version >= 2;
}

std::expected<void, MigrationReason> write_private_atomically(const std::filesystem::path& path,
                                                              std::string_view bytes) {
  constexpr auto kUnavailable = MigrationReason::TargetUnavailable;
  const std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent path, which leaves no folder to check or make private.
  if (folder.empty()) return std::unexpected(kUnavailable);
  struct stat seen {};
  // lstat doesn't follow a symbolic link, so a link standing where the folder should be fails the
  // directory test below, even if it points to a directory.
  if (::lstat(folder.c_str(), &seen) != 0) {
    // Made owner-only from the start rather than narrowed afterwards.
    if (!core::create_private_directories(folder)) return std::unexpected(kUnavailable);
  } else if (!S_ISDIR(seen.st_mode)) {
    return std::unexpected(kUnavailable);
  }
  // Covers a folder that already existed with wider permissions, and comes before the write so
  // that the bytes go into a folder already narrowed. A folder that has vanished since the check
  // is refused, not made again.
  if (!core::harden_private_path(folder, core::PathKind::Directory, core::MissingPolicy::Refuse)) {
    return std::unexpected(kUnavailable);
  }
  // Whichever step fails, the caller gets the same reason, TargetUnavailable.
  if (!core::atomic_write(path, bytes, core::FileMode::Private)) return std::unexpected(kUnavailable);
  return {};
}

}  // namespace vz::import::legacy_swift_migration
