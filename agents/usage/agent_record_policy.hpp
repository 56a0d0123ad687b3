#pragma once

// How the records of the agent programs' own files are read: the programs
// add members from one version to the next, so unknown members are ignored,
// while a member of the wrong type or given twice still spoils the record.

#include "libs/core/json/json_codec.hpp"

namespace vz::agents::agent_usage {

inline constexpr core::codec::Policy kAgentRecordPolicy{.unknown = core::UnknownMembers::Ignore};

}  // namespace vz::agents::agent_usage
