#include "chat/native_file_drop.hpp"

#include <algorithm>

namespace vz::chat {

void NativeFileDrop::record(const std::vector<std::filesystem::path>& paths) {
  std::lock_guard lock(mutex_);
  if (paths.empty() || paths.size() > kMaxDroppedPaths) {
    record_.reset();
    return;
  }
  record_ = Record{paths, clock_->now_monotonic()};
}

std::optional<std::vector<std::filesystem::path>> NativeFileDrop::take(
    const std::vector<std::filesystem::path>& requested) {
  std::lock_guard lock(mutex_);
  if (!record_ || requested.empty()) return std::nullopt;
  if (clock_->now_monotonic() - record_->recorded_at > kDropFreshness) return std::nullopt;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    if (std::find(requested.begin(), requested.begin() + static_cast<std::ptrdiff_t>(i), requested[i]) !=
        requested.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::nullopt;  // named twice
    }
    if (std::find(record_->paths.begin(), record_->paths.end(), requested[i]) == record_->paths.end()) {
      return std::nullopt;
    }
  }
  std::erase_if(record_->paths, [&](const std::filesystem::path& path) {
    return std::find(requested.begin(), requested.end(), path) != requested.end();
  });
  return requested;
}

std::vector<std::filesystem::path> NativeFileDrop::recorded() const {
  std::lock_guard lock(mutex_);
  return record_ ? record_->paths : std::vector<std::filesystem::path>{};
}

}  // namespace vz::chat
