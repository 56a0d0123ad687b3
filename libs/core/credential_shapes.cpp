/*
 * Finds credentials in text by their shape alone and can replace them with a marker.
 * `credential_spans` makes a lower-cased copy of the text, lets five finders append byte ranges to
 * one list, and merges the list into sorted, separate spans; `redact_credentials` and
 * `contains_credential` rest on that result. The other public functions judge a single word or
 * line and share the same character classes, prefix table and helpers, but some of their
 * thresholds differ from those of the finders. No mutable state is kept between calls.
 */
#include "libs/core/credential_shapes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "libs/core/text/encoding.hpp"

namespace vz::core {
namespace {

// --- Character classes -------------------------------------------------------

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool token_char(char c) { return ascii_alnum(c) || c == '_' || c == '-'; }
bool base64url_or_dot(char c) { return token_char(c) || c == '.'; }
// Covers plain and URL-safe base64 as well as dotted tokens.
bool opaque_char(char c) {
  return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}
bool bearer_char(char c) { return opaque_char(c) || c == '~'; }
bool blank(char c) { return c == ' ' || c == '\t'; }
bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool assignment_name_char(char c) { return ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }

// Changes A-Z only and keeps the length, so an offset found in the lowered copy is valid in the
// original text too. The finders that search one and cut from the other depend on this.
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// True when an occurrence at `at` is not glued to a letter or digit before it.
bool starts_free(std::string_view text, std::size_t at) { return at == 0 || !ascii_alnum(text[at - 1]); }

// Counts the characters from `from` on that satisfy `pred`, stopping at the first that does not.
// Gives 0 when `from` is at or past the end, so callers need not check for that.
template <typename Pred>
std::size_t run_length(std::string_view text, std::size_t from, Pred pred) {
  std::size_t run = 0;
  while (from + run < text.size() && pred(text[from + run])) ++run;
  return run;
}

// --- Table -------------------------------------------------------------------

// The minimum tails follow the published formats, kept a little short of
// their real lengths so a token cut by a line wrap is still caught.
constexpr std::array<CredentialPrefix, 23> kCredentialPrefixes = {{
    {"sk-", TokenTail::Token, 20},          // OpenAI, Anthropic
    {"sk_", TokenTail::Token, 16},          // Stripe secret
    {"rk_", TokenTail::Token, 16},          // Stripe restricted
    {"pk_", TokenTail::Token, 16},          // Stripe publishable
    {"hf_", TokenTail::Alnum, 30},          // Hugging Face
    {"r8_", TokenTail::Alnum, 30},          // Replicate
    {"ghp_", TokenTail::Alnum, 36},         // GitHub classic personal access
    {"gho_", TokenTail::Alnum, 36},         // GitHub OAuth
    {"ghs_", TokenTail::Alnum, 36},         // GitHub server-to-server
    {"ghr_", TokenTail::Alnum, 36},         // GitHub refresh
    {"ghu_", TokenTail::Alnum, 36},         // GitHub user-to-server
    {"github_pat_", TokenTail::Token, 22},  // GitHub fine-grained
    {"glpat-", TokenTail::Token, 20},       // GitLab personal access
    {"xoxb-", TokenTail::Token, 10},        // Slack bot
    {"xoxp-", TokenTail::Token, 10},        // Slack user
    {"xoxa-", TokenTail::Token, 10},        // Slack legacy app
    {"xapp-", TokenTail::Token, 10},        // Slack app-level
    {"AKIA", TokenTail::AwsKeyId, 16},      // AWS long-term key id
    {"ASIA", TokenTail::AwsKeyId, 16},      // AWS temporary key id
    {"AIza", TokenTail::Token, 35},         // Google API key
    {"ya29.", TokenTail::Token, 20},        // Google OAuth access token
    {"npm_", TokenTail::Alnum, 36},         // npm
    {"pypi-", TokenTail::Token, 50},        // PyPI
}};

// Must stay lower-case, since they are looked up in a lowered name. They match anywhere in it:
// "API_KEY" and "keyboard" both contain "key".
constexpr std::array<std::string_view, 5> kSecretNameParts = {"key", "token", "secret", "password", "credential"};

// The four-character prefix and the 16 characters after it.
constexpr std::size_t kAwsKeyIdLength = 20;

// The AWS key id grammar at `at`: the prefix is already there.
bool aws_key_id_at(std::string_view text, std::size_t at) {
  // `at` must not lie past the end of `text`, or the subtraction would wrap around. The length
  // check also guarantees that the `substr` below is a full 20 characters.
  if (!starts_free(text, at) || text.size() - at < kAwsKeyIdLength) return false;
  const std::string_view key = text.substr(at, kAwsKeyIdLength);
  if (!std::all_of(key.begin(), key.end(), upper_or_digit)) return false;
  // A letter or digit right after the 20 characters means a longer word, not a key id. The end of
  // the text or a character such as a quote or comma is fine.
  return at + kAwsKeyIdLength == text.size() || !ascii_alnum(text[at + kAwsKeyIdLength]);
}

// Length of the vendor token that begins with `entry.prefix` at `at`, or 0.
std::size_t vendor_token_length(std::string_view text, std::size_t at, const CredentialPrefix& entry) {
  // Keeps ordinary words out: the "sk-" inside "task-list" follows a letter and is passed over.
  if (!starts_free(text, at)) return 0;
  const std::size_t tail_at = at + entry.prefix.size();
  std::size_t tail = 0;
  switch (entry.tail) {
    case TokenTail::AwsKeyId:
      // The length here is fixed, so the entry's `min_tail` plays no part.
      return aws_key_id_at(text, at) ? kAwsKeyIdLength : 0;
    case TokenTail::Token:
      tail = run_length(text, tail_at, token_char);
      break;
    case TokenTail::Alnum:
      tail = run_length(text, tail_at, ascii_alnum);
      break;
  }
  // The whole run is taken, not just the minimum: "ghp_" with 36 letters or digits gives 40, with
  // 35 it gives 0, and with 50 it gives 54.
  return tail >= entry.min_tail ? entry.prefix.size() + tail : 0;
}

// Offsets just after "<scheme><blanks>" for each standalone occurrence of the
// (lower-case) scheme in the lower-cased line.
template <typename F>
bool any_scheme_value(std::string_view lowered, std::string_view scheme, F&& value_ok) {
  // Goes on to later occurrences when one fails, so a line that first uses the scheme as a plain
  // word can still match further along.
  for (std::size_t at = lowered.find(scheme); at != std::string_view::npos; at = lowered.find(scheme, at + 1)) {
    if (!starts_free(lowered, at)) continue;
    std::size_t pos = at + scheme.size();
    if (pos >= lowered.size() || !blank(lowered[pos])) continue;
    while (pos < lowered.size() && blank(lowered[pos])) ++pos;
    // `pos` can equal the size of the line when only blanks follow the scheme, so `value_ok` has
    // to accept an offset at the end.
    if (value_ok(pos)) return true;
  }
  return false;
}

// Length of a Basic credential value at `pos`: padded base64 decoding to
// printable "user:password". 0 when the value is something else.
std::size_t basic_value_length(std::string_view text, std::size_t pos) {
  const std::size_t run =
      run_length(text, pos, [](char c) { return ascii_alnum(c) || c == '+' || c == '/' || c == '='; });
  const auto decoded = base64_decode(text.substr(pos, run), Base64Alphabet::Standard, Base64Padding::Required);
  // Three bytes is the shortest "u:p"; its encoding "dTpw" gives a length of 4.
  if (!decoded || decoded->size() < 3) return 0;
  // Control characters and DEL rule the value out. Bytes from 0x80 up pass, so names in UTF-8
  // count as printable.
  const bool printable =
      std::all_of(decoded->begin(), decoded->end(), [](std::uint8_t b) { return b >= 0x20 && b != 0x7F; });
  const bool has_colon = std::find(decoded->begin(), decoded->end(), std::uint8_t{':'}) != decoded->end();
  return printable && has_colon ? run : 0;
}

bool names_a_secret(std::string_view name) {
  const std::string lowered = ascii_lowered(name);
  return std::any_of(kSecretNameParts.begin(), kSecretNameParts.end(),
                     [&](std::string_view part) { return lowered.find(part) != std::string::npos; });
}

// --- Span finders --------------------------------------------------------------

using Spans = std::vector<CredentialSpan>;

void find_vendor_tokens(std::string_view text, Spans& spans) {
  for (const CredentialPrefix& entry : kCredentialPrefixes) {
    // The search resumes one character on, so a prefix inside a token already found may add a
    // nested span; `merged` absorbs it.
    for (std::size_t at = text.find(entry.prefix); at != std::string_view::npos; at = text.find(entry.prefix, at + 1)) {
      if (const std::size_t length = vendor_token_length(text, at, entry)) spans.push_back({at, at + length});
    }
  }
}

void find_json_web_tokens(std::string_view text, Spans& spans) {
  for (std::size_t at = text.find("eyJ"); at != std::string_view::npos; at = text.find("eyJ", at + 1)) {
    // Skips an "eyJ" in the middle of a word. The second part of a token often begins with "eyJ"
    // as well, and the dot before it stops it from being tried as a token of its own.
    if (at > 0 && base64url_or_dot(text[at - 1])) continue;
    std::string_view word = text.substr(at, run_length(text, at, base64url_or_dot));
    while (word.ends_with('.')) word.remove_suffix(1);  // a full stop after the token
    // `is_json_web_token` only counts the dots, so "eyJa..b" would pass it. An empty last part
    // needs no check: its dot was stripped above, which leaves one dot too few.
    const bool empty_part = word.find("..") != std::string_view::npos;
    if (is_json_web_token(word) && !empty_part) spans.push_back({at, at + word.size()});
  }
}

// From a BEGIN line whose label names a private key through the matching END
// line's closing dashes; the rest of the text when the END line is missing.
void find_private_key_blocks(std::string_view text, std::string_view lowered, Spans& spans) {
  constexpr std::string_view kBegin = "-----begin ";
  constexpr std::string_view kEnd = "-----end ";
  constexpr std::string_view kDashes = "-----";
  std::size_t at = lowered.find(kBegin);
  while (at != std::string_view::npos) {
    const std::size_t label_end = lowered.find(kDashes, at + kBegin.size());
    // The label starts at the BEGIN dashes themselves. Without closing dashes it is the whole rest
    // of the text, and the newline test below then normally rejects it.
    const std::string_view label =
        lowered.substr(at, label_end == std::string_view::npos ? lowered.npos : label_end - at);
    if (label.find("private key") == std::string_view::npos || label.find('\n') != std::string_view::npos) {
      at = lowered.find(kBegin, at + 1);
      continue;
    }
    // Stands unless a usable END line turns up, so a block that was cut off is covered to the end
    // of the text.
    std::size_t end = text.size();
    for (std::size_t e = lowered.find(kEnd, at); e != std::string_view::npos; e = lowered.find(kEnd, e + 1)) {
      const std::size_t close = lowered.find(kDashes, e + kEnd.size());
      if (close == std::string_view::npos) break;
      const std::string_view end_label = lowered.substr(e, close - e);
      // END lines of other kinds, such as a certificate's, are passed over. The wording need not
      // equal that of the BEGIN line: "RSA PRIVATE KEY" may be closed by "PRIVATE KEY".
      if (end_label.find("private key") != std::string_view::npos && end_label.find('\n') == std::string_view::npos) {
        end = close + kDashes.size();
        break;
      }
    }
    spans.push_back({at, end});
    // Resumes after the block, so a BEGIN line inside it opens no second span. A block that
    // reached the end of the text ends the search.
    at = end < text.size() ? lowered.find(kBegin, end) : std::string_view::npos;
  }
}

// True when "authorization:" (any case) ends just before `at`, blanks between.
bool after_authorization_header(std::string_view lowered, std::size_t at) {
  // For "Authorization: Bearer abc", `at` is 15; dropping the blank leaves "authorization:", which
  // matches.
  std::string_view before = lowered.substr(0, at);
  while (!before.empty() && blank(before.back())) before.remove_suffix(1);
  return before.ends_with("authorization:");
}

void find_authorization_values(std::string_view text, std::string_view lowered, Spans& spans) {
  // Outside an Authorization header a shorter value is taken for prose: in "the bearer of this"
  // the value would be "of", 2 characters. After the header a single character is enough.
  constexpr std::size_t kBearerMinimum = 16;
  for (std::string_view scheme : {std::string_view("bearer"), std::string_view("basic")}) {
    for (std::size_t at = lowered.find(scheme); at != std::string_view::npos; at = lowered.find(scheme, at + 1)) {
      std::size_t pos = at + scheme.size();
      if (!starts_free(lowered, at) || pos >= lowered.size() || !blank(lowered[pos])) continue;
      while (pos < lowered.size() && blank(lowered[pos])) ++pos;
      std::size_t length = 0;
      if (scheme == "basic") {
        // Reads the original text, since lowering would change what the base64 decodes to.
        length = basic_value_length(text, pos);
      } else {
        length = run_length(text, pos, bearer_char);
        if (length < kBearerMinimum && !after_authorization_header(lowered, at)) length = 0;
      }
      // The span covers the value alone, so the scheme's name stays readable after redaction.
      if (length > 0) spans.push_back({pos, pos + length});
    }
  }
}

// The value of NAME=value at the '=' at `eq`, when NAME names a secret.
std::optional<CredentialSpan> secret_assignment_value(std::string_view text, std::size_t eq) {
  // Walks back from the '=' over name characters. A blank before the '=' leaves the name empty, so
  // "key = x" gives nothing; the same holds for "!=" and "+=".
  std::size_t name_at = eq;
  while (name_at > 0 && assignment_name_char(text[name_at - 1])) --name_at;
  if (name_at == eq || !names_a_secret(text.substr(name_at, eq - name_at))) return std::nullopt;
  const std::size_t value_at = eq + 1;
  if (value_at >= text.size()) return std::nullopt;
  std::size_t value_end = value_at + run_length(text, value_at, [](char c) { return !white(c); });
  const char quote = text[value_at];
  // A quoted value runs through its closing quote, blanks and line breaks included; an unclosed
  // one runs to the end of the text. In PASSWORD="a b" the '=' is at 8, the quotes are at 9 and
  // 13, and the span is 9 to 14.
  if (quote == '"' || quote == '\'') {
    const std::size_t close = text.find(quote, value_at + 1);
    value_end = close == std::string_view::npos ? text.size() : close + 1;
  }
  // Happens when white space follows the '=' directly.
  if (value_end == value_at) return std::nullopt;
  return CredentialSpan{value_at, value_end};
}

void find_secret_assignments(std::string_view text, Spans& spans) {
  std::size_t eq = text.find('=');
  while (eq != std::string_view::npos) {
    // `run_end` is the first character after the whole run of '='. In "a==b" the run starts at 1
    // and `run_end` is 3, so it is not lone, and the search goes on from 3 without seeing the
    // second '=' as an assignment.
    const std::size_t run_end = text.find_first_not_of('=', eq);
    // A lone '=' assigns; "==" compares.
    const bool lone = (run_end == std::string_view::npos ? text.size() : run_end) == eq + 1;
    if (lone) {
      if (auto span = secret_assignment_value(text, eq)) spans.push_back(*span);
    }
    eq = run_end == std::string_view::npos ? run_end : text.find('=', run_end);
  }
}

// Returns the spans sorted and with gaps between them, which `redact_credentials` needs for its
// subtraction. Touching spans join as overlapping ones do: 0-5 and 5-9 become 0-9. A span nested
// in an earlier one must not shorten it, hence the `max`: 0-30 and 4-10 stay 0-30.
Spans merged(Spans spans) {
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
  Spans out;
  for (const CredentialSpan& span : spans) {
    if (!out.empty() && span.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, span.end);
    } else {
      out.push_back(span);
    }
  }
  return out;
}

}  // namespace

