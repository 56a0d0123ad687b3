#pragma once

// Fakes of the sign-in service's six ports, for the service's tests: a
// scripted hosted sign-in API with latency, failure classes, a hold and a
// call counter; a session store with failure and hang injection and a
// session-only switch; a recording browser; a wall clock over a
// `core::ManualClock` (its sleeps end when the test advances it); a
// teardown of chosen duration and result. Thread-safe: the service calls
// them from the runtime's threads while the test thread scripts them.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "account/auth_ports.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/set_once.hpp"

namespace vz::account::testing {

// Closed, waiters wait in `pass` until `open`. Opened at first.
class Gate {
 public:
  Gate();
  void close();
  void open();
  boost::asio::awaitable<void> pass();
  // Waiters inside `pass` now.
  int waiting() const { return waiting_.load(); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<core::SetOnce<bool>> cell_;  // set: open
  std::atomic<int> waiting_{0};
};

// One scripted answer of `refresh_session`: the pair the service answers
// (for `user_id`) or a failure class.
struct ScriptedTokens {
  std::string user_id;
  std::string access_token;
  std::string refresh_token;
};
// The request throws, as a fault inside the adapter would.
struct ScriptedFault {};
using ScriptedRefresh = std::variant<ScriptedTokens, RefreshFailure, ScriptedFault>;

class FakeAuthApi final : public AuthApi {
 public:
  explicit FakeAuthApi(const core::Clock& clock) : clock_(clock) {}

  // Answers in order; with none left, a retryable failure.
  void script_refresh(ScriptedRefresh answer);
  void set_latency(std::chrono::milliseconds latency) { latency_ = latency; }
  // Requests wait here (after their latency) while the gate is closed.
  Gate& hold() { return hold_; }
  int refresh_calls() const { return refresh_calls_.load(); }
  // The refresh token of the last request (test tokens are no secrets).
  std::string last_refresh_token() const;

  boost::asio::awaitable<std::expected<AuthBrowserDestination, SignInApiFailure>> initialize_sign_in(
      const AuthRedirectUri&, const SignInState&, const InstallationFingerprint&) override;
  boost::asio::awaitable<std::expected<ExchangedSession, SignInApiFailure>> exchange_code(
      const AuthRedirectUri&, AuthorizationCode, const InstallationFingerprint&) override;
  boost::asio::awaitable<std::expected<SessionTokens, RefreshFailure>> refresh_session(
      std::string_view user_id, const core::SecretText& refresh_token,
      const InstallationFingerprint& fingerprint) override;
  boost::asio::awaitable<std::expected<domain::AuthUser, AuthApiFailure>> profile(
      const core::SecretText&, const InstallationFingerprint&) override;
  boost::asio::awaitable<std::expected<AccountAnswer, AuthApiFailure>> account(const core::SecretText&,
                                                                               const InstallationFingerprint&) override;
  boost::asio::awaitable<std::expected<persistence::TerminalHostSwitches, AuthApiFailure>> runtime_config(
      const core::SecretText&) override;

 private:
  const core::Clock& clock_;
  std::chrono::milliseconds latency_{0};
  Gate hold_;
  std::atomic<int> refresh_calls_{0};
  mutable std::mutex mutex_;
  std::deque<ScriptedRefresh> refreshes_;  // guarded by mutex_
  std::string last_refresh_token_;         // guarded by mutex_
};

// What the store was asked to keep, without the secrets.
struct StoredRecord {
  bool active = false;
  std::uint64_t epoch = 0;
  std::string access_token;  // of an active record (test values)
};

class FakeSessionStore final : public AuthSessionStore {
 public:
  void fail_stores(bool fail) { fail_stores_ = fail; }
  // Writes wait here while the gate is closed.
  Gate& hang() { return hang_; }
  void set_session_only(bool only) { session_only_ = only; }
  std::vector<StoredRecord> stored() const;

