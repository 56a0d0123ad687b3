#include "terminals/assist/terminal_assist.hpp"

#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::terminals {

// The latest lookup request, read by the lookup worker; `closed` once the
// terminal is gone.
struct TerminalAssist::Slot {
  core::Watch<std::optional<LookupRequest>> request;
  std::atomic<bool> closed = false;
};

// ---------------------------------------------------------------------------
// The history queue

std::pair<AssistHistorySender, std::shared_ptr<AssistHistorySender::Queue>> AssistHistorySender::channel(
    std::size_t capacity) {
  auto state = std::make_shared<State>();
  state->queue = std::make_shared<Queue>(capacity);
  auto queue = state->queue;
  return {AssistHistorySender(std::move(state)), std::move(queue)};
}

AssistHistorySender::~AssistHistorySender() {
  if (state_) state_->queue->close();
}

void AssistHistorySender::count_drop() {
  if (state_->dropped.fetch_add(1) == 0) core::log_warn("terminal.assist_history_backlog_dropped", {});
}

void AssistHistorySender::send(AssistHistoryEvent event) {
  const bool started = std::holds_alternative<AssistHistoryEvent::CommandStarted>(event.value);
  if (std::holds_alternative<AssistHistoryEvent::CommandFinished>(event.value) &&
      state_->skip_next_finish.exchange(false)) {
    count_drop();
    return;
  }
  switch (state_->queue->try_send(std::move(event))) {
    case core::TrySend::Closed:
      return;
    case core::TrySend::Full:
      if (started) state_->skip_next_finish.store(true);
      count_drop();
      return;
    case core::TrySend::Sent:
      if (started) state_->skip_next_finish.store(false);
      return;
  }
}

// ---------------------------------------------------------------------------
// The workers

namespace {

GhostSource source_of(persistence::SuggestionScope scope) {
  switch (scope) {
    case persistence::SuggestionScope::Folder:
      return GhostSource::Cwd;
    case persistence::SuggestionScope::Project:
      return GhostSource::Project;
    case persistence::SuggestionScope::Global:
      return GhostSource::Global;
  }
  return GhostSource::Global;
}

std::string_view last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

boost::asio::awaitable<void> run_history_worker(core::Uuid session_id, persistence::HistoryService history,
                                                std::shared_ptr<AssistHistorySender::Queue> queue) {
  const std::string session = session_id.to_string();
  // An exit status goes only to the command this terminal just recorded:
  // after a start that was not stored (a secret, no folder yet, history
  // off) the store's newest open command of the session is an older one.
  bool last_start_recorded = false;
  for (;;) {
    std::optional<AssistHistoryEvent> event = co_await queue->recv();
    if (!event) co_return;
    if (!history.enabled()) {
      last_start_recorded = false;
      continue;
    }
    if (auto* started = std::get_if<AssistHistoryEvent::CommandStarted>(&event->value)) {
      last_start_recorded = co_await history.record(session, std::move(started->command), std::move(started->cwd),
                                                    std::move(started->shell));
    } else if (auto* finished = std::get_if<AssistHistoryEvent::CommandFinished>(&event->value)) {
      if (!std::exchange(last_start_recorded, false)) continue;
      co_await history.update_exit(session, finished->exit_code);
    } else if (auto* dismissed = std::get_if<AssistHistoryEvent::SuggestionDismissed>(&event->value)) {
      co_await history.dismiss(std::move(dismissed->cwd), std::move(dismissed->command));
    }
  }
}

boost::asio::awaitable<void> run_lookup_worker(std::weak_ptr<TerminalAssist> terminal,
                                               std::shared_ptr<TerminalAssist::Slot> slot,
                                               persistence::HistoryService history, const core::Clock& clock,
                                               std::chrono::steady_clock::duration debounce);

}  // namespace

bool is_redundant_folder_change(std::string_view command, const std::optional<std::string>& cwd) {
  if (command.size() < 3 || !command.starts_with("cd ")) return false;
  std::string_view target = core::trim_white_space(command.substr(3));
  while (!target.empty() && (target.front() == '"' || target.front() == '\'')) target.remove_prefix(1);
  while (!target.empty() && (target.back() == '"' || target.back() == '\'')) target.remove_suffix(1);
  while (target.starts_with("./")) target.remove_prefix(2);
  while (!target.empty() && (target.back() == '/' || target.back() == '\\')) target.remove_suffix(1);
  if (target.empty() || target == ".") return true;
  if (!cwd) return false;
  std::string_view folder = *cwd;
  if (last_component(folder) == target) return true;
  if (folder.size() > target.size() && folder.ends_with(target)) {
    const char before = folder[folder.size() - target.size() - 1];
    return before == '/' || before == '\\';
  }
  return false;
}