// The view stays valid for the whole run of the program, as the table is static.
std::span<const CredentialPrefix> credential_prefixes() { return kCredentialPrefixes; }

// Looser than the finder: the minimum tail is not checked, so "sk-1" qualifies here but yields no
// span. Only the AWS prefixes must be followed by a complete key id.
bool has_credential_prefix(std::string_view word) {
  return std::any_of(kCredentialPrefixes.begin(), kCredentialPrefixes.end(), [&](const CredentialPrefix& entry) {
    if (!word.starts_with(entry.prefix)) return false;
    return entry.tail != TokenTail::AwsKeyId || aws_key_id_at(word, 0);
  });
}

// `from` only sets where the search begins; the character before it still counts when deciding
// whether an id stands free.
bool contains_aws_access_key_id(std::string_view text, std::size_t from) {
  for (std::string_view prefix : {std::string_view("AKIA"), std::string_view("ASIA")}) {
    for (std::size_t at = text.find(prefix, from); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
      if (aws_key_id_at(text, at)) return true;
    }
  }
  return false;
}

// Tests the outer form only and decodes nothing; the parts may even be empty.
bool is_json_web_token(std::string_view word) {
  return word.starts_with("eyJ") && std::count(word.begin(), word.end(), '.') == 2 &&
         std::all_of(word.begin(), word.end(), base64url_or_dot);
}

