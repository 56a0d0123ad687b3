#pragma once

// What a settings load tells the window about a document it could not use
// as stored, and the notices held for the window until its next first-screen
// load.

#include <mutex>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"

namespace vz::persistence {

// Both texts are fixed per key and case (static storage).
struct RecoveryNotice {
  std::string_view code;     // "future_…", "…_recovered" or "…_unavailable"
  std::string_view message;  // one sentence for the user

  friend bool operator==(const RecoveryNotice&, const RecoveryNotice&) = default;
};

// {"code", "message"}.
core::Json to_json(const RecoveryNotice& notice);

// Notices of documents that a load set aside where no window was asking
// (the terminal preference of a terminal start). The next first-screen load
// takes them, so each is told once. Kept in memory: a process that ends
// before its window loads drops them. Safe to call from any thread.
class HeldRecoveryNotices {
 public:
  // Keeps `notice` unless an equal one is already held.
  void hold(const RecoveryNotice& notice);
  // Every held notice in the order held; none are held afterwards.
  std::vector<RecoveryNotice> take();

 private:
  std::mutex mutex_;
  std::vector<RecoveryNotice> notices_;
};

}  // namespace vz::persistence
