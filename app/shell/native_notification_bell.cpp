/*
 * Each ring is a task handed to the main thread through the application handle; the bell itself
 * keeps only a pointer to that handle.
 */
#include "app/shell/native_notification_bell.hpp"

#include "app/shell/app_handle.hpp"
#include "libs/core/log.hpp"

namespace vz::app::shell {
namespace {

class NativeNotificationBell final : public platform::NotificationBell {
 public:
  explicit NativeNotificationBell(AppHandle& app) : app_(&app) {}

  void play() override {
    // Copied to a local so that the posted task holds no pointer to the bell, which may be gone by
    // then.
    AppHandle* app = app_;
    const bool posted = app->run_on_main_thread([app] {
      if (auto window = app->webview_window("main")) window->ring_bell();
    });
    if (!posted) core::log_warn("notification.bell_dispatch_unavailable");
  }

 private:
  AppHandle* app_;
};

}  // namespace

std::shared_ptr<platform::NotificationBell> make_native_notification_bell(AppHandle& app) {
  return std::make_shared<NativeNotificationBell>(app);
}

}  // namespace vz::app::shell
