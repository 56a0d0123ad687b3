#pragma once

// What typed input means to the agent hook tracking: whether it counts as
// the user's input (which answers a pending permission or question) and
// whether it interrupts the agent's turn. Replies the terminal itself sends
// back through the input path (focus, mouse, cursor, device and window
// reports) are not the user's input.

#include "libs/core/text/bytes.hpp"

namespace vz::terminals {

struct TypedInput {
  bool counts_as_input = false;
  bool interrupt = false;

  bool operator==(const TypedInput&) const = default;
};

TypedInput classify_typed_input(core::ByteView bytes);

}  // namespace vz::terminals
