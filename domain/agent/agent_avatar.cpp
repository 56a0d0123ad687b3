#include "domain/agent/agent_avatar.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"

namespace vz::domain {
namespace {

namespace codec = core::codec;

constexpr std::array<std::pair<AgentAvatarForm, std::string_view>, 6> kForms{{
    {AgentAvatarForm::Squircle, "squircle"},
    {AgentAvatarForm::Circle, "circle"},
    {AgentAvatarForm::Blob, "blob"},
    {AgentAvatarForm::Drop, "drop"},
    {AgentAvatarForm::Hex, "hex"},
    {AgentAvatarForm::Shield, "shield"},
}};

constexpr std::array<std::pair<AgentAvatarEyes, std::string_view>, 3> kEyes{{
    {AgentAvatarEyes::Oval, "oval"},
    {AgentAvatarEyes::Dot, "dot"},
    {AgentAvatarEyes::Squint, "squint"},
}};

constexpr auto kAvatar =
    codec::record<AgentAvatarChoice>("struct AgentAvatarChoice", {.positional = codec::Positional::Allowed},
                                     codec::field("form", &AgentAvatarChoice::form, codec::enumeration(kForms)),
                                     codec::field("swatch", &AgentAvatarChoice::swatch),
                                     codec::field("eyes", &AgentAvatarChoice::eyes, codec::enumeration(kEyes)));

}  // namespace

std::string_view agent_avatar_form_name(AgentAvatarForm form) {
  return core::enum_name(form, core::EnumNames<AgentAvatarForm>(kForms));
}

std::string_view agent_avatar_eyes_name(AgentAvatarEyes eyes) {
  return core::enum_name(eyes, core::EnumNames<AgentAvatarEyes>(kEyes));
}

core::Json to_json(const AgentAvatarChoice& avatar) { return kAvatar.write(avatar); }

std::expected<AgentAvatarChoice, core::JsonError> read_agent_avatar_choice(const core::Json& value,
                                                                           const std::string& path) {
  return kAvatar.read(value, path);
}

VZ_DESCRIBE(kAvatar)

}  // namespace vz::domain
