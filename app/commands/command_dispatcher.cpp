#include "app/commands/command_dispatcher.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "app/commands/command_catalog.hpp"
#include "app/shell/command_bridge.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"

namespace vz::app::commands {
namespace {

// Steps 2 to 4: the caller check, the cap and the parse.
std::expected<core::Json, domain::CommandFailure> admit(const CommandData& command, std::string_view caller,
                                                        std::string_view text) {
  if (caller != kMainWebView) {
    if (auto refusal = surface_refusal(command.check)) return std::unexpected(std::move(*refusal));
  }
  if (text.size() > command.max_argument_bytes) return std::unexpected(kArgumentsTooLarge);
  const std::span<const std::string_view> declared = command.arguments.view();
  if (declared.empty() && text.empty()) return core::Json::object();
  const std::string_view first = declared.empty() ? std::string_view{} : declared.front();
  auto json = core::parse_json(text, {.max_bytes = command.max_argument_bytes});
  if (!json || !json->is_object()) return std::unexpected(unreadable_argument(first));
  // A member the command does not declare is refused, as the records refuse
  // an unknown field: nothing a caller sends goes unread.
  for (const auto& member : json->items()) {
    if (std::ranges::find(declared, member.key()) == declared.end()) {
      return std::unexpected(unreadable_argument(first));
    }
  }
  return std::move(*json);
}

// The reply of a finished call; a failure's report goes out here, once.
shell::CommandReply finish(CommandOutcome outcome, const std::shared_ptr<domain::FailureReporter>& reporter) {
  if (outcome) return std::move(*outcome);
  if (const auto& report = outcome.error().report; report && reporter) report->send_to(*reporter);
  return std::unexpected(domain::to_json(outcome.error()));
}

shell::CommandReply run_at_once(const CommandEntry& entry, shell::CommandCall& call, CommandHost& app,
                                const std::shared_ptr<domain::FailureReporter>& reporter) {
  if (call.window == nullptr) return std::unexpected(domain::to_json(shell::kCallRefused));
  CommandScope scope(entry.data, call.webview_label, &app, nullptr, call.window);
  auto arguments = admit(entry.data, call.webview_label, call.arguments);
  CommandOutcome outcome =
      arguments ? entry.main_thread(scope, *arguments) : CommandOutcome(std::unexpect, std::move(arguments.error()));
  return finish(std::move(outcome), reporter);
}

}  // namespace

// The calls handed over and not yet answered, and the tasks that run them.
// Shared with those tasks, which may end after the dispatcher.
struct Dispatcher::Calls {
  // One more call to answer.
  void counted() {
    std::lock_guard lock(mutex);
    running.set(++count);
  }
  // A call was answered.
  void answered() {
    std::lock_guard lock(mutex);
    running.set(--count);
  }
  // Where a counted call runs; null once a drain has begun. The first call
  // builds the set (and so starts the runtime).
  core::TaskSet* admit(CommandHost& app) {
    std::lock_guard lock(mutex);
    if (closed) return nullptr;
    if (!tasks) tasks.emplace(app.runtime().executor());
    return &*tasks;
  }
  // Refuses calls from now on; the set, when one was built.
  core::TaskSet* close() {
    std::lock_guard lock(mutex);
    closed = true;
    return tasks ? &*tasks : nullptr;
  }
  boost::asio::awaitable<void> idle() {
    auto seen = running.snapshot();
    while (seen.value != 0) seen = co_await running.changed(seen.version);
  }

  mutable std::mutex mutex;
  std::size_t count = 0;                // guarded by mutex
  bool closed = false;                  // guarded by mutex
  std::optional<core::TaskSet> tasks;   // built under mutex, then never replaced
  core::Watch<std::size_t> running{0};  // `count`, set under mutex
};

namespace {

// The answer still owed to one call. Sent once; one that goes unsent (its
// task cancelled, never started or dropped with the runtime) answers with
// `kCallNotFinished` and logs the command as it goes.
class OwedReply {
 public:
  OwedReply(std::shared_ptr<Dispatcher::Calls> calls, std::string_view command, shell::CommandResponder respond)
      : calls_(std::move(calls)), command_(command), respond_(std::move(respond)) {
    calls_->counted();
  }
  OwedReply(OwedReply&& other) noexcept
      : calls_(std::move(other.calls_)), command_(other.command_), respond_(std::move(other.respond_)) {}
  OwedReply(const OwedReply&) = delete;
  OwedReply& operator=(const OwedReply&) = delete;
  OwedReply& operator=(OwedReply&&) = delete;
  ~OwedReply() {
    if (!calls_) return;
    core::log_warn("command.call_unfinished", {{"command", command_}});
    send(std::unexpected(domain::to_json(kCallNotFinished)));
  }

