/*
 * Decides what a Codex sign-in does next, without doing any input or output itself. Each call
 * takes the outcome of the last step and returns the following one, while stage_ records which
 * outcome is due. The stages run from Starting through Browsing, Waiting and Reading to Over, with
 * SigningOut before Over when the wrong account signed in. A call that doesn't fit the current
 * stage ends the exchange with a failure.
 */
#include "agents/provider_accounts/sign_in/codex_sign_in_exchange.hpp"

#include <utility>

#include "agents/provider_accounts/registry_store.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::agents::provider_accounts {

namespace {

namespace codec = core::codec;

constexpr AccountError kCodexFailed{AccountProvider::Codex, AccountErrorKind::SignInFailed};
constexpr AccountError kDifferentAccount{AccountProvider::Codex, AccountErrorKind::DifferentAccount};

// The answer of "account/login/start", as far as it is read.
struct LoginStarted {
  std::string auth_url;
};

// The answer of "account/read", as far as it is read. The plan is any
// value: one that is not text is no plan, not a failure.
struct ReadAccount {
  std::string email;
  core::Json plan_type;
};
struct AccountRead {
  ReadAccount account;
};

constexpr auto kAnyValue = codec::any_json();

constexpr auto kLoginStarted = codec::record<LoginStarted>("LoginStarted", {.unknown = core::UnknownMembers::Ignore},
                                                           codec::field("authUrl", &LoginStarted::auth_url));
// A missing planType leaves the default value, which isn't text and so means no plan, like a
// number would. A missing email fails the whole read.
constexpr auto kReadAccount = codec::record<ReadAccount>(
    "ReadAccount", {.unknown = core::UnknownMembers::Ignore}, codec::field("email", &ReadAccount::email),
    codec::field("planType", &ReadAccount::plan_type, kAnyValue).defaulted());
constexpr auto kAccountRead =
    codec::record<AccountRead>("AccountRead", {.unknown = core::UnknownMembers::Ignore},
                               codec::field("account", &AccountRead::account, codec::nested(kReadAccount)));

}  // namespace

CodexSignInExchange::CodexSignInExchange(std::optional<std::string> pending_email, CodexSignInHosts hosts)
    : pending_email_(std::move(pending_email)), hosts_(std::move(hosts)) {}

CodexSignInStep CodexSignInExchange::start() {
  // The stage stays Starting while the request is out, because answered() uses it to tell which
  // request was answered.
  if (stage_ != Stage::Starting) return fail(kCodexFailed);
  return {CodexSignInStep::Request{"account/login/start", core::Json{{"type", "chatgpt"}}}};
}

CodexSignInStep CodexSignInExchange::answered(std::expected<core::Json, AccountError> result) {
  const Stage stage = stage_;
  // Must come before the general error check: even when the logout fails, the user has to hear
  // about the different account. The failure only sets left_signed_in.
  if (stage == Stage::SigningOut) return fail(kDifferentAccount, !result.has_value());
  if (!result) return fail(result.error());
  if (stage == Stage::Starting) return login_started(*result);
  if (stage == Stage::Reading) return account_read(*result);
  return fail(kCodexFailed);
}

CodexSignInStep CodexSignInExchange::browsed(bool opened) {
  if (stage_ != Stage::Browsing || !opened) return fail(kCodexFailed);
  stage_ = Stage::Waiting;
  return {CodexSignInStep::AwaitLogin{}};
}

CodexSignInStep CodexSignInExchange::login_ended(std::optional<bool> success) {
  // Both a reported failure and an empty optional, meaning no report in time, differ from true and
  // end here.
  if (stage_ != Stage::Waiting || success != true) return fail(kCodexFailed);
  stage_ = Stage::Reading;
  return {CodexSignInStep::Request{"account/read", core::Json{{"refreshToken", true}}}};
}

CodexSignInStep CodexSignInExchange::fail(AccountError error, bool left_signed_in) {
  // Over is final, since each method answers with a failure from then on.
  stage_ = Stage::Over;
  return {CodexSignInStep::Failed{.error = error, .left_signed_in = left_signed_in}};
}

CodexSignInStep CodexSignInExchange::login_started(const core::Json& result) {
  auto started = kLoginStarted.read(result);
  if (!started) return fail(kCodexFailed);
  auto address = login_url(started->auth_url, hosts_);
  if (!address) return fail(kCodexFailed);
  stage_ = Stage::Browsing;
  // The browser gets the serialized form of the checked address, not the text that was received.
  return {CodexSignInStep::Browse{address->serialized}};
}

CodexSignInStep CodexSignInExchange::account_read(const core::Json& result) {
  auto read = kAccountRead.read(result);
  if (!read) return fail(kCodexFailed);
  Identity identity{.email = std::move(read->account.email), .plan = std::nullopt};
  if (read->account.plan_type.is_string()) identity.plan = read->account.plan_type.get<std::string>();
  // A new account has no stored email, so whichever identity is reported is accepted. On a
  // mismatch the stage changes before the logout is requested, so its answer leads to the
  // different-account error.
  if (pending_email_ && !same_email(*pending_email_, identity.email)) {
    stage_ = Stage::SigningOut;
    return {CodexSignInStep::Request{"account/logout", core::Json::object()}};
  }
  stage_ = Stage::Over;
  return {CodexSignInStep::SignedIn{std::move(identity)}};
}

}  // namespace vz::agents::provider_accounts
