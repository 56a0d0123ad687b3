#pragma once

// The `managedAccounts` item: the older application's managed Claude Code
// and Codex accounts carried into this application's provider account
// registries, Claude Code first. Per provider: the accounts in use (bound
// to a carried chat, or a policy's choice), then at most 64 accounts by
// position, each imported not connected (so it needs signing in) with its
// display name and, when usable, its email; an account with neither an
// email nor a use is left behind. Each account's home is prepared through a
// private staging folder, `<accounts folder>/.legacy-import/<id>`, created
// 0700; the older homes cannot be read here, so nothing is ever copied into
// it. Then the provider's bindings and policies (account_bindings.hpp).
//
// The registries at the profile's location are "claude-accounts.json" and
// "codex-accounts.json", each {"accounts": [{"id", "email", "name"}…],
// "bindings": {<thread UUID>: {"accountID", "externalCheckpoint"}…},
// "policies": {<scope key>: {"primary"}…}}. A registry's bytes are held as
// a secret text, wiped when the provider is done; no registry at all is
// `notPresent`. Imported ids go to the journal's `importedAccounts`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/provider_accounts/account_error.hpp"
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::agents::provider_accounts {
class ProviderAccounts;
}

namespace vz::import::legacy_swift_migration::homes {

inline constexpr std::size_t kMaxCarriedAccounts = 64;
inline constexpr std::size_t kMaxRegistryEntries = 4'096;
inline constexpr std::size_t kMaxAccountEmailBytes = 256;
inline constexpr std::size_t kMaxAccountNameBytes = 128;
inline constexpr std::string_view kStagingFolderName = ".legacy-import";

// One provider while its registry is carried; a null manager carries
// nothing (every store call fails).
struct AccountsProvider {
  agents::provider_accounts::AccountProvider kind = agents::provider_accounts::AccountProvider::ClaudeCode;
  std::shared_ptr<const agents::provider_accounts::ProviderAccounts> accounts;
};

// "claude-accounts.json" or "codex-accounts.json".
std::string_view registry_file_name(agents::provider_accounts::AccountProvider provider);

// Blocking. The registry's bytes: none when the file is missing;
// `sourceUnreadable` for a refused file.
std::expected<std::optional<core::SecretText>, MigrationReason> read_registry(
    const std::filesystem::path& folder, agents::provider_accounts::AccountProvider provider);

boost::asio::awaitable<ItemOutcome> migrate_managed_accounts(std::shared_ptr<LegacySwiftMigration> service,
                                                             std::shared_ptr<const profile::ProfileContext> context,
                                                             Journal& journal);

// One provider's registry document: its accounts, then its bindings and
// policies. Imported ids join `journal`'s set of the provider.
boost::asio::awaitable<void> carry_registry(std::shared_ptr<const profile::ProfileContext> context,
                                            AccountsProvider provider, std::shared_ptr<const core::Json> registry,
                                            Journal& journal, Tally& tally);

// The accounts a carried chat was bound to (not through the program's own
// sign-in) or that a policy chose.
boost::asio::awaitable<std::set<core::Uuid>> accounts_in_use(std::shared_ptr<const profile::ProfileContext> context,
                                                             std::shared_ptr<const core::Json> registry);

enum class HomeState : std::uint8_t { None, CopyFailed, CopyFailedForSpace };
struct ImportedAccount {
  core::Uuid id;
  HomeState home = HomeState::None;
  friend bool operator==(const ImportedAccount&, const ImportedAccount&) = default;
};
// Imported, or the reason the account was skipped.
using AccountConversion = std::variant<ImportedAccount, MigrationReason>;

boost::asio::awaitable<AccountConversion> migrate_account(std::shared_ptr<const profile::ProfileContext> context,
                                                          AccountsProvider provider, core::Json element,
                                                          std::size_t position, std::set<core::Uuid> in_use);

enum class CopyFailure : std::uint8_t { Plain, NoSpace };
// Blocking. Clears a staged home left behind, makes the staging root
// (0700, hardened); whether a home was staged (never, here).
std::expected<bool, CopyFailure> copy_home(const core::Uuid& account, const std::filesystem::path& staging_root,
                                           const std::filesystem::path& staged_home);

// Whether the chat thread lives here, in the chat store or on the shelf.
boost::asio::awaitable<bool> chat_carried(std::shared_ptr<const profile::ProfileContext> context, core::Uuid thread);

// A registry's parts where they stand in it: null when absent.
struct RegistryParts {
  const core::Json* accounts = nullptr;
  const core::Json* bindings = nullptr;
  const core::Json* policies = nullptr;
};
RegistryParts registry_parts(const core::Json& registry);

// One chat binding of a registry: the account its `accountID` names (none
// when that is no UUID), and whether the chat used the program's own
// sign-in (`externalCheckpoint` true, exactly).
struct RegistryBinding {
  std::optional<core::Uuid> account;
  bool own_sign_in = false;
};
RegistryBinding registry_binding(const core::Json& binding);

// A policy's `primary` where it stands: null when absent or when the policy
// is no object.
const core::Json* policy_primary(const core::Json& policy);

// The UUID a member's text names; none for an absent member, one of another
// type, or a text that is no UUID.
std::optional<core::Uuid> uuid_in(const core::Json* value);

// The members of `object` in ascending byte order of their keys, at most
// `limit` of them; none for anything but an object.
std::vector<std::pair<std::string, const core::Json*>> sorted_members(const core::Json* object, std::size_t limit);

}  // namespace vz::import::legacy_swift_migration::homes
