/*
 * Turns the policy in force into the policy for one page. policy_for_page sorts the hashes by
 * kind, stamps nonces into the page text, then parses the policy, extends script-src and style-src
 * and writes it back as text. The page is edited in place and its nonces go into the returned
 * policy, so the two must be served together.
 */
#include "web/content_security_policy.hpp"

#include <algorithm>

#include "libs/core/crypto.hpp"

namespace vz::web {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_blank(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !is_blank(text[end])) ++end;
    // Trailing blanks leave end equal to at; the test keeps them from adding an empty word.
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// Replaces each occurrence of `placeholder` with its own nonce and returns
// the nonce sources in page order; nullopt when a nonce could not be drawn.
std::optional<std::vector<std::string>> stamp_nonces(std::string& page, std::string_view placeholder,
                                                     const NonceSource& next_nonce) {
  std::vector<std::string> sources;
  // Searching for an empty string succeeds at every position, even at the end of the text, so
  // without this return the loop would insert nonces forever.
  if (placeholder.empty()) return sources;
  for (std::size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
    std::optional<std::string> nonce = next_nonce();
    // Placeholders before this point are already replaced, so on failure the caller is left with a
    // half-stamped page.
    if (!nonce) return std::nullopt;
    page.replace(at, placeholder.size(), *nonce);
    // Continues behind the inserted nonce, so its text is never searched for the placeholder.
    at += nonce->size();
    sources.push_back("'nonce-" + *nonce + "'");
  }
  return sources;
}

// With nothing to add, the directive stays as it is, and a missing one is not created. Only the
// first directive of the given name is extended.
void extend(std::vector<CspDirective>& directives, std::string_view name, const std::vector<std::string>& nonces,
            const std::vector<std::string>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const CspDirective& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    // push_back may move the vector's storage, so the iterator is taken anew.
    it = std::prev(directives.end());
  }
  // A directive added just above is still empty and gets its 'self' here as well. For example,
  // 'unsafe-inline' with one nonce and one hash becomes 'self' 'unsafe-inline', then the nonce,
  // then the hash.
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.insert(it->sources.begin(), "'self'");
  }
  it->sources.insert(it->sources.end(), nonces.begin(), nonces.end());
  it->sources.insert(it->sources.end(), hashes.begin(), hashes.end());
}

}  // namespace

std::vector<CspDirective> parse_csp(std::string_view policy) {
  std::vector<CspDirective> out;
  std::size_t at = 0;
  // For "a;b" the pieces start at 0 and 2, and at = 4 ends the loop. A policy ending in ";" gives
  // one last empty piece, for which substr at size() is still valid.
  while (at <= policy.size()) {
    std::size_t end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    std::vector<std::string> words = split_blanks(policy.substr(at, end - at));
    if (!words.empty()) {
      CspDirective directive{std::move(words.front()), {}};
      directive.sources.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
      out.push_back(std::move(directive));
    }
    at = end + 1;
  }
  return out;
}

std::string serialize_csp(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const CspDirective& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const std::string& source : directive.sources) out += " " + source;
  }
  return out;
}

std::optional<std::string> secure_nonce() {
  auto nonce = core::random_hex(16);
  if (!nonce) return std::nullopt;
  return *nonce;
}

std::optional<std::string> policy_for_page(std::string_view policy, std::string& page,
                                           std::span<const CspHashSource> hashes, const NoncePlaceholders& placeholders,
                                           const NonceSource& next_nonce) {
  std::vector<std::string> script_hashes;
  std::vector<std::string> style_hashes;
  for (const CspHashSource& hash : hashes) {
    (hash.kind == CspHashKind::Script ? script_hashes : style_hashes).emplace_back(hash.source);
  }
  // Scripts draw their nonces before styles, whatever their order in the page; the numbered nonces
  // in the tests depend on this.
  auto script_nonces = stamp_nonces(page, placeholders.script, next_nonce);
  if (!script_nonces) return std::nullopt;
  auto style_nonces = stamp_nonces(page, placeholders.style, next_nonce);
  if (!style_nonces) return std::nullopt;

  std::vector<CspDirective> directives = parse_csp(policy);
  extend(directives, "script-src", *script_nonces, script_hashes);
  extend(directives, "style-src", *style_nonces, style_hashes);
  return serialize_csp(directives);
}

}  // namespace vz::web
