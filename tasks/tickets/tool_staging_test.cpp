#include "tasks/tickets/tool_staging.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::tasks::tickets {
namespace {

namespace fs = std::filesystem;
using vz::tickets::Error;

template <typename T>
Error failure(const vz::tickets::Result<T>& result) {
  EXPECT_FALSE(result.has_value()) << "expected a failure";
  return result.has_value() ? Error::NotFound : result.error();
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// An application data folder with its "Tickets" folder, and an install
// folder holding the desktop executable and the tool beside it.
class ToolStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tickets_);
    fs::create_directories(install_);
    install("#!/bin/sh\necho build one\n");
  }

  void install(const std::string& bytes, mode_t mode = 0755) {
    temp_.write("install/velmora-tickets", bytes);
    ::chmod((install_ / "velmora-tickets").c_str(), mode);
  }

  fs::path staged_name(const std::string& bytes) const {
    return temp_ / "data" / "TicketMCP" / ("velmora-tickets-" + core::sha256_hex(bytes).substr(0, 16));
  }

  std::vector<fs::path> staged_entries() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(temp_ / "data" / "TicketMCP")) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  vz::tickets::Result<fs::path> stage() const { return helper_path(executable_, tickets_); }

  vz::testing::TempDir temp_;
  fs::path tickets_ = temp_ / "data" / "Tickets";
  fs::path install_ = temp_ / "install";
  fs::path executable_ = install_ / "velmora-zenth-desktop";
};

TEST_F(ToolStaging, TheFirstCallStagesAPrivateCopyAndTheNextReusesIt) {
  const std::string bytes = "#!/bin/sh\necho build one\n";
  auto staged = stage();
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(*staged, staged_name(bytes));
  EXPECT_EQ(vz::testing::read_file(*staged), bytes);
  EXPECT_EQ(mode_of(temp_ / "data" / "TicketMCP"), 0700);
  EXPECT_EQ(mode_of(*staged), 0755);
  EXPECT_EQ(staged_entries(), std::vector<fs::path>{*staged}) << "no temporary file remains";

  // Reused as it is (same file), with the installed program's bits again.
  struct stat first {};
  ASSERT_EQ(::stat(staged->c_str(), &first), 0);
  ::chmod((install_ / "velmora-tickets").c_str(), 0750);
  auto again = stage();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *staged);
  struct stat second {};
  ASSERT_EQ(::stat(again->c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino) << "the copy was rewritten";
  EXPECT_EQ(mode_of(*again), 0750);
}

TEST_F(ToolStaging, ANewBuildGetsACopyBesideTheOldOne) {
  auto old_build = stage();
  ASSERT_TRUE(old_build.has_value());
  install("#!/bin/sh\necho build two\n");
  auto new_build = stage();
  ASSERT_TRUE(new_build.has_value());
  EXPECT_NE(*new_build, *old_build);
  EXPECT_EQ(*new_build, staged_name("#!/bin/sh\necho build two\n"));
  EXPECT_EQ(staged_entries().size(), 2u);
  EXPECT_EQ(vz::testing::read_file(*old_build), "#!/bin/sh\necho build one\n");
}

// A copy under the right name with other bytes (a crash while an older
// build wrote it, a disk error) would fail every connect for good: it is our
// own file in our own folder, so it is replaced whole.
TEST_F(ToolStaging, ACopyWithOtherBytesIsReplacedAtomically) {
  const fs::path staged = staged_name("#!/bin/sh\necho build one\n");
  fs::create_directories(staged.parent_path());
  for (std::string damaged : {"#!/bin/sh\necho build on", "", "#!/bin/sh\necho build one\n\n"}) {
    temp_.write(fs::relative(staged, temp_.path()).string(), damaged);
    ::chmod(staged.c_str(), 0600);
    auto again = stage();
    ASSERT_TRUE(again.has_value()) << damaged;
    EXPECT_EQ(vz::testing::read_file(*again), "#!/bin/sh\necho build one\n");
    EXPECT_EQ(mode_of(*again), 0755);
    EXPECT_EQ(staged_entries(), std::vector<fs::path>{staged}) << "no temporary file remains";
  }
}

