// unity-build: excluded (defines kReflectionModes of another type than agent_profile.cpp)
#include "domain/agent/persona.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "libs/core/unicode.hpp"

namespace vz::domain {
namespace {

constexpr std::array<std::pair<TavrenVoice, std::string_view>, 13> kVoices{{
    {TavrenVoice::Marin, "marin"},
    {TavrenVoice::Quartz, "quartz"},
    {TavrenVoice::Ripple, "ripple"},
    {TavrenVoice::Vesper, "vesper"},
    {TavrenVoice::Willow, "willow"},
    {TavrenVoice::Stone, "stone"},
    {TavrenVoice::Gleam, "gleam"},
    {TavrenVoice::Meridian, "meridian"},
    {TavrenVoice::Bossa, "bossa"},
    {TavrenVoice::Tempo, "tempo"},
    {TavrenVoice::Beacon, "beacon"},
    {TavrenVoice::Delta, "delta"},
    {TavrenVoice::Cinder, "cinder"},
}};

constexpr std::array<std::pair<TavrenTone, std::string_view>, 3> kTones{{
    {TavrenTone::Direct, "direct"},
    {TavrenTone::Friendly, "friendly"},
    {TavrenTone::Playful, "playful"},
}};

constexpr std::array<std::pair<TavrenBrevity, std::string_view>, 3> kBrevities{{
    {TavrenBrevity::Terse, "terse"},
    {TavrenBrevity::Brief, "brief"},
    {TavrenBrevity::Talkative, "talkative"},
}};

constexpr std::array<std::pair<TavrenReflectionMode, std::string_view>, 3> kReflectionModes{{
    {TavrenReflectionMode::Review, "review"},
    {TavrenReflectionMode::Auto, "auto"},
    {TavrenReflectionMode::Off, "off"},
}};

std::string optional_text(core::JsonObjectReader& reader, std::string_view name) {
  if (!reader.has(name)) return {};
  return reader.string(name);
}

template <typename E, std::size_t N>
E optional_enum(core::JsonObjectReader& reader, std::string_view name,
                const std::array<std::pair<E, std::string_view>, N>& names, E fallback) {
  if (!reader.has(name)) return fallback;
  return reader.enumeration<E>(name, names, fallback);
}

}  // namespace

std::string_view tavren_voice_name(TavrenVoice voice) {
  return core::enum_name(voice, core::EnumNames<TavrenVoice>(kVoices));
}
std::string_view tavren_tone_name(TavrenTone tone) {
  return core::enum_name(tone, core::EnumNames<TavrenTone>(kTones));
}
std::string_view tavren_brevity_name(TavrenBrevity brevity) {
  return core::enum_name(brevity, core::EnumNames<TavrenBrevity>(kBrevities));
}
std::string_view tavren_reflection_mode_name(TavrenReflectionMode mode) {
  return core::enum_name(mode, core::EnumNames<TavrenReflectionMode>(kReflectionModes));
}

std::string clip(std::string_view text, std::size_t max_graphemes) {
  const std::string_view trimmed = core::trim_white_space(text);
  const std::string_view clipped = core::clip_graphemes(trimmed, max_graphemes);
  if (clipped.size() == trimmed.size()) return std::string(trimmed);
  return std::string(core::trim_white_space(clipped));
}

TavrenPersona TavrenPersona::normalized(const TavrenPersona& persona) {
  TavrenPersona out = persona;
  out.name = clip(persona.name, kPersonaNameMaxGraphemes);
  out.builder_name = clip(persona.builder_name, kPersonaBuilderNameMaxGraphemes);
  out.language = clip(persona.language, kPersonaLanguageMaxGraphemes);
  out.instructions = clip(persona.instructions, kPersonaInstructionsMaxGraphemes);
  return out;
}

core::Json to_json(const TavrenPersona& persona) {
  core::Json out = core::Json::object();
  out["name"] = persona.name;
  out["voice"] = tavren_voice_name(persona.voice);
  out["tone"] = tavren_tone_name(persona.tone);
  out["brevity"] = tavren_brevity_name(persona.brevity);
  out["builderName"] = persona.builder_name;
  out["language"] = persona.language;
  out["instructions"] = persona.instructions;
  out["memoryEnabled"] = persona.memory_enabled;
  out["reflection"] = tavren_reflection_mode_name(persona.reflection);
  return out;
}

std::expected<TavrenPersona, core::JsonError> read_tavren_persona(const core::Json& value, const std::string& path) {
  core::JsonObjectReader reader(value, path, "struct TavrenPersona");
  TavrenPersona persona;
  persona.name = optional_text(reader, "name");
  persona.voice = optional_enum(reader, "voice", kVoices, TavrenVoice::Marin);
  persona.tone = optional_enum(reader, "tone", kTones, TavrenTone::Direct);
  persona.brevity = optional_enum(reader, "brevity", kBrevities, TavrenBrevity::Brief);
  persona.builder_name = optional_text(reader, "builderName");
  persona.language = optional_text(reader, "language");
  persona.instructions = optional_text(reader, "instructions");
  persona.memory_enabled = reader.has("memoryEnabled") && reader.boolean("memoryEnabled");
  persona.reflection = optional_enum(reader, "reflection", kReflectionModes, TavrenReflectionMode::Review);
  // Settings files written by later builds may carry more members.
  if (auto done = reader.finish(core::UnknownMembers::Ignore); !done) return std::unexpected(done.error());
  return persona;
}

}  // namespace vz::domain
