/*
 * Keeps the paths of one drop under a mutex and gives them out on request. Taking checks the whole
 * request before it removes anything, so a refusal part way through leaves the record whole. Paths
 * are compared as written and never looked up on disk, so links are not followed.
 */
#include "chat/attachments/native_file_drop.hpp"

#include <algorithm>

namespace vz::chat {
namespace {

// Equal component by component: redundant separators, a trailing one and
// "." components after the first do not matter ("/a/./b" is "/a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto meaningful = [](const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
      // A leading "." is kept because parts is still empty then: "./a" differs from "a", while
      // "a/." equals it. ".." is not resolved, so "/a/../b" differs from "/b".
      if (part.empty() || (part == "." && !parts.empty())) continue;
      parts.push_back(part);
    }
    return parts;
  };
  return meaningful(a) == meaningful(b);
}

bool holds(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& wanted) {
  return std::any_of(paths.begin(), paths.end(), [&](const auto& path) { return same_path(path, wanted); });
}

}  // namespace

void NativeFileDrop::record(const std::vector<std::filesystem::path>& paths) {
  {
    // Released at the end of this block, before the announcement, so a woken waiter that calls
    // take() does not block on this call.
    std::lock_guard lock(mutex_);
    if (paths.empty() || paths.size() > kMaxDroppedPaths) {
      record_.reset();
    } else {
      record_ = Record{paths, clock_->now_monotonic()};
    }
  }
  // Announced after the record is in place, so a woken waiter finds it.
  announced_.set(true);
}

boost::asio::awaitable<std::uint64_t> NativeFileDrop::recorded_after(std::uint64_t seen) {
  auto changed = co_await announced_.changed(seen);
  co_return changed.version;
}

std::optional<std::vector<std::filesystem::path>> NativeFileDrop::take(
    const std::vector<std::filesystem::path>& requested) {
  std::lock_guard lock(mutex_);
  if (!record_ || requested.empty()) return std::nullopt;
  if (clock_->now_monotonic() - record_->recorded_at > kDropFreshness) return std::nullopt;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const std::vector<std::filesystem::path> earlier(requested.begin(),
                                                     requested.begin() + static_cast<std::ptrdiff_t>(i));
    if (holds(earlier, requested[i])) return std::nullopt;  // named twice
    if (!holds(record_->paths, requested[i])) return std::nullopt;
  }
  // Removes every recorded spelling that matches, so a path recorded twice is gone after one take.
  std::erase_if(record_->paths, [&](const std::filesystem::path& path) { return holds(requested, path); });
  // The caller gets its own spelling back, not the recorded one.
  return requested;
}

std::vector<std::filesystem::path> NativeFileDrop::recorded() const {
  std::lock_guard lock(mutex_);
  return record_ ? record_->paths : std::vector<std::filesystem::path>{};
}

}  // namespace vz::chat
