// The registry store's launch resolution and its imports of the older
// application's accounts (registry_store.hpp).

#include <cstdio>
#include <string>

#include "agents/provider_accounts/account_bindings.hpp"
#include "agents/provider_accounts/account_folders.hpp"
#include "agents/provider_accounts/claude_onboarding.hpp"
#include "agents/provider_accounts/registry_store.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::agents::provider_accounts {
namespace {

template <typename T>
using AccountResult = std::expected<T, AccountError>;

constexpr std::string_view kHomes = "homes";

AccountError invalid_request(AccountProvider provider) { return {provider, AccountErrorKind::InvalidRequest}; }

// The account's home as it is on disk, without creating anything and
// without taking the store's lock.
AccountResult<CodexHome> existing_home(const RegistryStore& store, const core::Uuid& account) {
  // Whatever the cause, a home that cannot be opened is reported as an unavailable account.
  auto home = CodexHome::create(store.root(), store.root() / kHomes / account.to_string());
  if (!home) return std::unexpected(unavailable_error(store.provider()));
  return std::move(*home);
}

// The limits are in bytes. Trimming serves only to refuse a blank name: the import stores the name
// with its outer spaces. An absent email is fine, an empty one is not.
bool valid_legacy_account(const LegacyAccount& account) {
  if (account.id.is_nil() || account.name.size() > kMaxNameBytes || has_control_characters(account.name)) return false;
  if (core::trim_white_space(account.name).empty()) return false;
  if (!account.email) return true;
  return !account.email->empty() && account.email->size() <= kMaxEmailBytes && !has_control_characters(*account.email);
}

// The path's components with empty ones (trailing or doubled separators)
// dropped.
std::vector<std::string> components(const std::filesystem::path& path) {
  // The root "/" is dropped as well: "/r//homes/x/" gives r, homes, x. The comparison is purely
  // textual, so links and ".." are not resolved.
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (!part.empty() && part != "/") parts.push_back(part.string());
  }
  return parts;
}

}  // namespace

// Chooses the account, checks its home and records the binding within one edit, so the choice and
// the record rest on the same document. A session that gets no account is recorded too, with an
// empty value.
AccountResult<std::optional<ResolvedAccount>> RegistryStore::resolve_account(std::string_view session, bool apply_defaults,
                                                                      const std::vector<std::string>& scopes) {
  std::optional<ResolvedAccount> resolved;
  VZ_TRY(edit([&](Document& document) -> AccountResult<void> {
    auto chosen = VZ_TRY(choose_account(provider(), document, session, apply_defaults, scopes));
    // A home that is gone would pin the session to launches that always
    // fail: nothing is recorded then.
    if (chosen) {
      auto home = VZ_TRY(existing_home(*this, *chosen));
      resolved = ResolvedAccount{.account = *chosen, .home = std::move(home)};
    }
    record_binding(document.bindings, std::string(session), chosen);
    return {};
  }));
  // Runs after the binding is recorded, and under the lock again. A failed preparation is only
  // logged and the launch goes on, but a failure to take the lock is returned.
  if (resolved && provider() == AccountProvider::ClaudeCode) {
    std::optional<OnboardingError> skipped;
    VZ_TRY(locked([&] {
      if (auto ready = prepare_onboarding(resolved->home.path()); !ready) skipped = ready.error();
    }));
    if (skipped) core::log_warn("claude_accounts.onboarding_skipped", {{"reason", to_log_name(*skipped)}});
  }
  return resolved;
}

// Makes the same choice as resolve_account but records no binding and does not look at the home,
// so it can name an account whose launch would then fail.
AccountResult<std::optional<Account>> RegistryStore::selected_account(std::string_view session, bool apply_defaults,
                                                               const std::vector<std::string>& scopes) {
  auto stored = VZ_TRY(read());
  if (!stored) return std::unexpected(storage_error(provider()));
  auto chosen = VZ_TRY(choose_account(provider(), *stored, session, apply_defaults, scopes));
  if (!chosen) return std::optional<Account>();
  // The result of find is dereferenced unchecked, so choose_account must return an id that is in
  // this same document.
  return std::optional<Account>(*stored->find(*chosen));
}

// Signed-out accounts are skipped. No match, a signed-out match and a missing home all end in the
// same unavailable error.
AccountResult<core::Uuid> RegistryStore::connected_account_for_home(const std::filesystem::path& home) {
  auto taken = VZ_TRY(snapshot());
  const std::vector<std::string> wanted = components(home);
  for (const Account& account : taken.accounts) {
    if (!account.connected) continue;
    // The path first; only the account it names has its home looked at.
    if (components(root() / kHomes / account.id.to_string()) != wanted) continue;
    if (existing_home(*this, account.id)) return account.id;
  }
  return std::unexpected(unavailable_error(provider()));
}

