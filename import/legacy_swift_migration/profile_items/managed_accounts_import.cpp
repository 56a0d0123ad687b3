/*
 * Brings the accounts of each provider's older registry file into that provider's account store.
 * For one provider after the other, migrate_managed_accounts reads and parses the registry, and
 * carry_registry finds the accounts in use, imports the elements in order and finally hands the
 * ids it imported to the bindings step. Journal and tally are shared by reference throughout, so
 * the work is awaited step by step and not run side by side. A problem with one registry becomes a
 * note and does not stop the other provider.
 */
#include "import/legacy_swift_migration/profile_items/managed_accounts_import.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "agents/provider_accounts/provider_accounts.hpp"
#include "import/legacy_swift_migration/profile_items/account_bindings_item.hpp"
#include "import/profile_folder/legacy_import_files_current.hpp"
#include "import/profile_folder/legacy_import_rows.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_in_place.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/chat/chat_shelf.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::import::legacy_swift_migration::homes {

using core::codec::kInPlace;
using core::codec::in_place_members;
using core::codec::text_in_place;
namespace {

using Reason = MigrationReason;
using agents::provider_accounts::AccountErrorKind;
using agents::provider_accounts::AccountProvider;

// The parts are pointers into the registry, null where a member is missing, and hold only while
// that document lives.
constexpr auto kRegistryParts =
    core::codec::record<RegistryParts>("RegistryParts", {.unknown = core::UnknownMembers::Ignore},
                                       core::codec::field("accounts", &RegistryParts::accounts, kInPlace).defaulted(),
                                       core::codec::field("bindings", &RegistryParts::bindings, kInPlace).defaulted(),
                                       core::codec::field("policies", &RegistryParts::policies, kInPlace).defaulted());

// A binding's members where they stand, each judged on its own.
struct BindingMembers {
  const core::Json* account_id = nullptr;
  const core::Json* external_checkpoint = nullptr;
};
// Both members may be missing; registry_binding then reports no account and no sign-in of its own.
constexpr auto kBindingMembers = core::codec::record<BindingMembers>(
    "BindingMembers", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("accountID", &BindingMembers::account_id, kInPlace).defaulted(),
    core::codec::field("externalCheckpoint", &BindingMembers::external_checkpoint, kInPlace).defaulted());

struct PolicyMembers {
  const core::Json* primary = nullptr;
};
constexpr auto kPolicyMembers =
    core::codec::record<PolicyMembers>("PolicyMembers", {.unknown = core::UnknownMembers::Ignore},
                                       core::codec::field("primary", &PolicyMembers::primary, kInPlace).defaulted());

// An account element's members where they stand, each judged on its own:
// an odd email hides neither the id nor the name.
struct AccountMembers {
  const core::Json* id = nullptr;
  const core::Json* email = nullptr;
  const core::Json* name = nullptr;
};
constexpr auto kAccountMembers =
    core::codec::record<AccountMembers>("AccountMembers", {.unknown = core::UnknownMembers::Ignore},
                                        core::codec::field("id", &AccountMembers::id, kInPlace).defaulted(),
                                        core::codec::field("email", &AccountMembers::email, kInPlace).defaulted(),
                                        core::codec::field("name", &AccountMembers::name, kInPlace).defaulted());

// A text member trimmed, of 1 to `max` bytes and without control
// characters.
std::optional<std::string> clean_member(const core::Json* value, std::size_t max) {
  const std::string* text = text_in_place(value);
  if (text == nullptr) return std::nullopt;
  // The limit applies to the trimmed text and counts bytes: "  ab  " passes a limit of 2, while
  // two letters of two bytes each do not. Text that is too long is refused, not shortened.
  const std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty() || trimmed.size() > max || core::has_control(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

// Looks at the entry itself, so a symbolic link counts as present even when its target is gone.
// Errors other than ENOENT also count as present, so a path that cannot be examined is not taken
// for a free one.
bool exists_unfollowed(const std::filesystem::path& path) {
  struct stat seen {};
  return ::lstat(path.c_str(), &seen) == 0 || errno != ENOENT;
}

// Used for clean-up on paths that already have a result to report, so an error here is dropped and
// does not replace it.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Returns the journal's own set, so an insert through the result changes the journal.
std::set<core::Uuid>& imported_set(Journal& journal, AccountProvider provider) {
  return provider == AccountProvider::ClaudeCode ? journal.imported_accounts.claude : journal.imported_accounts.codex;
}

// The folders of one account's home, or none when the manager has no store.
struct HomeFolders {
  std::filesystem::path staging_root;
  std::filesystem::path staged;
  std::filesystem::path final_home;
};
// Derives the folders from the store's root and the account id, which keeps the staged and final
// homes of different accounts apart. Also returns none when the provider has no account manager at
// all.
std::optional<HomeFolders> home_folders(const AccountsProvider& provider, const core::Uuid& id) {
  if (!provider.accounts || !provider.accounts->store()) return std::nullopt;
  const std::filesystem::path& root = provider.accounts->store()->root();
  const std::string name = id.to_string();
  return HomeFolders{.staging_root = root / kStagingFolderName,
                     .staged = root / kStagingFolderName / name,
                     .final_home = root / "homes" / name};
}

// Steps 6 to 8 of an account: its home staged and moved into place where
// it has none yet.
boost::asio::awaitable<HomeState> prepare_home(std::shared_ptr<const profile::ProfileContext> context,
                                               AccountsProvider provider, core::Uuid id) {
  const std::optional<HomeFolders> folders = home_folders(provider, id);
  // A home already in place is left untouched, and the account is still imported afterwards.
  if (!folders || exists_unfollowed(folders->final_home)) co_return HomeState::None;
  auto copying = core::run_blocking(
      *context->pool, [id, folders = *folders] { return copy_home(id, folders.staging_root, folders.staged); });
  auto copied = co_await std::move(copying);
  // Two things can fail: the pool may not run the job, or the copy itself may end in an error.
  // Either way whatever was staged is removed.
  if (!copied || !*copied) {
    remove_quietly(folders->staged);
    // The inner error exists only if the job ran, so `copied` is tested first; a job that did not
    // run counts as a plain failure.
    const bool space = copied && copied->error() == CopyFailure::NoSpace;
    co_return space ? HomeState::CopyFailedForSpace : HomeState::CopyFailed;
  }
  // False from copy_home means nothing was staged, so there is nothing to activate.
  if (!**copied) co_return HomeState::None;
  auto activating = provider.accounts->on_store<bool>(
      [id, staged = folders->staged](agents::provider_accounts::RegistryStore& store) {
        return store.activate_legacy_home(id, staged);
      });
  auto activated = co_await std::move(activating);
  // Covers both a failed store call and a store that answers false; the staged folder would
  // otherwise be left behind.
  if (!activated || !*activated) remove_quietly(folders->staged);
  co_return HomeState::None;
}

// Without an account manager this gives a storage error instead of following a null pointer, and
// migrate_account turns that error into a reason like any other.
boost::asio::awaitable<std::expected<bool, agents::provider_accounts::AccountError>> import_account(
    AccountsProvider provider, agents::provider_accounts::LegacyAccount account) {
  if (!provider.accounts) co_return std::unexpected(agents::provider_accounts::storage_error(provider.kind));
  auto importing = provider.accounts->on_store<bool>(
      [account = std::move(account)](agents::provider_accounts::RegistryStore& store) {
        return store.import_legacy(account);
      });
  co_return co_await std::move(importing);
}

// Counts what one account element became.
void count_account(const AccountConversion& converted, Journal& journal, AccountProvider provider,
                   std::set<core::Uuid>& imported, Tally& tally) {
  // A skipped element ends here, so its id enters neither set and the bindings step does not see
  // it as imported.
  if (const auto* skipped = std::get_if<MigrationReason>(&converted)) {
    tally.skip(*skipped);
    return;
  }
  const ImportedAccount& account = std::get<ImportedAccount>(converted);
  // Two records with different reach: `imported` covers this registry in this run and goes to the
  // bindings step, while the journal's set is the one that stays with the journal.
  imported.insert(account.id);
  imported_set(journal, provider).insert(account.id);
  tally.add_migrated();
  tally.note(Reason::SignInRequired);
  if (account.home != HomeState::None) tally.note(Reason::HomeNotCopied);
  // Added on top of the note above, so a copy that ran out of space gives both HomeNotCopied and
  // NotEnoughSpace.
  if (account.home == HomeState::CopyFailedForSpace) tally.note(Reason::NotEnoughSpace);
}

// Fixes the order in which the registries are read and carried.
constexpr std::array<AccountProvider, 2> kProviders{AccountProvider::ClaudeCode, AccountProvider::Codex};

// The manager may be null here; home_folders and import_account each test for that.
AccountsProvider provider_of(const profile::ProfileContext& context, AccountProvider kind) {
  if (kind == AccountProvider::ClaudeCode) return {.kind = kind, .accounts = context.claude_accounts};
  return {.kind = kind, .accounts = context.codex_accounts};
}

}  // namespace

std::string_view registry_file_name(AccountProvider provider) {
  return provider == AccountProvider::ClaudeCode ? "claude-accounts.json" : "codex-accounts.json";
}

RegistryParts registry_parts(const core::Json& registry) { return in_place_members(kRegistryParts, registry); }

// An account id that is not a UUID leaves `account` empty without affecting the other member.
// own_sign_in needs the value true itself; a missing or different value counts as false.
RegistryBinding registry_binding(const core::Json& binding) {
  const BindingMembers members = in_place_members(kBindingMembers, binding);
  const core::Json* external = members.external_checkpoint;
  return {.account = uuid_in(members.account_id), .own_sign_in = external != nullptr && *external == true};
}

// The result points into `policy` and is null when there is no "primary".
const core::Json* policy_primary(const core::Json& policy) { return in_place_members(kPolicyMembers, policy).primary; }

// Values that are not text and text that is not a UUID both come out as nullopt, so callers have a
// single case to handle.
std::optional<core::Uuid> uuid_in(const core::Json* value) {
  const std::string* text = text_in_place(value);
  if (text == nullptr) return std::nullopt;
  return core::Uuid::parse(*text);
}

// Sorts by key before cutting, so which members survive depends on their names and not on their
// order in the file: with a limit of 2, members c, a, b give a and b. A missing value or one that
// is not an object gives an empty list. The pointers lead into `object`.
std::vector<std::pair<std::string, const core::Json*>> sorted_members(const core::Json* object, std::size_t limit) {
  std::vector<std::pair<std::string, const core::Json*>> members;
  if (object == nullptr || !object->is_object()) return members;
  for (auto member = object->begin(); member != object->end(); ++member) members.emplace_back(member.key(), &*member);
  std::ranges::sort(members, {}, &std::pair<std::string, const core::Json*>::first);
  if (members.size() > limit) members.resize(limit);
  return members;
}

std::expected<std::optional<core::SecretText>, MigrationReason> read_registry(const std::filesystem::path& folder,
                                                                              AccountProvider provider) {
  const std::filesystem::path file = folder / registry_file_name(provider);
  // A refused file is an error, while a missing one is an empty optional; migrate_managed_accounts
  // treats only the second as nothing to import.
  auto opened = preflight_legacy_import_source(file, kMaxLegacySourceBytes);
  if (!opened) return std::unexpected(Reason::SourceUnreadable);
  if (!*opened) return std::optional<core::SecretText>();
  auto bytes = NativeLegacyImportSource::read(std::move(**opened), file);
  if (!bytes) return std::unexpected(Reason::SourceUnreadable);
  return std::optional<core::SecretText>(core::SecretText(std::move(*bytes)));
}

std::expected<bool, CopyFailure> copy_home(const core::Uuid&, const std::filesystem::path& staging_root,
                                           const std::filesystem::path& staged_home) {
  // Clears what an interrupted run may have left under the same id. A failure to remove it ends
  // the copy, since old contents would otherwise remain in the staged home.
  if (exists_unfollowed(staged_home)) {
    std::error_code error;
    std::filesystem::remove_all(staged_home, error);
    if (error) return std::unexpected(CopyFailure::Plain);
  }
  if (!core::create_private_directories(staging_root)) return std::unexpected(CopyFailure::Plain);
  // The folder may have existed before, with other permissions, so it is hardened even though it
  // was just requested as private.
  if (!core::harden_private_path(staging_root, core::PathKind::Directory, core::MissingPolicy::Refuse)) {
    return std::unexpected(CopyFailure::Plain);
  }
  // The older application's homes cannot be read on this platform.
  return false;
}

// A chat counts as carried if it is found in the thread store or, failing that, in the archive. A
// lookup that fails counts as not found, so an error can only make an account look unused.
boost::asio::awaitable<bool> chat_carried(std::shared_ptr<const profile::ProfileContext> context, core::Uuid thread) {
  auto loading = persistence::load_chat_thread(context->persistence, thread);
  auto loaded = co_await std::move(loading);
  if (loaded && *loaded) co_return true;
  auto checking = persistence::archived_chat_exists(context->persistence, thread);
  auto shelved = co_await std::move(checking);
  co_return shelved.value_or(false);
}

// Collects the accounts that a carried chat or a policy refers to. migrate_account uses the set to
// decide about accounts without a usable email, which are imported only if they are in it.
boost::asio::awaitable<std::set<core::Uuid>> accounts_in_use(std::shared_ptr<const profile::ProfileContext> context,
                                                             std::shared_ptr<const core::Json> registry) {
  std::set<core::Uuid> in_use;
  const RegistryParts parts = registry_parts(*registry);
  for (const auto& [key, value] : sorted_members(parts.bindings, kMaxRegistryEntries)) {
    const auto thread = core::Uuid::parse(key);
    const RegistryBinding binding = registry_binding(*value);
    // These tests come before the chat lookup, which reads the database: one carried chat is
    // enough, so further bindings of the same account are passed over.
    if (!thread || !binding.account || in_use.contains(*binding.account)) continue;
    if (binding.own_sign_in) continue;
    auto asking = chat_carried(context, *thread);
    if (co_await std::move(asking)) in_use.insert(*binding.account);
  }
  // An account named as a policy's primary counts as used without any chat being looked up.
  for (const auto& [key, value] : sorted_members(parts.policies, kMaxRegistryEntries)) {
    if (const auto account = uuid_in(policy_primary(*value))) in_use.insert(*account);
  }
  co_return in_use;
}

// Converts one account element into an imported account or the reason it was skipped. The element
// is taken by value because `members` points into it and must stay valid across the awaits below.
boost::asio::awaitable<AccountConversion> migrate_account(std::shared_ptr<const profile::ProfileContext> context,
                                                          AccountsProvider provider, core::Json element,
                                                          std::size_t position, std::set<core::Uuid> in_use) {
  const AccountMembers members = in_place_members(kAccountMembers, element);
  const auto id = uuid_in(members.id);
  // The nil UUID parses without error, so it needs a test of its own.
  if (!id || id->is_nil()) co_return Reason::SourceInvalid;
  std::optional<std::string> email = clean_member(members.email, kMaxAccountEmailBytes);
  // Being in use outweighs a missing email: such an account is still imported, with the email left
  // empty.
  if (!email && !in_use.contains(*id)) co_return Reason::AccountNeverSignedIn;
  // The fallback uses the element's place in the list, counted from one and including skipped
  // elements: the third element, at position 2, becomes "Codex 3" for that provider.
  std::string name = clean_member(members.name, kMaxAccountNameBytes)
                         .value_or(fmt::format(
                             "{} {}", provider.kind == AccountProvider::ClaudeCode ? "Claude" : "Codex", position + 1));
  // A home that could not be copied does not stop the import; the state is carried along and
  // becomes a note in count_account.
  auto preparing = prepare_home(context, provider, *id);
  const HomeState home = co_await std::move(preparing);
  auto importing = import_account(provider, {.id = *id, .name = std::move(name), .email = std::move(email)});
  auto imported = co_await std::move(importing);
  // Only an error is a failure. The bool inside is not looked at, so the account counts as
  // imported whichever value the store returns.
  if (!imported) {
    // The store refuses a 65th account as an invalid request; the record
    // itself was checked above.
    co_return imported.error().kind == AccountErrorKind::InvalidRequest ? Reason::AccountLimit
                                                                        : Reason::TargetUnavailable;
  }
  co_return ImportedAccount{.id = *id, .home = home};
}

boost::asio::awaitable<void> carry_registry(std::shared_ptr<const profile::ProfileContext> context,
                                            AccountsProvider provider, std::shared_ptr<const core::Json> registry,
                                            Journal& journal, Tally& tally) {
  // Worked out once for the whole registry, before the first account, because every element is
  // judged against the same set.
  auto finding = accounts_in_use(context, registry);
  const std::set<core::Uuid> in_use = co_await std::move(finding);
  std::set<core::Uuid> imported;
  const core::Json* accounts = registry_parts(*registry).accounts;
  if (accounts != nullptr && accounts->is_array()) {
    for (std::size_t position = 0; position < accounts->size(); ++position) {
      // The limit applies to the position in the list, so elements skipped earlier use up places
      // too. Those beyond it are not converted, but each is counted as a skip.
      if (position >= kMaxCarriedAccounts) {
        count_account(Reason::AccountLimit, journal, provider.kind, imported, tally);
        continue;
      }
      auto converting = migrate_account(context, provider, (*accounts)[position], position, in_use);
      const AccountConversion converted = co_await std::move(converting);
      count_account(converted, journal, provider.kind, imported, tally);
    }
  }
  // Runs last because it needs the complete set of imported ids. It also runs when "accounts" is
  // missing or not an array, then with an empty set.
  auto binding = migrate_bindings(provider, registry, context, journal, tally, std::move(imported));
  co_await std::move(binding);
}

boost::asio::awaitable<ItemOutcome> migrate_managed_accounts(std::shared_ptr<LegacySwiftMigration> service,
                                                             std::shared_ptr<const profile::ProfileContext> context,
                                                             Journal& journal) {
  Tally tally;
  bool seen = false;
  for (AccountProvider kind : kProviders) {
    // Without a source folder the loop ends with `seen` still false, which leads to NotPresent.
    if (!service->source()) break;
    auto reading =
        core::run_blocking(*context->pool, [folder = *service->source(), kind] { return read_registry(folder, kind); });
    auto read = co_await std::move(reading);
    // The file is missing: the provider is passed over without a note and does not count as seen.
    if (read && *read && !**read) continue;
    // Set before the errors are sorted out, so a registry that exists but cannot be used ends in a
    // tally with its reason and not in NotPresent.
    seen = true;
    if (!read || !*read) {
      // Two sources of failure: the reason from read_registry if the job ran, or TargetUnavailable
      // if the pool did not run it.
      tally.note(read ? read->error() : Reason::TargetUnavailable);
      continue;
    }
    core::SecretText bytes = std::move(***read);
    auto parsed = core::parse_json(bytes.reveal());
    // Wiped right after parsing and before the result is tested, so the raw text is dropped for a
    // broken registry as well.
    bytes.wipe();
    if (!parsed || !parsed->is_object()) {
      tally.note(Reason::SourceInvalid);
      continue;
    }
    auto carrying = carry_registry(context, provider_of(*context, kind),
                                   std::make_shared<const core::Json>(std::move(*parsed)), journal, tally);
    co_await std::move(carrying);
  }
  if (!seen) co_return Tally::with_status(ItemStatus::NotPresent);
  // Called once, after both providers are done, and also when a registry only produced notes. The
  // callback is optional.
  if (context->resume_waiting_routines) {
    auto resuming = context->resume_waiting_routines();
    co_await std::move(resuming);
  }
  co_return tally;
}

}  // namespace vz::import::legacy_swift_migration::homes
