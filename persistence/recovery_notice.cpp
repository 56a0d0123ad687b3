#include "persistence/recovery_notice.hpp"

#include <algorithm>
#include <utility>

namespace vz::persistence {

core::Json to_json(const RecoveryNotice& notice) {
  core::Json out = core::Json::object();
  out["code"] = notice.code;
  out["message"] = notice.message;
  return out;
}

void HeldRecoveryNotices::hold(const RecoveryNotice& notice) {
  std::lock_guard lock(mutex_);
  if (std::find(notices_.begin(), notices_.end(), notice) == notices_.end()) notices_.push_back(notice);
}

std::vector<RecoveryNotice> HeldRecoveryNotices::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(notices_, {});
}

}  // namespace vz::persistence
