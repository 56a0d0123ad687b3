#include "agents/provider_accounts/claude_onboarding.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::provider_accounts {
namespace {

namespace fs = std::filesystem;
using vz::testing::error_of;
using vz::testing::read_file;

struct Case {
  std::string_view name;
  std::optional<std::string> before;  // none: no file
  std::string after;                  // the file afterwards
};

TEST(ClaudeOnboarding, TheHomeIsMarkedOnceAndOtherMembersStay) {
  const std::vector<Case> cases = {
      {"a missing file", std::nullopt, R"({"hasCompletedOnboarding":true,"theme":"dark"})"},
      {"onboarded without a theme", R"({"hasCompletedOnboarding":true,"z":1,"a":[1]})",
       R"({"a":[1],"hasCompletedOnboarding":true,"theme":"dark","z":1})"},
      {"a text flag keeps its theme", R"({"theme":"light","hasCompletedOnboarding":"yes"})",
       R"({"hasCompletedOnboarding":true,"theme":"light"})"},
      {"ready already", R"({ "theme": "light", "hasCompletedOnboarding": true })",
       R"({ "theme": "light", "hasCompletedOnboarding": true })"},
  };
  for (const Case& c : cases) {
    vz::testing::TempDir home;
    if (c.before) home.write(".claude.json", *c.before);
    EXPECT_TRUE(prepare_onboarding(home.path())) << c.name;
    EXPECT_EQ(read_file(home / ".claude.json"), c.after) << c.name;
    EXPECT_TRUE(prepare_onboarding(home.path())) << c.name << ": again";
    EXPECT_EQ(read_file(home / ".claude.json"), c.after) << c.name << ": not rewritten when ready";
  }
}

TEST(ClaudeOnboarding, AFileThatCannotBeUsedIsLeftAlone) {
  struct Refused {
    std::string_view name;
    std::string text;
    OnboardingError error;
  };
  const std::vector<Refused> cases = {
      {"an array", "[1,2]", OnboardingError::Invalid},
      {"not json", "{nope", OnboardingError::Invalid},
      {"67,108,865 bytes", std::string(kMaxClaudeConfigBytes + 1, ' '), OnboardingError::Oversized},
  };
  for (const Refused& c : cases) {
    vz::testing::TempDir home;
    home.write(".claude.json", c.text);
    EXPECT_EQ(error_of(prepare_onboarding(home.path())), c.error) << c.name;
    EXPECT_EQ(fs::file_size(home / ".claude.json"), c.text.size()) << c.name << ": nothing written";
  }

  vz::testing::TempDir home;
  const fs::path target = home.write("target.json", "{}");
  fs::create_symlink(target, home / ".claude.json");
  EXPECT_EQ(error_of(prepare_onboarding(home.path())), OnboardingError::Unreadable);
  EXPECT_EQ(read_file(target), "{}") << "the link's target is untouched";
  EXPECT_TRUE(fs::is_symlink(home / ".claude.json"));
}

}  // namespace
}  // namespace vz::agents::provider_accounts
