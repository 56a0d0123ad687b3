/*
 * Carries out the window's account commands as coroutines and defines the JSON shape of their
 * requests and answers. Each public body owns its session and service through shared pointers and
 * either does the work itself or awaits a shared helper that takes them by reference. Listing and
 * choosing a default hold one session effect around the registry work. Connecting instead races a
 * long sign-in against repeated lease checks and takes an effect only to record the result.
 * Account errors pass through bare, so callers see one failure form.
 */
#include "agents/provider_accounts/account_commands.hpp"

#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/signed_in_session.hpp"
#include "agents/provider_accounts/provider_accounts.hpp"
#include "agents/provider_accounts/sign_in/claude_sign_in.hpp"
#include "agents/provider_accounts/sign_in/codex_sign_in.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::agents::provider_accounts {
namespace {

namespace codec = core::codec;

// These records pair each JSON name with a struct member, so renaming a string changes what the
// window must send or read, while renaming a member does not.
constexpr auto kDefaultRequest = codec::record<AccountDefaultRequest>(
    "AccountDefaultRequest", codec::field("schemaVersion", &AccountDefaultRequest::schema_version),
    codec::field("accountId", &AccountDefaultRequest::account_id));
constexpr auto kAccountView = codec::record<AccountView>(
    "AccountView", codec::field("id", &AccountView::id), codec::field("name", &AccountView::name),
    codec::field("email", &AccountView::email), codec::field("plan", &AccountView::plan),
    codec::field("connected", &AccountView::connected));
// Uses kAccountView for the elements of the array, so that record has to be defined before this
// one.
constexpr auto kAccountList =
    codec::record<AccountListView>("AccountList", codec::field("schemaVersion", &AccountListView::schema_version),
                                   codec::field("accounts", &AccountListView::accounts, codec::array_of(kAccountView)),
                                   codec::field("defaultAccountId", &AccountListView::default_account_id));
constexpr auto kSignInPage = codec::record<ClaudeSignInPageView>(
    "ClaudeSignInPage", codec::field("schemaVersion", &ClaudeSignInPageView::schema_version),
    codec::field("signingIn", &ClaudeSignInPageView::signing_in),
    codec::field("address", &ClaudeSignInPageView::address));
constexpr auto kSignOut =
    codec::record<ClaudeSignOutView>("ClaudeSignOut", codec::field("schemaVersion", &ClaudeSignOutView::schema_version),
                                     codec::field("notice", &ClaudeSignOutView::notice));

// The account commands' one failure form: the sentence alone.
domain::CommandFailure bare(const AccountError& error) {
  // The code is the same for every kind of account error, so the kind reaches the window only
  // through the wording of the message.
  return domain::CommandFailure(domain::CommandError{"invalid_request", error.message()},
                                domain::FailureForm::MessageOnly);
}

// Takes the snapshot by value so that the names, emails and plans can be moved out of it. The
// default id is copied as it stands, with no check here that it is among the accounts or
// connected.
AccountListView list_view(Snapshot snapshot) {
  AccountListView view{.schema_version = 1, .accounts = {}, .default_account_id = snapshot.default_account_id};
  view.accounts.reserve(snapshot.accounts.size());
  for (Account& account : snapshot.accounts) {
    view.accounts.push_back(AccountView{.id = account.id,
                                        .name = std::move(account.name),
                                        .email = std::move(account.email),
                                        .plan = std::move(account.plan),
                                        .connected = account.connected});
  }
  return view;
}

// Begins an effect of the signed-in session, held until the command answers.
boost::asio::awaitable<std::expected<account::AuthenticatedEffect, domain::CommandFailure>> begin_account_effect(
    const account::SignedInSession& session, account::EntitledCommand& entitled, AccountProvider provider) {
  auto beginning = entitled.begin_effect(*session.resources);
  auto effect = co_await std::move(beginning);
  // Whatever reason the session gives for refusing the effect, the answer is the sign-in-required
  // sentence.
  if (!effect) co_return std::unexpected(bare({provider, AccountErrorKind::SignInRequired}));
  co_return std::move(*effect);
}

// The effect stays in this coroutine's frame until the view has been built, so the snapshot is
// taken wholly inside it. Being declared after `entitled`, it is also destroyed before it.
boost::asio::awaitable<std::expected<AccountListView, domain::CommandFailure>> list_accounts(
    const account::SignedInSession& session, const ProviderAccounts& accounts) {
  account::EntitledCommand entitled = session.entitle();
  auto beginning = begin_account_effect(session, entitled, accounts.provider());
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(std::move(effect.error()));
  auto taking = accounts.snapshot();
  auto snapshot = co_await std::move(taking);
  if (!snapshot) co_return std::unexpected(bare(snapshot.error()));
  co_return list_view(std::move(*snapshot));
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> set_default_account(
    const account::SignedInSession& session, const ProviderAccounts& accounts, AccountDefaultRequest request) {
  // Checked before the session is touched, so a malformed request is called invalid even when
  // nobody is signed in. A missing id is allowed and goes on to set_default as none; an all-zero
  // UUID is refused. A default-constructed request fails too, because its version is 0.
  if (request.schema_version != 1 || (request.account_id && request.account_id->is_nil())) {
    co_return std::unexpected(bare({accounts.provider(), AccountErrorKind::InvalidRequest}));
  }
  account::EntitledCommand entitled = session.entitle();
  auto beginning = begin_account_effect(session, entitled, accounts.provider());
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(std::move(effect.error()));
  auto setting = accounts.set_default(request.account_id);
  auto set = co_await std::move(setting);
  if (!set) co_return std::unexpected(bare(set.error()));
  co_return std::expected<void, domain::CommandFailure>();
}

// How one provider signs an account in, for the connect outline below.
struct ConnectFlow {
  // The argument is the account to sign in again, or none to add a new one.
  std::function<boost::asio::awaitable<std::expected<CompletedSignIn, AccountError>>(std::optional<core::Uuid>)> login;
  // Run only after the sign-in has been recorded; a failed or abandoned one never gets here.
  std::function<boost::asio::awaitable<void>()> after_connected;
  // Borrowed, not owned. It must be set before the flow is used, because login_while_signed_in
  // dereferences it without a check.
  const core::Clock* clock = nullptr;
};

constexpr std::chrono::seconds kLeaseCheckEvery{1};

// Ends when the command's session lease is no longer valid, checking it at
// once and then every second; a check is a revalidation through the
// session's effect gate, left again at once.
boost::asio::awaitable<void> watch_lease(const account::SignedInSession& session, account::EntitledCommand& entitled,
                                         const core::Clock& clock) {
  // Deadlines are counted from this start and not from the end of each check, so the checks do not
  // drift. If the check due at second 1 ends at 1.3, the next is still due at second 2.
  core::SteadyTime next = clock.now_monotonic();
  for (;;) {
    auto checking = entitled.begin_effect(*session.resources);
    auto effect = co_await std::move(checking);
    if (!effect) co_return;
    // Released before the wait, because an effect held through it would keep a sign-out waiting on
    // this loop.
    effect->release();
    next += kLeaseCheckEvery;
    auto waiting = clock.wait_until(next);
    if (co_await std::move(waiting) == core::WaitEnd::Cancelled) co_return;
  }
}

// The sign-in, abandoned (dropped, which ends its program and frees the
// slot) as soon as the session is lost: then none.
boost::asio::awaitable<std::optional<std::expected<CompletedSignIn, AccountError>>> login_while_signed_in(
    const account::SignedInSession& session, account::EntitledCommand& entitled, const ConnectFlow& flow,
    std::optional<core::Uuid> account) {
  // The flow must outlive this call, since its closure is what keeps the sign-in object alive
  // while login runs. connect_account sees to that by taking the flow by value into its own frame.
  auto logging_in = flow.login(account);
  auto watching = watch_lease(session, entitled, *flow.clock);
  auto outcome = co_await core::either(std::move(logging_in), std::move(watching));
  // Index 0 is the login, the first argument of the race. Its own failure is passed on inside the
  // result, so the caller can tell three ends apart: an empty optional for a lost session, an
  // error for a failed login, and a completed sign-in.
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// Adds or signs in again one account of a provider: the session's lease is
// held throughout, the sign-in races the lease checks, and its outcome is
// recorded inside an effect of the session so that a sign-out teardown
// waits for it.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> connect_account(
    const account::SignedInSession& session, const ProviderAccounts& accounts, AccountDefaultRequest request,
    ConnectFlow flow) {
  const AccountProvider provider = accounts.provider();
  account::EntitledCommand entitled = session.entitle();
  // Here the lease is looked at before the request, the reverse of set_default_account: a
  // malformed request without a lease gets the sign-in-required sentence.
  if (!entitled.has_lease()) co_return std::unexpected(bare({provider, AccountErrorKind::SignInRequired}));
  if (request.schema_version != 1 || (request.account_id && request.account_id->is_nil())) {
    co_return std::unexpected(bare({provider, AccountErrorKind::InvalidRequest}));
  }
  auto racing = login_while_signed_in(session, entitled, flow, request.account_id);
  auto raced = co_await std::move(racing);
  if (!raced) co_return std::unexpected(bare({provider, AccountErrorKind::SignInRequired}));
  if (!*raced) co_return std::unexpected(bare(raced->error()));
  // A reference into `raced`, which lives in this frame until the command answers. The store
  // callback below captures it by reference, which holds because the recording is awaited before
  // the frame ends.
  CompletedSignIn& signed_in = **raced;
  // No effect is held while the user signs in, since that may take minutes and would hold up a
  // sign-out. The session can also be lost after the last lease check, so beginning the effect may
  // still fail here, and then nothing is recorded.
  auto beginning = begin_account_effect(session, entitled, provider);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(std::move(effect.error()));
  auto recording = accounts.on_store<void>([&signed_in](RegistryStore& store) {
    return store.connected(signed_in.account, signed_in.identity.email, signed_in.identity.plan);
  });
  auto recorded = co_await std::move(recording);
  // Comes before the check of `recorded`, so the slot is given back whether or not the store
  // accepted the account. It is also free by the time after_connected runs.
  signed_in.slot.release();
  if (!recorded) co_return std::unexpected(bare(recorded.error()));
  // Still inside the effect, which is held until the command answers. after_connected returns
  // nothing, so the command reports success once the account is recorded.
  auto following = flow.after_connected();
  co_await std::move(following);
  co_return std::expected<void, domain::CommandFailure>();
}

// The connect outline for one provider's sign-in (ClaudeSignIn,
// CodexSignIn), which the flow keeps alive.
template <typename SignIn>
ConnectFlow flow_of(const std::shared_ptr<SignIn>& sign_in) {
  // Each closure holds its own share of the sign-in, so the object lasts as long as any copy of
  // the flow.
  return ConnectFlow{.login = [sign_in](std::optional<core::Uuid> account) { return sign_in->login(account); },
                     .after_connected = [sign_in] { return sign_in->after_connected(); },
                     .clock = &sign_in->clock()};
}

}  // namespace

// One line for each type the header marks with VZ_DESCRIBED; a type added there needs its record
// and its line here.
VZ_DESCRIBE(kDefaultRequest)
VZ_DESCRIBE(kAccountView)
VZ_DESCRIBE(kAccountList)
VZ_DESCRIBE(kSignInPage)
VZ_DESCRIBE(kSignOut)

boost::asio::awaitable<std::expected<AccountListView, domain::CommandFailure>> claude_accounts_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<ClaudeAccounts> accounts) {
  // The helper takes plain references, so it has to be awaited within this body: the shared
  // pointers in this frame are what keep both objects alive across its suspensions. The bodies
  // below rely on the same rule.
  auto listing = list_accounts(*session, *accounts);
  co_return co_await std::move(listing);
}

