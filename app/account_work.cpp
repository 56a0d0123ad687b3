#include "app/account_work.hpp"

#include "account/account_module.hpp"
#include "account/sign_in/auth_session_commands.hpp"
#include "app/app_modules.hpp"
#include "app/lifecycle/shell_quit_stages.hpp"
#include "app/state/app_state.hpp"
#include "app/telemetry/hub.hpp"
#include "browser/browser_module.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/mail/agent_mail.hpp"
#include "chat/runs/run_control.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/log.hpp"
#include "plugins/service/plugins_module.hpp"
#include "routines/commands/routines_module.hpp"
#include "routines/routine_scheduler.hpp"
#include "tasks/commands/task_execution_module.hpp"
#include "tasks/execution/task_execution_coordinator.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "voice/live/voice_live_sockets.hpp"
#include "voice/voice_module.hpp"

namespace vz::app {
namespace {

using Modules = std::weak_ptr<AppModules>;
using Step = std::function<boost::asio::awaitable<void>()>;

// A teardown step over one service of the modules, while they still stand.
template <typename Call>
Step step(Modules weak, Call call) {
  return [weak, call]() -> boost::asio::awaitable<void> {
    std::shared_ptr<AppModules> modules = weak.lock();
    if (!modules) co_return;
    auto running = call(*modules);
    co_await std::move(running);
  };
}

boost::asio::awaitable<void> close_live_voice(std::shared_ptr<voice::VoiceLiveSockets> sockets) {
  sockets->close_all();
  co_return;
}

boost::asio::awaitable<account::TerminalsEnded> terminate_each(terminals::TerminalManager& manager,
                                                               std::vector<core::Uuid> ids) {
  account::TerminalsEnded outcome{.ended = {}, .all_ended = true};
  for (const core::Uuid& id : ids) {
    auto ending = manager.terminate_any(id);
    const auto ended = co_await std::move(ending);
    if (ended) {
      outcome.ended.push_back(id);
    } else {
      outcome.all_ended = false;
    }
  }
  co_return outcome;
}

// Cancels one tracked chat turn as its owner would.
boost::asio::awaitable<account::ChatRunCancel> cancel_chat_run(std::shared_ptr<chat::ChatService> chat,
                                                               core::Uuid thread_id, core::Uuid run_id) {
  using domain::ChatApplicationErrorKind;
  auto finding = chat->run_for_pair(thread_id, run_id);
  auto found = co_await std::move(finding);
  if (!found) {
    co_return found.error().kind() == ChatApplicationErrorKind::RunNotFound ? account::ChatRunCancel::NotFound
                                                                            : account::ChatRunCancel::Failed;
  }
  chat::RunOwner owner;
  {
    auto state = co_await (*found)->state.lock();
    owner = state->thread.profile_id;
  }
  auto cancelling = chat::cancel_turn_for_owner(chat, owner, thread_id, run_id);
  const auto cancelled = co_await std::move(cancelling);
  if (cancelled || cancelled.error().kind() == ChatApplicationErrorKind::RunNotFound)
    co_return account::ChatRunCancel::Ended;
  co_return account::ChatRunCancel::Failed;
}

void attach_services(const AppModules& modules, Modules weak, account::AccountWork& work) {
  work.interrupt_account_requests = step(weak, [](const AppModules& m) { return m.interrupt_account_requests(); });
  if (modules.voice && modules.voice->live_sockets) {
    work.close_live_voice = step(weak, [](const AppModules& m) { return close_live_voice(m.voice->live_sockets); });
  }
  if (modules.task_execution && modules.task_execution->coordinator) {
    work.interrupt_task_executions =
        step(weak, [](const AppModules& m) { return m.task_execution->coordinator->interrupt_for_auth_loss(); });
  }
  if (modules.routines && modules.routines->scheduler) {
    work.stop_scheduler = step(weak, [](const AppModules& m) { return m.routines->scheduler->stop(); });
    work.start_scheduler = [weak] {
      std::shared_ptr<AppModules> modules = weak.lock();
      if (modules && modules->routines && modules->routines->scheduler) modules->routines->scheduler->start();
    };
  }
  if (modules.plugins && modules.plugins->service) {
    work.stop_plugins = step(weak, [](const AppModules& m) { return m.plugins->service->stop(); });
  }
  if (modules.chat && modules.chat->agent_mail) {
    work.stop_message_wakes = step(weak, [](const AppModules& m) { return m.chat->agent_mail->stop_message_wakes(); });
  }
  if (modules.chat && modules.chat->chat) {
    work.cancel_reflections = step(weak, [](const AppModules& m) { return m.chat->chat->cancel_reflections(); });
  }
  work.cancel_account_scoped_work = step(weak, [](const AppModules& m) { return m.cancel_account_scoped_work(); });
}

// The shell's main thread, as the sign-out teardown posts to it.
class MainThreadQueue final : public account::MainThreadPoster {
 public:
  explicit MainThreadQueue(std::function<bool(std::function<void()>)> run) : run_(std::move(run)) {}
  bool post(std::function<void()> task) override { return run_(std::move(task)); }

