/*
 * Provides an object without state whose acquire always reports failure, so a caller never holds a
 * lease that it must release.
 */
#include "platform/desktop/idle_sleep_prevention.hpp"

namespace vz::platform {
namespace {

class UnavailableIdleSleepPrevention final : public IdleSleepPrevention {
 public:
  bool acquire() override { return false; }
  void release() override {}
};

}  // namespace

std::shared_ptr<IdleSleepPrevention> native_idle_sleep_prevention() {
  return std::make_shared<UnavailableIdleSleepPrevention>();
}

}  // namespace vz::platform