// Broad by design of its test: a hex digest or a path of 32 characters without blanks fits as
// well. `credential_spans` does not use it.
bool is_opaque_token(std::string_view word) {
  return word.size() >= 32 && std::all_of(word.begin(), word.end(), opaque_char);
}

bool is_credential_shape(std::string_view word) {
  return has_credential_prefix(word) || contains_aws_access_key_id(word, 0) || is_json_web_token(word) ||
         is_opaque_token(word);
}

bool contains_bearer_pair(std::string_view line) {
  const std::string lowered = ascii_lowered(line);
  // The lowered copy is good enough to measure the value, because `bearer_char` accepts both
  // cases. The minimum is 20 here, with no exception for a header, against 16 in
  // `find_authorization_values`.
  return any_scheme_value(lowered, "bearer",
                          [&](std::size_t pos) { return run_length(lowered, pos, bearer_char) >= 20; });
}

bool contains_basic_pair(std::string_view line) {
  const std::string lowered = ascii_lowered(line);
  // The value as written: base64 is case-sensitive.
  return any_scheme_value(lowered, "basic", [&](std::size_t pos) { return basic_value_length(line, pos) > 0; });
}

bool is_secret_assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  // Both sides must be non-empty: "=x" and "key=" are refused.
  if (equals == std::string_view::npos || equals == 0 || equals + 1 >= word.size()) return false;
  std::string_view name = word.substr(0, equals);
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);  // "--api-key=..."
  const bool name_chars = !name.empty() && std::all_of(name.begin(), name.end(), assignment_name_char);
  return name_chars && names_a_secret(name);
}

