#pragma once

// Where the sign-in service keeps its session and the installation's
// fingerprint: the port `AuthSessionStore` and its two implementations.
//
// `NativeAuthSessionStore` keeps the stored session record
// (stored_auth_record.hpp) in the vault item "auth-session-v1" and the
// fingerprint in "installation-fingerprint-v1". The first time in a run
// that the vault reports itself `Unavailable` before any of its operations
// succeeded, the store switches to memory only for the rest of the run
// (`session_only()` is then true, reported once to telemetry); an
// `Unavailable` after a success is a plain failure. A damaged record of a
// known schema is replaced by a signed-out record of epoch 1 (the load that
// found it still answers `Invalid`); a record of a newer schema, and a
// stored fingerprint that the fingerprint rules refuse, are never replaced.
//
// `EphemeralAuthSessionStore` keeps nothing on disk: it is the whole store
// when no vault could be opened, and the memory part of the native store.
//
// Locks: every vault call of the native store runs under its state mutex,
// one at a time; fingerprint creation holds the fingerprint lock across the
// whole call (taken before the state mutex), so two concurrent creations
// give one fingerprint. Operations are coroutines on the task runtime and
// may run concurrently from any of its threads; `session_only()` waits for
// nothing. The stores own no tasks; destroying one with operations in
// flight is not allowed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/values/sign_in_values.hpp"
#include "account/vault/session_store_telemetry.hpp"
#include "account/vault/stored_auth_record.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "platform/vault/credential_vault.hpp"
#include "platform/vault/secret_service_session.hpp"

namespace vz::account {

enum class SessionStoreFailure : std::uint8_t {
  Unavailable,  // the vault failed, or no random bytes could be had
  // The stored record or fingerprint is unusable or was just reset, or the
  // record handed in is not valid or could not be encoded.
  Invalid,
};

template <typename T>
using StoreResult = std::expected<T, SessionStoreFailure>;

class AuthSessionStore {
 public:
  virtual ~AuthSessionStore() = default;

  // The stored record; nullopt when there is none (or none is kept).
  virtual boost::asio::awaitable<StoreResult<std::optional<SessionRecord>>> load_record() = 0;
  // Success also when the record is kept in memory only (see session_only).
  virtual boost::asio::awaitable<StoreResult<void>> store_record(SessionRecord record) = 0;
  virtual boost::asio::awaitable<StoreResult<std::optional<InstallationFingerprint>>>
  load_installation_fingerprint() = 0;
  // The existing fingerprint, or a new one made, stored and answered.
  virtual boost::asio::awaitable<StoreResult<InstallationFingerprint>> create_or_store_installation_fingerprint() = 0;
  // Whether sessions of this run are kept in memory only. Already true when
  // the write that switched to memory only answers.
  virtual bool session_only() const = 0;
  // The time the vault has spent so far waiting at unlock prompts for the
  // user (the prompt open now included), and whether one is open: a bound
  // on loading the session does not count it, the prompt keeping its own.
  virtual std::chrono::steady_clock::duration time_at_prompts() const { return {}; }
  virtual bool at_prompt() const { return false; }
};

// 64 lower-case hexadecimal characters of 32 bytes from the operating
// system's secure random source; Unavailable when it fails.
StoreResult<core::SecretText> generate_installation_fingerprint();

class EphemeralAuthSessionStore final : public AuthSessionStore {
 public:
  boost::asio::awaitable<StoreResult<std::optional<SessionRecord>>> load_record() override;
  boost::asio::awaitable<StoreResult<void>> store_record(SessionRecord record) override;
  boost::asio::awaitable<StoreResult<std::optional<InstallationFingerprint>>> load_installation_fingerprint() override;
  boost::asio::awaitable<StoreResult<InstallationFingerprint>> create_or_store_installation_fingerprint() override;
  bool session_only() const override { return true; }

 private:
  core::AsyncMutex mutex_;
  std::optional<InstallationFingerprint> fingerprint_;  // guarded by mutex_; made once
};

class NativeAuthSessionStore final : public AuthSessionStore {
 public:
  // `telemetry` may be null (nothing is reported); `prompts` counts the
  // vault's time at prompts (none: not known).
  NativeAuthSessionStore(std::shared_ptr<platform::CredentialVault> vault,
                         std::shared_ptr<SessionStoreTelemetry> telemetry,
                         std::shared_ptr<const platform::SecretPrompts> prompts = nullptr);

  boost::asio::awaitable<StoreResult<std::optional<SessionRecord>>> load_record() override;
  boost::asio::awaitable<StoreResult<void>> store_record(SessionRecord record) override;
  boost::asio::awaitable<StoreResult<std::optional<InstallationFingerprint>>> load_installation_fingerprint() override;
  boost::asio::awaitable<StoreResult<InstallationFingerprint>> create_or_store_installation_fingerprint() override;
  bool session_only() const override { return session_only_.load(std::memory_order_acquire); }
  std::chrono::steady_clock::duration time_at_prompts() const override;
  bool at_prompt() const override;

 private:
  enum class PersistenceState : std::uint8_t { Unknown, Persisted, SessionOnly };
  // What a vault access answered. `SessionOnly`: the vault is not used in
  // this run (any more).
  enum class Access : std::uint8_t { Done, Nothing, SessionOnly, Failed };
  struct Read {
    Access access;
    std::optional<platform::SecretBytes> text;  // with Done
  };

  boost::asio::awaitable<Read> read(platform::CredentialItem item, PersistenceStage stage);
  boost::asio::awaitable<Access> write(platform::CredentialItem item, PersistenceStage stage,
                                       platform::SecretBytes text);
  // After a vault failure, under the state mutex: the first Unavailable
  // while nothing has succeeded switches to memory only.
  Access vault_failed(core::PlatformError error, PersistenceStage stage);
  boost::asio::awaitable<StoreResult<std::optional<SessionRecord>>> reset_damaged_record();
  void report_failure(PersistenceStage stage) const;

  std::shared_ptr<platform::CredentialVault> vault_;
  std::shared_ptr<SessionStoreTelemetry> telemetry_;
  core::AsyncMutex state_mutex_;
  PersistenceState state_ = PersistenceState::Unknown;  // guarded by state_mutex_
  EphemeralAuthSessionStore ephemeral_;
  std::atomic<bool> session_only_{false};
  core::AsyncMutex fingerprint_lock_;
  std::shared_ptr<const platform::SecretPrompts> prompts_;
};

}  // namespace vz::account