namespace {

boost::asio::awaitable<void> run_lookup_worker(std::weak_ptr<TerminalAssist> terminal,
                                               std::shared_ptr<TerminalAssist::Slot> slot,
                                               persistence::HistoryService history, const core::Clock& clock,
                                               std::chrono::steady_clock::duration debounce) {
  std::uint64_t seen = 0;
  for (;;) {
    co_await slot->request.changed(seen);
    if (slot->closed.load()) co_return;
    co_await clock.sleep_for(debounce);
    const auto latest = slot->request.snapshot();
    seen = latest.version;
    if (slot->closed.load()) co_return;
    if (!latest.value) continue;
    const LookupRequest& request = *latest.value;
    std::vector<persistence::HistorySuggestion> candidates;
    if (history.enabled() && !request.prefix.empty()) candidates = co_await history.lookup(request.prefix, request.cwd);
    // A newer request is served next; this answer is stale.
    if (slot->request.snapshot().version != seen) continue;
    for (const persistence::HistorySuggestion& candidate : candidates) {
      if (!candidate.confident || is_redundant_folder_change(candidate.command, request.cwd)) continue;
      if (auto alive = terminal.lock()) {
        alive->with_session([&](SessionAssist& session) {
          return session.install_ghost(request.generation, request.prefix, candidate.command,
                                       source_of(candidate.scope));
        });
      }
      break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The terminal's assist

TerminalAssist::TerminalAssist(std::shared_ptr<const TerminalAssistRuntime> runtime, SessionAssist session,
                               AssistHistorySender sender, std::shared_ptr<Slot> slot)
    : runtime_(std::move(runtime)), session_(std::move(session)), sender_(std::move(sender)), slot_(std::move(slot)) {}

std::shared_ptr<TerminalAssist> TerminalAssist::start(std::shared_ptr<const TerminalAssistRuntime> runtime,
                                                      SessionAssist session, core::Uuid session_id,
                                                      TerminalAssistContext context) {
  auto [sender, queue] = AssistHistorySender::channel();
  auto slot = std::make_shared<Slot>();
  const persistence::HistoryService history = runtime->history();
  std::shared_ptr<TerminalAssist> assist(
      new TerminalAssist(std::move(runtime), std::move(session), std::move(sender), slot));
  assist->history_task_ = core::spawn(context.executor, run_history_worker(session_id, history, std::move(queue)),
                                      {.name = "terminal.assist_history", .on_failure = {}});
  assist->lookup_task_ =
      core::spawn(context.executor, run_lookup_worker(assist, slot, history, context.clock, context.debounce),
                  {.name = "terminal.assist_lookup", .on_failure = {}});
  return assist;
}

TerminalAssist::~TerminalAssist() {
  slot_->closed.store(true);
  slot_->request.set(std::nullopt);
}

template <typename Ingest>
void TerminalAssist::feed(Ingest ingest) {
  AssistFollowUps follow_ups;
  std::optional<std::string> cwd;
  std::string shell;
  {
    std::lock_guard lock(mutex_);
    follow_ups = ingest(session_);
    if (follow_ups.empty()) return;
    cwd = session_.cwd();
    shell = session_.shell();
  }
  dispatch(std::move(follow_ups), cwd, shell);
}

void TerminalAssist::ingest_input(std::string_view text) {
  feed([text](SessionAssist& session) { return session.ingest_input(text); });
}

void TerminalAssist::ingest_output(core::ByteView bytes) {
  feed([bytes](SessionAssist& session) { return session.ingest_output(bytes); });
}

std::optional<GhostView> TerminalAssist::snapshot() const {
  std::lock_guard lock(mutex_);
  return session_.snapshot();
}

void TerminalAssist::dispatch(AssistFollowUps follow_ups, const std::optional<std::string>& cwd,
                              const std::string& shell) {
  const auto send_finish = [&] {
    if (follow_ups.finished) sender_.send({AssistHistoryEvent::CommandFinished{follow_ups.finished->value_or(-1)}});
  };
  if (follow_ups.finished_first) send_finish();
  // Without a known folder a command is not recorded.
  if (follow_ups.started && cwd) {
    sender_.send({AssistHistoryEvent::CommandStarted{std::move(*follow_ups.started), *cwd, shell}});
  } else if (follow_ups.started) {
    // Its finish must not close an older command either.
    sender_.send({AssistHistoryEvent::CommandStarted{std::move(*follow_ups.started), std::string(), shell}});
  }
  if (!follow_ups.finished_first) send_finish();
  if (follow_ups.dismissed && cwd) {
    sender_.send({AssistHistoryEvent::SuggestionDismissed{std::move(*follow_ups.dismissed), *cwd}});
  }
  if (follow_ups.lookup && runtime_->history().enabled()) slot_->request.set(std::move(follow_ups.lookup));
}

}  // namespace vz::terminals
