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

#include "account/session/effect_gate.hpp"
#include "account/sign_in/auth_ports.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/clock.hpp"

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

// The user the fakes answer unless told otherwise.
inline domain::AuthUser fake_user(const std::string& id = "user-1", const std::string& email = "ada@example.com") {
  return domain::AuthUser{.id = id, .email = email, .roles = {}, .name = std::nullopt, .email_verified = true};
}

// One scripted code exchange: the pair and user the service answers, or a
// failure class.
struct ScriptedExchange {
  std::string user_id = "user-1";
  std::string access_token = "access-1";
  std::string refresh_token = "refresh-1";
};

using ProfileAnswer = std::expected<domain::AuthUser, AuthApiFailure>;
using AccountReplyScript = std::expected<AccountAnswer, AuthApiFailure>;
using ConfigAnswer = std::expected<persistence::TerminalHostSwitches, AuthApiFailure>;

class FakeAuthApi final : public AuthApi {
 public:
  explicit FakeAuthApi(const core::Clock& clock) : clock_(clock) {}

  // Answers in order; with none left, a retryable failure.
  void script_refresh(ScriptedRefresh answer);
  // Drops the answers scripted so far.
  void clear_refresh_script();
  void set_latency(std::chrono::milliseconds latency) { latency_ = latency; }
  // Requests wait here (after their latency) while the gate is closed.
  Gate& hold() { return hold_; }
  int refresh_calls() const { return refresh_calls_.load(); }
  // The refresh token of the last request (test tokens are no secrets).
  std::string last_refresh_token() const;

  // The sign-in start: a page for the asking attempt unless a failure is
  // set, or (foreign) a page for another attempt.
  void fail_initialize(std::optional<SignInApiFailure> failure) { initialize_failure_ = failure; }
  void answer_foreign_destination(bool foreign) { foreign_destination_ = foreign; }
  // Exchanges answer these in order; with none left, the default exchange.
  void script_exchange(std::variant<ScriptedExchange, SignInApiFailure> answer);
  // Profile and account reads answer these in order; with none left,
  // `fake_user()`. Account reads wait at `account_hold` first.
  void script_profile(ProfileAnswer answer);
  void script_account(AccountReplyScript answer);
  Gate& account_hold() { return account_hold_; }
  // Runtime configuration answers in order; with none left, linux on.
  void script_config(ConfigAnswer answer);
  int account_calls() const { return account_calls_.load(); }
  int config_calls() const { return config_calls_.load(); }
  int initialize_calls() const { return initialize_calls_.load(); }
  // The access tokens the profile and account reads carried, in order.
  std::vector<std::string> bearer_tokens() const;
  // The PKCE challenge of each start and of each exchange's verifier.
  std::vector<std::string> challenges() const;

  boost::asio::awaitable<std::expected<AuthBrowserDestination, SignInApiFailure>> initialize_sign_in(
      const AuthRedirectUri& redirect_uri, const SignInState& state, const InstallationFingerprint&,
      const PkceVerifier& verifier) override;
  boost::asio::awaitable<std::expected<ExchangedSession, SignInApiFailure>> exchange_code(
      const AuthRedirectUri&, AuthorizationCode, const InstallationFingerprint&, const PkceVerifier& verifier) override;
  boost::asio::awaitable<std::expected<SessionTokens, RefreshFailure>> refresh_session(
      std::string user_id, core::SecretText refresh_token, const InstallationFingerprint& fingerprint) override;
  boost::asio::awaitable<std::expected<domain::AuthUser, AuthApiFailure>> profile(
      core::SecretText access_token, const InstallationFingerprint&) override;
  boost::asio::awaitable<std::expected<AccountAnswer, AuthApiFailure>> account(core::SecretText access_token,
                                                                               const InstallationFingerprint&) override;
  boost::asio::awaitable<std::expected<persistence::TerminalHostSwitches, AuthApiFailure>> runtime_config(
      core::SecretText) override;

 private:
  template <typename T>
  std::optional<T> next(std::deque<T>& queue) {
    std::lock_guard lock(mutex_);
    if (queue.empty()) return std::nullopt;
    T front = std::move(queue.front());
    queue.pop_front();
    return front;
  }
  void note(std::vector<std::string>& list, std::string_view text) {
    std::lock_guard lock(mutex_);
    list.emplace_back(text);
  }

