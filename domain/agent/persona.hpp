#pragma once

// The settings of Tavren, the built-in assistant persona: what it is called,
// its voice, tone and brevity, what it calls the user, the language it
// answers in, standing instructions, whether it keeps memory and how a
// finished call is reviewed. The persona memory service stores the record in
// its settings file; the window reads and updates it.
//
// Plain values and pure functions: callable from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

enum class TavrenVoice : std::uint8_t {
  Marin,
  Quartz,
  Ripple,
  Vesper,
  Willow,
  Stone,
  Gleam,
  Meridian,
  Bossa,
  Tempo,
  Beacon,
  Delta,
  Cinder,
};

enum class TavrenTone : std::uint8_t { Direct, Friendly, Playful };
enum class TavrenBrevity : std::uint8_t { Terse, Brief, Talkative };
enum class TavrenReflectionMode : std::uint8_t { Review, Auto, Off };

std::string_view tavren_voice_name(TavrenVoice voice);
std::string_view tavren_tone_name(TavrenTone tone);
std::string_view tavren_brevity_name(TavrenBrevity brevity);
std::string_view tavren_reflection_mode_name(TavrenReflectionMode mode);

inline constexpr std::size_t kPersonaNameMaxGraphemes = 24;
inline constexpr std::size_t kPersonaBuilderNameMaxGraphemes = 40;
inline constexpr std::size_t kPersonaLanguageMaxGraphemes = 40;
inline constexpr std::size_t kPersonaInstructionsMaxGraphemes = 600;

struct TavrenPersona {
  std::string name{};
  TavrenVoice voice = TavrenVoice::Marin;
  TavrenTone tone = TavrenTone::Direct;
  TavrenBrevity brevity = TavrenBrevity::Brief;
  std::string builder_name{};
  std::string language{};
  std::string instructions{};
  bool memory_enabled = false;
  TavrenReflectionMode reflection = TavrenReflectionMode::Review;

  // The four texts clipped to their limits; everything else copied. Never fails.
  static TavrenPersona normalized(const TavrenPersona& persona);

  friend bool operator==(const TavrenPersona&, const TavrenPersona&) = default;
};
VZ_DESCRIBED(TavrenPersona);

// Trimmed; when longer than `max_graphemes`, its first `max_graphemes`
// clusters, trimmed again.
std::string clip(std::string_view text, std::size_t max_graphemes);

// Every member in declared order.
core::Json to_json(const TavrenPersona& persona);
// Every member optional (absent takes its default); unknown members ignored;
// also an array of the values in member order, trailing ones left off;
// an enumeration value outside its list refused.
std::expected<TavrenPersona, core::JsonError> read_tavren_persona(const core::Json& value,
                                                                  const std::string& path = "$");

}  // namespace vz::domain
