#pragma once

// The most recent raw output of a session, at most a fixed number of bytes,
// oldest bytes dropped first. Grows to its capacity as output arrives.
// Plain value; one owner at a time (the session's state lock).

#include <cstddef>
#include <vector>

#include "libs/core/text/bytes.hpp"

namespace vz::pty_host {

inline constexpr std::size_t kRawRingBytes = 1'048'576;

class RawRing {
 public:
  explicit RawRing(std::size_t capacity = kRawRingBytes) : capacity_(capacity) {}

  void append(core::ByteView bytes);
  // Oldest to newest.
  core::Bytes contents() const;
  std::size_t size() const { return size_; }

 private:
  std::size_t capacity_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // index of the oldest byte once the buffer is full
  std::size_t size_ = 0;
};

}  // namespace vz::pty_host
