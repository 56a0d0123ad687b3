#pragma once

// Codecs of the domain's shared values, for the record descriptions of the
// domain's .cpp files (see libs/core/json/json_codec.hpp). Each wraps the value's
// own reader and writer. Included by .cpp files only.

#include <string>

#include "domain/agent/agent_avatar.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/agent/install_plan.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::domain::codecs {

inline constexpr auto kAgentEngine = core::codec::custom<AgentEngine>(
    [](const core::Json& value, const std::string& path) { return read_agent_engine(value, path); },
    [](AgentEngine engine) { return to_json(engine); });

inline constexpr auto kAgentAvatar = core::codec::custom<AgentAvatarChoice>(
    [](const core::Json& value, const std::string& path) { return read_agent_avatar_choice(value, path); },
    [](const AgentAvatarChoice& avatar) { return to_json(avatar); });

inline constexpr std::pair<AgentInstallAction, std::string_view> kAgentInstallActionNames[] = {
    {AgentInstallAction::Install, "install"},
    {AgentInstallAction::SignIn, "signIn"},
    {AgentInstallAction::Prerequisite, "prerequisite"},
};
inline constexpr auto kAgentInstallAction = core::codec::enumeration(kAgentInstallActionNames);

}  // namespace vz::domain::codecs
