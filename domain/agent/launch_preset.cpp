#include "domain/agent/launch_preset.hpp"

#include <array>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

namespace codec = core::codec;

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

std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& text) {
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

// Inside the tagged seat kind the engine also takes {"id": {}}.
constexpr auto kEngine = codec::custom<AgentEngine>(
    [](const core::Json& value, const std::string& path) {
      return read_agent_engine(value, path, core::EnumForm::Gathered);
    },
    [](AgentEngine engine) { return to_json(engine); });

constexpr codec::Policy kPositional{.positional = codec::Positional::Allowed};

constexpr auto kSeatKind = codec::internal(
    "LaunchSeatKind", &LaunchSeatKind::value, "kind", kSeatTags,
    codec::record<LaunchSeatKind::Terminal>("LaunchSeatKind", kPositional,
                                            codec::field("engine", &LaunchSeatKind::Terminal::engine, kEngine)),
    codec::record<LaunchSeatKind::Browser>("LaunchSeatKind", kPositional));

// The two texts may be left off the positional form.
constexpr auto kSlot = codec::record<LaunchSlotSpec>(
    "LaunchSlotSpec", {.positional = codec::Positional::Allowed, .positional_minimum = 2},
    codec::field("id", &LaunchSlotSpec::id), codec::field("kind", &LaunchSlotSpec::kind, codec::nested(kSeatKind)),
    codec::field("startup", &LaunchSlotSpec::startup), codec::field("label", &LaunchSlotSpec::label));

constexpr auto kPreset = codec::record<SavedLaunchPreset>(
    "SavedLaunchPreset", kPositional, codec::field("id", &SavedLaunchPreset::id),
    codec::field("name", &SavedLaunchPreset::name),
    codec::field("slots", &SavedLaunchPreset::slots, codec::array_of(codec::nested(kSlot))),
    codec::field("createdAtUnixMs", &SavedLaunchPreset::created_at_unix_ms),
    codec::field("updatedAtUnixMs", &SavedLaunchPreset::updated_at_unix_ms));

constexpr auto kDocument = codec::record<LaunchPresetDocument>(
    "LaunchPresetDocument", kPositional, codec::field("schemaVersion", &LaunchPresetDocument::schema_version),
    codec::field("presets", &LaunchPresetDocument::presets, codec::array_of(codec::nested(kPreset))));

}  // namespace

LaunchSlotSpec LaunchSlotSpec::normalized() const {
  LaunchSlotSpec out = *this;
  out.startup = trimmed_or_absent(startup);
  out.label = trimmed_or_absent(label);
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
  VZ_TRY(validate_slots(slots));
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
    VZ_TRY(preset.validate());
    if (!seen.insert(preset.id).second) return std::unexpected(refusal("Launch preset ids must be unique."));
  }
  return {};
}

VZ_DESCRIBE(kPreset)

core::Json to_json(const LaunchSeatKind& kind) { return kSeatKind.write(kind); }
core::Json to_json(const LaunchSlotSpec& slot) { return kSlot.write(slot); }
core::Json to_json(const SavedLaunchPreset& preset) { return kPreset.write(preset); }
core::Json to_json(const LaunchPresetDocument& document) { return kDocument.write(document); }

std::expected<LaunchSeatKind, core::JsonError> read_launch_seat_kind(const core::Json& value, const std::string& path) {
  return kSeatKind.read(value, path);
}

std::expected<LaunchSlotSpec, core::JsonError> read_launch_slot_spec(const core::Json& value, const std::string& path) {
  return kSlot.read(value, path);
}

std::expected<SavedLaunchPreset, core::JsonError> read_saved_launch_preset(const core::Json& value,
                                                                           const std::string& path) {
  return kPreset.read(value, path);
}

std::expected<LaunchPresetDocument, core::JsonError> read_launch_preset_document(const core::Json& value,
                                                                                 const std::string& path) {
  return kDocument.read(value, path);
}

}  // namespace vz::domain
