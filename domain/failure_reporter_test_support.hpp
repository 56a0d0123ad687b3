#pragma once

// A failure reporter for tests: records every report as one line of text
// ("failure <code>", "filesystem <category>:<value>", "startup <stage>[/<step>]").
// Thread-safe. Header-only; tests only.

#include <mutex>
#include <string>
#include <vector>

#include "domain/app_error.hpp"

namespace vz::domain::testing {

class RecordingFailureReporter : public FailureReporter {
 public:
  void capture_failure(std::string_view code) override { add("failure " + std::string(code)); }
  void capture_filesystem_failure(std::error_code io) override {
    add("filesystem " + std::string(io.category().name()) + ":" + std::to_string(io.value()));
  }
  void capture_startup_failure(StartupStage stage, std::optional<StartupStep> step) override {
    add("startup " + std::string(name(stage)) + (step ? "/" + std::string(name(*step)) : ""));
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  void add(std::string report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
  }
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

}  // namespace vz::domain::testing
