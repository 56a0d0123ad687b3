#include "agents/accounts/account_commands.hpp"

#include <utility>

#include "account/authenticated_resources.hpp"
#include "account/signed_in_session.hpp"
#include "agents/accounts/provider_accounts.hpp"
#include "libs/core/json_codec.hpp"

namespace vz::agents::accounts {
namespace {

namespace codec = core::codec;

constexpr auto kDefaultRequest = codec::record<AccountDefaultRequest>(
    "AccountDefaultRequest", codec::field("schemaVersion", &AccountDefaultRequest::schema_version),
    codec::field("accountId", &AccountDefaultRequest::account_id));
constexpr auto kAccountView = codec::record<AccountView>(
    "AccountView", codec::field("id", &AccountView::id), codec::field("name", &AccountView::name),
    codec::field("email", &AccountView::email), codec::field("plan", &AccountView::plan),
    codec::field("connected", &AccountView::connected));
constexpr auto kAccountList = codec::record<AccountListView>(
    "AccountList", codec::field("schemaVersion", &AccountListView::schema_version),
    codec::field("accounts", &AccountListView::accounts, codec::array_of(kAccountView)),
    codec::field("defaultAccountId", &AccountListView::default_account_id));

// The account commands' one failure form: the sentence alone.
domain::CommandFailure bare(const AccountError& error) {
  return domain::CommandFailure(domain::CommandError{"invalid_request", error.message()},
                                domain::FailureForm::MessageOnly);
}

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
  if (!effect) co_return std::unexpected(bare({provider, AccountErrorKind::SignInRequired}));
  co_return std::move(*effect);
}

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

}  // namespace

VZ_DESCRIBE(kDefaultRequest)
VZ_DESCRIBE(kAccountView)
VZ_DESCRIBE(kAccountList)

boost::asio::awaitable<std::expected<AccountListView, domain::CommandFailure>> claude_accounts_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<ClaudeAccounts> accounts) {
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

}  // namespace vz::agents::accounts
