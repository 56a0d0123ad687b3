/*
 * Maps a persona to and from JSON and cuts its free texts to their length limits. The name tables
 * feed both the codec record kPersona and the public name functions, so a value has one spelling
 * everywhere. Reading and writing go through kPersona alone and do not call normalized, so a
 * caller that needs the limits must apply it as a separate step.
 */
#include "domain/agent/persona.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

// The array size is written out and has to follow the rows: one row too many does not compile, but
// one too few leaves a pair holding enum value 0 and an empty name.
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

// These strings are the JSON spelling, so renaming one affects settings that were already saved
// with the old name.
constexpr std::array<std::pair<TavrenReflectionMode, std::string_view>, 3> kTavrenReflectionModes{{
    {TavrenReflectionMode::Review, "review"},
    {TavrenReflectionMode::Auto, "auto"},
    {TavrenReflectionMode::Off, "off"},
}};

namespace codec = core::codec;

// Every member may be missing (its default); settings files written by later
// builds may carry more members. The array form lists the values in member
// order and may leave trailing ones off.
constexpr auto kPersona = codec::record<TavrenPersona>(
    "struct TavrenPersona",
    {.unknown = core::UnknownMembers::Ignore, .positional = codec::Positional::Allowed, .positional_minimum = 0},
    codec::field("name", &TavrenPersona::name).defaulted(),
    codec::field("voice", &TavrenPersona::voice, codec::enumeration(kVoices)).defaulted(),
    codec::field("tone", &TavrenPersona::tone, codec::enumeration(kTones)).defaulted(),
    codec::field("brevity", &TavrenPersona::brevity, codec::enumeration(kBrevities)).defaulted(),
    codec::field("builderName", &TavrenPersona::builder_name).defaulted(),
    codec::field("language", &TavrenPersona::language).defaulted(),
    codec::field("instructions", &TavrenPersona::instructions).defaulted(),
    codec::field("memoryEnabled", &TavrenPersona::memory_enabled).defaulted(),
    codec::field("reflection", &TavrenPersona::reflection, codec::enumeration(kTavrenReflectionModes)).defaulted());

}  // namespace

VZ_DESCRIBE(kPersona)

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
  return core::enum_name(mode, core::EnumNames<TavrenReflectionMode>(kTavrenReflectionModes));
}

// Trims before cutting, so that outer white space does not use up the limit. With a limit of 3, "
// ab cd  " becomes "ab cd", is cut to "ab " and ends as "ab"; the result can thus be shorter than
// the limit. It is returned as a string of its own because the views point into the caller's text.
std::string clip(std::string_view text, std::size_t max_graphemes) {
  const std::string_view trimmed = core::trim_white_space(text);
  const std::string_view clipped = core::clip_graphemes(trimmed, max_graphemes);
  // Equal byte sizes mean nothing was cut, and the text is already trimmed.
  if (clipped.size() == trimmed.size()) return std::string(trimmed);
  return std::string(core::trim_white_space(clipped));
}

TavrenPersona TavrenPersona::normalized(const TavrenPersona& persona) {
  // Starting from a copy carries over the voice, tone, brevity, memory and reflection settings,
  // which have no length to limit.
  TavrenPersona out = persona;
  out.name = clip(persona.name, kPersonaNameMaxGraphemes);
  out.builder_name = clip(persona.builder_name, kPersonaBuilderNameMaxGraphemes);
  out.language = clip(persona.language, kPersonaLanguageMaxGraphemes);
  out.instructions = clip(persona.instructions, kPersonaInstructionsMaxGraphemes);
  return out;
}

core::Json to_json(const TavrenPersona& persona) { return kPersona.write(persona); }

// Since members may be missing and the array form has a minimum of 0, both {} and [] give a
// persona of defaults. Array values are matched by position, so reordering the fields in kPersona
// would change what a saved array means.
std::expected<TavrenPersona, core::JsonError> read_tavren_persona(const core::Json& value, const std::string& path) {
  return kPersona.read(value, path);
}

}  // namespace vz::domain