  boost::asio::awaitable<std::expected<std::optional<SessionRecord>, SessionStoreFailure>> load_record() override;
  boost::asio::awaitable<std::expected<void, SessionStoreFailure>> store_record(SessionRecord record) override;
  boost::asio::awaitable<std::expected<std::optional<InstallationFingerprint>, SessionStoreFailure>>
  load_installation_fingerprint() override;
  boost::asio::awaitable<std::expected<InstallationFingerprint, SessionStoreFailure>>
  create_or_store_installation_fingerprint() override;
  bool session_only() const override { return session_only_; }

 private:
  std::atomic<bool> fail_stores_{false};
  std::atomic<bool> session_only_{false};
  Gate hang_;
  mutable std::mutex mutex_;
  std::vector<StoredRecord> stored_;  // guarded by mutex_
};

// A listener that only counts its cancels (and may fail inside one).
class FakeSignInAttempt final : public SignInAttempt {
 public:
  void fail_cancel(bool fail) { fail_cancel_ = fail; }
  int cancels() const { return cancels_.load(); }

  SignInRejections diagnostics() const override { return {"callback_query"}; }
  AuthRedirectUri redirect_uri() const override {
    return *AuthRedirectUri::create("http://127.0.0.1:40000/callback?corlith_nonce=" + std::string(43, 'n'));
  }
  SignInState state() const override { return *SignInState::create(core::SecretText(std::string(43, 's'))); }
  boost::asio::awaitable<std::expected<AuthorizationCode, SignInAttemptFailure>> wait_for_callback() override {
    co_return std::unexpected(SignInAttemptFailure::Closed);
  }
  boost::asio::awaitable<void> cancel() override {
    ++cancels_;
    if (fail_cancel_) throw std::runtime_error("scripted cancel fault");
    co_return;
  }

 private:
  std::atomic<bool> fail_cancel_{false};
  std::atomic<int> cancels_{0};
};

class FakeAttemptFactory final : public SignInAttemptFactory {
 public:
  boost::asio::awaitable<std::expected<std::shared_ptr<SignInAttempt>, SignInAttemptFailure>> bind() override;
};

class RecordingBrowser final : public SystemBrowser {
 public:
  void fail(bool fail) { fail_ = fail; }
  std::vector<std::string> opened() const;

  boost::asio::awaitable<std::expected<void, SystemBrowserFailure>> open(
      const AuthBrowserDestination& destination) override;
  boost::asio::awaitable<std::expected<void, SystemBrowserFailure>> open_account_page(AccountPage page) override;

 private:
  std::atomic<bool> fail_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;  // guarded by mutex_
};

// The wall clock of a manual clock; `fail` makes every reading fail.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(const core::ManualClock& clock) : clock_(clock) {}
  void fail(bool fail) { fail_ = fail; }

  std::expected<std::int64_t, ClockFailure> now_unix_ms() const override;
  boost::asio::awaitable<std::expected<void, ClockFailure>> sleep_until_unix_ms(std::int64_t deadline) const override;

 private:
  const core::ManualClock& clock_;
  std::atomic<bool> fail_{false};
};

// Takes `duration` on the manual clock, then answers `result`.
class FakeTeardown final : public AuthTeardown {
 public:
  explicit FakeTeardown(const core::Clock& clock) : clock_(clock) {}
  void set_duration(std::chrono::milliseconds duration) { duration_ = duration; }
  void set_result(TeardownResult result) { result_ = result; }
  int calls() const { return calls_.load(); }
  int finished() const { return finished_.load(); }

  boost::asio::awaitable<TeardownResult> teardown(TeardownScope scope) override;

