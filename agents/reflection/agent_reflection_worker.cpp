/*
 * Runs a background reflection pass over a finished chat and records how it ended.
 * `schedule_after_success` starts `Shared::pass` as a task; `run_admitted` filters the chat,
 * claims a receipt for its profile, thread and revision, and runs the provider with tools that
 * check those facts again before each call. `settle` then writes the ending to the receipt.
 * Closing the admission makes the tokens of running passes stale, which they notice at their next
 * check. `stop` also sets the flag that keeps `rearm` from reopening, and waits for passes to
 * settle before it stops the tasks.
 */
#include "agents/reflection/agent_reflection_worker.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <variant>

#include "agents/mind/agent_reflection.hpp"
#include "agents/tools/agent_tool_broker.hpp"
#include "domain/chat/runs/chat_redaction.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_reflection_receipts.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::agents {
namespace {

namespace asio = boost::asio;
using domain::ChatItemKind;
using persistence::AgentReflectionReceiptState;
using Disposition = ReflectionDisposition;

// Matched as exact text against a note in the chat, so it must stay equal to what is written there
// when a run is stopped; otherwise stopped chats would be reflected on.
constexpr std::string_view kStoppedByYou = "Stopped by you.";

// The chat store clears plugin results before it stores a thread; the
// handed-over copy gets the same so the two can be compared.
void clear_plugin_results(domain::ChatThread& thread) {
  for (domain::ChatItem& item : thread.items) {
    if (item.tool_name && domain::should_redact_plugin_transcript(*item.tool_name)) {
      item.text.clear();
      // Reset to no value, not to an empty text, because the later comparison of whole threads
      // tells the two apart.
      item.detail.reset();
    }
  }
}

// Judges the handed-over chat by itself, before anything is loaded: it must belong to an Agent,
// not to a routine, be idle, and have a user message whose turn ended well. A nil profile id
// counts as none.
bool eligible(const domain::ChatThread& thread) {
  if (!thread.profile_id || thread.profile_id->is_nil() || thread.routine_id) return false;
  if (thread.status != domain::ChatThreadStatus::Idle) return false;
  const auto last_user =
      std::ranges::find_if(thread.items.rbegin(), thread.items.rend(),
                           [](const domain::ChatItem& item) { return item.kind == ChatItemKind::User; });
  if (last_user == thread.items.rend()) return false;
  // A turn that failed or that the builder stopped is not reflected on.
  return std::none_of(thread.items.rbegin(), last_user, [](const domain::ChatItem& item) {
    // Looks only at the items after the last user message. With user, error, user, answer, the
    // error belongs to an earlier turn and the chat is eligible; with user, error it is not.
    return item.kind == ChatItemKind::Error || (item.kind == ChatItemKind::Note && item.text == kStoppedByYou);
  });
}

// An engine without an entry here has no reflection model, and its passes end as skipped before
// any claim.
std::optional<std::string> reflection_model(domain::AgentEngine engine) {
  if (engine == domain::AgentEngine::ClaudeCode) return "haiku";
  if (engine == domain::AgentEngine::Codex) return "gpt-5.6-luna";
  return std::nullopt;
}

Disposition disposition_of(AgentReflectionReceiptState state) {
  switch (state) {
    case AgentReflectionReceiptState::Succeeded:
      return Disposition::Completed;
    case AgentReflectionReceiptState::Blocked:
      return Disposition::Blocked;
    case AgentReflectionReceiptState::Cancelled:
      return Disposition::Cancelled;
    case AgentReflectionReceiptState::Stale:
      return Disposition::Stale;
    // Pending is not an ending, so it is reported like Failed. Without a default label, the
    // compiler can point out a state added later.
    case AgentReflectionReceiptState::Pending:
    case AgentReflectionReceiptState::Failed:
      break;
  }
  return Disposition::Failed;
}

// What a pass checks before every tool call and after its run: the Agent
// is still exactly the snapshot, and the chat is still its own, not a
// routine's, at the claimed revision.
asio::awaitable<bool> authority_unchanged(persistence::PersistenceService persistence,
                                          const domain::AgentProfile& profile, core::Uuid thread_id,
                                          std::string revision) {
  auto loading_profile = persistence::load_agent_profile(persistence, profile.id);
  auto stored_profile = co_await std::move(loading_profile);
  // A failed load, a missing profile and any changed field all give the same answer: no longer
  // unchanged.
  if (!stored_profile || !*stored_profile || **stored_profile != profile) co_return false;
  auto loading_thread = persistence::load_chat_thread(persistence, thread_id);
  auto stored_thread = co_await std::move(loading_thread);
  if (!stored_thread || !*stored_thread) co_return false;
  const domain::ChatThread& thread = **stored_thread;
  if (thread.profile_id != profile.id || profile.id.is_nil() || thread.routine_id) co_return false;
  auto current = persistence::chat_payload_revision(thread);
  // A revision that cannot be worked out counts as changed.
  co_return current&&* current == revision;
}

// The tools a running pass may use. It keeps its own copies of the profile and revision, so each
// call is measured against what was claimed, whatever has been stored since.
class ReflectionToolRuntime final : public ReflectionToolTransport {
 public:
  ReflectionToolRuntime(persistence::PersistenceService persistence, AgentToolExecutor executor,
                        std::shared_ptr<core::AsyncMutex> lock, domain::AgentProfile profile, std::string revision,
                        ReflectionAdmissionToken token, AgentToolCapability capability)
      : persistence_(std::move(persistence)),
        executor_(std::move(executor)),
        lock_(std::move(lock)),
        profile_(std::move(profile)),
        revision_(std::move(revision)),
        token_(std::move(token)),
        capability_(capability) {}