boost::asio::awaitable<std::expected<AccountListView, domain::CommandFailure>> codex_accounts_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<CodexAccounts> accounts) {
  auto listing = list_accounts(*session, *accounts);
  co_return co_await std::move(listing);
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> set_default_claude_account_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<ClaudeAccounts> accounts,
    AccountDefaultRequest request) {
  auto setting = set_default_account(*session, *accounts, request);
  co_return co_await std::move(setting);
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> set_default_codex_account_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<CodexAccounts> accounts,
    AccountDefaultRequest request) {
  auto setting = set_default_account(*session, *accounts, request);
  co_return co_await std::move(setting);
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> connect_claude_account_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<ClaudeSignIn> sign_in,
    AccountDefaultRequest request) {
  // The accounts come from the sign-in itself, so the login and the recording concern the same
  // provider's registry.
  auto connecting = connect_account(*session, *sign_in->accounts(), request, flow_of(sign_in));
  co_return co_await std::move(connecting);
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> connect_codex_account_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<CodexSignIn> sign_in,
    AccountDefaultRequest request) {
  auto connecting = connect_account(*session, *sign_in->accounts(), request, flow_of(sign_in));
  co_return co_await std::move(connecting);
}

boost::asio::awaitable<std::expected<ClaudeSignOutView, domain::CommandFailure>> disconnect_claude_account_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<ClaudeSignIn> sign_in,
    AccountDefaultRequest request) {
  // Unlike the default and connect commands, this one refuses a missing id, because a sign-out has
  // to name its account and does not fall back to the default.
  if (request.schema_version != 1 || !request.account_id || request.account_id->is_nil()) {
    co_return std::unexpected(bare({AccountProvider::ClaudeCode, AccountErrorKind::InvalidRequest}));
  }
  // `entitled` stays in the frame until the answer, so it spans the whole logout. The lease is
  // tested once here, with no watch running beside the logout as there is for connecting.
  account::EntitledCommand entitled = session->entitle();
  if (!entitled.has_lease()) {
    co_return std::unexpected(bare({AccountProvider::ClaudeCode, AccountErrorKind::SignInRequired}));
  }
  auto signing_out = sign_in->logout(*request.account_id);
  auto signed_out = co_await std::move(signing_out);
  if (!signed_out) co_return std::unexpected(bare(signed_out.error()));
  co_return ClaudeSignOutView{.schema_version = 1, .notice = std::move(signed_out->notice)};
}