  const core::Clock& clock_;
  std::chrono::milliseconds latency_{0};
  Gate hold_;
  Gate account_hold_;
  std::atomic<int> refresh_calls_{0};
  std::atomic<int> account_calls_{0};
  std::atomic<int> config_calls_{0};
  std::atomic<int> initialize_calls_{0};
  std::atomic<std::optional<SignInApiFailure>> initialize_failure_{std::nullopt};
  std::atomic<bool> foreign_destination_{false};
  mutable std::mutex mutex_;
  std::deque<ScriptedRefresh> refreshes_;                                   // guarded by mutex_
  std::deque<std::variant<ScriptedExchange, SignInApiFailure>> exchanges_;  // guarded by mutex_
  std::deque<ProfileAnswer> profiles_;                                      // guarded by mutex_
  std::deque<AccountReplyScript> accounts_;                                 // guarded by mutex_
  std::deque<ConfigAnswer> configs_;                                        // guarded by mutex_
  std::vector<std::string> bearer_tokens_;                                  // guarded by mutex_
  std::vector<std::string> challenges_;                                     // guarded by mutex_
  std::string last_refresh_token_;                                          // guarded by mutex_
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
  // Record loads wait here while the gate is closed.
  Gate& hang_loads() { return hang_loads_; }
  void set_session_only(bool only) { session_only_ = only; }
  // The session-only switch flips as the next write completes.
  void go_session_only_on_write() { session_only_on_write_ = true; }
  std::vector<StoredRecord> stored() const;
  // What `load_record` answers (none at first).
  void set_record(std::optional<SessionRecord> record);
  void fail_loads(bool fail) { fail_loads_ = fail; }
  // The stored fingerprint (none at first; a creation stores 64 "f").
  void set_fingerprint(std::optional<std::string> fingerprint);
  int record_loads() const { return record_loads_.load(); }
  // The vault's prompt time, as the native store reports it.
  void set_prompt(bool open, std::chrono::steady_clock::duration so_far) {
    at_prompt_ = open;
    prompt_time_ = so_far;
  }

  boost::asio::awaitable<std::expected<std::optional<SessionRecord>, SessionStoreFailure>> load_record() override;
  boost::asio::awaitable<std::expected<void, SessionStoreFailure>> store_record(SessionRecord record) override;
  boost::asio::awaitable<std::expected<std::optional<InstallationFingerprint>, SessionStoreFailure>>
  load_installation_fingerprint() override;
  boost::asio::awaitable<std::expected<InstallationFingerprint, SessionStoreFailure>>
  create_or_store_installation_fingerprint() override;
  bool session_only() const override { return session_only_; }
  std::chrono::steady_clock::duration time_at_prompts() const override { return prompt_time_.load(); }
  bool at_prompt() const override { return at_prompt_; }

 private:
  std::atomic<bool> fail_stores_{false};
  std::atomic<bool> fail_loads_{false};
  std::atomic<bool> session_only_{false};
  std::atomic<bool> session_only_on_write_{false};
  std::atomic<bool> at_prompt_{false};
  std::atomic<std::chrono::steady_clock::duration> prompt_time_{std::chrono::steady_clock::duration{}};
  std::atomic<int> record_loads_{0};
  Gate hang_;
  Gate hang_loads_;
  mutable std::mutex mutex_;
  std::vector<StoredRecord> stored_;        // guarded by mutex_
  std::optional<SessionRecord> record_;     // guarded by mutex_
  std::optional<std::string> fingerprint_;  // guarded by mutex_
};

// A listener whose callbacks the test delivers, one after another; it counts
// its cancels (and may fail inside one). A code the check refuses leaves it
// waiting for the next callback; a cancel ends a pending wait as closed.
class FakeSignInAttempt final : public SignInAttempt {
 public:
  explicit FakeSignInAttempt(int port = 40000)
      : redirect_(*AuthRedirectUri::create("http://127.0.0.1:" + std::to_string(port) +
                                           "/callback?corlith_nonce=" + std::string(43, 'n'))),
        verifier_(*PkceVerifier::generate()) {}
  void fail_cancel(bool fail) { fail_cancel_ = fail; }
  int cancels() const { return cancels_.load(); }
  // The next callback: a code (64 hex) for the check, or a failure that
  // ends the wait.
  void deliver(std::expected<std::string, SignInAttemptFailure> callback) {
    next_cell(delivered_)->set(std::move(callback));
  }
  bool waiting() const { return waiting_.load(); }
  // The callbacks the check has refused so far.
  int refused() const { return refused_.load(); }

