#pragma once

// The notification sound of this desktop: the desktop's own bell, rung
// through GTK on the main window. No sound file is played and nothing is
// throttled here; how often it rings is the notification ledger's choice.
//
// `play` may be called from any thread and returns at once: it posts the
// ring to the main thread, where the main window (label "main") rings it;
// without a main window nothing rings. Only a post the event loop no longer
// accepts is logged ("notification.bell_dispatch_unavailable"). `app` must
// outlive the bell.

#include <memory>

#include "platform/notifications/system_notifications.hpp"

namespace vz::app::shell {

class AppHandle;

std::shared_ptr<platform::NotificationBell> make_native_notification_bell(AppHandle& app);

}  // namespace vz::app::shell
