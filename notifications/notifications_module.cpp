/*
 * Wires one notification centre to its desktop adapter, bell and reporters, and takes it apart
 * again in order. The adapter must exist before the centre, yet has to call back into it; an
 * activation slot, passed on empty and filled afterwards, breaks that circle. Chat events are
 * pulled by a feed task, while the terminal hooks push into the sink they are given. At quit the
 * feeds end before the centre they file into, and the portal is joined last.
 */
#include "notifications/notifications_module.hpp"

#include <utility>

#include "agents/hooks/terminal_notification_hooks.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/log.hpp"
#include "notifications/notification_service.hpp"
#include "platform/module_context.hpp"
#include "platform/notifications/system_notifications_linux.hpp"

namespace vz::notifications {
namespace {

// Gives the centre a bell to play even when the caller supplies none.
class SilentBell final : public platform::NotificationBell {
 public:
  void play() override {}
};

// Files every run event the chat service publishes, in order, until the
// service closes its broadcast. Events a slow centre missed are gone; the
// count is logged.
boost::asio::awaitable<void> follow_chat_runs(chat::ChatRunEvents::Receiver receiver,
                                              std::shared_ptr<NotificationService> service) {
  for (;;) {
    auto receiving = receiver.recv();
    auto event = co_await std::move(receiving);
    if (!event) {
      // Any other error means that events were missed, not that the feed is over: it logs the
      // number and takes the next event.
      if (event.error().kind == core::BroadcastError::Kind::Closed) co_return;
      core::log_warn("notification.chat_events_missed", {{"missed", event.error().missed}});
      continue;
    }
    // Awaited before the next receive, which keeps the events in order; a slow centre can
    // therefore let the receiver fall behind.
    auto ingesting = service->ingest(std::move(*event));
    auto filed = co_await std::move(ingesting);
    // One event that can't be filed is logged and dropped, so later ones still arrive.
    if (!filed) core::log_warn("notification.ingest_failed", {{"source", "chat"}});
  }
}

}  // namespace

NotificationsModule::~NotificationsModule() = default;

void NotificationsModule::follow_chat(chat::ChatService& chat) const {
  // The subscription is taken in this call, not when the task first runs.
  feeds->start(follow_chat_runs(chat.subscribe_run_events(), service), "notification.chat_feed");
}

void NotificationsModule::register_states(platform::ModuleStates& states) const { states.add(service); }

boost::asio::awaitable<void> NotificationsModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  if (stage != platform::QuitStage::Last) co_return;
  // A feed still running could call `ingest` on a stopped centre, so the feeds are stopped and
  // awaited first.
  auto stopping_feeds = feeds->stop();
  co_await std::move(stopping_feeds);
  auto stopping = service->stop();
  co_await std::move(stopping);
  // Null when the caller supplied its own desktop adapter.
  if (portal) {
    auto joining = portal->join();
    co_await std::move(joining);
  }
}

void NotificationsModule::stop_before_runtime() const {
  if (portal) portal->stop();
}

std::shared_ptr<NotificationsModule> NotificationsModule::build(const platform::ModuleContext& context,
                                                                NotificationsModuleParts parts) {
  auto module = std::make_shared<NotificationsModule>();
  auto slot = std::make_shared<platform::NotificationActivationSlot>();
  // With an adapter supplied, `portal` stays null, and the bus address and the window callback go
  // unused.
  if (!parts.system) {
    module->portal =
        platform::NativeSystemNotifications::create({.executor = context.executor,
                                                     .clock = context.clock,
                                                     .blocking = &context.blocking,
                                                     .bus_address = std::move(parts.portal_bus),
                                                     .raise_main_window = std::move(parts.raise_main_window),
                                                     .slot = slot});
    parts.system = module->portal;
  }
  module->service = NotificationService::create(
      {.persistence = std::move(parts.persistence),
       .system = std::move(parts.system),
       .bell = parts.bell ? std::move(parts.bell) : std::make_shared<SilentBell>(),
       .clock = context.clock,
       .executor = context.executor,
       .blocking = &context.blocking});
  // Clicks on the portal's notifications open their records from now on.
  slot->set_handler(module->service->activation_handler());
  module->sink = module->service->event_sink();
  // Must be set before `follow_chat` below, which starts its task on it.
  module->feeds = std::make_shared<core::TaskSet>(context.executor);
  if (parts.hooks) parts.hooks->set_event_sink(module->sink);
  if (parts.chat) module->follow_chat(*parts.chat);
  return module;
}

}  // namespace vz::notifications
