#pragma once

// The usage meter's two display switches: whether plan usage and pane
// context are shown. Both are on until the stored preferences say
// otherwise; the first-screen load and every successful save of the shell
// preferences set them. Plain settings: each switch is one atomic value,
// set without a lock, and the last writer wins. Callable from any thread.

#include <atomic>

#include "domain/shell/workspace_summary.hpp"

namespace vz::domain {

class UsageMeterDisplay {
 public:
  void set(const UsageMeterPreferences& preferences) {
    show_plan_usage_.store(preferences.show_plan_usage, std::memory_order_relaxed);
    show_pane_context_.store(preferences.show_pane_context, std::memory_order_relaxed);
  }

  bool shows_plan_usage() const { return show_plan_usage_.load(std::memory_order_relaxed); }
  bool shows_pane_context() const { return show_pane_context_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> show_plan_usage_{true};
  std::atomic<bool> show_pane_context_{true};
};

}  // namespace vz::domain
