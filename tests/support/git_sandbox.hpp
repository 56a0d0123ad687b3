#pragma once

// Real git repositories for tests, in a temporary folder with a home of its
// own, so that the user's git configuration never takes part: HOME,
// GIT_CONFIG_GLOBAL and GIT_CONFIG_NOSYSTEM point into the folder for the
// sandbox's life and are put back afterwards. Header-only; the test's
// thread.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::testing {

class GitSandbox {
 public:
  GitSandbox() {
    std::filesystem::create_directories(home_);
    std::ofstream(home_ / ".gitconfig") << "[user]\n\tname = Test\n\temail = test@example.com\n"
                                        << "[init]\n\tdefaultBranch = main\n";
    for (const char* name : {"HOME", "GIT_CONFIG_GLOBAL", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", (home_ / ".gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~GitSandbox() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  GitSandbox(const GitSandbox&) = delete;
  GitSandbox& operator=(const GitSandbox&) = delete;

  const TempDir& temp() const { return temp_; }
  std::filesystem::path operator/(std::string_view name) const { return temp_ / name; }

  // git in the test's own environment; an exit other than `expected_status`
  // (0 unless given) fails the test.
  std::string git(const std::filesystem::path& folder, const std::string& arguments, int expected_status = 0) const {
    const std::string command = "git -C '" + folder.string() + "' " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    const int code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_EQ(code, expected_status) << command << "\n" << output;
    return output;
  }

  // A repository with one commit of README.
  std::filesystem::path repository(const std::string& name, const std::string& init_options = "") const {
    const std::filesystem::path folder = empty_repository(name, init_options);
    std::ofstream(folder / "README") << "hello\n";
    git(folder, "add README");
    git(folder, "commit -q -m first");
    return folder;
  }
  // A repository without commits.
  std::filesystem::path empty_repository(const std::string& name, const std::string& init_options = "") const {
    const std::filesystem::path folder = temp_ / name;
    std::filesystem::create_directories(folder);
    git(folder, "init -q " + init_options);
    return std::filesystem::canonical(folder);
  }

 private:
  TempDir temp_;
  std::filesystem::path home_ = temp_ / "home";
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vz::testing
