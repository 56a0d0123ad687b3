#pragma once

// An Agent's face in the rail: a shape, a colour swatch and a pair of eyes.
// Held by value in the Agent profile and copied into its rail summary.
//
// Plain values: callable from any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

enum class AgentAvatarForm : std::uint8_t { Squircle, Circle, Blob, Drop, Hex, Shield };
enum class AgentAvatarEyes : std::uint8_t { Oval, Dot, Squint };

std::string_view agent_avatar_form_name(AgentAvatarForm form);
std::string_view agent_avatar_eyes_name(AgentAvatarEyes eyes);

// Swatches this version can paint; a stored face may name a later one, which
// the profile's check refuses.
inline constexpr std::uint8_t kAgentAvatarSwatchCount = 12;

struct AgentAvatarChoice {
  AgentAvatarForm form = AgentAvatarForm::Squircle;
  std::uint8_t swatch = 0;
  AgentAvatarEyes eyes = AgentAvatarEyes::Oval;

  friend bool operator==(const AgentAvatarChoice&, const AgentAvatarChoice&) = default;
};

// {"form": ..., "swatch": ..., "eyes": ...}
core::Json to_json(const AgentAvatarChoice& avatar);
// The object form or the array [form, swatch, eyes]; all three required,
// nothing else; swatch any integer 0 to 255.
std::expected<AgentAvatarChoice, core::JsonError> read_agent_avatar_choice(const core::Json& value,
                                                                           const std::string& path = "$");
VZ_DESCRIBED(AgentAvatarChoice);

}  // namespace vz::domain
