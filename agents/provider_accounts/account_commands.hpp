#pragma once

// The window's commands on provider accounts: `claude_accounts` and
// `codex_accounts` list a provider's accounts, `set_default_claude_account`
// and `set_default_codex_account` choose its default,
// `connect_claude_account` adds an account or signs one in again (which
// `claude_sign_in_page` follows and `cancel_claude_sign_in` ends) and
// `disconnect_claude_account` signs one out. They act for the
// signed-in session (sign-out waits for them) and answer a failure with
// the account error's sentence alone, as a JSON string; the dispatcher's
// surface check refuses other windows with the same form. Bodies run as
// tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"

namespace vz::account {
struct SignedInSession;
}

namespace vz::agents::provider_accounts {

class ClaudeAccounts;
class ClaudeSignIn;
class CodexAccounts;
class CodexSignIn;

// {"schemaVersion": 1, "accountId": a UUID or null (absent: null)}; the
// request of the default, connect and disconnect commands alike.
struct AccountDefaultRequest {
  std::uint16_t schema_version = 0;
  std::optional<core::Uuid> account_id;
};

struct AccountView {
  core::Uuid id;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  bool connected = false;

  friend bool operator==(const AccountView&, const AccountView&) = default;
};

struct AccountListView {
  std::uint16_t schema_version = 1;
  std::vector<AccountView> accounts;
  std::optional<core::Uuid> default_account_id;

  friend bool operator==(const AccountListView&, const AccountListView&) = default;
};

// The Claude Code sign-in under way: {"schemaVersion": 1, "signingIn",
// "address" (the sign-in page Claude Code printed, once it has)}.
struct ClaudeSignInPageView {
  std::uint16_t schema_version = 1;
  bool signing_in = false;
  std::optional<std::string> address;

  friend bool operator==(const ClaudeSignInPageView&, const ClaudeSignInPageView&) = default;
};

// A sign-out done: {"schemaVersion": 1, "notice" (what Claude Code said
// when the provider did not confirm the login was revoked, when it did)}.
struct ClaudeSignOutView {
  std::uint16_t schema_version = 1;
  std::optional<std::string> notice;

  friend bool operator==(const ClaudeSignOutView&, const ClaudeSignOutView&) = default;
};

VZ_DESCRIBED(AccountDefaultRequest);
VZ_DESCRIBED(AccountView);
VZ_DESCRIBED(AccountListView);
VZ_DESCRIBED(ClaudeSignInPageView);
VZ_DESCRIBED(ClaudeSignOutView);

boost::asio::awaitable<std::expected<AccountListView, domain::CommandFailure>> claude_accounts_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<ClaudeAccounts> accounts);
boost::asio::awaitable<std::expected<AccountListView, domain::CommandFailure>> codex_accounts_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<CodexAccounts> accounts);
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> set_default_claude_account_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<ClaudeAccounts> accounts,
    AccountDefaultRequest request);
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> set_default_codex_account_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<CodexAccounts> accounts,
    AccountDefaultRequest request);

// Answers once the sign-in has ended, however long the user takes in the
// browser (within the runs' time limits). While it runs the session's lease
// is checked every second on the sign-in's clock, the first time at once;
// a lost session abandons the sign-in at once (its Claude Code run is ended)
// and answers the sign-in-required sentence.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> connect_claude_account_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<ClaudeSignIn> sign_in,
    AccountDefaultRequest request);
// The same for Codex: a lost session ends the sign-in's app-server.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> connect_codex_account_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<CodexSignIn> sign_in,
    AccountDefaultRequest request);
// Needs an account id.
boost::asio::awaitable<std::expected<ClaudeSignOutView, domain::CommandFailure>> disconnect_claude_account_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<ClaudeSignIn> sign_in,
    AccountDefaultRequest request);
// `claude_sign_in_page` and `cancel_claude_sign_in`: the sign-in under way
// and its end, which makes `connect_claude_account` answer the
// sign-in-cancelled sentence. Cancelling when none runs changes nothing.
boost::asio::awaitable<std::expected<ClaudeSignInPageView, domain::CommandFailure>> claude_sign_in_page_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<ClaudeSignIn> sign_in);
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> cancel_claude_sign_in_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<ClaudeSignIn> sign_in);

}  // namespace vz::agents::provider_accounts
