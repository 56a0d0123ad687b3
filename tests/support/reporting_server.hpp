#pragma once

// A test server run as a child process that writes {"port":N} as its first
// line once it listens, then one JSON line for each thing it saw (a request,
// a sign-in step). The child ends with the object.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "libs/core/json/json.hpp"
#include "tests/support/child_process.hpp"

namespace vz::testing {

class ReportingServer {
 public:
  explicit ReportingServer(ChildCommand command) : child_(std::move(command)) {
    if (auto line = child_.read_line()) {
      port_ = static_cast<std::uint16_t>(core::Json::parse(*line).at("port").get<int>());
    }
  }

  // Zero when the child never said where it listens.
  std::uint16_t port() const { return port_; }

  // The next `count` lines, parsed; fewer when the child's output ends first.
  std::vector<core::Json> lines(std::size_t count) {
    std::vector<core::Json> read;
    while (read.size() < count) {
      auto line = child_.read_line();
      if (!line) break;
      read.push_back(core::Json::parse(*line));
    }
    return read;
  }

 private:
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

}  // namespace vz::testing
