/*
 * Ties Claude Code and Codex programs to managed accounts before they start. A chat launch that
 * takes part in account choice is resolved through its thread's session, pointed at the account's
 * home and then attached; other launches take the base class's path. On the Claude Code side a
 * shared lease is taken before the check that relies on it, and it then moves into an
 * `AccountHold` around the inner life, so the two are given back together. Codex goes through the
 * same resolving without a lease. `attach` serves programs whose account is already named in their
 * start.
 */
#include "agents/provider_accounts/account_attachments.hpp"

#include <utility>

#include "agents/provider_accounts/account_bindings.hpp"

namespace vz::agents::provider_accounts {
namespace {

using domain::AgentEngine;
// Stands for a failed account lookup or check. Errors from the inner attachments and from
// `with_codex_home` are passed on as they are.
constexpr ProviderProcessError kFailed = ProviderProcessError::OperationFailed;

// A program's inner life and its account lease, given back together.
class AccountHold final : public ProgramHold {
 public:
  AccountHold(ProgramLife inner, std::optional<SharedLease> lease)
      : inner_(std::move(inner)), lease_(std::move(lease)) {}
  // The inner life ends first, so the account is still held while that happens. Resetting an empty
  // lease does nothing, so a repeated call has no second effect on it.
  void ended(std::optional<std::int32_t> exit_code) override {
    inner_.ended(exit_code);
    lease_.reset();
  }

