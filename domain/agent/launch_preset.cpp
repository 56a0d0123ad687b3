#include "domain/agent/launch_preset.hpp"

#include <array>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"
#include "libs/core/unicode.hpp"

namespace vz::domain {
namespace {

constexpr std::array<std::string_view, 2> kSeatTags = {"terminal", "browser"};

constexpr std::size_t kMaxNameBytes = 320;
constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxStartupChars = 8192;
constexpr std::size_t kMaxStartupBytes = 8192;
constexpr std::size_t kMaxLabelChars = 32;
constexpr std::size_t kMaxLabelBytes = 128;

enum class Lines : std::uint8_t { One, Many };

// No control character but tab, and line feeds only where lines are allowed.
bool controls_allowed(std::string_view text, Lines lines) {
  bool ok = true;
  core::for_each_scalar(text, [&](char32_t scalar) {
    if (scalar == U'\t') return;
    if (scalar == U'\n' && lines == Lines::Many) return;
    if (core::is_control(scalar)) ok = false;
  });
  return ok;
}

bool text_allowed(const std::optional<std::string>& text, std::size_t max_chars, std::size_t max_bytes, Lines lines) {
  if (!text) return true;
  return text->size() <= max_bytes && core::scalar_count(*text) <= max_chars && controls_allowed(*text, lines);
}

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view kept = core::trim_white_space(*text);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

AppError refusal(StaticSentence sentence) { return AppError::invalid_request(sentence); }

std::expected<void, AppError> validate_slots(const std::vector<LaunchSlotSpec>& slots) {
  std::unordered_set<core::Uuid> seen;
  for (const LaunchSlotSpec& slot : slots) {
    if (slot.id.is_nil()) return std::unexpected(refusal("The launch seat id is invalid."));
    if (!text_allowed(slot.startup, kMaxStartupChars, kMaxStartupBytes, Lines::Many) ||
        !text_allowed(slot.label, kMaxLabelChars, kMaxLabelBytes, Lines::One)) {
      return std::unexpected(refusal("The launch seat text is invalid."));
    }
    if (!seen.insert(slot.id).second) return std::unexpected(refusal("Launch seat ids must be unique."));
  }
  return {};
}

std::optional<std::string> optional_text(core::JsonObjectReader& reader, std::string_view name) {
  return reader.optional_string(name);
}

core::Json optional_text_json(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

}  // namespace

LaunchSlotSpec LaunchSlotSpec::normalized() const {
  LaunchSlotSpec out = *this;
  out.startup = trimmed(startup);
  out.label = trimmed(label);
  return out;
}

SavedLaunchPreset SavedLaunchPreset::normalized() const {
  SavedLaunchPreset out = *this;
  out.name = std::string(core::trim_white_space(name));
  for (LaunchSlotSpec& slot : out.slots) slot = slot.normalized();
  return out;
}

std::expected<void, AppError> SavedLaunchPreset::validate() const {
  if (id.is_nil()) return std::unexpected(refusal("The launch preset id is invalid."));
  const std::string_view trimmed_name = core::trim_white_space(name);
  if (trimmed_name.empty() || trimmed_name.size() > kMaxNameBytes || core::scalar_count(trimmed_name) > kMaxNameChars ||
      !controls_allowed(trimmed_name, Lines::One)) {
    return std::unexpected(refusal("The launch preset name is invalid."));
  }
  if (slots.empty() || slots.size() > kMaxLaunchSeats) {
    return std::unexpected(refusal("A launch preset needs between one and six seats."));
  }
  if (auto seats = validate_slots(slots); !seats) return seats;
  if (created_at_unix_ms < 0 || updated_at_unix_ms < created_at_unix_ms) {
    return std::unexpected(refusal("The launch preset timestamps are invalid."));
  }
  return {};
}

std::expected<void, AppError> LaunchPresetDocument::validate() const {
  if (schema_version != kLaunchPresetDocumentVersion) {
    return std::unexpected(refusal("The launch preset schema version is invalid."));
  }
  if (presets.size() > kMaxLaunchPresets) return std::unexpected(refusal("Too many launch presets."));
  std::unordered_set<core::Uuid> seen;
  for (const SavedLaunchPreset& preset : presets) {
    if (auto valid = preset.validate(); !valid) return valid;
    if (!seen.insert(preset.id).second) return std::unexpected(refusal("Launch preset ids must be unique."));
  }
  return {};
}

core::Json to_json(const LaunchSeatKind& kind) {
  core::Json out = core::Json::object();
  out["kind"] = kSeatTags[kind.value.index()];
  if (const auto* terminal = std::get_if<LaunchSeatKind::Terminal>(&kind.value)) {
    out["engine"] = to_json(terminal->engine);
  }
  return out;
}

core::Json to_json(const LaunchSlotSpec& slot) {
  core::Json out = core::Json::object();
  out["id"] = uuid_json(slot.id);
  out["kind"] = to_json(slot.kind);
  out["startup"] = optional_text_json(slot.startup);
  out["label"] = optional_text_json(slot.label);
  return out;
}

core::Json to_json(const SavedLaunchPreset& preset) {
  core::Json slots = core::Json::array();
  for (const LaunchSlotSpec& slot : preset.slots) slots.push_back(to_json(slot));
  core::Json out = core::Json::object();
  out["id"] = uuid_json(preset.id);
  out["name"] = preset.name;
  out["slots"] = std::move(slots);
  out["createdAtUnixMs"] = preset.created_at_unix_ms;
  out["updatedAtUnixMs"] = preset.updated_at_unix_ms;
  return out;
}

core::Json to_json(const LaunchPresetDocument& document) {
  core::Json presets = core::Json::array();
  for (const SavedLaunchPreset& preset : document.presets) presets.push_back(to_json(preset));
  core::Json out = core::Json::object();
  out["schemaVersion"] = document.schema_version;
  out["presets"] = std::move(presets);
  return out;
}

std::expected<LaunchSeatKind, core::JsonError> read_launch_seat_kind(const core::Json& value, const std::string& path) {
  auto tag = read_tag(value, "kind", kSeatTags, path, "LaunchSeatKind");
  if (!tag) return std::unexpected(tag.error());
  static constexpr std::string_view kTerminal[] = {"kind", "engine"};
  static constexpr std::string_view kBrowser[] = {"kind"};
  if (*tag == 1) {
    core::JsonObjectReader reader(value, path, "LaunchSeatKind", kBrowser);
    reader.member("kind");
    if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
    return LaunchSeatKind{LaunchSeatKind::Browser{}};
  }
  core::JsonObjectReader reader(value, path, "LaunchSeatKind", kTerminal);
  reader.member("kind");
  auto engine = reader.nested<AgentEngine>("engine", [](const core::Json& member, const std::string& member_path) {
    return read_agent_engine(member, member_path, core::EnumForm::Gathered);
  });
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return LaunchSeatKind{LaunchSeatKind::Terminal{*engine}};
}

std::expected<LaunchSlotSpec, core::JsonError> read_launch_slot_spec(const core::Json& value, const std::string& path) {
  static constexpr std::string_view kFields[] = {"id", "kind", "startup", "label"};
  core::JsonObjectReader reader(value, path, "LaunchSlotSpec", positional_names(value, kFields, 2));
  LaunchSlotSpec slot;
  slot.id = uuid_member(reader, "id");
  if (auto kind = reader.nested<LaunchSeatKind>("kind", read_launch_seat_kind)) slot.kind = std::move(*kind);
  slot.startup = optional_text(reader, "startup");
  slot.label = optional_text(reader, "label");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return slot;
}

std::expected<SavedLaunchPreset, core::JsonError> read_saved_launch_preset(const core::Json& value,
                                                                           const std::string& path) {
  static constexpr std::string_view kFields[] = {"id", "name", "slots", "createdAtUnixMs", "updatedAtUnixMs"};
  core::JsonObjectReader reader(value, path, "SavedLaunchPreset", kFields);
  SavedLaunchPreset preset;
  preset.id = uuid_member(reader, "id");
  preset.name = reader.string("name");
  preset.slots = reader
                     .nested<std::vector<LaunchSlotSpec>>("slots",
                                                          [](const core::Json& member, const std::string& member_path) {
                                                            return core::read_array<LaunchSlotSpec>(
                                                                member, member_path, read_launch_slot_spec);
                                                          })
                     .value_or(std::vector<LaunchSlotSpec>{});
  preset.created_at_unix_ms = reader.integer_as<std::int64_t>("createdAtUnixMs");
  preset.updated_at_unix_ms = reader.integer_as<std::int64_t>("updatedAtUnixMs");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return preset;
}

std::expected<LaunchPresetDocument, core::JsonError> read_launch_preset_document(const core::Json& value,
                                                                                 const std::string& path) {
  static constexpr std::string_view kFields[] = {"schemaVersion", "presets"};
  core::JsonObjectReader reader(value, path, "LaunchPresetDocument", kFields);
  LaunchPresetDocument document;
  document.schema_version = reader.integer_as<std::uint16_t>("schemaVersion");
  document.presets =
      reader
          .nested<std::vector<SavedLaunchPreset>>("presets",
                                                  [](const core::Json& member, const std::string& member_path) {
                                                    return core::read_array<SavedLaunchPreset>(
                                                        member, member_path, read_saved_launch_preset);
                                                  })
          .value_or(std::vector<SavedLaunchPreset>{});
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return document;
}

}  // namespace vz::domain