 private:
  std::function<bool(std::function<void()>)> run_;
};

void attach_tracked_work(Modules weak, account::AccountWork& work) {
  work.end_terminals = [weak](std::vector<core::Uuid> ids) -> boost::asio::awaitable<account::TerminalsEnded> {
    std::shared_ptr<AppModules> modules = weak.lock();
    if (!modules || !modules->terminals || !modules->terminals->terminal_manager) {
      co_return account::TerminalsEnded{.ended = {}, .all_ended = ids.empty()};
    }
    auto ending = end_terminals_for_auth_loss(*modules->terminals->terminal_manager, std::move(ids));
    co_return co_await std::move(ending);
  };
  work.cancel_chat_run = [weak](core::Uuid thread_id,
                                core::Uuid run_id) -> boost::asio::awaitable<account::ChatRunCancel> {
    std::shared_ptr<AppModules> modules = weak.lock();
    if (!modules || !modules->chat || !modules->chat->chat) co_return account::ChatRunCancel::Failed;
    auto cancelling = cancel_chat_run(modules->chat->chat, thread_id, run_id);
    co_return co_await std::move(cancelling);
  };
  work.begin_renderer_navigation = [weak] {
    std::shared_ptr<AppModules> modules = weak.lock();
    return modules && modules->browser && modules->browser->browser->begin_renderer_navigation().has_value();
  };
  // The native surfaces are dropped on the main thread, where they live;
  // without a shell there are none.
  if (std::shared_ptr<AppModules> modules = weak.lock();
      modules && modules->browser && modules->browser->run_on_main_thread) {
    work.main_thread = std::make_shared<MainThreadQueue>(modules->browser->run_on_main_thread);
    work.reset_native_browser_surfaces = [weak] {
      std::shared_ptr<AppModules> held = weak.lock();
      return held && held->browser && held->browser->browser->reset_native_surfaces();
    };
  }
}

account::SessionCommandHooks session_hooks(AppState& state, Modules weak) {
  account::SessionCommandHooks hooks;
  hooks.start_signed_in_work = [weak, executor = state.runtime().executor()] {
    std::shared_ptr<AppModules> modules = weak.lock();
    if (!modules) return;
    if (modules->routines && modules->routines->scheduler) modules->routines->scheduler->start();
    if (modules->chat && modules->chat->agent_mail) modules->chat->agent_mail->start_message_wakes(executor);
  };
  hooks.cancel_dictation = [weak] {
    std::shared_ptr<AppModules> modules = weak.lock();
    if (modules && modules->voice) modules->voice->clear();
  };
  hooks.cancel_account_scoped_work = step(weak, [](const AppModules& m) { return m.cancel_account_scoped_work(); });
  hooks.record_duration = [&state](std::string_view id, std::chrono::nanoseconds elapsed) {
    state.record_duration(id, elapsed);
  };
  hooks.set_crash_report_user = [hub = state.shared_telemetry_hub()](const std::optional<std::string>& id) {
    if (!hub || !hub->is_usable()) return;
    hub->configure_scope([&id](telemetry::Scope& scope) {
      if (id) {
        telemetry::User user;
        user.id = *id;  // the digest alone, nothing else of the account
        scope.user = std::move(user);
      } else {
        scope.user.reset();
      }
    });
  };
  return hooks;
}

}  // namespace

boost::asio::awaitable<account::TerminalsEnded> end_terminals_for_auth_loss(terminals::TerminalManager& manager,
                                                                            std::vector<core::Uuid> ids) {
  auto [host_ended, listed] = co_await core::together(kill_host_sessions(manager.persistent_backend()),
                                                      terminate_each(manager, std::move(ids)));
  listed.all_ended = listed.all_ended && host_ended;
  co_return listed;
}

void attach_account_work(AppState& state, const std::shared_ptr<AppModules>& modules) {
  if (!modules->account || !modules->account->authenticated_resources) return;
  const Modules weak = modules;
  account::AccountWork work;
  attach_services(*modules, weak, work);
  attach_tracked_work(weak, work);
  work.record_duration = [&state](std::string_view id, std::chrono::nanoseconds elapsed) {
    state.record_duration(id, elapsed);
  };
  modules->account->authenticated_resources->attach_work(std::move(work));
  if (modules->account->session_commands) modules->account->session_commands->hooks = session_hooks(state, weak);
}

}  // namespace vz::app
