// The service web site's pages opened from the window, and the account id
// that crash reports carry.
//
// A page opens with no lock held; what the page command answers is checked
// against the state as it was before: the same session epoch and either the
// same session, or still no session and signed out. The sign-up page makes
// sense only while signed out and is not opened otherwise.

#include "account/sign_in/auth_service.hpp"
#include "libs/core/crypto.hpp"

namespace vz::account {

using domain::AuthServiceError;

namespace {

// Prefixed so that the digest names this product's account ids only.
constexpr std::string_view kAccountIdLabel = "velmora-zenth:account:v1:";

bool signed_out(const domain::AuthSnapshot& snapshot) {
  return std::holds_alternative<domain::AuthPhase::SignedOut>(snapshot.phase.value);
}

}  // namespace

boost::asio::awaitable<std::expected<domain::AuthSnapshot, AuthServiceError>> AuthService::open_account_page(
    AccountPage page) {
  std::uint64_t epoch = 0;
  std::optional<SessionSlot> captured;
  {
    auto guard = co_await state_lock_.lock();
    if (page == AccountPage::Signup && !signed_out(state_.snapshot)) co_return std::unexpected(AuthServiceError::Conflict);
    epoch = state_.session_epoch;
    if (state_.session) captured = state_.session->slot(state_.session_epoch);
  }
  auto opening = ports_.browser->open_account_page(page);
  const auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(AuthServiceError::BrowserUnavailable);
  auto guard = co_await state_lock_.lock();
  const bool unchanged = state_.session_epoch == epoch &&
                         (captured ? state_.session_matches(*captured)
                                   : !state_.session && signed_out(state_.snapshot));
  if (!unchanged) co_return std::unexpected(AuthServiceError::Stale);
  co_return state_.snapshot;
}

boost::asio::awaitable<AuthService::CrashReportIdentity> AuthService::crash_report_identity(
    std::function<void(const std::optional<std::string>& id)> set_user) {
  auto guard = co_await state_lock_.lock();
  CrashReportIdentity identity;
  identity.revision = state_.snapshot.revision;
  identity.ready = !std::holds_alternative<domain::AuthPhase::Restoring>(state_.snapshot.phase.value);
  if (state_.session) {
    std::string input(kAccountIdLabel);
    input += state_.session->user.id;
    identity.id = core::sha256_hex(std::string_view(input));
  }
  if (set_user) set_user(identity.id);
  co_return identity;
}

}  // namespace vz::account