// Returns true only if the account was added. An id already present keeps its stored name and
// email, so the import can be repeated.
AccountResult<bool> RegistryStore::import_legacy(const LegacyAccount& account) {
  if (!valid_legacy_account(account)) return std::unexpected(invalid_request(provider()));
  bool added = false;
  VZ_TRY(edit([&](Document& document) -> AccountResult<void> {
    // Tested before the limit, so repeating an import into a registry that already holds 64
    // accounts gives false rather than an error.
    if (document.find(account.id) != nullptr) return {};
    if (document.accounts.size() >= kMaxAccounts) return std::unexpected(invalid_request(provider()));
    document.accounts.push_back(
        Account{.id = account.id, .name = account.name, .email = account.email, .plan = std::nullopt, .connected = false});
    added = true;
    return {};
  }));
  return added;
}

// With a scope, carries that scope's policy, where no account is a valid value. Without one, it
// imports the default account. A named account must already be in the document, so accounts are
// imported before policies.
AccountResult<bool> RegistryStore::import_legacy_policy(std::optional<std::string> scope, std::optional<core::Uuid> account) {
  if (scope && !valid_scope_key(*scope)) return std::unexpected(invalid_request(provider()));
  bool changed = false;
  VZ_TRY(edit([&](Document& document) -> AccountResult<void> {
    if (account && document.find(*account) == nullptr) return std::unexpected(unavailable_error(provider()));
    if (scope) {
      changed = carry_scope(document.carried, std::move(*scope), account);
      return {};
    }
    // An imported default only fills a gap: it replaces neither a default already set nor one that
    // is pending.
    if (!account || document.default_account_id || document.carried.pending_default) return {};
    // Claude Code refuses a stored default that is signed out, so such an account waits as the
    // pending default. That is the usual path after import_legacy, which adds accounts as not
    // connected.
    if (document.has_connected(*account)) {
      document.default_account_id = account;
    } else {
      document.carried.pending_default = account;
    }
    changed = true;
    return {};
  }));
  return changed;
}

// Returns true only if a binding was added. The account is checked first, so an unknown one is an
// error even when the session is already bound.
AccountResult<bool> RegistryStore::import_legacy_binding(std::string session, std::optional<core::Uuid> account) {
  if (session.empty() || session.size() > kMaxBindingKeyBytes || has_control_characters(session)) {
    return std::unexpected(invalid_request(provider()));
  }
  bool recorded = false;
  VZ_TRY(edit([&](Document& document) -> AccountResult<void> {
    if (account && document.find(*account) == nullptr) return std::unexpected(unavailable_error(provider()));
    // An existing binding wins over the imported one, even if its value is empty, because that too
    // records how the session ran.
    for (const Binding& binding : document.bindings) {
      if (binding.first == session) return {};
    }
    record_binding(document.bindings, std::move(session), account);
    recorded = true;
    return {};
  }));
  return recorded;
}

// Moves a staged Codex home to homes/<account id>. It works on folders only and leaves the
// registry document unread.
AccountResult<bool> RegistryStore::activate_legacy_home(const core::Uuid& account, const std::filesystem::path& staged) {
  if (provider() != AccountProvider::Codex) return std::unexpected(invalid_request(provider()));
  auto root_fd = open_folder(root());
  if (!root_fd) return std::unexpected(storage_error(provider()));
  // A "homes" that is a link is refused, a missing one made.
  auto homes = open_private_child(root_fd->get(), kHomes, Missing::Create);
  if (!homes) return std::unexpected(storage_error(provider()));
  const std::string target = account.to_string();
  // Needed before the rename, which could otherwise replace an empty folder of that name. With
  // false, the staged folder stays where it was.
  if (entry_exists(homes->get(), target)) return false;
  // The target is resolved against the opened "homes" folder, not by its path again. A rename
  // cannot cross file systems, so a folder staged on another one ends in a storage error.
  if (::renameat(AT_FDCWD, staged.c_str(), homes->get(), target.c_str()) != 0) {
    return std::unexpected(storage_error(provider()));
  }
  // Like every program home, it holds a sign-in: narrowed to this user.
  (void)open_private_child(homes->get(), target, Missing::Refuse);
  return true;
}

}  // namespace vz::agents::provider_accounts
