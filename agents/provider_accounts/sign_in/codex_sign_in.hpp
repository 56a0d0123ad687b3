#pragma once

// Adding and signing in again Codex accounts, done by Codex itself: its
// app-server (codex_rpc.hpp) runs in the account's own program home, starts
// a browser sign-in ("account/login/start"), whose address goes to the
// user's browser only once `login_url` accepted it, reports its end
// ("account/login/completed", within 300 seconds of the browser opening)
// and says who signed in ("account/read"). A stored email that Codex does
// not report back signs the home out again ("account/logout") and fails
// with the different-account error. There is no Codex sign-out. What each
// answer means is the rule of codex_sign_in_exchange.hpp; the sign-in only
// sends, opens, waits and carries out what that exchange says.
//
// The app-server runs through the plain provider process backend and holds
// no account lease; it is ended with its whole process group whenever the
// sign-in is over, succeeds or is abandoned.
//
// Any task of the runtime. The destructor cancels the app-server ends
// still running; the process handles they hold then end their groups.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/provider_accounts/codex_rpc.hpp"
#include "agents/provider_accounts/provider_accounts.hpp"
#include "agents/provider_accounts/sign_in/account_sign_in.hpp"
#include "agents/provider_accounts/sign_in/codex_sign_in_exchange.hpp"
#include "platform/browser/system_browser.hpp"

namespace vz::agents::provider_accounts {

inline constexpr std::chrono::seconds kCodexBrowserLimit{300};

class CodexSignIn {
 public:
  struct Options {
    std::shared_ptr<CodexAccounts> accounts;
    // The plain provider process backend, as it is at each sign-in.
    std::function<std::shared_ptr<ProviderProcessBackend>()> backend;
    std::shared_ptr<const core::Clock> clock;
    // Where the app-servers of finished sign-ins are ended.
    boost::asio::any_io_executor executor;
    std::shared_ptr<platform::SystemBrowser> browser;
    CodexSignInHosts hosts = {};
    // What follows a newly recorded connection; none: nothing.
    std::function<boost::asio::awaitable<void>()> after_connected = {};
    // Whether the desktop keyring, where Codex keeps an account's sign-in,
    // answers; asked before each sign-in starts Codex, which then fails at
    // once with the keyring-unavailable error. None: taken to answer.
    std::function<boost::asio::awaitable<bool>()> keyring_answers = {};
  };
  explicit CodexSignIn(Options options);
  CodexSignIn(const CodexSignIn&) = delete;
  CodexSignIn& operator=(const CodexSignIn&) = delete;

  const std::shared_ptr<CodexAccounts>& accounts() const { return options_.accounts; }
  const core::Clock& clock() const { return *options_.clock; }

  // The account (none: a new one) signed in, with the slot still held.
  boost::asio::awaitable<std::expected<CompletedSignIn, AccountError>> login(std::optional<core::Uuid> account) const;
  boost::asio::awaitable<std::expected<Identity, AccountError>> sign_in(Account pending) const;
  // The follow-up of a recorded connection; its outcome is its own.
  boost::asio::awaitable<void> after_connected() const;

  // App-server ends still running (tests).
  std::size_t ending_runs() const { return ends_->running(); }

 private:
  boost::asio::awaitable<std::optional<bool>> await_login(Rpc& rpc) const;
  boost::asio::awaitable<bool> open_browser(std::string address) const;

  Options options_;
  std::shared_ptr<core::TaskSet> ends_;
};

}  // namespace vz::agents::provider_accounts
