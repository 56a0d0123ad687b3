/*
 * Builds one unhandled, fatal event from a panic, with the fixed value "panic", hands it to the
 * hub if that is usable, and then passes the same info on to the earlier hook.
 */
#include "app/telemetry/crash/panic_capture.hpp"

#include <mutex>

#include "app/telemetry/crash/crash_report.hpp"
#include "app/telemetry/crash/stack.hpp"

namespace vz::app::telemetry {

void install_panic_capture(std::shared_ptr<Hub> hub) {
  static std::once_flag once;
  std::call_once(once, [&hub] {
    // Must come before set_panic_hook, so that previous is the earlier hook and not this one.
    crash_report::PanicHook previous = crash_report::take_panic_hook();
    crash_report::set_panic_hook([previous, hub = std::move(hub)](const crash_report::PanicInfo& info) {
      if (hub->is_usable()) {
        Event event;
        event.level = Level::Fatal;
        Exception exception;
        exception.type = info.exception_type.empty() ? "panic" : info.exception_type;
        exception.value = "panic";
        Mechanism mechanism;
        mechanism.type = "panic";
        mechanism.handled = false;
        exception.mechanism = std::move(mechanism);
        exception.stacktrace = current_stacktrace();
        event.exceptions.push_back(std::move(exception));
        hub->capture_event(std::move(event));
      }
      // Outside the usability check, so the earlier hook runs even when nothing is captured.
      if (previous) previous(info);
    });
  });
}

}  // namespace vz::app::telemetry
