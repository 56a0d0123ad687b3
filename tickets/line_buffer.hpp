#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Splits a byte stream into lines ending at a line feed, keeping at most
// `cap` bytes of a line: bytes past the cap are dropped and the line is
// marked overflowed. Sans-I/O: fed bytes, it hands back whole lines; the
// caller reads and writes. One thread at a time.
namespace vz::tickets::mcp {

struct Line {
  std::string_view text;  // without the line feed; valid until the next feed
  bool overflowed = false;
};

class LineBuffer {
 public:
  explicit LineBuffer(std::size_t cap) : cap_(cap) {}

  // Feeds `bytes` and calls `on_line(Line)` for every line that ends in
  // them, in order. `on_line` returns false to stop: the bytes after that
  // line are left unread and the call returns false.
  template <typename OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      append(bytes.substr(0, end));
      if (end == std::string_view::npos) return true;
      bytes.remove_prefix(end + 1);
      const bool go_on = on_line(Line{line_, overflowed_});
      clear();
      if (!go_on) return false;
    }
    return true;
  }

  // True while an unfinished line is held (what the end of input drops).
  bool holds_partial_line() const { return !line_.empty() || overflowed_; }

 private:
  void append(std::string_view piece);
  void clear();

  std::size_t cap_;
  std::string line_;
  bool overflowed_ = false;
};

}  // namespace vz::tickets::mcp
