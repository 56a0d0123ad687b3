/*
 * Takes a seed through the hosted service to a ready draft and deletes the hosted rows that go
 * unused. Drafting a seed records the request, starts a task for the hosted call and then waits on
 * a call object shared with that task. The task records its outcome in the state before it
 * delivers the answer, and a waiter that has left makes the delivery fail, so the task gives the
 * draft up. Hosted calls go through one helper that refreshes a refused token once. Network calls
 * run with the state lock released, so the deletion pass works on a copy of the waiting rows.
 */
#include "agents/commands/agent_drafting_service.hpp"

#include <algorithm>
#include <utility>

#include "account/hosted_service/bearer_token_source.hpp"
#include "account/sign_in/auth_service.hpp"
#include "agents/commands/agent_draft_orphan_store.hpp"
#include "agents/commands/agent_drafting_state.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::agent_commands {

using account::HostedDraftError;
using domain::AgentDraftingErrorKind;
using domain::DraftFailure;

// Pairs the error answered to the caller with a finer failure. ServerError and Transport both
// answer Unavailable, but stay apart as ServiceFailed and ServiceUnreachable.
HostedFailure hosted_failure(HostedDraftError error) {
  switch (error) {
    case HostedDraftError::Unauthorized:
      return {AgentDraftingErrorKind::NotSignedIn, DraftFailure::NotSignedIn};
    case HostedDraftError::RateLimited:
      return {AgentDraftingErrorKind::RateLimited, DraftFailure::RateLimited};
    case HostedDraftError::ServerError:
      return {AgentDraftingErrorKind::Unavailable, DraftFailure::ServiceFailed};
    // Leaves the switch for the return below it, which also covers a value outside the listed
    // ones.
    case HostedDraftError::Transport:
      break;
    case HostedDraftError::Invalid:
      return {AgentDraftingErrorKind::InvalidResponse, DraftFailure::Malformed};
  }
  return {AgentDraftingErrorKind::Unavailable, DraftFailure::ServiceUnreachable};
}

domain::AgentDraftingServiceError drafting_error(AgentDraftingErrorKind kind) {
  return domain::AgentDraftingServiceError::plain(kind);
}

// Several failures fold into one answer: TooLarge, TooDeep, Malformed and UnexpectedShape all
// become InvalidResponse. The switch has no default label, so a compiler that checks enum switches
// can point out a failure added later.
domain::AgentDraftingServiceError drafting_error(DraftFailure failure) {
  switch (failure) {
    case DraftFailure::InvalidRequest:
    case DraftFailure::NotActive:
      return drafting_error(AgentDraftingErrorKind::InvalidRequest);
    case DraftFailure::TooLarge:
    case DraftFailure::TooDeep:
    case DraftFailure::Malformed:
    case DraftFailure::UnexpectedShape:
      return drafting_error(AgentDraftingErrorKind::InvalidResponse);
    case DraftFailure::Busy:
      return drafting_error(AgentDraftingErrorKind::Busy);
    case DraftFailure::StaleRequest:
      return drafting_error(AgentDraftingErrorKind::StaleRequest);
    case DraftFailure::DeadlineExceeded:
      return drafting_error(AgentDraftingErrorKind::DeadlineExceeded);
    case DraftFailure::CleanupRequired:
      return drafting_error(AgentDraftingErrorKind::CleanupRequired);
    case DraftFailure::NotSignedIn:
      return drafting_error(AgentDraftingErrorKind::NotSignedIn);
    case DraftFailure::RateLimited:
      return drafting_error(AgentDraftingErrorKind::RateLimited);
    case DraftFailure::ServiceFailed:
    case DraftFailure::ServiceUnreachable:
      break;
  }
  return drafting_error(AgentDraftingErrorKind::Unavailable);
}

