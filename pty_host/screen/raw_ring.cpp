#include "pty_host/screen/raw_ring.hpp"

#include <algorithm>

namespace vz::pty_host {

void RawRing::append(core::ByteView bytes) {
  if (bytes.size() >= capacity_) bytes = bytes.subspan(bytes.size() - capacity_);
  if (buffer_.size() < capacity_) {
    // Still growing: append, and once full, wrap from here.
    const std::size_t room = capacity_ - buffer_.size();
    const std::size_t direct = std::min(room, bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(direct));
    size_ = buffer_.size();
    bytes = bytes.subspan(direct);
    if (bytes.empty()) return;
  }
  // Full: overwrite the oldest bytes.
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t run = std::min(bytes.size() - done, capacity_ - start_);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), run,
                buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = (start_ + run) % capacity_;
    done += run;
  }
}

core::Bytes RawRing::contents() const {
  core::Bytes out;
  out.reserve(size_);
  out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end());
  out.insert(out.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
  return out;
}

}  // namespace vz::pty_host
