#include "domain/agent/agent_avatar.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace vz::domain {
namespace {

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

constexpr std::array<std::string_view, 3> kPositional{"form", "swatch", "eyes"};

}  // namespace

std::string_view agent_avatar_form_name(AgentAvatarForm form) {
  return core::enum_name(form, core::EnumNames<AgentAvatarForm>(kForms));
}

std::string_view agent_avatar_eyes_name(AgentAvatarEyes eyes) {
  return core::enum_name(eyes, core::EnumNames<AgentAvatarEyes>(kEyes));
}

core::Json to_json(const AgentAvatarChoice& avatar) {
  core::Json out = core::Json::object();
  out["form"] = agent_avatar_form_name(avatar.form);
  out["swatch"] = avatar.swatch;
  out["eyes"] = agent_avatar_eyes_name(avatar.eyes);
  return out;
}

std::expected<AgentAvatarChoice, core::JsonError> read_agent_avatar_choice(const core::Json& value,
                                                                           const std::string& path) {
  core::JsonObjectReader reader(value, path, "struct AgentAvatarChoice", kPositional);
  AgentAvatarChoice avatar;
  avatar.form = reader.enumeration<AgentAvatarForm>("form", kForms);
  avatar.swatch = reader.integer_as<std::uint8_t>("swatch");
  avatar.eyes = reader.enumeration<AgentAvatarEyes>("eyes", kEyes);
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return avatar;
}

}  // namespace vz::domain
