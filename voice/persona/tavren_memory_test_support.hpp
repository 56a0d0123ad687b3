#pragma once

// A persona folder in a temporary application data folder, opened by the
// real service on a manual clock, and the helpers its tests share.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "tests/support/temp_dir.hpp"
#include "voice/persona/tavren_memory_service.hpp"

namespace vz::voice::testing {

// The manual clock's start, in seconds: 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kNow = 1'700'000'000;
inline const std::string kAda = "user-ada";
inline const core::Uuid kCall = *core::Uuid::parse("0b3c2a6e-4f1d-4c3e-9a51-2f6b1c7d8e90");

class PersonaFolderTest : public ::testing::Test {
 protected:
  TavrenMemoryService open(FolderRevealer reveal = {}) const {
    return TavrenMemoryService::open(app_data_.path(), {.clock = clock_, .reveal = std::move(reveal)});
  }
  std::filesystem::path folder() const { return app_data_ / "Tavren"; }
  std::filesystem::path file(std::string_view name) const { return folder() / name; }
  std::filesystem::path put(std::string_view name, std::string_view bytes) const {
    return app_data_.write("Tavren/" + std::string(name), bytes);
  }
  std::string bytes_of(std::string_view name) const { return vz::testing::read_file(file(name)); }

  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  std::set<std::string> folder_entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  vz::testing::TempDir app_data_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
};

}  // namespace vz::voice::testing
