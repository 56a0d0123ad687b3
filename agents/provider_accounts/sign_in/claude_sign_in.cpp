/*
 * Runs Claude Code's "auth" sub-commands and combines them into signing an account in, signing it
 * out and cancelling a sign-in. Each operation goes through run(), which starts the program, hands
 * its output to collect() and leaves the ending of the process group to a guard. A sign-in chains
 * login, status and the preparation of the home, while a sign-out first takes the slot and the
 * exclusive lease and updates the registry last. Cancelling and the settings page may come from
 * other threads, so they meet the sign-in only in watch_, under its mutex.
 */
#include "agents/provider_accounts/sign_in/claude_sign_in.hpp"

#include <utility>
#include <variant>

#include "agents/process/life_bound_process.hpp"
#include "agents/process/program_run.hpp"
#include "agents/provider_accounts/claude_onboarding.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/log.hpp"

namespace vz::agents::provider_accounts {
namespace {

template <typename T>
using Result = std::expected<T, AccountError>;

constexpr AccountError kSignInFailed{AccountProvider::ClaudeCode, AccountErrorKind::SignInFailed};
constexpr AccountError kStorage{AccountProvider::ClaudeCode, AccountErrorKind::Storage};
constexpr AccountError kBusy{AccountProvider::ClaudeCode, AccountErrorKind::AccountBusy};
constexpr AccountError kCancelled{AccountProvider::ClaudeCode, AccountErrorKind::SignInCancelled};

// Ends a cancelled login run's process group.
boost::asio::awaitable<void> end_login(std::shared_ptr<ProviderProcess> process) {
  auto ending = process->terminate_process_tree();
  (void)co_await std::move(ending);
}

// Ends a run's whole process group; its life, with the account lease,
// ends with it. When the end fails the program may still run under the
// account, so the lease is held until it has exited.
boost::asio::awaitable<void> end_run(ProgramRun run) {
  auto ending = run.process->terminate_process_tree();
  (void)co_await std::move(ending);
  // The usual way out: once the life has ended there is nothing left to hold.
  if (run.process->life_ended()) co_return;
  // The output goes along with the process, because the exit is learned from it.
  auto holding = hold_until_exited(std::move(run.process), std::move(run.output));
  co_await std::move(holding);
}

// The guard of a started run. However the run is left (its answer, a
// failure, or its task dropped), the process group is ended in the
// background; the drop itself does not wait.
class Child {
 public:
  Child(ProgramRun run, std::shared_ptr<core::TaskSet> ends) : run_(std::move(run)), ends_(std::move(ends)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A destructor cannot await, so the run is moved into a background task. The shared pointer
  // keeps the task set alive for this call.
  ~Child() { ends_->start(end_run(std::move(run_)), "claude_accounts.end_run"); }

  ProgramRun& run() { return run_; }

 private:
  ProgramRun run_;
  std::shared_ptr<core::TaskSet> ends_;
};

}  // namespace

// ends_ takes the executor from options_ and not from the moved-from parameter, which relies on
// options_ being declared before ends_ in the class.
ClaudeSignIn::ClaudeSignIn(Options options)
    : options_(std::move(options)), ends_(std::make_shared<core::TaskSet>(options_.executor)) {}

// The home, the arguments and the callback are taken by value, so they live in the coroutine's
// frame across its suspensions.
boost::asio::awaitable<Result<std::string>> ClaudeSignIn::run(std::filesystem::path home,
                                                              std::vector<std::string> arguments,
                                                              std::chrono::seconds limit, RunLease lease,
                                                              core::Uuid account, LineSeen seen) const {
  auto folder = ProviderWorkingDirectory::try_from_backend_path(home);
  if (!folder) co_return std::unexpected(kStorage);
  if (!validate_provider_arguments(arguments)) co_return std::unexpected(kSignInFailed);
  auto launch = ProviderProcessLaunch::try_new_with_additional_directories(
      domain::AgentEngine::ClaudeCode, std::move(arguments), std::move(*folder), ProviderInputMode::PlainText);
  if (!launch) co_return std::unexpected(kSignInFailed);
  launch->set_claude_home(ClaudeHome(home));
  // "auth" "login" opens the sign-in page in the user's browser, which it
  // finds through the desktop session.
  if (launch->arguments().size() >= 2 && launch->arguments()[1] == "login") {
    launch->set_desktop_access(DesktopAccess::Browser);
  }
  std::shared_ptr<ProviderProcessBackend> backend = options_.backend ? options_.backend() : nullptr;
  if (!backend) co_return std::unexpected(kSignInFailed);
  // A run of a sign-in holds its account's lease for the program's life.
  std::optional<core::Uuid> leased;
  // A sign-out passes None: it already holds the exclusive side of this lease, which a shared one
  // could not join.
  if (lease == RunLease::Shared) leased = account;
  // Taken now because the launch is moved away in the next statement.
  const bool login = launch->desktop_access() == DesktopAccess::Browser;
  auto running = run_program(std::move(backend),
                             {.start = {.purpose = ProgramPurpose::ClaudeSignIn,
                                        .engine = domain::AgentEngine::ClaudeCode,
                                        .id = core::Uuid::v4(),
                                        .account = leased},
                              .launch = std::move(*launch),
                              .start_deadline = kClaudeSpawnLimit},
                             *options_.clock);
  auto started = co_await std::move(running);
  if (!started) co_return std::unexpected(kSignInFailed);
  // From here on, each return, and the dropping of the coroutine, ends the process group through
  // this guard.
  Child child(std::move(*started), ends_);
  // A cancel that came while the program was starting found no process to end; it is noticed here,
  // and the guard ends the new run.
  if (login && !attach_login(child.run().process)) co_return std::unexpected(kCancelled);
  // Captures seen by reference, which holds because both live in this frame until collect() has
  // finished.
  const LineSeen each_line = [this, login, &seen](ProviderStream stream, std::string_view line) {
    if (login && stream == ProviderStream::Stdout) offer_address(line);
    if (seen) seen(stream, line);
  };
  auto collecting = collect(*child.run().process, child.run().output, limit, each_line);
  co_return co_await std::move(collecting);
}

boost::asio::awaitable<Result<std::string>> ClaudeSignIn::collect(ProviderProcess& process,
                                                                  ProviderOutputReceiver& receiver,
                                                                  std::chrono::seconds limit,
                                                                  const LineSeen& seen) const {
  // Standard input is closed before the limit starts to count, so the time this takes is not
  // charged to the run.
  auto closing = process.close_stdin();
  if (!co_await std::move(closing)) co_return std::unexpected(kSignInFailed);
  // One deadline for the whole run, not one per line: with a limit of 20 seconds and lines at 5
  // and 19 seconds, the exit has 1 second left.
  const core::SteadyTime deadline = options_.clock->now_monotonic() + limit;
  ClaudeRunReader reader;
  for (;;) {
    auto receiving = core::with_deadline(*options_.clock, deadline, receiver.recv());
    // The outer optional is empty when time ran out, the inner one when the output closed without
    // an exit.
    std::optional<std::optional<ProviderOutputEvent>> event = co_await std::move(receiving);
    // The deadline came first.
    if (!event) co_return std::unexpected(kSignInFailed);
    const ProviderOutputEvent::Output* output =
        *event ? std::get_if<ProviderOutputEvent::Output>(&(**event).value) : nullptr;
    // Called before the reader judges the event, so a line that fails the run by its size is still
    // shown.
    if (output && seen) seen(output->stream, output->text);
    ClaudeRunStep step = *event ? reader.take(**event) : reader.closed();
    if (step.kind == ClaudeRunStep::Kind::Failed) co_return std::unexpected(kSignInFailed);
    if (step.kind == ClaudeRunStep::Kind::Done) co_return std::move(step.output);
  }
}

boost::asio::awaitable<void> ClaudeSignIn::after_connected() const {
  // An empty std::function would throw when called.
  if (!options_.after_connected) co_return;
  auto following = options_.after_connected();
  co_await std::move(following);
}

// The lookup runs through on_store, which supplies the registry store. A sign-in passes create as
// true, a sign-out as false.
boost::asio::awaitable<Result<CodexHome>> ClaudeSignIn::home(core::Uuid account, bool create) const {
  auto finding = options_.accounts->on_store<CodexHome>(
      [account, create](RegistryStore& store) { return store.home(account, create); });
  co_return co_await std::move(finding);
}

boost::asio::awaitable<Result<CompletedSignIn>> ClaudeSignIn::login(std::optional<core::Uuid> account) const {
  // login_account calls back with the pending account; the callback holds this, so the object must
  // outlive the login.
  auto logging_in =
      login_account(*options_.accounts, account, [this](Account pending) { return sign_in(std::move(pending)); });
  co_return co_await std::move(logging_in);
}

boost::asio::awaitable<Result<Identity>> ClaudeSignIn::sign_in(Account pending) const {
  watch_sign_in(true);
  // Clears the watch however the coroutine is left, early errors and a dropped task included;
  // otherwise the settings would go on showing a sign-in.
  struct Ended {
    const ClaudeSignIn& sign_in;
    ~Ended() { sign_in.watch_sign_in(false); }
  } const ended{*this};
  auto finding = home(pending.id, true);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(found.error());
  const std::filesystem::path folder = found->path();
  std::vector<std::string> login{"auth", "login"};
  // An account without a stored email signs in without this hint and also skips the comparison
  // further down.
  if (pending.email) login.push_back("--email=" + *pending.email);
  auto logging_in = run(folder, std::move(login), kClaudeLoginLimit, RunLease::Shared, pending.id);
  auto logged_in = co_await std::move(logging_in);
  // Tested before the result, because a login run ended by a cancel reports a plain sign-in
  // failure that would hide the cancellation.
  if (sign_in_cancelled()) co_return std::unexpected(kCancelled);
  if (!logged_in) co_return std::unexpected(logged_in.error());
  auto asking = run(folder, {"auth", "status"}, kClaudeCommandLimit, RunLease::Shared, pending.id);
  auto status = co_await std::move(asking);
  if (!status) co_return std::unexpected(status.error());
  auto identity = parse_identity(*status);
  if (!identity) co_return std::unexpected(identity.error());
  // The person may choose another login in the browser, so the reported email is compared with the
  // stored one before the sign-in can succeed.
  if (pending.email && !same_email(*pending.email, identity->email)) {
    auto signing_out = run(folder, {"auth", "logout"}, kClaudeCommandLimit, RunLease::Shared, pending.id);
    // A failed sign-out is just logged; the caller gets the different-account error either way.
    if (!co_await std::move(signing_out)) core::log_warn("claude_accounts.mismatched_login_not_signed_out");
    co_return std::unexpected(AccountError{AccountProvider::ClaudeCode, AccountErrorKind::DifferentAccount});
  }
  // The folder is captured by value, so the callback does not depend on this frame.
  auto preparing = options_.accounts->on_store<void>([folder](RegistryStore&) -> Result<void> {
    if (!prepare_onboarding(folder)) return std::unexpected(kStorage);
    return {};
  });
  if (!co_await std::move(preparing)) co_return std::unexpected(kStorage);
  co_return std::move(*identity);
}

boost::asio::awaitable<Result<ClaudeSignOut>> ClaudeSignIn::logout(core::Uuid account) const {
  // The slot comes first: a sign-in or sign-out already under way is refused as busy before the
  // account's lease is tried.
  std::optional<SignInSlot> slot = try_sign_in_slot(*options_.accounts);
  if (!slot) co_return std::unexpected(kBusy);
  // Declared after the slot, so given back before it.
  std::optional<SharedLease> exclusive = options_.accounts->leases().gate(account)->try_lock();
  if (!exclusive) co_return std::unexpected(kBusy);
  auto finding = home(account, false);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(found.error());
  ClaudeSignOut signed_out;
  const LineSeen seen = [&signed_out](ProviderStream, std::string_view line) {
    // The first matching line of either stream is kept; later ones do not replace it.
    if (!signed_out.notice) signed_out.notice = sign_out_notice(line);
  };
  auto signing_out = run(found->path(), {"auth", "logout"}, kClaudeCommandLimit, RunLease::None, account, seen);
  // Returning here leaves the registry untouched, so an account is recorded as disconnected only
  // after "auth logout" exited with status 0.
  if (auto out = co_await std::move(signing_out); !out) co_return std::unexpected(out.error());
  auto disconnecting =
      options_.accounts->on_store<void>([account](RegistryStore& store) { return store.disconnect(account); });
  if (auto disconnected = co_await std::move(disconnecting); !disconnected) {
    co_return std::unexpected(disconnected.error());
  }
  co_return signed_out;
}

ClaudeSignInPage ClaudeSignIn::sign_in_page() const {
  const std::lock_guard lock(watch_mutex_);
  return {.signing_in = watch_.running, .address = watch_.address};
}

// The flag and the process are handled under one lock, and the ending starts after it is released.
// With no login process at hand, the flag alone remains for run() or sign_in() to find.
bool ClaudeSignIn::cancel_sign_in() const {
  std::shared_ptr<ProviderProcess> login;
  {
    const std::lock_guard lock(watch_mutex_);
    if (!watch_.running) return false;
    watch_.cancelled = true;
    login = watch_.login.lock();
  }
  if (login) ends_->start(end_login(std::move(login)), "claude_accounts.cancel_sign_in");
  return true;
}

// Replaces the whole watch, so no address, cancel flag or process of an earlier sign-in reaches
// the next one.
void ClaudeSignIn::watch_sign_in(bool running) const {
  const std::lock_guard lock(watch_mutex_);
  watch_ = Watch{.running = running, .cancelled = false, .address = std::nullopt, .login = {}};
}

// Shares the mutex with cancel_sign_in(), so no cancel falls between the two: if it locks first,
// this returns false; if it locks second, it finds the process stored here. The weak pointer does
// not prolong the process's life.
bool ClaudeSignIn::attach_login(const std::shared_ptr<ProviderProcess>& process) const {
  const std::lock_guard lock(watch_mutex_);
  watch_.login = process;
  return !watch_.cancelled;
}

void ClaudeSignIn::offer_address(std::string_view line) const {
  const std::lock_guard lock(watch_mutex_);
  // The first address found stays; while there is none, each line is tried, and one that does not
  // qualify leaves it empty.
  if (watch_.running && !watch_.address) watch_.address = page_address(line);
}

bool ClaudeSignIn::sign_in_cancelled() const {
  const std::lock_guard lock(watch_mutex_);
  return watch_.cancelled;
}

}  // namespace vz::agents::provider_accounts