 private:
  ProgramLife inner_;
  // A hold destroyed without `ended` gives the lease back through this member.
  std::optional<SharedLease> lease_;
};

// Depends on the thread alone, so a later turn of a chat finds the binding an earlier turn left.
std::string chat_session(const AccountSelection& selection) { return session_key("chat", selection.chat_thread); }

}  // namespace

// One condition missing is enough to opt out: a Codex launch with a selection but an SSH
// transport, say, is attached with no account chosen for it here.
bool takes_part_in_account_choice(const ProviderProcessLaunch& launch) {
  const bool provider = launch.kind() == AgentEngine::ClaudeCode || launch.kind() == AgentEngine::Codex;
  return provider && launch.account_selection() && launch.working_directory().is_native() &&
         !launch.is_ssh_transport();
}

// A null `claude` or `codex` switches account choice off for that engine: its launches take the
// base class's path and `terminal_account` answers none.
ProviderAccountAttachments::ProviderAccountAttachments(std::shared_ptr<ClaudeAccounts> claude,
                                                       std::shared_ptr<CodexAccounts> codex,
                                                       std::shared_ptr<ProgramAttachments> inner)
    : claude_(std::move(claude)), codex_(std::move(codex)), inner_(std::move(inner)) {}

// Owns the lease from the call on, so a refusal by the inner attachments gives it back when this
// coroutine ends.
boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> ProviderAccountAttachments::attach_holding(
    ProgramStart start, std::optional<SharedLease> lease) {
  auto attaching = inner().attach(std::move(start));
  auto attached = co_await std::move(attaching);
  if (!attached) co_return std::unexpected(attached.error());
  if (!lease) co_return std::move(*attached);
  co_return ProgramLife(std::make_unique<AccountHold>(std::move(*attached), std::move(lease)));
}

boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> ProviderAccountAttachments::attach(
    ProgramStart start) {
  // Codex programs leave here even with an account set, since they hold no lease.
  if (start.engine != AgentEngine::ClaudeCode || !start.account || !claude_) {
    auto attaching = inner().attach(std::move(start));
    co_return co_await std::move(attaching);
  }
  const core::Uuid account = *start.account;
  auto leasing = claude_->leases().shared(account);
  // Must come before the check below: with the lease held, the account cannot be signed out
  // between that check and the program's end.
  SharedLease lease = co_await std::move(leasing);
  // A sign-in's run is what connects its account.
  if (start.purpose == ProgramPurpose::ClaudeSignIn) {
    auto attaching = attach_holding(std::move(start), std::move(lease));
    co_return co_await std::move(attaching);
  }
  // A sign-out that completed while the lease was awaited leaves the
  // account signed out.
  auto checking = claude_->on_store<CodexHome>([account](RegistryStore& store) { return store.connected_home(account); });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(kFailed);
  auto attaching = attach_holding(std::move(start), std::move(lease));
  co_return co_await std::move(attaching);
}

boost::asio::awaitable<std::expected<PlacedLaunch, ProviderProcessError>> ProviderAccountAttachments::attach_launch(
    ProviderProcessLaunch launch, ProgramStart start) {
  if (takes_part_in_account_choice(launch)) {
    if (launch.kind() == AgentEngine::ClaudeCode && claude_) {
      auto placing = place_claude(std::move(launch), std::move(start));
      co_return co_await std::move(placing);
    }
    if (launch.kind() == AgentEngine::Codex && codex_) {
      auto placing = place_codex(std::move(launch), std::move(start));
      co_return co_await std::move(placing);
    }
  }
  // Reached both by launches outside account choice and by those whose engine has no accounts
  // object. The class name is needed: a plain call would come straight back to this override.
  auto attaching = ProgramAttachments::attach_launch(std::move(launch), std::move(start));
  co_return co_await std::move(attaching);
}

// Looks up the likely account first, only so that its lease can be awaited before the session is
// resolved; what resolving says then decides. If the lookup gives A and resolving gives B, B's
// lease is taken, A's is given back and the program starts under B.
boost::asio::awaitable<std::expected<PlacedLaunch, ProviderProcessError>> ProviderAccountAttachments::place_claude(
    ProviderProcessLaunch launch, ProgramStart start) {
  // Dereferenced unchecked: `attach_launch` comes here only after `takes_part_in_account_choice`
  // has seen a selection.
  const AccountSelection selection = *launch.account_selection();
  const std::string session = chat_session(selection);
  std::optional<SharedLease> lease;
  std::optional<core::Uuid> leased;
  auto selecting = claude_->selected_account(session, selection.apply_defaults, launch.account_scope());
  auto selected = co_await std::move(selecting);
  // A failed or empty lookup is not an error yet; the launch goes on without a lease and resolving
  // decides.
  if (selected && *selected) {
    leased = (*selected)->id;
    auto leasing = claude_->leases().shared(*leased);
    lease = co_await std::move(leasing);
  }
  auto resolving = claude_->resolve_session(session, selection.apply_defaults, launch.account_scope());
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(kFailed);
  // Whatever account the caller put in is dropped, so only a resolved one can reach the
  // attachments.
  start.account.reset();
  if (!*resolved) {
    // The program will run without an account and must not keep one from being signed out.
    lease.reset();
  } else {
    const core::Uuid account = (*resolved)->account;
    // Also true when nothing was leased, as an empty optional equals no id.
    if (leased != account) {
      auto leasing = claude_->leases().shared(account);
      SharedLease taken = co_await std::move(leasing);
      lease.reset();
      lease = std::move(taken);
    }
    // Asked with the final lease in hand, because waiting for it left time for the account to
    // change. A failed lookup or another owner refuses the launch, and the lease goes with the
    // return.
    auto looking = claude_->connected_account_for_home((*resolved)->home.path());
    auto owner = co_await std::move(looking);
    if (!owner || *owner != account) co_return std::unexpected(kFailed);
    launch.set_claude_home(ClaudeHome((*resolved)->home.path()));
    start.account = account;
  }
  // Kept apart because `start` is moved away before the result is put together.
  const std::optional<core::Uuid> account = start.account;
  auto attaching = attach_holding(std::move(start), std::move(lease));
  auto attached = co_await std::move(attaching);
  if (!attached) co_return std::unexpected(attached.error());
  co_return PlacedLaunch{.launch = std::move(launch), .life = std::move(*attached), .account = account};
}

boost::asio::awaitable<std::expected<PlacedLaunch, ProviderProcessError>> ProviderAccountAttachments::place_codex(
    ProviderProcessLaunch launch, ProgramStart start) {
  const AccountSelection selection = *launch.account_selection();
  auto resolving = codex_->resolve_session(chat_session(selection), selection.apply_defaults, launch.account_scope());
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(kFailed);
  start.account.reset();
  if (*resolved) {
    start.account = (*resolved)->account;
    // Takes the launch and gives back a changed one or an error. It runs before attaching, so a
    // failure here leaves no life to undo.
    auto homed = ProviderProcessLaunch::with_codex_home(std::move(launch), std::move((*resolved)->home));
    if (!homed) co_return std::unexpected(homed.error());
    launch = std::move(*homed);
  }
  const std::optional<core::Uuid> account = start.account;
  auto attaching = inner().attach(std::move(start));
  auto attached = co_await std::move(attaching);
  if (!attached) co_return std::unexpected(attached.error());
  co_return PlacedLaunch{.launch = std::move(launch), .life = std::move(*attached), .account = account};
}

boost::asio::awaitable<std::optional<ProgramAccount>> ProviderAccountAttachments::terminal_account(
    AgentEngine engine, core::Uuid id, bool apply_defaults) {
  const ProviderAccounts* accounts = nullptr;
  if (engine == AgentEngine::ClaudeCode) accounts = claude_.get();
  if (engine == AgentEngine::Codex) accounts = codex_.get();
  // Covers engines without managed accounts as well as an accounts object that was not supplied.
  if (accounts == nullptr) co_return std::nullopt;
  auto resolving = accounts->resolve_account("terminal", id, apply_defaults);
  auto resolved = co_await std::move(resolving);
  // A failed lookup and a terminal without an account look the same to the caller.
  if (!resolved || !*resolved) co_return std::nullopt;
  co_return ProgramAccount{.account = (*resolved)->account, .home = (*resolved)->home.path()};
}

}  // namespace vz::agents::provider_accounts