  asio::awaitable<std::expected<std::string, ReflectionToolFailure>> call_json(std::string request) override {
    using Failure = ReflectionToolFailure;
    // Checked before queueing too, so a cancelled pass does not wait for the lock just to be
    // refused.
    if (!token_.admitted()) co_return std::unexpected(Failure::Cancelled);
    // The lock comes from the worker's options, so passes share it and their tool calls run one at
    // a time. The guard lives until this call returns, which keeps the check below and the
    // execution under one hold of the lock.
    core::AsyncMutex::Guard guard = co_await lock_->lock();
    // The wait for the lock can be long, and the admission may have closed meanwhile.
    if (!token_.admitted()) co_return std::unexpected(Failure::Cancelled);
    auto checking = authority_unchanged(persistence_, profile_, capability_.thread_id, revision_);
    const bool unchanged = co_await std::move(checking);
    // A changed Agent or chat is reported as Cancelled, not Failed: the call was not wrong, but
    // the pass has lost its ground.
    if (!unchanged) co_return std::unexpected(Failure::Cancelled);
    auto dispatched = AgentToolBroker::dispatch_json(capability_, request);
    if (!dispatched) co_return std::unexpected(Failure::Failed);
    auto* intent = std::get_if<AgentToolIntent>(&*dispatched);
    // The broker can answer with something other than an intent to execute. A reflection call has
    // no use for that, so it fails.
    if (intent == nullptr) co_return std::unexpected(Failure::Failed);
    auto executing = executor_.execute(std::move(*intent), capability_);
    auto executed = co_await std::move(executing);
    if (!executed) co_return std::unexpected(Failure::Failed);
    co_return std::move(executed->json);
  }

 private:
  persistence::PersistenceService persistence_;
  AgentToolExecutor executor_;
  std::shared_ptr<core::AsyncMutex> lock_;
  domain::AgentProfile profile_;
  std::string revision_;
  ReflectionAdmissionToken token_;
  AgentToolCapability capability_;
};

}  // namespace

std::string_view disposition_name(ReflectionDisposition disposition) {
  switch (disposition) {
    case Disposition::Skipped:
      return "skipped";
    case Disposition::Replayed:
      return "replayed";
    case Disposition::Completed:
      return "completed";
    case Disposition::Blocked:
      return "blocked";
    case Disposition::Failed:
      return "failed";
    case Disposition::Cancelled:
      return "cancelled";
    case Disposition::Stale:
      return "stale";
  }
  // Reached only by a value outside the enumeration, which C++ allows an enum to hold.
  return "failed";
}

// A clock set before 1970 gives a negative time; it is raised to 0, so -5 becomes 0 and later
// times pass unchanged.
std::int64_t reflection_now_unix_ms(const core::Clock& clock) { return std::max<std::int64_t>(clock.now_unix_ms(), 0); }

// The state that the worker and its passes own together. A pass holds a shared pointer to it, so
// it can still settle and log after the worker object is gone.
struct AgentReflectionWorker::Shared {
  Shared(asio::any_io_executor executor, AgentReflectionWorkerOptions o)
      : options(std::move(o)), tasks(std::move(executor)) {}

