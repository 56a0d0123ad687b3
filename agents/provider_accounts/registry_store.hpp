#pragma once

// One provider's account registry on disk: the registry folder
// ("ClaudeAccounts" or "CodexAccounts" in the application data folder), the
// database "metadata.sqlite3" in it whose single `registry` row holds the
// registry document (registry_document.hpp), and "homes"/<account id>, the
// program home of each account (the provider program's configuration
// folder for every run under that account).
//
// Every change of the document is one registry transaction under the
// store's lock: BEGIN DEFERRED, read, decode, apply the change to a copy,
// commit without writing when the copy equals what was stored, otherwise
// encode (at most 4 MiB) and write, then COMMIT; any failure rolls back and
// leaves the stored document as it was. A stored document that does not
// decode is never rewritten, repaired or set aside: every operation reports
// the storage error for as long as the row stays unchanged.
//
// Folders are created 0700 and the database file 0600 from the start, each
// reached without following a link and owned by this user
// (account_folders.hpp). Home creation and deletion run after the lock is
// released.
//
// Every operation blocks: call them on the blocking pool. One lock per store
// serialises its database work; callers on any thread may share a store.
// An operation that throws while holding the lock leaves the store broken:
// every later operation answers the storage error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/process/program_homes.hpp"
#include "agents/provider_accounts/account_error.hpp"
#include "agents/provider_accounts/registry_document.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents::provider_accounts {

// What the account list commands show.
struct Snapshot {
  std::uint16_t schema_version = 1;
  std::vector<Account> accounts;
  std::optional<core::Uuid> default_account_id;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// One account's program home that exists on disk.
struct ProgramHome {
  AccountProvider provider = AccountProvider::ClaudeCode;
  core::Uuid account;
  std::filesystem::path path;  // canonical

  friend bool operator==(const ProgramHome&, const ProgramHome&) = default;
};

// The account a launch session resolved to, with its program home.
struct ResolvedAccount {
  core::Uuid account;
  CodexHome home;
};

// An account carried over from the older application: a non-nil id, a
// display name (at most 128 bytes, not only white space, no control
// characters) and the e-mail address when it was known (1-256 bytes).
struct LegacyAccount {
  core::Uuid id;
  std::string name;
  std::optional<std::string> email;
};

// Whether a reported email is the stored one: the same length and the same
// bytes once ASCII capitals are folded to small letters.
bool same_email(std::string_view stored, std::string_view reported);

// "ClaudeAccounts" or "CodexAccounts".
std::string_view registry_folder_name(AccountProvider provider);

class RegistryStore {
 public:
  // Opens (creating what is missing) the registry in `app_data`, a
  // canonical folder, and stores the default document when no row exists.
  // Any failure, a stored document that does not decode among them, is
  // the storage error.
  static std::expected<std::shared_ptr<RegistryStore>, AccountError> open(AccountProvider provider,
                                                                          const std::filesystem::path& app_data);
  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  AccountProvider provider() const;
  const std::filesystem::path& root() const;

  // The decoded document; none when no row exists.
  std::expected<std::optional<Document>, AccountError> read();
  // Nothing stored is the storage error.
  std::expected<Snapshot, AccountError> snapshot();

  // A change refuses with its own error (nothing is written).
  using Change = std::function<std::expected<void, AccountError>(Document&)>;
  std::expected<void, AccountError> edit(const Change& change);

  // A given account must be connected; clears the pending default and
  // drops carried scopes that name an account that is not connected.
  std::expected<void, AccountError> set_default(std::optional<core::Uuid> account);
  // Records a completed sign-in (email 1-256 bytes, plan at most 128, no
  // control characters). A signed-out account that holds an email must
  // report the same one, ignoring ASCII case.
  std::expected<void, AccountError> connected(const core::Uuid& account, std::string_view email,
                                              std::optional<std::string_view> plan);
  // Discards an account whose sign-in never completed, with its home.
  std::expected<void, AccountError> remove_unconnected(const core::Uuid& account);

  // The account a sign-in works on, not connected. A given account must be
  // in the document and not connected (else the account-unavailable error);
  // nothing is written. Without one, the first unconnected account without
  // an email (left by an earlier sign-in that never finished) is reused;
  // when there is none a new one, "<Provider> <count + 1>", is appended,
  // unless the document holds 64 accounts already (the invalid-request
  // error). One transaction.
  std::expected<Account, AccountError> begin_login(std::optional<core::Uuid> account);
  // Signs an account out: not connected, no plan; its name and email stay,
  // and a default naming it is cleared. Bindings, carried scopes and the
  // program home are left. An unknown account is the account-unavailable
  // error.
  std::expected<void, AccountError> disconnect(const core::Uuid& account);

  // The account's program home, created when asked. The Claude Code store
  // needs the account in the document; the Codex store looks at the path
  // only.
  std::expected<CodexHome, AccountError> home(const core::Uuid& account, bool create);
  // Codex: the home of a connected account.
  std::expected<CodexHome, AccountError> connected_home(const core::Uuid& account);
  // Every account's program home that exists, in document order.
  std::expected<std::vector<ProgramHome>, AccountError> program_homes();

  // Resolution of a launch session (account_bindings.hpp): the first one
  // records the session's binding, in the same transaction that checked the
  // chosen account's home exists (a missing home is the account-unavailable
  // error with nothing recorded). A Claude Code home is then prepared for
  // its first run; a failure there is only logged. None: the session runs
  // outside the managed accounts.
  std::expected<std::optional<ResolvedAccount>, AccountError> resolve_account(
      std::string_view session, bool apply_defaults, const std::vector<std::string>& scopes);
  // The same choice, read only: the chosen account's record.
  std::expected<std::optional<Account>, AccountError> selected_account(std::string_view session, bool apply_defaults,
                                                                       const std::vector<std::string>& scopes);
  // The connected account whose program home is `home`, compared by path
  // components (a trailing or doubled separator does not matter, links are
  // not resolved); none is the account-unavailable error.
  std::expected<core::Uuid, AccountError> connected_account_for_home(const std::filesystem::path& home);

  // The imports of the older application's accounts. Each changes nothing
  // the registry holds already and then answers false; true when it changed
  // the registry.
  std::expected<bool, AccountError> import_legacy(const LegacyAccount& account);
  // No scope: the default account (pending while it is not connected).
  std::expected<bool, AccountError> import_legacy_policy(std::optional<std::string> scope,
                                                         std::optional<core::Uuid> account);
  std::expected<bool, AccountError> import_legacy_binding(std::string session, std::optional<core::Uuid> account);
  // Codex only: moves a staged copy of the account's home into place;
  // false, with the staged folder left, when a home exists already.
  std::expected<bool, AccountError> activate_legacy_home(const core::Uuid& account,
                                                         const std::filesystem::path& staged);

  // Runs `body` under the store's lock, outside any transaction.
  std::expected<void, AccountError> locked(const std::function<void()>& body);

  struct Impl;

 private:
  explicit RegistryStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::agents::provider_accounts
