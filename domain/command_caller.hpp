#pragma once

// Who called a command: the label of the calling web view ("main" for the
// main window). A command body that answers callers differently takes one.

#include <string_view>

namespace vz::domain {

struct CommandCaller {
  std::string_view label;

  bool main_window() const { return label == "main"; }
};

}  // namespace vz::domain
