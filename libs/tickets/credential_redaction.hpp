#pragma once

#include <string>
#include <string_view>

// Task titles, descriptions and comments are later handed to agents as
// context, so credential-shaped text in them is replaced before it is stored.
// Pure; any thread may call it.
namespace vz::tickets {

std::string redact_credentials(std::string_view text);

}  // namespace vz::tickets
