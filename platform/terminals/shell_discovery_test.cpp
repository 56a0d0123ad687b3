/*
 * Runs the discovery on a small tree of files, links and a folder in a temporary directory, so the
 * results don't depend on the shells of the machine. The fixture's fixed candidates mirror the
 * order of the real ones, and each test varies the SHELL value or the list.
 */
#include "platform/terminals/shell_discovery.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::platform {
namespace {

namespace fs = std::filesystem;

class ShellDiscoveryTest : public ::testing::Test {
 protected:
  // Two names lead to the bash file and two to the dash file. The files aren't made executable
  // here, as discovery asks only for a regular file.
  void SetUp() override {
    bash_ = dir_.write("bin/bash", "#!/bin/true\n");
    fs::create_directories(dir_ / "usr/bin");
    fs::create_symlink(bash_, dir_ / "usr/bin/bash");
    dash_ = dir_.write("usr/bin/dash", "");
    fs::create_symlink(dash_, dir_ / "bin/sh");
    fs::create_directories(dir_ / "bin/zsh");  // a folder is no shell
  }
  std::string at(const char* relative) const { return (dir_ / relative).string(); }
  std::vector<std::string> fixed() const { return {at("bin/zsh"), at("bin/bash"), at("usr/bin/bash"), at("bin/sh")}; }

  vz::testing::TempDir dir_;
  fs::path bash_;
  fs::path dash_;
};

// Five candidates shrink to two: zsh is a folder, three paths resolve to the same bash file, and
// sh resolves to dash, which also gives that entry its name.
TEST_F(ShellDiscoveryTest, OneEntryPerCanonicalFile) {
  NativeShellDiscovery discovery(at("usr/bin/bash"), fixed());
  auto shells = discovery.native_shells();
  ASSERT_TRUE(shells.has_value());
  ASSERT_EQ(shells->size(), 2u);
  EXPECT_EQ((*shells)[0], (ShellDescriptor{"linux-bash", "bash", bash_.string(), false}));
  EXPECT_EQ((*shells)[1], (ShellDescriptor{"linux-dash", "dash", dash_.string(), false}));
}

// The id is lower-cased while the name keeps its capital, and bash and dash still follow as the
// other two entries.
TEST_F(ShellDiscoveryTest, ShellVariableComesFirstAndIsNamedByItsStem) {
  fs::path fish = dir_.write("opt/Fish.Shell", "");
  NativeShellDiscovery discovery(fish.string(), fixed());
  auto shells = discovery.native_shells();
  ASSERT_TRUE(shells.has_value());
  ASSERT_EQ(shells->size(), 3u);
  EXPECT_EQ((*shells)[0], (ShellDescriptor{"linux-fish", "Fish", fish.string(), false}));
}

TEST_F(ShellDiscoveryTest, UnusableCandidatesAreSkipped) {
  // Missing, relative and empty values of SHELL never count.
  for (std::string shell : {at("bin/missing"), std::string("bash"), std::string()}) {
    // The one good fixed candidate shows that a bad SHELL value is skipped rather than ending the
    // search.
    NativeShellDiscovery discovery(shell, {at("bin/bash")});
    auto shells = discovery.native_shells();
    ASSERT_TRUE(shells.has_value()) << shell;
    ASSERT_EQ(shells->size(), 1u) << shell;
    EXPECT_EQ((*shells)[0].executable, bash_.string());
  }
}

// Covers an unset SHELL with a folder and a missing file as the only candidates.
TEST_F(ShellDiscoveryTest, NoSurvivingCandidateIsUnavailable) {
  NativeShellDiscovery discovery(std::nullopt, {at("bin/zsh"), at("nothing/here")});
  auto shells = discovery.native_shells();
  ASSERT_FALSE(shells.has_value());
  EXPECT_EQ(shells.error(), core::PlatformError::Unavailable);
}

}  // namespace
}  // namespace vz::platform
