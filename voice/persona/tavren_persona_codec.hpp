#pragma once

// The persona settings as a member of the records that carry them (the
// settings file, the settings view, the update request): read and written
// by the settings' own functions. For .cpp files that describe records.

#include "domain/agent/persona.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::voice {

inline constexpr auto kTavrenPersonaCodec = core::codec::custom<domain::TavrenPersona>(
    &domain::read_tavren_persona, static_cast<core::Json (*)(const domain::TavrenPersona&)>(&domain::to_json));

}  // namespace vz::voice
