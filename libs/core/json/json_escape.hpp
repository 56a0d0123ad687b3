#pragma once

// The pieces of writing a JSON string by hand, byte for byte as the JSON
// library writes it: where the next byte that needs an escape stands, and
// that byte's escape. For writers that copy runs of plain text whole.

#include <array>
#include <cstddef>
#include <string_view>

namespace vz::core {

// The position of the first byte at or after `from` that JSON escapes (a
// control byte, '"' or '\\'), or text.size(): sixteen bytes at a time where
// SSE2 is there, eight otherwise.
std::size_t next_json_escape(std::string_view text, std::size_t from);

// The escape of such a byte, written into `scratch` where it is not a
// constant: "\n" and its kin, "\u00XX" for the other control bytes.
std::string_view json_escape_of(unsigned char c, std::array<char, 8>& scratch);

// A member name written with its comma (unless it is the first), quotes
// and colon in one piece, for a name of at most `kMax` bytes that needs no
// escape (a member name is a short ASCII word nearly always). The caller
// checks that it needs none.
class JsonMemberPrefix {
 public:
  static constexpr std::size_t kMax = 60;
  static bool fits(std::string_view name) { return name.size() <= kMax; }

  JsonMemberPrefix(std::string_view name, bool first) {
    if (!first) piece_[used_++] = ',';
    piece_[used_++] = '"';
    name.copy(piece_.data() + used_, name.size());
    used_ += name.size();
    piece_[used_++] = '"';
    piece_[used_++] = ':';
  }
  std::string_view text() const { return {piece_.data(), used_}; }

 private:
  std::array<char, kMax + 4> piece_{};
  std::size_t used_ = 0;
};

}  // namespace vz::core
