/*
 * Builds text keys for sessions and scopes, and reads and edits the binding list and carried
 * scopes through them. record_binding erases and appends, so index order is age order, which lets
 * evict_bindings tell old from new by position alone. choose_account only reads the document:
 * candidate finds an answer, then the account is checked to be connected. Throughout, an empty
 * account is a stored answer, not a missing one.
 */
#include "agents/provider_accounts/account_bindings.hpp"

#include <algorithm>

namespace vz::agents::provider_accounts {

std::vector<std::string> scope_keys(std::optional<core::Uuid> agent, std::optional<core::Uuid> workspace) {
  std::vector<std::string> keys;
  if (agent) keys.push_back("agent:" + agent->to_string());
  if (workspace) keys.push_back("workspace:" + workspace->to_string());
  return keys;
}

std::string session_key(std::string_view kind, const core::Uuid& id) {
  std::string key(kind);
  key += ':';
  key += id.to_string();
  return key;
}

bool carry_scope(CarriedPolicies& carried, std::string key, std::optional<core::Uuid> account) {
  // The first value for a key stands, even when it is none: a later call with another account
  // changes nothing.
  if (carried.scopes.contains(key) || carried.scopes.size() >= kMaxScopes) return false;
  carried.scopes.emplace(std::move(key), account);
  return true;
}

void evict_bindings(std::vector<Binding>& bindings) {
  const std::size_t n = bindings.size();
  if (n <= kKeptBindings) return;
  std::size_t excess = n - kKeptBindings;
  // Cannot wrap, since n is above 4,096 here. With n = 4,097, excess is 1 and protected_from is
  // 2,049, so only indices 0 to 2,048 may lose an unbound entry in the loop.
  const std::size_t protected_from = n - kProtectedBindings;
  std::vector<Binding> kept;
  kept.reserve(kKeptBindings);
  for (std::size_t i = 0; i < n; ++i) {
    if (excess > 0 && i < protected_from && !bindings[i].second) {
      --excess;
      continue;
    }
    kept.push_back(std::move(bindings[i]));
  }
  // The oldest of any kind, never reaching the protected newest entries:
  // fewer than `excess` entries before them would mean n <= 4,096.
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(excess));
  bindings = std::move(kept);
}

void record_binding(std::vector<Binding>& bindings, std::string key, std::optional<core::Uuid> account) {
  const std::size_t n = bindings.size();
  auto found = std::find_if(bindings.begin(), bindings.end(), [&](const Binding& entry) { return entry.first == key; });
  if (found != bindings.end()) {
    const auto position = static_cast<std::size_t>(found - bindings.begin());
    // With n = 4,096, position 2,048 is the first that counts as recent; 2,047 is still old.
    const bool recent = position + kProtectedBindings >= n;
    if (recent && found->second == account) {
      // The list may have arrived over the limit, so it is trimmed even when the entry stays put.
      evict_bindings(bindings);
      return;
    }
    bindings.erase(found);
  }
  bindings.emplace_back(std::move(key), account);
  evict_bindings(bindings);
}

namespace {

std::optional<core::Uuid> candidate(const Document& document, std::string_view session, bool apply_defaults,
                                    const std::vector<std::string>& scopes) {
  for (const Binding& binding : document.bindings) {
    // A session bound to none returns here too, so no scope or default replaces that choice.
    if (binding.first == session) return binding.second;
  }
  if (!apply_defaults) return std::nullopt;
  if (!document.carried.scopes.empty()) {
    for (const std::string& scope : scopes) {
      auto carried = document.carried.scopes.find(scope);
      // A scope carried with none also ends the search, before the default is reached.
      if (carried != document.carried.scopes.end()) return carried->second;
    }
  }
  return document.default_account_id;
}

}  // namespace

std::expected<std::optional<core::Uuid>, AccountError> choose_account(AccountProvider provider,
                                                                      const Document& document,
                                                                      std::string_view session,
                                                                      bool apply_defaults,
                                                                      const std::vector<std::string>& scopes) {
  std::optional<core::Uuid> chosen = candidate(document, session, apply_defaults, scopes);
  if (chosen && !document.has_connected(*chosen)) return std::unexpected(unavailable_error(provider));
  return chosen;
}

}  // namespace vz::agents::provider_accounts
