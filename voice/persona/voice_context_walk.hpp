#pragma once

// The folder walk behind "list" and "search" (voice_context.hpp). Internal
// to the workspace context. Lines are cut as the shared redaction cuts
// them (agents::redaction_lines).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "voice/persona/voice_context.hpp"

namespace vz::voice::voice_context {

struct WalkInput {
  const std::filesystem::path& root;    // canonical
  const std::filesystem::path& target;  // admitted by the path policy
  const std::string& root_version;
  const VoiceContextRequest& request;
  const core::Clock& clock;
  const WalkLimits& limits;
};

// A source file below the canonical `root`, for "read" and "search", at a
// path the caller has just held to the policy.
std::expected<Source, ContextError> read_admitted_source(const std::filesystem::path& root,
                                                         const std::filesystem::path& path);

// The list or search answer below `target`.
std::expected<core::Json, ContextError> walk(const WalkInput& input);

}  // namespace vz::voice::voice_context