namespace {

// The seed the service sends: 1 to 8,192 bytes once trimmed, in UTF-8, with
// no control character but tab, line feed and carriage return.
bool sendable_seed(std::string_view seed) {
  // Only the length is measured on the trimmed text: 8,192 letters with spaces around them pass,
  // and a seed of three spaces counts as 0 bytes and is refused. The UTF-8 and control checks read
  // the whole seed, because it is sent untrimmed.
  const std::size_t bytes = core::trim_white_space(seed).size();
  if (bytes == 0 || bytes > domain::kDraftSeedMaxBytes || !core::is_valid_utf8(seed)) return false;
  bool refused_control = false;
  core::for_each_scalar(seed, [&](char32_t c) {
    if (core::is_control(c) && c != U'\t' && c != U'\n' && c != U'\r') refused_control = true;
  });
  return !refused_control;
}

// The waiter's end of the call is given up however the wait ends (also
// when its task is cancelled), so the drafting task learns that nobody
// will see a ready draft.
struct LeaveOnExit {
  std::shared_ptr<DraftCall> call;
  ~LeaveOnExit() { call->leave(); }
};
// The task's end: the waiter hears that no answer follows, however the
// task ends.
struct CloseOnExit {
  std::shared_ptr<DraftCall> call;
  ~CloseOnExit() { call->close(); }
};

}  // namespace

// --- The call -------------------------------------------------------------

void DraftCall::cancel() {
  {
    // The mutex is released before the change is announced, since the woken waiter takes the same
    // mutex to read the flags. `deliver` and `close` follow the same order.
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_now();
}

bool DraftCall::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// The check for a departed waiter and the storing of the answer share one lock, so a concurrent
// `leave` falls wholly before them (false, nothing stored) or wholly after. The drafting task
// relies on the false to give up a draft that nobody will see.
bool DraftCall::deliver(DraftingResult<DraftResult> answer) {
  {
    std::lock_guard lock(mutex_);
    if (left_) return false;
    answer_ = std::move(answer);
  }
  changed_now();
  return true;
}

void DraftCall::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_now();
}

// Announces no change: the waiter itself is leaving, and the task finds out from the result of
// `deliver`. A second call changes nothing, which matters because the waiter may call it before
// its exit guard does.
void DraftCall::leave() {
  std::lock_guard lock(mutex_);
  left_ = true;
}

// Empties the slot, so an answer is handed out once. An empty result means that none has come yet
// or that it was already taken.
std::optional<DraftingResult<DraftResult>> DraftCall::take_answer() {
  std::lock_guard lock(mutex_);
  return std::exchange(answer_, std::nullopt);
}

bool DraftCall::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

boost::asio::awaitable<void> DraftCall::changed(std::uint64_t seen) {
  auto waiting = changes_.changed(seen);
  co_await std::move(waiting);
}

// --- The service ----------------------------------------------------------

AgentDraftingService::AgentDraftingService(Ports ports, boost::asio::any_io_executor executor,
                                           std::filesystem::path working_directory)
    : ports_(std::move(ports)),
      working_directory_(std::move(working_directory)),
      start_(ports_.clock->now_monotonic()),
      state_(std::make_unique<ServiceState>()),
      tasks_(std::move(executor)) {}

// Defaulted here rather than in the header, where ServiceState is only declared: destroying the
// unique_ptr needs the complete type.
AgentDraftingService::~AgentDraftingService() = default;

std::shared_ptr<AgentDraftingService> AgentDraftingService::create(Ports ports, boost::asio::any_io_executor executor,
                                                                   std::filesystem::path working_directory) {
  // The constructor is private, so make_shared cannot reach it. The service must be owned by a
  // shared_ptr, because `draft_hosted` calls shared_from_this.
  auto service = std::shared_ptr<AgentDraftingService>(
      new AgentDraftingService(std::move(ports), std::move(executor), std::move(working_directory)));
  if (service->ports_.orphans) {
    // Not yet shared: no lock is needed to fill the state.
    for (std::string& row : service->ports_.orphans->load()) service->state_->queue_orphan(std::move(row));
    // Copied from the filled queue and not from the loaded list, so both records agree on what the
    // queue took in.
    service->state_->kept_rows = service->state_->orphaned_rows;
    if (!service->state_->kept_rows.empty()) {
      core::log_info("agent_draft.orphans_restored",
                     {{"rows", static_cast<std::uint64_t>(service->state_->kept_rows.size())}});
    }
  }
  return service;
}