  AgentReflectionWorkerOptions options;
  std::shared_ptr<ReflectionAdmission> admission = std::make_shared<ReflectionAdmission>();
  // Set by quit: nothing admits passes again.
  std::atomic<bool> stopping{false};
  core::TaskSet tasks;
  // Passes between their start and their log event; quit waits for them to
  // settle rather than cutting a settlement short.
  std::mutex passes_mutex;
  // A watched value rather than a plain counter, so that `stop` can sleep until it changes.
  core::Watch<std::size_t> passes{0};

  // The lock makes reading and writing the count one step, so two passes that end together cannot
  // lose an update. Passing -1 works through unsigned wrap-around: it becomes the largest
  // std::size_t, and 3 plus that is 2.
  void count_pass(int by) {
    std::lock_guard lock(passes_mutex);
    passes.set(passes.get() + static_cast<std::size_t>(by));
  }

  // What a claimed pass settles.
  struct Claimed {
    // Empty until a receipt is claimed; `settle` takes empty as nothing to settle.
    std::optional<core::Uuid> profile_id;
    core::Uuid thread_id;
    std::string revision;
  };
  // A pass ends either before its claim (a disposition) or with the state
  // its claimed receipt settles with.
  using Ending = std::variant<Disposition, AgentReflectionReceiptState>;

  // Static, with the pointer taken by value: the coroutine's frame then owns a share of the state
  // for as long as the pass runs.
  static asio::awaitable<void> pass(std::shared_ptr<Shared> shared, domain::ChatThread thread,
                                    ReflectionAdmissionToken token);
  // `claimed` refers to a local of `pass`, which awaits this call and so outlives it. It must be
  // filled before any ending that is a receipt state.
  asio::awaitable<Ending> run_admitted(domain::ChatThread thread, ReflectionAdmissionToken token, Claimed& claimed);
  asio::awaitable<Disposition> settle(const Claimed& claimed, AgentReflectionReceiptState state);
};

asio::awaitable<void> AgentReflectionWorker::Shared::pass(std::shared_ptr<Shared> shared, domain::ChatThread thread,
                                                          ReflectionAdmissionToken token) {
  // Counts through a destructor, so the pass is taken off on every way out, an exception or a
  // destroyed coroutine included; a missed one would leave `stop` waiting forever. Being the first
  // local, it goes last, after the log line and the callback.
  struct Counted {
    Shared& shared;
    explicit Counted(Shared& s) : shared(s) { shared.count_pass(1); }
    ~Counted() { shared.count_pass(-1); }
  } counted(*shared);
  Claimed claimed;
  auto running = shared->run_admitted(std::move(thread), std::move(token), claimed);
  const Ending ending = co_await std::move(running);
  Disposition disposition = Disposition::Failed;
  // A disposition means that the pass ended without a claim of its own, so there is no receipt to
  // write.
  if (const auto* done = std::get_if<Disposition>(&ending)) {
    disposition = *done;
  } else {
    auto settling = shared->settle(claimed, std::get<AgentReflectionReceiptState>(ending));
    disposition = co_await std::move(settling);
  }
  core::log_info("agent_reflection.settled", {{"disposition", disposition_name(disposition)}});
  if (shared->options.on_pass_end) shared->options.on_pass_end(disposition);
}

asio::awaitable<Disposition> AgentReflectionWorker::Shared::settle(const Claimed& claimed,
                                                                   AgentReflectionReceiptState state) {
  // Without a claim there is no key to find a receipt by.
  if (!claimed.profile_id) co_return Disposition::Stale;
  persistence::AgentReflectionSettlement settlement{state, std::nullopt, reflection_now_unix_ms(*options.clock)};
  // Only states that have an error code get one; for the others the field stays empty.
  if (auto code = persistence::reflection_receipt_error_code(state)) settlement.error_code = std::string(*code);
  auto settling = persistence::settle_agent_reflection_receipt(
      options.persistence, *claimed.profile_id, claimed.thread_id, claimed.revision, std::move(settlement));
  auto settled = co_await std::move(settling);
  // Two different misses: a store that failed gives Failed, while a store that worked but settled
  // nothing gives Stale.
  if (!settled) co_return Disposition::Failed;
  if (!*settled) co_return Disposition::Stale;
  co_return disposition_of(state);
}

