#include "agents/mind/place_resolution.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::agents::places {
namespace {

namespace fs = std::filesystem;
using Error = AgentPlacesError;

class AgentPlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    app_data_ = root_ / "u" / ".local" / "share" / "velmora";
    home_ = app_data_ / "Agents" / "A";
    fs::create_directories(home_);
    fs::create_directories(root_ / "u" / "projects" / "one");
    fs::create_directories(root_ / "u" / "projects" / "two");
  }
  std::expected<ResolvedAgentPlaces, AgentPlacesError> resolve(std::vector<std::string> grants) {
    return resolve_agent_places(home_, grants, app_data_);
  }
  std::string at(std::string_view relative) const { return (root_ / relative).string(); }

  vz::testing::TempDir dir_;
  fs::path root_;
  fs::path app_data_;
  fs::path home_;
};

TEST_F(AgentPlacesTest, GrantsResolveInOrderAndMissingOnesDropOut) {
  auto resolved = resolve({at("u/projects/one"), at("u/gone"), at("u/projects/two/")});
  ASSERT_TRUE(resolved.has_value()) << name(resolved.error());
  EXPECT_EQ(resolved->home, home_);
  EXPECT_EQ(resolved->folders, (std::vector<fs::path>{root_ / "u/projects/one", root_ / "u/projects/two"}));
  EXPECT_EQ(resolved->grant_texts, (std::vector<std::string>{at("u/projects/one"), at("u/projects/two/")}));
  std::vector<std::string> many(64, at("u/gone"));
  EXPECT_TRUE(resolve(many).has_value());
  many.push_back(at("u/gone"));
  EXPECT_EQ(resolve(many).error(), Error::TooManyPlaces);
}

TEST_F(AgentPlacesTest, BadGrantsAndDuplicatesFailTheWholeResolution) {
  std::ofstream(root_ / "u" / "file") << "x";
  fs::create_directory_symlink(root_ / "u" / "projects", root_ / "u" / "linked");
  struct Case {
    std::string grant;
    Error error;
  };
  const std::vector<Case> cases{
      {" " + at("u/projects/one"), Error::InvalidPlace},
      {"u/projects/one", Error::InvalidPlace},
      {"/", Error::InvalidPlace},
      {at("u/pro\tjects"), Error::InvalidPlace},
      {at("u/file"), Error::PlaceNotDirectory},
      {at("u/linked/one"), Error::PlaceRefused},
      {home_.string(), Error::DuplicatePlace},
      {(home_ / "..").string() + "/A", Error::DuplicatePlace},
      {(home_.parent_path()).string(), Error::PlaceRefused},
  };
  for (const Case& c : cases) {
    auto resolved = resolve({at("u/projects/two"), c.grant});
    ASSERT_FALSE(resolved.has_value()) << c.grant;
    EXPECT_EQ(resolved.error(), c.error) << c.grant << ": " << name(resolved.error());
  }
  fs::create_directories(home_ / "inner");
  EXPECT_EQ(resolve({(home_ / "inner").string()}).error(), Error::PlaceRefused);
  EXPECT_EQ(resolve({at("u/projects/one"), at("u/projects/../projects/one")}).error(), Error::DuplicatePlace);
}

TEST_F(AgentPlacesTest, TheHomeMustBeARealFolder) {
  std::ofstream(root_ / "u" / "file") << "x";
  fs::create_directory_symlink(home_, root_ / "u" / "home-link");
  EXPECT_EQ(resolve_agent_places(root_ / "u" / "file", {}, app_data_).error(), Error::HomeNotDirectory);
  EXPECT_EQ(resolve_agent_places(root_ / "u" / "home-link", {}, app_data_).error(), Error::HomeLinked);
  EXPECT_EQ(resolve_agent_places(root_ / "u" / "none", {}, app_data_).error(), Error::HomeUnavailable);
  EXPECT_EQ(resolve_agent_places("/", {}, app_data_).error(), Error::InvalidHome);
  EXPECT_EQ(resolve_agent_places("relative", {}, app_data_).error(), Error::InvalidHome);
}

TEST_F(AgentPlacesTest, SensitiveFoldersIncludeCredentialsAndTheApplicationsOwnData) {
  const fs::path data = "/home/u/.local/share/velmora";
  struct Case {
    const char* path;
    bool sensitive;
  };
  const std::vector<Case> cases{
      {"/home/u/.ssh", true},
      {"/home/u/Library/Mail", true},
      {"/etc/app", true},
      {"/private/etc", true},
      {"/System/x", true},
      {"/proc", true},
      {"/", true},
      {"/home/u/projects", false},
      {"/usr/local/src", false},
      {"/private/var/x", false},
      {"/home/u/.claude", true},
      {"/home/u/.Codex/sessions", true},
      {"/home/u/.gemini", true},
      {"/home/u/.config/gh", true},
      {"/home/u/.config/gh/hosts", true},
      {"/home/u/.config/ghostty", false},
      {"/home/u/.local/share/keyrings", true},
      {"/home/u/.local/share/velmora", true},
      {"/home/u/.local/share/velmora/ClaudeAccounts", true},
      {"/home/u/.local/share/velmora/pty-host", true},
      {"/home/u/.local/share", true},
      {"/home/u/.local/share/other", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_sensitive_directory(c.path, data), c.sensitive) << c.path;

  fs::create_directories(root_ / "u" / ".config" / "gh");
  fs::create_directories(app_data_ / "ClaudeAccounts");
  fs::create_directories(root_ / "u" / ".ssh");
  for (const char* grant : {"u/.config/gh", "u/.local/share/velmora/ClaudeAccounts", "u/.ssh", "u/.local"}) {
    EXPECT_EQ(resolve({at(grant)}).error(), Error::PlaceRefused) << grant;
  }
}

TEST(AgentPlacePaths, RootsLinksAndIntersections) {
  EXPECT_TRUE(is_filesystem_root("/"));
  EXPECT_TRUE(is_filesystem_root("//"));
  EXPECT_TRUE(is_filesystem_root("/."));
  EXPECT_FALSE(is_filesystem_root("/a"));
  EXPECT_TRUE(valid_native_path("/a"));
  EXPECT_FALSE(valid_native_path("a"));
  EXPECT_FALSE(valid_native_path(std::string(4'097, '/')));
  EXPECT_FALSE(grant_intersects_agent_home("/a/b", "/a/b/"));
  EXPECT_TRUE(grant_intersects_agent_home("/a", "/a/b"));
  EXPECT_TRUE(grant_intersects_agent_home("/a/b/c", "/a/b"));
  EXPECT_FALSE(grant_intersects_agent_home("/a/bc", "/a/b"));
  EXPECT_EQ(ensure_no_link_like_components(""), LinkCheck::NoLink);
}

}  // namespace
}  // namespace vz::agents::places
