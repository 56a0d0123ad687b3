/*
 * Carries out a Codex sign-in by doing whatever CodexSignInExchange asks for next and feeding it
 * the outcome. login() hands sign_in() to login_account, which supplies the pending account;
 * sign_in() checks the keyring, finds the home, opens the app-server and then loops over the
 * steps. A successful round is a start request, the browser, the wait for the login's end, a read
 * request and the identity. The decisions lie in the exchange, while this code owns the
 * connection, the clock and the browser.
 */
#include "agents/provider_accounts/sign_in/codex_sign_in.hpp"

#include <utility>
#include <variant>

#include "libs/core/async/deadline.hpp"
#include "libs/core/log.hpp"

namespace vz::agents::provider_accounts {
namespace {

template <typename T>
using Result = std::expected<T, AccountError>;

}  // namespace

// The task set takes its executor from options_, not from the parameter, which has been moved from
// by then. This needs options_ to stay declared before ends_.
CodexSignIn::CodexSignIn(Options options)
    : options_(std::move(options)), ends_(std::make_shared<core::TaskSet>(options_.executor)) {}

boost::asio::awaitable<void> CodexSignIn::after_connected() const {
  if (!options_.after_connected) co_return;
  auto following = options_.after_connected();
  co_await std::move(following);
}

boost::asio::awaitable<Result<CompletedSignIn>> CodexSignIn::login(std::optional<core::Uuid> account) const {
  // The callback captures `this`, so the object must outlive the returned awaitable.
  auto logging_in =
      login_account(*options_.accounts, account, [this](Account pending) { return sign_in(std::move(pending)); });
  co_return co_await std::move(logging_in);
}

// Waits for the app-server to report the login's end, within 300 seconds
// of the browser request returning; none when the wait ends without it. A
// report that came while an earlier answer was awaited counts.
boost::asio::awaitable<std::optional<bool>> CodexSignIn::await_login(Rpc& rpc) const {
  // Fixed once before the loop, so unrelated messages don't prolong the wait: one that arrives
  // after 200 seconds leaves 100.
  const core::SteadyTime deadline = options_.clock->now_monotonic() + kCodexBrowserLimit;
  while (!rpc.login_outcome()) {
    auto waiting = core::with_deadline(*options_.clock, deadline, rpc.next());
    std::optional<std::optional<core::Json>> message = co_await std::move(waiting);
    // The outer optional is empty when the deadline passed, the inner one when no further message
    // came; either ends the wait without an outcome. A reported failure is different and returns
    // false.
    if (!message || !*message) co_return std::nullopt;
  }
  co_return rpc.login_outcome();
}

// Whether the browser could be asked to open the sign-in page.
boost::asio::awaitable<bool> CodexSignIn::open_browser(std::string address) const {
  if (!options_.browser) co_return false;
  auto opening = options_.browser->open_system_browser(std::move(address));
  co_return (co_await std::move(opening)).has_value();
}

boost::asio::awaitable<Result<Identity>> CodexSignIn::sign_in(Account pending) const {
  if (options_.keyring_answers) {
    auto asking = options_.keyring_answers();
    if (!co_await std::move(asking)) {
      co_return std::unexpected(AccountError{AccountProvider::Codex, AccountErrorKind::KeyringUnavailable});
    }
  }
  auto finding =
      options_.accounts->on_store<CodexHome>([id = pending.id](RegistryStore& store) { return store.home(id, true); });
  auto home = co_await std::move(finding);
  if (!home) co_return std::unexpected(home.error());
  const CodexRpcContext context{
      .backend = options_.backend ? options_.backend() : nullptr, .clock = options_.clock, .ends = ends_};
  auto opening = Rpc::open(context, *home);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  Rpc& rpc = *opened;
  // Moving the email out is fine here because the id was already copied for the home lookup.
  CodexSignInExchange exchange(std::move(pending.email), options_.hosts);
  CodexSignInStep step = exchange.start();
  // The pointers below point into `step`, so each branch must be done with them before it assigns
  // the next step.
  for (;;) {
    if (auto* request = std::get_if<CodexSignInStep::Request>(&step.value)) {
      auto requesting = rpc.request(std::move(request->method), std::move(request->params));
      Rpc::Result result = co_await std::move(requesting);
      step = exchange.answered(std::move(result));
    } else if (auto* browse = std::get_if<CodexSignInStep::Browse>(&step.value)) {
      auto browsing = open_browser(browse->address);
      const bool browsed = co_await std::move(browsing);
      step = exchange.browsed(browsed);
    } else if (std::holds_alternative<CodexSignInStep::AwaitLogin>(step.value)) {
      auto waiting = await_login(rpc);
      std::optional<bool> success = co_await std::move(waiting);
      step = exchange.login_ended(success);
    } else if (auto* signed_in = std::get_if<CodexSignInStep::SignedIn>(&step.value)) {
      co_return std::move(signed_in->identity);
    } else {
      // std::get throws if a new kind of step is added without a branch of its own above.
      const auto& failed = std::get<CodexSignInStep::Failed>(step.value);
      if (failed.left_signed_in) core::log_warn("codex_accounts.mismatched_login_not_signed_out");
      co_return std::unexpected(failed.error);
    }
  }
}

}  // namespace vz::agents::provider_accounts