  void send(shell::CommandReply reply) {
    auto calls = std::move(calls_);
    respond_(std::move(reply));
    calls->answered();
  }

 private:
  std::shared_ptr<Dispatcher::Calls> calls_;  // null once answered
  std::string_view command_;                  // the catalog's, outlives every call
  shell::CommandResponder respond_;
};

// The code of a failed call's answer; the message beside it is the caller's.
struct FailureCode {
  std::optional<std::string> code;
};
constexpr auto kFailureCode = core::codec::record<FailureCode>("FailureCode", {.unknown = core::UnknownMembers::Ignore},
                                                               core::codec::field("code", &FailureCode::code));

bool disk_full(const shell::CommandReply& reply) {
  if (reply) return false;
  const auto failure = kFailureCode.read(reply.error());
  return failure && failure->code == domain::kDiskFull.code;
}

boost::asio::awaitable<void> serve_owned_call(const CommandEntry& entry, shell::CommandCall call, CommandHost& app,
                                              std::shared_ptr<domain::FailureReporter> reporter, OwedReply owed) {
  shell::CommandReply reply;
  std::exception_ptr thrown;
  try {
    reply = co_await run_call(entry, std::move(call), app, reporter);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    // Cancelled: the owed reply answers as the task ends.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(thrown);
    // A body that threw: reported and answered like a failed blocking task.
    core::log_error("command.body_failed", {{"command", entry.data.name}});
    reply = finish(CommandOutcome(std::unexpect, domain::AppError::background_task()), reporter);
  }
  // A full disk is the user's to mend; the log says which call met it.
  if (disk_full(reply)) {
    core::log_warn("command.disk_full", {{"command", entry.data.name}});
  }
  owed.send(std::move(reply));
}

}  // namespace

Dispatcher::Dispatcher(CommandHost& app, DispatcherOptions options)
    : app_(app), calls_(std::make_shared<Calls>()), reporter_(app.shared_failure_reporter()) {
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
  calls_made_.fetch_add(1, std::memory_order_relaxed);
  if (entry->data.runs == Runs::MainThread) {
    respond(run_at_once(*entry, call, app_, reporter_));
    return true;
  }
  call.window = nullptr;  // valid only during this function
  OwedReply owed(calls_, entry->data.name, std::move(respond));
  core::TaskSet* tasks = calls_->admit(app_);
  if (tasks == nullptr) return true;  // a drain has begun: `owed` answers as it goes
  // A set that a drain stopped meanwhile drops the task unstarted, and with
  // it the owed reply, which then answers.
  tasks->start(serve_owned_call(*entry, std::move(call), app_, reporter_, std::move(owed)), "command");
  return true;
}

Dispatcher::~Dispatcher() {
  if (core::TaskSet* tasks = calls_->close()) tasks->cancel_all();
}

boost::asio::awaitable<bool> Dispatcher::drain(const core::Clock& clock, core::SteadyTime deadline) {
  auto calls = calls_;
  core::TaskSet* tasks = calls->close();
  auto idle = calls->idle();
  const bool finished = co_await core::with_deadline(clock, deadline, std::move(idle));
  if (!finished && tasks != nullptr) {
    // Stopping the set also drops a call that was being started meanwhile
    // (answered as it goes).
    auto stopping = tasks->stop();
    (void)co_await core::with_deadline(clock, deadline + kCancelledCallsWait, std::move(stopping));
  }
  co_return finished;
}

std::size_t Dispatcher::calls_running() const {
  std::lock_guard lock(calls_->mutex);
  return calls_->count;
}

boost::asio::awaitable<bool> drain_calls(std::weak_ptr<Dispatcher> dispatcher, const core::Clock& clock,
                                         core::SteadyTime deadline) {
  auto held = dispatcher.lock();
  if (!held) co_return true;
  auto draining = held->drain(clock, deadline);
  co_return co_await std::move(draining);
}

boost::asio::awaitable<shell::CommandReply> run_call(const CommandEntry& entry, shell::CommandCall call,
                                                     CommandHost& app,
                                                     std::shared_ptr<domain::FailureReporter> reporter) {
  CommandScope scope(entry.data, call.webview_label, &app, &app.runtime(), nullptr);
  auto arguments = admit(entry.data, call.webview_label, call.arguments);
  if (!arguments) co_return finish(CommandOutcome(std::unexpect, std::move(arguments.error())), reporter);
  auto body = entry.task(scope, *arguments);
  CommandOutcome outcome = co_await std::move(body);
  co_return finish(std::move(outcome), reporter);
}

}  // namespace vz::app::commands
