#pragma once

#include <string>
#include <string_view>

// Task titles, descriptions and comments are later handed to agents as
// context, so credential-shaped text in them (the shared table of vendor
// tokens, private-key blocks, credential assignments and authorization
// values) is replaced by a fixed marker before it is stored. Pure; any thread
// may call it.
namespace vz::tickets {

inline constexpr std::string_view kCredentialMarker = "[credential omitted]";

std::string redact_credentials(std::string_view text);

}  // namespace vz::tickets