  SignInRejections diagnostics() const override { return {"callback_query"}; }
  AuthRedirectUri redirect_uri() const override { return redirect_; }
  SignInState state() const override { return *SignInState::create(core::SecretText(std::string(43, 's'))); }
  const PkceVerifier& verifier() const override { return verifier_; }
  boost::asio::awaitable<std::expected<void, SignInAttemptFailure>> wait_for_callback(
      CallbackCodeCheck check) override {
    waiting_ = true;
    for (std::size_t round = 0;; ++round) {
      if (closed_.load()) break;
      const std::shared_ptr<Cell> cell = cell_at(round);
      auto callback = co_await cell->wait();
      if (closed_.load()) break;
      if (!callback) {
        waiting_ = false;
        co_return std::unexpected(callback.error());
      }
      if (co_await check(*AuthorizationCode::create(core::SecretText(*callback)))) {
        waiting_ = false;
        co_return std::expected<void, SignInAttemptFailure>{};
      }
      ++refused_;
    }
    waiting_ = false;
    co_return std::unexpected(SignInAttemptFailure::Closed);
  }
  boost::asio::awaitable<void> cancel() override {
    ++cancels_;
    closed_ = true;
    next_cell(delivered_)->set(std::unexpected(SignInAttemptFailure::Closed));
    if (fail_cancel_) throw std::runtime_error("scripted cancel fault");
    co_return;
  }

 private:
  using Cell = core::SetOnce<std::expected<std::string, SignInAttemptFailure>>;
  std::shared_ptr<Cell> cell_at(std::size_t index) {
    std::lock_guard lock(cells_mutex_);
    while (cells_.size() <= index) cells_.push_back(std::make_shared<Cell>());
    return cells_[index];
  }
  std::shared_ptr<Cell> next_cell(std::atomic<std::size_t>& counter) { return cell_at(counter++); }

  AuthRedirectUri redirect_;
  PkceVerifier verifier_;
  std::mutex cells_mutex_;
  std::vector<std::shared_ptr<Cell>> cells_;  // guarded by cells_mutex_
  std::atomic<std::size_t> delivered_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int> refused_{0};
  std::atomic<bool> fail_cancel_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<int> cancels_{0};
};

// Binds fake listeners (or fails, when told), remembering each.
class FakeAttemptFactory final : public SignInAttemptFactory {
 public:
  void fail(bool fail) { fail_ = fail; }
  // Binds wait here while the gate is closed.
  Gate& hold() { return hold_; }
  int binds() const { return binds_.load(); }
  std::shared_ptr<FakeSignInAttempt> latest() const {
    std::lock_guard lock(mutex_);
    return bound_.empty() ? nullptr : bound_.back();
  }
  std::vector<std::shared_ptr<FakeSignInAttempt>> bound() const {
    std::lock_guard lock(mutex_);
    return bound_;
  }

  boost::asio::awaitable<std::expected<std::shared_ptr<SignInAttempt>, SignInAttemptFailure>> bind() override {
    co_await hold_.pass();
    if (fail_) co_return std::unexpected(SignInAttemptFailure::Unavailable);
    const int number = ++binds_;
    auto attempt = std::make_shared<FakeSignInAttempt>(40000 + number);
    std::lock_guard lock(mutex_);
    bound_.push_back(attempt);
    co_return attempt;
  }

 private:
  std::atomic<bool> fail_{false};
  std::atomic<int> binds_{0};
  Gate hold_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeSignInAttempt>> bound_;  // guarded by mutex_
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
  // Takes `gate` exclusively first, as the account's real teardown does.
  void take_gate(std::shared_ptr<EffectGate> gate) { gate_ = std::move(gate); }
  int calls() const { return calls_.load(); }
  int finished() const { return finished_.load(); }

  boost::asio::awaitable<TeardownResult> teardown(TeardownScope scope) override;

