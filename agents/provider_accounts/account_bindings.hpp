#pragma once

// How a launch session comes to run under one of the user's accounts: the
// bindings that pin a session ("terminal:" or "chat:" and a UUID) to an
// account, or to none, once it was first resolved; the scopes carried over
// from the older application ("agent:" or "workspace:" and a UUID); and the
// choice between binding, carried scope and default account.
//
// Bindings are kept oldest first. After every record at most 4,096 remain;
// the newest 2,048 are never evicted, and a session resolved again with
// the same account is not moved while it is among them, so a busy session
// does not rewrite the registry on every launch.
//
// Pure functions on the registry document; any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/provider_accounts/account_error.hpp"
#include "agents/provider_accounts/registry_document.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents::provider_accounts {

inline constexpr std::size_t kKeptBindings = 4'096;
inline constexpr std::size_t kProtectedBindings = 2'048;

// "agent:<id>" when an agent is given, then "workspace:<id>".
std::vector<std::string> scope_keys(std::optional<core::Uuid> agent, std::optional<core::Uuid> workspace);

// "<kind>:<id>" with the id in canonical text.
std::string session_key(std::string_view kind, const core::Uuid& id);

// Adds a scope unless its key is carried already or 4,096 are held; true
// when it was added. The caller checks the key.
bool carry_scope(CarriedPolicies& carried, std::string key, std::optional<core::Uuid> account);

// Pins `key` to `account` at the newest end (see above), then evicts.
void record_binding(std::vector<Binding>& bindings, std::string key, std::optional<core::Uuid> account);
// Trims to 4,096: first the oldest unbound entries outside the newest
// 2,048, then the oldest of any kind.
void evict_bindings(std::vector<Binding>& bindings);

// The account a session runs under, chosen from the binding, else (with
// `apply_defaults`) the first carried scope among `scopes`, else the
// default; none: outside the managed accounts. A chosen account that is
// not connected is the account-unavailable error: there is no fallback.
std::expected<std::optional<core::Uuid>, AccountError> choose_account(AccountProvider provider,
                                                                      const Document& document,
                                                                      std::string_view session,
                                                                      bool apply_defaults,
                                                                      const std::vector<std::string>& scopes);

}  // namespace vz::agents::provider_accounts
