#include "app/commands/command_dispatcher.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "app/commands/command_catalog.hpp"
#include "app/shell/command_bridge.hpp"
#include "libs/core/log.hpp"
#include "libs/core/runtime.hpp"

namespace vz::app::commands {
namespace {

// Steps 2 to 4: the caller check, the cap and the parse.
std::expected<core::Json, domain::CommandFailure> admit(const CommandData& command, std::string_view caller,
                                                        std::string_view text) {
  if (caller != kMainWebView) {
    if (auto refusal = surface_refusal(command.check)) return std::unexpected(std::move(*refusal));
  }
  if (text.size() > command.max_argument_bytes) return std::unexpected(kArgumentsTooLarge);
  if (command.arguments.count == 0) return core::Json::object();
  auto json = core::parse_json(text, {.max_bytes = command.max_argument_bytes});
  if (!json || !json->is_object()) return std::unexpected(unreadable_argument(command.arguments.names[0]));
  return std::move(*json);
}

// The reply of a finished call; a failure's report goes out here, once.
shell::CommandReply finish(CommandOutcome outcome, const std::shared_ptr<domain::FailureReporter>& reporter) {
  if (outcome) return std::move(*outcome);
  if (const auto& report = outcome.error().report; report && reporter) report->send_to(*reporter);
  return std::unexpected(domain::to_json(outcome.error()));
}

shell::CommandReply run_at_once(const CommandEntry& entry, shell::CommandCall& call, AppState& app,
                                const std::shared_ptr<domain::FailureReporter>& reporter) {
  if (call.window == nullptr) return std::unexpected(domain::to_json(shell::kCallRefused));
  CommandScope scope(entry.data, call.webview_label, &app, nullptr, call.window);
  auto arguments = admit(entry.data, call.webview_label, call.arguments);
  CommandOutcome outcome =
      arguments ? entry.main_thread(scope, *arguments) : CommandOutcome(std::unexpect, std::move(arguments.error()));
  return finish(std::move(outcome), reporter);
}

}  // namespace

Dispatcher::Dispatcher(AppState& app, DispatcherOptions options) : app_(app), reporter_(app.shared_failure_reporter()) {
  const std::span<const CommandEntry> catalog = options.catalog.empty() ? command_catalog() : options.catalog;
  by_name_.reserve(catalog.size());
  for (const CommandEntry& entry : catalog) {
    by_name_.push_back(&entry);
    max_arguments_bytes_ = std::max(max_arguments_bytes_, entry.data.max_argument_bytes);
  }
  std::sort(by_name_.begin(), by_name_.end(), [](auto* a, auto* b) { return a->data.name < b->data.name; });
}

const CommandEntry* Dispatcher::find(std::string_view name) const {
  auto it = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                             [](const CommandEntry* entry, std::string_view key) { return entry->data.name < key; });
  return it != by_name_.end() && (*it)->data.name == name ? *it : nullptr;
}

bool Dispatcher::handle(shell::CommandCall call, shell::CommandResponder respond) {
  const CommandEntry* entry = find(call.command);
  if (entry == nullptr) return false;
  if (entry->data.runs == Runs::MainThread) {
    respond(run_at_once(*entry, call, app_, reporter_));
    return true;
  }
  call.window = nullptr;  // valid only during this function
  core::Runtime& runtime = app_.runtime();
  boost::asio::co_spawn(
      runtime.executor(), run_call(*entry, std::move(call), app_, reporter_),
      [entry, respond = std::move(respond), reporter = reporter_](std::exception_ptr error, shell::CommandReply reply) {
        if (error) {
          // A body that threw: reported and answered like a failed blocking task.
          core::log_error("command.body_failed", {{"command", entry->data.name}});
          reply = finish(CommandOutcome(std::unexpect, domain::AppError::background_task()), reporter);
        }
        respond(std::move(reply));
      });
  return true;
}

boost::asio::awaitable<shell::CommandReply> run_call(const CommandEntry& entry, shell::CommandCall call, AppState& app,
                                                     std::shared_ptr<domain::FailureReporter> reporter) {
  CommandScope scope(entry.data, call.webview_label, &app, &app.runtime(), nullptr);
  auto arguments = admit(entry.data, call.webview_label, call.arguments);
  if (!arguments) co_return finish(CommandOutcome(std::unexpect, std::move(arguments.error())), reporter);
  auto body = entry.task(scope, *arguments);
  CommandOutcome outcome = co_await std::move(body);
  co_return finish(std::move(outcome), reporter);
}

}  // namespace vz::app::commands
