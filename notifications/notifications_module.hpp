#pragma once

// The notifications module: the one notification centre, fed by the three
// reporters of agent activity. The terminals' agent hooks and task
// execution reach it through its event sink (`sink`, which the composition
// root hands them); the chat service's run events are followed by a task of
// the module that files each one. Desktop notifications go through the
// desktop portal (the adapter's listener starts with the module), and a
// click on one reaches the centre through the activation slot; the bell
// comes from the window shell.
//
// Stages: quit's Last stage joins the chat feed, the centre's own tasks and
// the portal's listener; `stop_before_runtime` cancels the listener, so that
// it never outlives the runtime. The stored inbox needs nothing at quit:
// every change was written as it was made.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/notifications/system_notifications.hpp"

namespace vz::agents {
class AgentRunEventSink;
class TerminalNotificationHooks;
}  // namespace vz::agents
namespace vz::chat {
class ChatService;
}
namespace vz::core {
class TaskSet;
}
namespace vz::platform {
struct ModuleContext;
class NativeSystemNotifications;
}  // namespace vz::platform

namespace vz::notifications {

class NotificationService;

struct NotificationsModuleParts {
  persistence::PersistenceService persistence;
  // None: a bell that rings nothing.
  std::shared_ptr<platform::NotificationBell> bell = nullptr;
  // None: the desktop portal's, reached on `portal_bus` (none: the
  // session bus of the environment); a click on one calls
  // `raise_main_window` (none raises nothing) before the centre opens it.
  std::shared_ptr<platform::SystemNotifications> system = nullptr;
  std::optional<std::string> portal_bus = std::nullopt;
  std::function<void()> raise_main_window = nullptr;
  // The reporters it follows; each optional.
  std::shared_ptr<chat::ChatService> chat = nullptr;
  std::shared_ptr<agents::TerminalNotificationHooks> hooks = nullptr;
};

struct NotificationsModule final : platform::AppModule {
  std::shared_ptr<NotificationService> service;
  std::shared_ptr<agents::AgentRunEventSink> sink;
  std::shared_ptr<core::TaskSet> feeds;
  // Set when the centre's desktop notifications are the portal's.
  std::shared_ptr<platform::NativeSystemNotifications> portal;

  ~NotificationsModule() override;

  // Files the run events of `chat` from now on (the module's build does it
  // for the chat service it is given).
  void follow_chat(chat::ChatService& chat) const;

  void register_states(platform::ModuleStates& states) const override;
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;
  void stop_before_runtime() const override;

  static std::shared_ptr<NotificationsModule> build(const platform::ModuleContext& context,
                                                    NotificationsModuleParts parts);
};

}  // namespace vz::notifications