namespace {

// The Agent's reflection mode asks for a pass after this chat: how many
// turns the builder took, whether tools ran, and the builder's last words.
bool reflection_wanted(const domain::AgentProfile& profile, const domain::ChatThread& thread) {
  // Counts user messages over the whole chat, while the trigger below is the last one alone.
  const auto users =
      std::ranges::count_if(thread.items, [](const auto& item) { return item.kind == ChatItemKind::User; });
  const bool tool_activity = std::ranges::any_of(thread.items, [](const auto& item) {
    return item.kind == ChatItemKind::Tool || item.kind == ChatItemKind::Command;
  });
  const auto last_user = std::ranges::find_if(thread.items.rbegin(), thread.items.rend(),
                                              [](const auto& item) { return item.kind == ChatItemKind::User; });
  // A view into the thread's own text, valid only while `thread` is; empty when there is no user
  // message.
  const std::string_view trigger = last_user == thread.items.rend() ? std::string_view() : last_user->text;
  auto decision =
      reflection_decision(profile.reflection_mode, static_cast<std::uint64_t>(users), tool_activity, trigger);
  // A mode that yields no decision is treated like Skip.
  return decision && *decision != ReflectionDecision::Skip;
}

// How a pass that ran, on a chat and Agent left as they were, settles.
AgentReflectionReceiptState settled_state(ReflectionRunOutcome outcome) {
  if (outcome == ReflectionRunOutcome::Unavailable) return AgentReflectionReceiptState::Blocked;
  if (outcome == ReflectionRunOutcome::Succeeded) return AgentReflectionReceiptState::Succeeded;
  return AgentReflectionReceiptState::Failed;
}

std::vector<AgentToolName> tool_names(const AgentToolCapability& capability) {
  std::vector<AgentToolName> names;
  for (const AgentToolDescriptor& entry : AgentToolBroker::catalog(capability)) names.push_back(entry.name);
  return names;
}

}  // namespace

asio::awaitable<AgentReflectionWorker::Shared::Ending> AgentReflectionWorker::Shared::run_admitted(
    domain::ChatThread handed, ReflectionAdmissionToken token, Claimed& claimed) {
  using State = AgentReflectionReceiptState;
  if (!token.admitted()) co_return Disposition::Cancelled;
  // Must come before the comparison with the stored thread, which has these results cleared
  // already; without it a chat with plugin results would look changed and end as stale.
  clear_plugin_results(handed);
  if (!eligible(handed)) co_return Disposition::Skipped;

  auto loading_profile = persistence::load_agent_profile(options.persistence, *handed.profile_id);
  auto loaded_profile = co_await std::move(loading_profile);
  if (!loaded_profile || !*loaded_profile) co_return Disposition::Stale;
  // This snapshot is the one the claim, the tools and the final check all use, so they agree on
  // which Agent the pass is for.
  const domain::AgentProfile profile = std::move(**loaded_profile);
  auto loading_thread = persistence::load_chat_thread(options.persistence, handed.id);
  auto loaded_thread = co_await std::move(loading_thread);
  if (!loaded_thread || !*loaded_thread) co_return Disposition::Stale;
  const domain::ChatThread thread = std::move(**loaded_thread);
  // The chat moved on between the hand-over and this load, or its Agent now runs on another
  // engine. Either way the pass would reflect on something that is no longer current.
  if (thread != handed || profile.engine != thread.provider) co_return Disposition::Stale;

  if (!reflection_wanted(profile, thread)) co_return Disposition::Skipped;
  const std::optional<std::string> model = reflection_model(profile.engine);
  if (!model) co_return Disposition::Skipped;

  // The prompt and the revision are worked out before the claim, so a failure in either leaves no
  // receipt behind.
  auto prompt = reflection_prompt(thread.items);
  if (!prompt) co_return Disposition::Failed;
  auto revision = persistence::chat_payload_revision(thread);
  if (!revision) co_return Disposition::Failed;

  persistence::AgentReflectionClaimSnapshot snapshot{profile, thread, reflection_now_unix_ms(*options.clock)};
  auto claiming = persistence::claim_agent_reflection_receipt(options.persistence, profile.id, thread.id, *revision,
                                                              std::move(snapshot));
  auto claimed_now = co_await std::move(claiming);
  if (!claimed_now) co_return Disposition::Failed;
  // This revision has a receipt already, so a chat handed over twice without a change is reflected
  // on once. The earlier receipt is left as it is.
  if (*claimed_now) co_return Disposition::Replayed;
  // Filled as soon as the claim is made, because from here on `pass` hands it to `settle`.
  claimed = Claimed{thread.profile_id, thread.id, *revision};

  // From here on every ending settles the receipt.
  if (!token.admitted()) co_return State::Cancelled;
  const core::Uuid pass_id = core::Uuid::v4();
  if (profile.id.is_nil() || thread.id.is_nil()) co_return State::Failed;
  // Grants reflection and neither scheduling nor messaging, and ties the tools to this Agent and
  // chat.
  const AgentToolCapability capability{.reflection = true,
                                       .scheduling = false,
                                       .messaging = false,
                                       .capability_id = pass_id,
                                       .agent_id = profile.id,
                                       .thread_id = thread.id};
  std::vector<AgentToolName> catalog = tool_names(capability);
  // Compares the tools actually granted with the expected set before the provider starts, so a
  // change in the broker's catalog fails the pass instead of widening or narrowing what the model
  // can call.
  if (!is_exact_reflection_catalog(catalog)) co_return State::Failed;

  auto tools = std::make_shared<ReflectionToolRuntime>(options.persistence, options.tool_executor, options.tool_lock,
                                                       profile, *revision, token, capability);
  // The prompt and catalog are moved out and must not be used after this line. The token is copied
  // instead, since the tools, the provider and the check below each need it.
  ReflectionRequest request{std::move(*prompt), std::move(catalog), *model, thread.id, profile.engine};
  auto running = options.provider->run(std::move(request), std::move(tools), token);
  const ReflectionRunOutcome outcome = co_await std::move(running);
  // Cancellation wins over the result: a run that succeeded just as the admission closed still
  // settles as cancelled.
  if (!token.admitted() || outcome == ReflectionRunOutcome::Cancelled) {
    co_return State::Cancelled;
  }
  // The run takes time, so the facts are checked once more. If the user wrote another message
  // meanwhile, even a successful run settles as stale.
  auto checking = authority_unchanged(options.persistence, profile, thread.id, *revision);
  const bool unchanged = co_await std::move(checking);
  co_return unchanged ? settled_state(outcome) : State::Stale;
}

