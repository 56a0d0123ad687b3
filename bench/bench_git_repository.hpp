#pragma once

// A real git repository for a benchmark: one commit of README and
// `untracked` files beside it, in a temporary folder with a home of its own
// (HOME and GIT_CONFIG_GLOBAL point into it) that goes with it, and the
// changes service with a loop to run its reads on.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "bench/bench_checks.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "terminals/changes/workspace_changes_service.hpp"
#include "tests/support/async_test.hpp"

namespace vz::bench {

class RepositoryBench {
 public:
  explicit RepositoryBench(int untracked) {
    char pattern[] = "/tmp/vz-changes-bench-XXXXXX";
    root_ = std::filesystem::canonical(::mkdtemp(pattern));
    std::filesystem::create_directories(root_ / "home");
    std::ofstream(root_ / "home" / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", (root_ / "home" / ".gitconfig").c_str(), 1);
    repo_ = root_ / "repo";
    std::filesystem::create_directories(repo_);
    service_.emplace(vz::terminals::changes::WorkspaceChangesService::native(reaper_.handle(), root_ / "git-writes"));
    shell("git init -q && echo hi > README && git add README && git commit -q -m first");
    for (int i = 0; i < untracked; ++i) {
      const std::filesystem::path file =
          repo_ / ("dir" + std::to_string(i % 100)) / ("file" + std::to_string(i) + ".txt");
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << i << "\n";
    }
  }
  ~RepositoryBench() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void shell(const std::string& command) const {
    must(std::system(("cd '" + repo_.string() + "' && " + command).c_str()) == 0, "git set-up");
  }
  const std::filesystem::path& repo() const { return repo_; }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  vz::terminals::changes::WorkspaceChangesService& service() { return *service_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path repo_;
  vz::core::SystemClock clock_;
  vz::pty::ChildReaper reaper_{clock_};
  boost::asio::io_context io_;
  // Made once the folder exists, which keeps its write records too.
  std::optional<vz::terminals::changes::WorkspaceChangesService> service_;
};

}  // namespace vz::bench
