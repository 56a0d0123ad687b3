#pragma once

// How far apart two folders are: the steps up from one and down to the
// other. Paths are split at "/" and "\" (empty components dropped) and
// compared byte for byte, so a Windows path and its slash-written twin meet.
// The command history weights suggestions from nearby folders with it.

#include <cstdint>
#include <string_view>

namespace vz::domain {

std::uint32_t path_distance(std::string_view a, std::string_view b);

}  // namespace vz::domain
