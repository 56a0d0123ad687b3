#pragma once

// The excerpt of the workspace that the window may attach to a persona
// prompt: snake_case, unknown members refused, every member required but
// `runtime_id` (absent or null allowed).
//
//   schema_version 1; operation_id, target_id, runtime_id 1 to 128 bytes,
//   workspace_id 1 to 1,024, printable; mode "agent", "code" or "chat";
//   context_version at most 64 bytes; truncated; evidence at most 8
//   {id 1 to 128 bytes printable, path 1 to 512 printable, excerpt at most
//   2,000 bytes with line breaks allowed}.
//
// Printable: no character from U+0000 to U+001F or U+007F to U+009F. The
// persona prompt checks a context and never sends it.
//
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/core/json/described.hpp"

namespace vz::hosted {

struct VoiceEvidence {
  std::string id;
  std::string path;
  std::string excerpt;

  friend bool operator==(const VoiceEvidence&, const VoiceEvidence&) = default;
};
VZ_DESCRIBED(VoiceEvidence);

struct VoiceContext {
  std::uint8_t schema_version = 0;
  std::string context_version;
  std::string workspace_id;
  std::string target_id;
  std::optional<std::string> runtime_id;
  std::string operation_id;
  std::string mode;
  std::vector<VoiceEvidence> evidence;
  bool truncated = false;

  bool validate() const;

  friend bool operator==(const VoiceContext&, const VoiceContext&) = default;
};
VZ_DESCRIBED(VoiceContext);

}  // namespace vz::hosted
