#pragma once

// The account registry document: everything one provider's registry knows
// about the user's accounts, stored whole as the single row of its database
// (registry_store.hpp). Both providers share the type and its JSON form;
// they differ only in how strictly a stored document is accepted: the
// Claude Code registry runs every check, the Codex registry the schema
// version, the counts and the carried policies only.
//
// Decoding refuses, in this order: a text over 4 MiB (before parsing); text
// that is not exactly one JSON object (white space aside); an unknown or
// repeated key in the document, an account or the carried policies; a
// missing required key; a 100,001st binding or a repeated binding key (a
// repeated scope key keeps its last value); a "schemaVersion" other than 1;
// more than 64 accounts; then the checks of the provider.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/provider_accounts/account_error.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents::provider_accounts {

inline constexpr std::size_t kMaxDocumentBytes = 4'194'304;
inline constexpr std::size_t kMaxAccounts = 64;
inline constexpr std::size_t kMaxBindings = 100'000;
inline constexpr std::size_t kMaxScopes = 4'096;
inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::size_t kMaxEmailBytes = 256;
inline constexpr std::size_t kMaxPlanBytes = 128;
inline constexpr std::size_t kMaxBindingKeyBytes = 256;

struct Account {
  core::Uuid id;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  bool connected = false;

  friend bool operator==(const Account&, const Account&) = default;
};

// A session key ("terminal:" or "chat:" and an id) and the account the
// session runs under (none: outside the managed accounts), oldest first.
using Binding = std::pair<std::string, std::optional<core::Uuid>>;

struct CarriedPolicies {
  // "agent:" or "workspace:" and a canonical UUID, in byte order.
  std::map<std::string, std::optional<core::Uuid>> scopes;
  std::optional<core::Uuid> pending_default;

  bool empty() const { return scopes.empty() && !pending_default; }
  // Whether the pending default or a scope's value names `id`.
  bool references(const core::Uuid& id) const;

  friend bool operator==(const CarriedPolicies&, const CarriedPolicies&) = default;
};

struct Document {
  std::uint16_t schema_version = 1;
  std::vector<Account> accounts;
  std::optional<core::Uuid> default_account_id;
  std::vector<Binding> bindings;
  CarriedPolicies carried;

  const Account* find(const core::Uuid& id) const;
  Account* find(const core::Uuid& id);
  // An account of the document whose connected flag is set.
  bool has_connected(const core::Uuid& id) const;

  friend bool operator==(const Document&, const Document&) = default;
};

// Why a stored text was refused, in lower-case words ("too many account
// bindings", "duplicate account binding", ...), for tests and logs; never
// shown to the user.
struct DocumentError {
  std::string reason;
};

// The stored text, or none when no row exists (the default document, after
// the same checks).
std::expected<Document, DocumentError> decode_document(AccountProvider provider,
                                                       std::optional<std::string_view> text);

// Compact JSON: keys in declaration order, "defaultAccountId" always,
// "carried" only when it holds a scope or a pending default.
std::string encode_document(const Document& document);

// "agent:" or "workspace:" followed by a non-nil UUID in canonical text.
bool valid_scope_key(std::string_view key);

// Any character in U+0000-U+001F or U+007F-U+009F (the text is UTF-8).
bool has_control_characters(std::string_view text);

}  // namespace vz::agents::provider_accounts