boost::asio::awaitable<std::expected<ClaudeSignInPageView, domain::CommandFailure>> claude_sign_in_page_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<ClaudeSignIn> sign_in) {
  const account::EntitledCommand entitled = session->entitle();
  if (!entitled.has_lease()) {
    co_return std::unexpected(bare({AccountProvider::ClaudeCode, AccountErrorKind::SignInRequired}));
  }
  // Nothing is awaited in this body, so the answer is a reading of one moment. The window has to
  // ask again to see the address appear or the sign-in end.
  ClaudeSignInPage page = sign_in->sign_in_page();
  co_return ClaudeSignInPageView{
      .schema_version = 1, .signing_in = page.signing_in, .address = std::move(page.address)};
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> cancel_claude_sign_in_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<ClaudeSignIn> sign_in) {
  // A lease is needed to cancel as well. The result of cancel_sign_in is discarded, so the window
  // gets success whether or not a sign-in was running, and the outcome itself shows in the answer
  // of the connect command.
  const account::EntitledCommand entitled = session->entitle();
  if (!entitled.has_lease()) {
    co_return std::unexpected(bare({AccountProvider::ClaudeCode, AccountErrorKind::SignInRequired}));
  }
  (void)sign_in->cancel_sign_in();
  co_return std::expected<void, domain::CommandFailure>();
}

}  // namespace vz::agents::provider_accounts