AgentReflectionWorker::AgentReflectionWorker(asio::any_io_executor executor, AgentReflectionWorkerOptions options)
    : shared_(std::make_shared<Shared>(std::move(executor), std::move(options))) {}

// Passes hold the shared state until they end; cancelling them lets it go.
AgentReflectionWorker::~AgentReflectionWorker() { shared_->tasks.cancel_all(); }

void AgentReflectionWorker::schedule_after_success(domain::ChatThread thread) {
  // The generation first: a close between the two reads leaves the pass
  // with a generation that is already stale.
  const std::uint64_t generation = shared_->admission->generation();
  // A closed worker drops the chat without an error; it is not queued for later.
  if (!shared_->admission->is_open()) return;
  ReflectionAdmissionToken token{shared_->admission, generation};
  shared_->tasks.start(Shared::pass(shared_, std::move(thread), std::move(token)), "agent_reflection.pass");
}

asio::awaitable<void> AgentReflectionWorker::close() {
  // A coroutine may outlive the worker object while it is suspended, so it keeps its own share of
  // the state and does not reach through `this` after the wait.
  std::shared_ptr<Shared> shared = shared_;
  // Closed before the runs are cancelled. In the other order, a pass could still be admitted after
  // the cancelling and start a run that nobody ends.
  shared->admission->close();
  auto cancelling = shared->options.provider->cancel_all();
  co_await std::move(cancelling);
}

void AgentReflectionWorker::rearm() {
  // After `stop` has begun, a late rearm must not let new passes in while it waits for the old
  // ones to end.
  if (shared_->stopping.load(std::memory_order_acquire)) return;
  shared_->admission->reopen();
}

asio::awaitable<void> AgentReflectionWorker::stop() {
  std::shared_ptr<Shared> shared = shared_;
  // Set before closing, so that a rearm arriving during the close finds it.
  shared->stopping.store(true, std::memory_order_release);
  // An admission that is closed already has had its runs cancelled by `close`, so that part is not
  // repeated.
  if (shared->admission->is_open()) {
    auto closing = close();
    co_await std::move(closing);
  }
  // Closed passes only settle their receipts and log; let them.
  for (;;) {
    // Takes the count and its version together. Waiting on that version means that a pass ending
    // between this look and the wait is not missed.
    const auto snapshot = shared->passes.snapshot();
    if (snapshot.value == 0) break;
    (void)co_await shared->passes.changed(snapshot.version);
  }
  // Comes after the count reached zero, so stopping the tasks does not cut off a receipt being
  // written.
  auto stopping = shared->tasks.stop();
  co_await std::move(stopping);
}

// Counts the tasks and not `passes`, which covers a pass only while its body runs.
std::size_t AgentReflectionWorker::running_passes() const { return shared_->tasks.running(); }
bool AgentReflectionWorker::is_open() const { return shared_->admission->is_open(); }

}  // namespace vz::agents
