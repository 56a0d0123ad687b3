#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/asset_map.hpp"

// The content security policy that goes with every page the shell serves:
// the policy in force, extended with the page's script and style hashes and
// with a fresh nonce for every nonce placeholder in the page text.
namespace vz::web {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// Directives in their written order. Directive text is split at ";", sources
// at blanks; empty directives are dropped.
std::vector<CspDirective> parse_csp(std::string_view policy);
// "name source source; name source" (no trailing semicolon).
std::string serialize_csp(const std::vector<CspDirective>& directives);

struct NoncePlaceholders {
  std::string_view script;
  std::string_view style;
};

// Draws one nonce value; nullopt when no secure random source answers.
using NonceSource = std::function<std::optional<std::string>()>;

// 128 bits from the system's secure random source, as 32 lower-case hex
// digits (a valid nonce token). Any thread.
std::optional<std::string> secure_nonce();

// Replaces every placeholder occurrence in `page` with a nonce of its own and
// returns the policy text for the page: `policy` with script-src extended by
// 'self' (if missing), the script nonces and the script hashes, and style-src
// likewise with the style nonces and style hashes. A directive gains nothing
// when it has neither nonces nor hashes. nullopt when a nonce could not be
// drawn (the page must then not be served).
std::optional<std::string> policy_for_page(std::string_view policy, std::string& page,
                                           std::span<const CspHashSource> hashes, const NoncePlaceholders& placeholders,
                                           const NonceSource& next_nonce);

}  // namespace vz::web