 private:
  const core::Clock& clock_;
  std::atomic<std::chrono::milliseconds> duration_{std::chrono::milliseconds(0)};
  std::atomic<TeardownResult> result_{TeardownResult::Complete};
  std::atomic<int> calls_{0};
  std::atomic<int> finished_{0};
  std::shared_ptr<EffectGate> gate_;  // set before the first teardown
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

inline void FakeAuthApi::clear_refresh_script() {
  std::lock_guard lock(mutex_);
  refreshes_.clear();
}

inline std::string FakeAuthApi::last_refresh_token() const {
  std::lock_guard lock(mutex_);
  return last_refresh_token_;
}

inline void FakeAuthApi::script_exchange(std::variant<ScriptedExchange, SignInApiFailure> answer) {
  std::lock_guard lock(mutex_);
  exchanges_.push_back(std::move(answer));
}
inline void FakeAuthApi::script_profile(ProfileAnswer answer) {
  std::lock_guard lock(mutex_);
  profiles_.push_back(std::move(answer));
}
inline void FakeAuthApi::script_account(AccountReplyScript answer) {
  std::lock_guard lock(mutex_);
  accounts_.push_back(std::move(answer));
}
inline void FakeAuthApi::script_config(ConfigAnswer answer) {
  std::lock_guard lock(mutex_);
  configs_.push_back(std::move(answer));
}
inline std::vector<std::string> FakeAuthApi::bearer_tokens() const {
  std::lock_guard lock(mutex_);
  return bearer_tokens_;
}
inline std::vector<std::string> FakeAuthApi::challenges() const {
  std::lock_guard lock(mutex_);
  return challenges_;
}

inline boost::asio::awaitable<std::expected<AuthBrowserDestination, SignInApiFailure>> FakeAuthApi::initialize_sign_in(
    const AuthRedirectUri& redirect_uri, const SignInState& state, const InstallationFingerprint&,
    const PkceVerifier& verifier) {
  ++initialize_calls_;
  note(challenges_, verifier.challenge());
  if (latency_.count() > 0) co_await clock_.sleep_for(latency_);
  co_await hold_.pass();
  if (const auto failure = initialize_failure_.load()) co_return std::unexpected(*failure);
  std::string redirect;
  for (const char c : foreign_destination_
                          ? std::string("http://127.0.0.1:40999/callback?corlith_nonce=") + std::string(43, 'x')
                          : redirect_uri.text()) {
    if (c == ':' || c == '/' || c == '?' || c == '=') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      redirect += '%';
      redirect += kHex[static_cast<unsigned char>(c) >> 4];
      redirect += kHex[static_cast<unsigned char>(c) & 0x0f];
    } else {
      redirect += c;
    }
  }
  const std::string url = "https://velmora.example/login/velmora-zenth?redirect_uri=" + redirect +
                          "&state=" + std::string(state.reveal()) + "&login_session=" + std::string(64, 'a');
  auto destination = AuthBrowserDestination::create(url, WebSiteHost{"velmora.example", std::nullopt});
  if (!destination) co_return std::unexpected(SignInApiFailure::InvalidResponse);
  co_return std::move(*destination);
}

inline boost::asio::awaitable<std::expected<ExchangedSession, SignInApiFailure>> FakeAuthApi::exchange_code(
    const AuthRedirectUri&, AuthorizationCode, const InstallationFingerprint&, const PkceVerifier& verifier) {
  note(challenges_, verifier.challenge());
  auto scripted = next(exchanges_);
  co_await hold_.pass();
  const ScriptedExchange answer =
      scripted ? (std::holds_alternative<ScriptedExchange>(*scripted) ? std::get<ScriptedExchange>(*scripted)
                                                                      : ScriptedExchange{})
               : ScriptedExchange{};
  if (scripted && std::holds_alternative<SignInApiFailure>(*scripted)) {
    co_return std::unexpected(std::get<SignInApiFailure>(*scripted));
  }
  auto pair = SessionTokens::create(answer.user_id, core::SecretText(answer.access_token),
                                    core::SecretText(answer.refresh_token));
  if (!pair) co_return std::unexpected(SignInApiFailure::InvalidResponse);
  auto session = ExchangedSession::create(std::move(*pair), fake_user(answer.user_id));
  if (!session) co_return std::unexpected(SignInApiFailure::InvalidResponse);
  co_return std::move(*session);
}