bool is_private_key_armor(std::string_view line) {
  const std::string lowered = ascii_lowered(line);
  const std::size_t begin = lowered.find("-----begin ");
  // Looks for the opening line alone, so a key whose END line is on another line, or absent, is
  // still recognised.
  return begin != std::string::npos && lowered.find("private key", begin) != std::string::npos;
}

std::vector<CredentialSpan> credential_spans(std::string_view text) {
  const std::string lowered = ascii_lowered(text);
  Spans spans;
  // The finders may run in any order and may report the same bytes twice: for a vendor token
  // assigned to a secret name, two of them report it and the merge leaves one span.
  find_private_key_blocks(text, lowered, spans);
  find_vendor_tokens(text, spans);
  find_json_web_tokens(text, spans);
  find_authorization_values(text, lowered, spans);
  find_secret_assignments(text, spans);
  return merged(std::move(spans));
}

std::string redact_credentials(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  // End of the last span, from which the next plain stretch is copied. With the marker "***",
  // "token=abc def" has one span, 6 to 9, and becomes "token=*** def".
  std::size_t kept = 0;
  for (const CredentialSpan& span : credential_spans(text)) {
    out.append(text.substr(kept, span.begin - kept));
    out.append(marker);
    kept = span.end;
  }
  out.append(text.substr(kept));
  return out;
}

// Uses the same spans as `redact_credentials`, so when this is false redaction returns the text
// unchanged. A long opaque word with no known prefix, scheme or secret name does not count.
bool contains_credential(std::string_view text) { return !credential_spans(text).empty(); }

}  // namespace vz::core