std::shared_ptr<AgentDraftingService> AgentDraftingService::native_adapters(
    std::shared_ptr<account::AuthService> auth, std::shared_ptr<const account::HostedDraftBackend> hosted,
    persistence::PersistenceService persistence, std::filesystem::path working_directory,
    std::shared_ptr<const core::Clock> clock, boost::asio::any_io_executor executor) {
  std::shared_ptr<DraftSignInWatch> watch;
  // Without a sign-in service the watch stays null instead of wrapping a null pointer, which
  // `signed_in` would dereference. `token_after_refusal` tests for a null watch.
  if (auth) watch = std::make_shared<AuthServiceSignInWatch>(auth);
  Ports ports{.tokens = auth,
              .hosted = std::move(hosted),
              .sign_in = std::move(watch),
              .sink = std::make_shared<PersistenceAgentProfileSink>(persistence),
              .orphans = std::make_shared<DocumentDraftOrphanStore>(persistence),
              .clock = std::move(clock)};
  return create(std::move(ports), std::move(executor), std::move(working_directory));
}

// Milliseconds since this service was built, not wall time. Parts of a millisecond are cut off
// (1,999 microseconds give 1), and a negative span gives 0, as the unsigned cast would turn it
// into a huge number.
std::uint64_t AgentDraftingService::elapsed_ms() const {
  const auto elapsed = ports_.clock->now_monotonic() - start_;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The order is cleanup, checks, recording the request, starting the task, waiting. The cleanup's
// own result is dropped: a failed deletion does not refuse the draft here, but the begin step may
// refuse it when too many rows still wait.
boost::asio::awaitable<DraftingResult<DraftResult>> AgentDraftingService::draft_hosted(std::string request_id,
                                                                                       std::string seed,
                                                                                       domain::AgentEngine engine) {
  // Every new draft first waits for one deletion attempt of each waiting row.
  auto cleaning = cleanup_all();
  (void)co_await std::move(cleaning);
  if (!sendable_seed(seed) || engine == domain::AgentEngine::Terminal) {
    co_return refused(AgentDraftingErrorKind::InvalidRequest);
  }
  // Made before the request is recorded, so the record has the call from the start. A cancellation
  // that comes before the waiter runs only sets a flag, which the first pass of the waiting loop
  // reads.
  auto call = std::make_shared<DraftCall>();
  const std::uint64_t now = elapsed_ms();
  auto beginning = with_state([&](ServiceState& state) { return state.begin(request_id, seed, engine, call, now); });
  auto begun = co_await std::move(beginning);
  if (!begun) co_return DraftingRefusal(begun.error());
  // The task holds a shared handle to the service, so the service outlives it. The request id is
  // copied because the waiter still needs it, while the seed has had its last use here and is
  // moved.
  tasks_.start(drafting_task(shared_from_this(), request_id, std::move(seed), call), "agent_drafting.draft");
  auto waiting = wait_for_draft(std::move(request_id), std::move(call));
  co_return co_await std::move(waiting);
}

// The first of the cancellation, the task's answer and the timer, checked
// in that order each time the waiter wakes: a cancellation that arrives
// with the answer wins.
boost::asio::awaitable<DraftingResult<DraftResult>> AgentDraftingService::wait_for_draft(
    std::string request_id, std::shared_ptr<DraftCall> call) {
  const LeaveOnExit leave{call};
  const core::Clock& clock = *ports_.clock;
  // Fixed once before the loop, so waking up never extends it. It starts after the cleanup, whose
  // time does not count towards the 90 seconds.
  const core::SteadyTime deadline = clock.now_monotonic() + kDraftDeadline;
  for (;;) {
    // The version is read before the flags. A change made after these reads then has a newer
    // version than the one waited on below, so it is not slept through.
    const std::uint64_t seen = call->version();
    const bool cancelled = call->cancelled();
    std::optional<DraftingResult<DraftResult>> answer;
    // After a cancellation the answer is left in the call. Otherwise it is taken before the clock
    // is looked at, so a waiter that wakes at 90,000 ms and finds an answer returns it and not
    // DeadlineExceeded.
    if (!cancelled) answer = call->take_answer();
    if (answer) co_return std::move(*answer);
    const bool closed = !cancelled && call->closed();
    const bool expired = !cancelled && !closed && clock.now_monotonic() >= deadline;
    if (cancelled || expired) {
      // Leaves before waiting for the state lock, so that a draft delivered during that wait is
      // turned away.
      call->leave();
      // `expired` is false whenever `cancelled` is true, so this one flag tells the state which of
      // the two happened. The trailing 0 only gives the step a value to return, and nobody reads
      // it.
      auto retiring = with_state([&](ServiceState& state) { return (state.retire(request_id, expired), 0); });
      co_await std::move(retiring);
      co_return refused(cancelled ? AgentDraftingErrorKind::Cancelled : AgentDraftingErrorKind::DeadlineExceeded);
    }
    // The task has ended and this pass found no answer, for instance because `stop` cancelled it.
    // The request is recorded as failed, so that it does not stay active with no task behind it.
    if (closed) {
      const std::uint64_t now = elapsed_ms();
      auto failing = with_state(
          [&](ServiceState& state) { return (state.fail(request_id, HostedDraftError::Transport, now), 0); });
      co_await std::move(failing);
      co_return refused(AgentDraftingErrorKind::Unavailable);
    }
    // The outcome of this wait is not examined. Whether a change or the timer ended it, the loop
    // reads every condition again.
    auto waking = core::with_deadline(clock, deadline, call->changed(seen));
    co_await std::move(waking);
  }
}

// `self` is held only to keep the service alive while the task runs; its mention at the end merely
// marks it as used. A cancelled request does not stop the task, which goes on to the hosted answer
// so that the row named there can be deleted.
boost::asio::awaitable<void> AgentDraftingService::drafting_task(std::shared_ptr<AgentDraftingService> self,
                                                                 std::string request_id, std::string seed,
                                                                 std::shared_ptr<DraftCall> call) {
  const CloseOnExit close{call};
  auto creating = authorized_create(std::move(seed));
  auto created = co_await std::move(creating);
  DraftingResult<DraftResult> answer = refused(AgentDraftingErrorKind::Unavailable);
  if (!created) {
    const std::uint64_t now = elapsed_ms();
    // The failure is recorded before the answer is delivered, so a caller who hears it can begin
    // the next draft at once. The settling below keeps the same order.
    auto failing = with_state([&](ServiceState& state) { return (state.fail(request_id, created.error(), now), 0); });
    co_await std::move(failing);
    answer = refused(hosted_failure(created.error()).answer);
  } else {
    const std::uint64_t now = elapsed_ms();
    // A hosted call that succeeded is not yet a draft: settling can still answer an error, as it
    // does for a body that cannot be read.
    auto settling = with_state([&](ServiceState& state) { return state.settle(request_id, *created, now); });
    answer = co_await std::move(settling);
  }
  // Read now, because the answer is moved away in the next step. An error that finds no waiter
  // needs no giving up.
  const bool ready = answer.has_value();
  if (!call->deliver(std::move(answer)) && ready) {
    // Nobody will see this draft: it is given up and its row deleted.
    auto abandoning = abandon_ready(request_id);
    (void)co_await std::move(abandoning);
  }
  // Deletes a row that settling left behind, such as that of a request cancelled meanwhile. A
  // failure is ignored, as the row stays recorded and the next draft tries it again.
  auto cleaning = cleanup_all();
  (void)co_await std::move(cleaning);
  (void)self;
}

// --- Tokens and hosted calls ---------------------------------------------

boost::asio::awaitable<std::expected<core::SecretText, HostedDraftError>> AgentDraftingService::first_token() {
  // `authorized` asks here first, so this check also covers the later uses of both ports, which do
  // not test them again.
  if (!ports_.tokens || !ports_.hosted) co_return std::unexpected(HostedDraftError::Unauthorized);
  auto asking = ports_.tokens->token();
  auto token = co_await std::move(asking);
  // The token source gives none only while nobody is signed in.
  if (!token) co_return std::unexpected(HostedDraftError::Unauthorized);
  co_return std::move(*token);
}

boost::asio::awaitable<std::expected<core::SecretText, HostedDraftError>>
AgentDraftingService::token_after_refusal() {
  auto asking = ports_.tokens->token_after_unauthorized();
  auto token = co_await std::move(asking);
  if (token) co_return std::move(*token);
  // A refresh that failed while the session is still signed in did not
  // find sign-in required: the service is unavailable, not signed out.
  bool still_signed_in = false;
  // With no watch the flag stays false and the answer is Unauthorized. With a session still signed
  // in the caller gets Transport, which `hosted_failure` turns into Unavailable.
  if (ports_.sign_in) {
    auto reading = ports_.sign_in->signed_in();
    still_signed_in = co_await std::move(reading);
  }
  co_return std::unexpected(still_signed_in ? HostedDraftError::Transport : HostedDraftError::Unauthorized);
}

// A call with the session's token; after a refusal, once more with the
// token of a refreshed session, and that second answer stands.
template <typename T, typename Call>
boost::asio::awaitable<std::expected<T, HostedDraftError>> AgentDraftingService::authorized(Call call) {
  auto asking = first_token();
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(token.error());
  // `call` may run twice, so it must not use up what it captures.
  auto calling = call(*token);
  auto answered = co_await std::move(calling);
  // Only Unauthorized leads to a second attempt. A success, or for example RateLimited, returns at
  // once, so a create that failed for another reason is not sent again.
  if (answered || answered.error() != HostedDraftError::Unauthorized) co_return answered;
  auto refreshing = token_after_refusal();
  auto again = co_await std::move(refreshing);
  if (!again) co_return std::unexpected(again.error());
  auto retrying = call(*again);
  co_return co_await std::move(retrying);
}

boost::asio::awaitable<std::expected<std::string, HostedDraftError>> AgentDraftingService::authorized_create(
    std::string seed) {
  // The references captured here stay valid because this coroutine is suspended until `authorized`
  // ends. The seed is passed without being moved, so a second attempt sends the same text.
  auto creating = authorized<std::string>(
      [&](const core::SecretText& token) { return ports_.hosted->create(token, seed); });
  co_return co_await std::move(creating);
}

boost::asio::awaitable<std::expected<void, HostedDraftError>> AgentDraftingService::authorized_delete(
    std::string row_id) {
  auto deleting = authorized<void>(
      [&](const core::SecretText& token) { return ports_.hosted->delete_row(token, row_id); });
  co_return co_await std::move(deleting);
}

// --- Cancel, abandon, cleanup ---------------------------------------------

boost::asio::awaitable<DraftingResult<void>> AgentDraftingService::cancel(std::string request_id) {
  // Returns once the state has dealt with the cancellation. It waits neither for the drafting
  // caller to answer nor for the hosted call to end.
  auto cancelling = with_state([&](ServiceState& state) { return state.cancel(request_id); });
  co_return co_await std::move(cancelling);
}

boost::asio::awaitable<DraftingResult<void>> AgentDraftingService::abandon_ready(std::string request_id) {
  if (!domain::validate_opaque_id(request_id)) co_return refused(AgentDraftingErrorKind::InvalidRequest);
  DraftingResult<void> given_up;
  {
    // An acceptance storing its Agent finishes first.
    auto acceptance = co_await acceptance_lock_.lock();
    auto giving_up = with_state([&](ServiceState& state) { return state.give_up(request_id); });
    given_up = co_await std::move(giving_up);
  }
  // Both locks are free from here on, so the network calls of the cleanup do not hold up an
  // acceptance.
  if (!given_up) co_return given_up;
  auto cleaning = cleanup_all();
  auto cleaned = co_await std::move(cleaning);
  // The cleanup covers every waiting row, so an error here says that some row still waits. The
  // draft itself has already been given up.
  if (!cleaned) co_return DraftingRefusal(cleaned.error());
  co_return DraftingResult<void>{};
}

boost::asio::awaitable<DraftingResult<std::size_t>> AgentDraftingService::cleanup_all() {
  std::vector<std::string> orphans;
  std::optional<std::string> lifecycle_row;
  {
    auto guard = co_await state_lock_.lock();
    orphans = state_->orphaned_rows;
    // The pointer leads into the state, so the id is copied while the lock is held.
    if (const std::string* row = state_->cleanup_row()) lifecycle_row = *row;
  }
  std::vector<std::string> tried = orphans;
  if (lifecycle_row) tried.push_back(*lifecycle_row);
  std::optional<domain::AgentDraftingServiceError> first_failure;
  for (const std::string& row : tried) {
    auto deleting = cleanup_remote_row(row);
    auto deleted = co_await std::move(deleting);
    // Only the first failure is kept and the loop goes on, so one row that cannot be deleted does
    // not hold back those after it.
    if (!deleted && !first_failure) first_failure = deleted.error();
  }
  if (first_failure) {
    // A failure answers only while a row that was tried still waits.
    auto guard = co_await state_lock_.lock();
    // Another cleanup may have deleted the same rows meanwhile, so the state is asked again. If
    // row-a failed and still waits while row-b is gone, the answer is row-a's failure; if neither
    // waits any more, it is the count 2.
    const bool waiting =
        std::any_of(tried.begin(), tried.end(), [&](const std::string& row) { return state_->waits_for(row); });
    if (waiting) co_return DraftingRefusal(*first_failure);
  }
  co_return tried.size();
}

boost::asio::awaitable<DraftingResult<void>> AgentDraftingService::cleanup_remote_row(std::string row_id) {
  // An id that fails the check is not sent, and its row is not recorded as deleted.
  if (!domain::validate_opaque_id(row_id)) co_return refused(AgentDraftingErrorKind::InvalidResponse);
  auto deleting = authorized_delete(row_id);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return refused(hosted_failure(deleted.error()).answer);
  // The row leaves the records only after the hosted deletion succeeded. If the program ends
  // between the two, the deletion is tried again and not forgotten.
  auto recording = with_state([&](ServiceState& state) { return (state.row_deleted(row_id), 0); });
  co_await std::move(recording);
  co_return DraftingResult<void>{};
}

boost::asio::awaitable<void> AgentDraftingService::store_rows(std::optional<RowsWrite> write) {
  if (!write || !ports_.orphans) co_return;
  // Writes may reach this lock out of order. If versions 4 and 5 both wait and 5 goes first, 4
  // then finds 5 already written and is skipped, so older rows do not replace newer ones.
  auto guard = co_await store_lock_.lock();
  // A later change was written while this one waited.
  if (write->version <= written_version_) co_return;
  auto saving = ports_.orphans->save(std::move(write->rows));
  (void)co_await std::move(saving);
  written_version_ = write->version;
}

boost::asio::awaitable<DraftingInspection> AgentDraftingService::inspect() {
  // All fields are copied under one hold of the lock, so they describe the same moment.
  auto guard = co_await state_lock_.lock();
  co_return DraftingInspection{.lifecycle = state_->lifecycle.state(),
                               .orphaned_rows = state_->orphaned_rows,
                               .active = state_->active_request.has_value(),
                               .ready_request = state_->ready_draft ? std::optional(state_->ready_draft->request_id)
                                                                    : std::nullopt,
                               .pending_acceptance = state_->pending_acceptance.has_value()};
}

boost::asio::awaitable<void> AgentDraftingService::stop() {
  // A cancelled task still closes its call on the way out, so a caller waiting in `draft_hosted`
  // gets an answer instead of waiting for the deadline.
  auto stopping = tasks_.stop();
  co_await std::move(stopping);
}

boost::asio::awaitable<bool> AuthServiceSignInWatch::signed_in() {
  auto reading = auth_->snapshot();
  const domain::AuthSnapshot snapshot = co_await std::move(reading);
  co_return std::holds_alternative<domain::AuthPhase::SignedIn>(snapshot.phase.value);
}

}  // namespace vz::agent_commands