 private:
  const core::Clock& clock_;
  std::atomic<std::chrono::milliseconds> duration_{std::chrono::milliseconds(0)};
  std::atomic<TeardownResult> result_{TeardownResult::Complete};
  std::atomic<int> calls_{0};
  std::atomic<int> finished_{0};
};

// ---------------------------------------------------------------------------
// Definitions.
inline Gate::Gate() : cell_(std::make_shared<core::SetOnce<bool>>()) { cell_->set(true); }

inline void Gate::close() {
  std::lock_guard lock(mutex_);
  if (cell_->has_value()) cell_ = std::make_shared<core::SetOnce<bool>>();
}

inline void Gate::open() {
  std::lock_guard lock(mutex_);
  cell_->set(true);
}

inline boost::asio::awaitable<void> Gate::pass() {
  std::shared_ptr<core::SetOnce<bool>> cell;
  {
    std::lock_guard lock(mutex_);
    cell = cell_;
  }
  ++waiting_;
  struct Leave {
    std::atomic<int>& waiting;
    ~Leave() { --waiting; }
  } leave{waiting_};
  co_await cell->wait();
}

inline void FakeAuthApi::script_refresh(ScriptedRefresh answer) {
  std::lock_guard lock(mutex_);
  refreshes_.push_back(std::move(answer));
}

inline std::string FakeAuthApi::last_refresh_token() const {
  std::lock_guard lock(mutex_);
  return last_refresh_token_;
}

inline boost::asio::awaitable<std::expected<AuthBrowserDestination, SignInApiFailure>> FakeAuthApi::initialize_sign_in(
    const AuthRedirectUri&, const SignInState&, const InstallationFingerprint&) {
  co_return std::unexpected(SignInApiFailure::Unavailable);
}

inline boost::asio::awaitable<std::expected<ExchangedSession, SignInApiFailure>> FakeAuthApi::exchange_code(
    const AuthRedirectUri&, AuthorizationCode, const InstallationFingerprint&) {
  co_return std::unexpected(SignInApiFailure::Unavailable);
}

inline boost::asio::awaitable<std::expected<SessionTokens, RefreshFailure>> FakeAuthApi::refresh_session(
    std::string_view user_id, const core::SecretText& refresh_token, const InstallationFingerprint&) {
  ++refresh_calls_;
  std::optional<ScriptedRefresh> answer;
  {
    std::lock_guard lock(mutex_);
    last_refresh_token_ = std::string(refresh_token.reveal());
    if (!refreshes_.empty()) {
      answer = std::move(refreshes_.front());
      refreshes_.pop_front();
    }
  }
  (void)user_id;
  if (latency_.count() > 0) co_await clock_.sleep_for(latency_);
  co_await hold_.pass();
  if (!answer) co_return std::unexpected(RefreshFailure::Retryable);
  if (const auto* failure = std::get_if<RefreshFailure>(&*answer)) co_return std::unexpected(*failure);
  if (std::holds_alternative<ScriptedFault>(*answer)) throw std::runtime_error("scripted fault");
  const auto& tokens = std::get<ScriptedTokens>(*answer);
  auto pair = SessionTokens::create(tokens.user_id, core::SecretText(tokens.access_token),
                                    core::SecretText(tokens.refresh_token));
  if (!pair) co_return std::unexpected(RefreshFailure::Terminal);
  co_return std::move(*pair);
}

inline boost::asio::awaitable<std::expected<domain::AuthUser, AuthApiFailure>> FakeAuthApi::profile(
    const core::SecretText&, const InstallationFingerprint&) {
  co_return std::unexpected(AuthApiFailure::Unavailable);
}

inline boost::asio::awaitable<std::expected<AccountAnswer, AuthApiFailure>> FakeAuthApi::account(
    const core::SecretText&, const InstallationFingerprint&) {
  co_return std::unexpected(AuthApiFailure::Unavailable);
}

inline boost::asio::awaitable<std::expected<persistence::TerminalHostSwitches, AuthApiFailure>>
FakeAuthApi::runtime_config(const core::SecretText&) {
  co_return std::unexpected(AuthApiFailure::Unavailable);
}

inline std::vector<StoredRecord> FakeSessionStore::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

inline boost::asio::awaitable<std::expected<std::optional<SessionRecord>, SessionStoreFailure>>
FakeSessionStore::load_record() {
  co_return std::optional<SessionRecord>{};
}

inline boost::asio::awaitable<std::expected<void, SessionStoreFailure>> FakeSessionStore::store_record(
    SessionRecord record) {
  co_await hang_.pass();
  if (fail_stores_) co_return std::unexpected(SessionStoreFailure::Unavailable);
  StoredRecord kept;
  if (const auto* active = std::get_if<ActiveSession>(&record)) {
    kept = StoredRecord{true, active->epoch(), std::string(active->tokens().access_token())};
  } else {
    kept = StoredRecord{false, std::get<SignedOutRecord>(record).epoch, {}};
  }
  std::lock_guard lock(mutex_);
  stored_.push_back(std::move(kept));
  co_return std::expected<void, SessionStoreFailure>{};
}

inline boost::asio::awaitable<std::expected<std::optional<InstallationFingerprint>, SessionStoreFailure>>
FakeSessionStore::load_installation_fingerprint() {
  co_return std::optional<InstallationFingerprint>{};
}

inline boost::asio::awaitable<std::expected<InstallationFingerprint, SessionStoreFailure>>
FakeSessionStore::create_or_store_installation_fingerprint() {
  auto fingerprint = InstallationFingerprint::create(core::SecretText(std::string(64, 'f')));
  if (!fingerprint) co_return std::unexpected(SessionStoreFailure::Invalid);
  co_return std::move(*fingerprint);
}

inline boost::asio::awaitable<std::expected<std::shared_ptr<SignInAttempt>, SignInAttemptFailure>>
FakeAttemptFactory::bind() {
  co_return std::unexpected(SignInAttemptFailure::Unavailable);
}

inline std::vector<std::string> RecordingBrowser::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

inline boost::asio::awaitable<std::expected<void, SystemBrowserFailure>> RecordingBrowser::open(
    const AuthBrowserDestination& destination) {
  if (fail_) co_return std::unexpected(SystemBrowserFailure::Unavailable);
  std::lock_guard lock(mutex_);
  opened_.push_back(destination.text());
  co_return std::expected<void, SystemBrowserFailure>{};
}

inline boost::asio::awaitable<std::expected<void, SystemBrowserFailure>> RecordingBrowser::open_account_page(
    AccountPage page) {
  if (fail_) co_return std::unexpected(SystemBrowserFailure::Unavailable);
  static constexpr std::string_view kPaths[] = {"/signup", "/terms", "/privacy"};
  std::lock_guard lock(mutex_);
  opened_.emplace_back(kPaths[static_cast<std::size_t>(page)]);
  co_return std::expected<void, SystemBrowserFailure>{};
}

inline std::expected<std::int64_t, ClockFailure> FakeClock::now_unix_ms() const {
  if (fail_) return std::unexpected(ClockFailure::Unavailable);
  return clock_.now_unix_ms();
}

inline boost::asio::awaitable<std::expected<void, ClockFailure>> FakeClock::sleep_until_unix_ms(
    std::int64_t deadline) const {
  for (;;) {
    const auto now = now_unix_ms();
    if (!now || deadline < 0) co_return std::unexpected(ClockFailure::Unavailable);
    if (*now >= deadline) co_return std::expected<void, ClockFailure>{};
    // At most a second at a time, as the machine's clock re-reads itself.
    const auto step = std::min<std::int64_t>(deadline - *now, 1'000);
    co_await clock_.sleep_for(std::chrono::milliseconds(step));
  }
}

inline boost::asio::awaitable<TeardownResult> FakeTeardown::teardown(TeardownScope) {
  ++calls_;
  const auto duration = duration_.load();
  if (duration.count() > 0) co_await clock_.sleep_for(duration);
  ++finished_;
  co_return result_.load();
}

}  // namespace vz::account::testing