// The board's files stop at 32 MiB; the program is not one of them (a
// sanitized build of the tool is past that).
TEST_F(ToolStaging, AProgramLargerThanTheBoardsFilesIsStaged) {
  const std::string bytes = "#!/bin/sh\nexit 0\n" + std::string(std::size_t{40} << 20, '#');
  install(bytes);
  auto staged = stage();
  ASSERT_TRUE(staged.has_value()) << static_cast<int>(failure(staged));
  EXPECT_EQ(*staged, staged_name(bytes));
  EXPECT_EQ(fs::file_size(*staged), bytes.size());
}

TEST_F(ToolStaging, WhatIsNotOursIsRefusedAndLeftAlone) {
  const std::string bytes = "#!/bin/sh\necho build one\n";
  const fs::path staged = staged_name(bytes);
  const fs::path elsewhere = temp_.write("elsewhere", bytes);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"a link to a copy with the right bytes", [&] { fs::create_symlink(elsewhere, staged); },
       [&] { EXPECT_TRUE(fs::is_symlink(staged)); }},
      {"a dangling link", [&] { fs::create_symlink(temp_ / "nowhere", staged); },
       [&] {
         EXPECT_TRUE(fs::is_symlink(staged));
         EXPECT_FALSE(fs::exists(temp_ / "nowhere"));
       }},
      {"a second hard link", [&] { fs::create_hard_link(elsewhere, staged); },
       [&] { EXPECT_EQ(fs::hard_link_count(staged), 2u); }},
      {"a folder", [&] { fs::create_directory(staged); }, [&] { EXPECT_TRUE(fs::is_directory(staged)); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(temp_ / "data" / "TicketMCP");
    fs::create_directories(staged.parent_path());
    c.arrange();
    EXPECT_EQ(failure(stage()), Error::HelperUnavailable) << c.what;
    c.check();
    EXPECT_EQ(vz::testing::read_file(elsewhere), bytes) << c.what;
  }
}

TEST_F(ToolStaging, AStagingFolderThatIsNotPrivateIsRefused) {
  fs::create_directories(temp_ / "other");
  fs::create_directory_symlink(temp_ / "other", temp_ / "data" / "TicketMCP");
  EXPECT_EQ(failure(stage()), Error::HelperUnavailable);
  EXPECT_TRUE(fs::is_empty(temp_ / "other"));

  if (::geteuid() != 0) return;  // only root can give the folder to another user
  fs::remove(temp_ / "data" / "TicketMCP");
  fs::create_directory(temp_ / "data" / "TicketMCP");
  ASSERT_EQ(::chown((temp_ / "data" / "TicketMCP").c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId),
            0);
  EXPECT_EQ(failure(stage()), Error::HelperUnavailable);
  EXPECT_TRUE(fs::is_empty(temp_ / "data" / "TicketMCP"));
}

TEST_F(ToolStaging, WithoutAnInstalledToolNothingIsCreated) {
  fs::remove(install_ / "velmora-tickets");
  EXPECT_EQ(failure(stage()), Error::HelperUnavailable);
  EXPECT_FALSE(fs::exists(temp_ / "data" / "TicketMCP"));

  // A storage folder without a parent to stage beside.
  install("x");
  EXPECT_EQ(failure(helper_path(executable_, "/")), Error::HelperUnavailable);
}

TEST(ClientConfiguration, StartsTheStagedCopyForOneFolderAndConnection) {
  const fs::path folder = "/home/ann/.local/share/com.velmora.zenth/Tickets";
  const fs::path staged = "/home/ann/.local/share/com.velmora.zenth/TicketMCP/velmora-tickets-0123456789abcdef";
  auto configuration = client_configuration(folder, "5a4d0d8e-7c1b-4f0e-9d3a-000000000001", staged);
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(configuration->dump(),
            R"({"mcpServers":{"velmora-tickets":{"args":["mcp","--directory",)"
            R"("/home/ann/.local/share/com.velmora.zenth/Tickets","--connection",)"
            R"("5a4d0d8e-7c1b-4f0e-9d3a-000000000001"],"command":)"
            R"("/home/ann/.local/share/com.velmora.zenth/TicketMCP/velmora-tickets-0123456789abcdef"}}})");

  EXPECT_FALSE(client_configuration("/home/\xff/Tickets", "id", staged).has_value());
  EXPECT_FALSE(client_configuration(folder, "id", "/opt/\xc3/velmora-tickets-0").has_value());
}

}  // namespace
}  // namespace vz::tasks::tickets
