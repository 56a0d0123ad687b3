// The contract tool serves no page: the desktop library's start-up asks for
// the embedded front end, which the tool links without (the front end is
// built after the contract it reads).

#include "web/embedded_frontend.hpp"

namespace vz::web {

const AssetMapDescriptor& embedded_frontend() {
  static const AssetMapDescriptor none;
  return none;
}

std::span<const std::uint8_t> embedded_window_icon() { return {}; }

}  // namespace vz::web
