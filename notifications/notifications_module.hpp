#pragma once

// The notifications module: the one notification centre, fed by the three
// reporters of agent activity. The terminals' agent hooks and task
// execution reach it through its event sink (`sink`, which the composition
// root hands them); the chat service's run events are followed by a task of
// the module that files each one. Until the desktop-notification portal is
// there the centre is built over desktop notifications that answer "not
// determined" and never show anything; the bell comes from the window
// shell.
//
// Stages: quit's Last stage joins the chat feed and the centre's own tasks. The
// stored inbox needs nothing at quit: every change was written as it was
// made.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/system_notifications.hpp"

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
}

namespace vz::notifications {

class NotificationService;

struct NotificationsModuleParts {
  persistence::PersistenceService persistence;
  // None: a bell that rings nothing.
  std::shared_ptr<platform::NotificationBell> bell = nullptr;
  // None: desktop notifications that this desktop does not offer.
  std::shared_ptr<platform::SystemNotifications> system = nullptr;
  // The reporters it follows; each optional.
  std::shared_ptr<chat::ChatService> chat = nullptr;
  std::shared_ptr<agents::TerminalNotificationHooks> hooks = nullptr;
};

struct NotificationsModule final : platform::AppModule {
  std::shared_ptr<NotificationService> service;
  std::shared_ptr<agents::AgentRunEventSink> sink;
  std::shared_ptr<core::TaskSet> feeds;

  ~NotificationsModule() override;

  // Files the run events of `chat` from now on (the module's build does it
  // for the chat service it is given).
  void follow_chat(chat::ChatService& chat) const;

  void register_states(platform::ModuleStates& states) const override;
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;

  static std::shared_ptr<NotificationsModule> build(const platform::ModuleContext& context,
                                                    NotificationsModuleParts parts);
};

// Desktop notifications of a desktop that offers none: never determined,
// never connected, nothing scheduled and no settings to open.
std::shared_ptr<platform::SystemNotifications> make_unavailable_system_notifications();

}  // namespace vz::notifications
