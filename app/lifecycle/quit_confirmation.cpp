/*
 * Counts what is still running, words it as one sentence, and asks the user through a dialog
 * whether to go on. Both public entry points run through `confirm_stopping`, which holds the quit
 * guard from before the count until the answer is in; they differ in the intent, the wording and
 * the log event. The dialog's answer comes back through a set-once cell that the dialog callback
 * fills and the waiting coroutine reads.
 */
#include "app/lifecycle/quit_confirmation.hpp"

#include <memory>
#include <vector>

#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "app/state/quit_guard.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/log.hpp"
#include "tasks/commands/task_execution_commands.hpp"
#include "tasks/execution/task_execution_coordinator.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::app {
namespace {

std::string item(std::uint64_t count, std::string_view singular, std::string_view plural) {
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

// The dialog's answer; a dialog that goes without answering (one that could
// not be shown, its main loop gone) answers no as its last copy goes.
class DialogAnswer {
 public:
  DialogAnswer() = default;
  // A copy would answer no when it went, even with the dialog still open, so the callback shares
  // one object through a `shared_ptr` instead.
  DialogAnswer(const DialogAnswer&) = delete;
  DialogAnswer& operator=(const DialogAnswer&) = delete;
  // Runs after `give` too, and so relies on the cell keeping its first value: after a yes, this no
  // changes nothing.
  ~DialogAnswer() { cell_->set(false); }
  void give(bool yes) { cell_->set(yes); }
  std::shared_ptr<core::SetOnce<bool>> cell() const { return cell_; }

 private:
  std::shared_ptr<core::SetOnce<bool>> cell_ = std::make_shared<core::SetOnce<bool>>();
};

}  // namespace

std::optional<std::string> RunningWork::confirmation_message(bool update) const {
  std::vector<std::string> items;
  if (agents != 0) items.push_back(item(agents, "agent", "agents"));
  if (terminals != 0) items.push_back(item(terminals, "terminal", "terminals"));
  if (tasks != 0) items.push_back(item(tasks, "task", "tasks"));
  if (items.empty()) return std::nullopt;
  // There are one to three items here. Agents 1, terminals 3, tasks 0 gives "1 agent and 3
  // terminals are still running. Quitting Velmora stops them."
  std::string joined = items[0];
  if (items.size() == 2) joined += " and " + items[1];
  if (items.size() == 3) joined += ", " + items[1] + " and " + items[2];
  // Looks at the sum, not at the number of items: 2 agents are a single item but still take "are"
  // and "them".
  const bool one = agents + terminals + tasks == 1;
  return joined + (one ? " is" : " are") + " still running. " + (update ? "Updating Velmora" : "Quitting Velmora") +
         " stops " + (one ? "it" : "them") + ".";
}

boost::asio::awaitable<RunningWork> count_running_work(const AppState& state, AppExitIntent intent) {
  RunningWork work;
  if (auto chat = state.registered<chat::ChatService>()) {
    auto listing = chat->live_chat_runs();
    work.agents = (co_await std::move(listing)).size();
  }
  if (auto registered = state.registered<terminals::TerminalManager>()) {
    const terminals::TerminalManager& manager = *registered;
    // An update counts as a detach here. `request_quit` resolves an external intent before it
    // asks, so the count follows the user's stored choice.
    work.terminals =
        intent == AppExitIntent::EndSessions ? manager.live_presence_count() : manager.live_sessions_ending_on_detach();
  }
  if (auto tasks = state.registered<tasks::commands::TaskExecutionState>()) {
    auto counting = tasks->coordinator().active_count();
    work.tasks = co_await std::move(counting);
  }
  co_return work;
}

boost::asio::awaitable<bool> ask_to_confirm(shell::Dialogs& dialogs, shell::ConfirmRequest request) {
  auto answer = std::make_shared<DialogAnswer>();
  const std::shared_ptr<core::SetOnce<bool>> answered = answer->cell();
  // The callback must take over the only reference to the answer. If this coroutine kept one, a
  // dialog dropped without answering would never run the destructor, and the wait below would not
  // end; the cell is fetched beforehand for that reason.
  dialogs.confirm_action(std::move(request), [answer = std::move(answer)](bool yes) { answer->give(yes); });
  co_return co_await answered->wait();
}

boost::asio::awaitable<bool> confirm_stopping(AppState& state, shell::AppHandle& app, AppExitIntent intent,
                                              bool update) {
  // Returns without `end()`, since the guard belongs to the confirmation already under way. Taking
  // it before the count also turns away a request that arrives while the counting still runs.
  if (!state.quit_guard().try_begin()) co_return false;
  auto counting = count_running_work(state, intent);
  const RunningWork work = co_await std::move(counting);
  bool confirmed = true;
  if (auto message = work.confirmation_message(update)) {
    auto asking = ask_to_confirm(
        app.dialogs(),
        shell::ConfirmRequest{.kind = shell::MessageKind::Warning,
                              .title = update ? "Update and restart?" : "Are you sure you want to quit Velmora?",
                              .text = *message,
                              .confirm_label = update ? "Update" : "Quit",
                              .cancel_label = "Cancel"});
    confirmed = co_await std::move(asking);
  }
  state.quit_guard().end();
  co_return confirmed;
}

boost::asio::awaitable<bool> confirm_quit(AppState& state, shell::AppHandle& app, AppExitIntent intent) {
  auto asking = confirm_stopping(state, app, intent, false);
  const bool confirmed = co_await std::move(asking);
  // `confirmed` is also false when the guard turned the request away, so the entry alone does not
  // tell that from a user who declined.
  core::log_info("quit_guard.quit", {{"intent", variant_name(intent)}, {"confirmed", confirmed}});
  co_return confirmed;
}

boost::asio::awaitable<bool> confirm_update_restart(AppState& state, shell::AppHandle& app) {
  auto asking = confirm_stopping(state, app, AppExitIntent::Update, true);
  const bool confirmed = co_await std::move(asking);
  core::log_info("quit_guard.update_restart", {{"confirmed", confirmed}});
  co_return confirmed;
}

}  // namespace vz::app
