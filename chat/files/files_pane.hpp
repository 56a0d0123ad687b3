#pragma once

// The Files pane of the desktop program: the one registry of its resources
// behind one mutex, and the user's home folder that workspace roots are
// judged against. Built once by the chat module, shared by the Files
// commands and the terminal's Files drop.
//
// The mutex is held for one registry operation at a time and never while
// the file system is touched (the callers do that on the blocking pool in
// between). A body that throws while it changes the registry may have left
// it half-changed: the registry is then broken for the rest of the process
// and every later access is refused. A body that throws while it only reads
// breaks nothing. Any thread.

#include <expected>
#include <filesystem>
#include <mutex>
#include <type_traits>
#include <utility>

#include "chat/files/files_resource_registry.hpp"

namespace vz::files {

// The registry could not be used: it is broken, or the body failed.
struct FilesRegistryUnavailable {};

class FilesPane {
 public:
  explicit FilesPane(std::filesystem::path home, FilesRegistryLimits limits = {})
      : home_(std::move(home)), registry_(limits) {}

  const std::filesystem::path& home() const { return home_; }

  template <typename F>
  auto read(F&& body) const
      -> std::expected<std::invoke_result_t<F&, const FilesResourceRegistry&>, FilesRegistryUnavailable> {
    return run(body, std::as_const(registry_), Access::Reads);
  }
  template <typename F>
  auto change(F&& body) -> std::expected<std::invoke_result_t<F&, FilesResourceRegistry&>, FilesRegistryUnavailable> {
    return run(body, registry_, Access::Changes);
  }

  bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  enum class Access : std::uint8_t { Reads, Changes };

  template <typename F, typename Registry>
  auto run(F& body, Registry& registry, Access access) const
      -> std::expected<std::invoke_result_t<F&, Registry&>, FilesRegistryUnavailable> {
    using R = std::invoke_result_t<F&, Registry&>;
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(FilesRegistryUnavailable{});
    try {
      if constexpr (std::is_void_v<R>) {
        body(registry);
        return {};
      } else {
        return body(registry);
      }
    } catch (...) {
      if (access == Access::Changes) broken_ = true;
      return std::unexpected(FilesRegistryUnavailable{});
    }
  }

  const std::filesystem::path home_;
  mutable std::mutex mutex_;
  mutable bool broken_ = false;
  FilesResourceRegistry registry_;
};

}  // namespace vz::files
