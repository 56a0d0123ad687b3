#include "tickets/line_buffer.hpp"

#include <algorithm>

namespace vz::tickets::mcp {

void LineBuffer::append(std::string_view piece) {
  const std::size_t room = cap_ - std::min(cap_, line_.size());
  if (piece.size() > room) {
    overflowed_ = true;
    piece = piece.substr(0, room);
  }
  line_.append(piece);
}

void LineBuffer::clear() {
  line_.clear();
  overflowed_ = false;
  // A line near the cap leaves a megabyte of capacity behind; give it back
  // so that an idle session stays small.
  if (line_.capacity() > 65'536) line_.shrink_to_fit();
}

}  // namespace vz::tickets::mcp