inline boost::asio::awaitable<std::expected<SessionTokens, RefreshFailure>> FakeAuthApi::refresh_session(
    std::string user_id, core::SecretText refresh_token, const InstallationFingerprint&) {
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
    core::SecretText access_token, const InstallationFingerprint&) {
  note(bearer_tokens_, access_token.reveal());
  auto scripted = next(profiles_);
  co_await hold_.pass();
  co_return scripted ? std::move(*scripted) : ProfileAnswer(fake_user());
}

inline boost::asio::awaitable<std::expected<AccountAnswer, AuthApiFailure>> FakeAuthApi::account(
    core::SecretText access_token, const InstallationFingerprint&) {
  ++account_calls_;
  note(bearer_tokens_, access_token.reveal());
  auto scripted = next(accounts_);
  co_await account_hold_.pass();
  co_return scripted ? std::move(*scripted) : AccountReplyScript(AccountAnswer{fake_user()});
}

inline boost::asio::awaitable<std::expected<persistence::TerminalHostSwitches, AuthApiFailure>>
FakeAuthApi::runtime_config(core::SecretText) {
  ++config_calls_;
  auto scripted = next(configs_);
  co_return scripted ? std::move(*scripted) : ConfigAnswer(persistence::TerminalHostSwitches{.linux = true});
}

inline std::vector<StoredRecord> FakeSessionStore::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

inline void FakeSessionStore::set_record(std::optional<SessionRecord> record) {
  std::lock_guard lock(mutex_);
  record_ = std::move(record);
}

inline void FakeSessionStore::set_fingerprint(std::optional<std::string> fingerprint) {
  std::lock_guard lock(mutex_);
  fingerprint_ = std::move(fingerprint);
}

inline boost::asio::awaitable<std::expected<std::optional<SessionRecord>, SessionStoreFailure>>
FakeSessionStore::load_record() {
  ++record_loads_;
  co_await hang_loads_.pass();
  if (fail_loads_) co_return std::unexpected(SessionStoreFailure::Unavailable);
  std::lock_guard lock(mutex_);
  if (!record_) co_return std::optional<SessionRecord>{};
  if (const auto* active = std::get_if<ActiveSession>(&*record_))
    co_return std::optional<SessionRecord>(active->clone());
  co_return std::optional<SessionRecord>(std::get<SignedOutRecord>(*record_));
}

inline boost::asio::awaitable<std::expected<void, SessionStoreFailure>> FakeSessionStore::store_record(
    SessionRecord record) {
  co_await hang_.pass();
  if (session_only_on_write_) session_only_ = true;
  if (fail_stores_) co_return std::unexpected(SessionStoreFailure::Unavailable);
  StoredRecord kept;
  if (const auto* active = std::get_if<ActiveSession>(&record)) {
    kept = StoredRecord{true, active->epoch(), std::string(active->tokens().access_token())};
  } else {
    kept = StoredRecord{false, std::get<SignedOutRecord>(record).epoch, {}};
  }
  std::lock_guard lock(mutex_);
  stored_.push_back(std::move(kept));
  record_ = std::move(record);
  co_return std::expected<void, SessionStoreFailure>{};
}

inline boost::asio::awaitable<std::expected<std::optional<InstallationFingerprint>, SessionStoreFailure>>
FakeSessionStore::load_installation_fingerprint() {
  std::lock_guard lock(mutex_);
  if (!fingerprint_) co_return std::optional<InstallationFingerprint>{};
  co_return InstallationFingerprint::create(core::SecretText(*fingerprint_)).value();
}

inline boost::asio::awaitable<std::expected<InstallationFingerprint, SessionStoreFailure>>
FakeSessionStore::create_or_store_installation_fingerprint() {
  co_await hang_.pass();
  std::lock_guard lock(mutex_);
  if (!fingerprint_) fingerprint_ = std::string(64, 'f');
  auto fingerprint = InstallationFingerprint::create(core::SecretText(*fingerprint_));
  if (!fingerprint) co_return std::unexpected(SessionStoreFailure::Invalid);
  co_return std::move(*fingerprint);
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
  EffectGate::ExclusiveGuard exclusive;
  if (gate_) exclusive = co_await gate_->exclusive();
  const auto duration = duration_.load();
  if (duration.count() > 0) co_await clock_.sleep_for(duration);
  ++finished_;
  co_return result_.load();
}

}  // namespace vz::account::testing
