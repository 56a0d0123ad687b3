/*
 * Decides whether a text, such as a command line, holds something shaped like a secret;
 * should_redact runs the checks in turn and stops at the first hit. Most checks go through
 * any_occurrence, which finds a fixed marker and lets a callback judge the characters around it.
 * The flag check instead cuts the text into words with WordCursor and remembers which tool was
 * named last. The checks that ignore case work on one lowered copy made by should_redact, so a
 * helper whose parameter is called lower must be given lower-case text.
 */
#include "domain/terminal_assist/command_redaction.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "libs/core/credential_shapes.hpp"

namespace vz::domain {

namespace {

// These classes compare with ASCII ranges directly, so the locale plays no part. Bytes from 0x80
// up, negative where char is signed, belong to none of them.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }
bool is_token(char c) { return is_word(c) || c == '-'; }
bool is_upper_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }
bool is_slack(char c) { return is_alnum(c) || c == '-'; }
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_redaction_digit(char c) { return c >= '0' && c <= '9'; }

using CharClass = bool (*)(char);

// A start at or beyond the end gives 0, so callers may pass a position just after a match without
// checking it first.
std::size_t run_length(std::string_view text, std::size_t from, CharClass in_class) {
  std::size_t end = from;
  while (end < text.size() && in_class(text[end])) ++end;
  return end - from;
}

// Changes ASCII letters only and keeps the length, so positions in the copy match positions in the
// source.
std::string lowered_copy(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Characters of source code and prose, most common first. A character not
// listed is taken as rarer than all of them.
constexpr std::string_view kCommonFirst = " etaoinsrlcdhu\nmpf_.gy01w2b-,v(k)=x\"/jqz:";

// The marker's character that ordinary text holds least often, and where it
// sits in the marker. Scanning for it stops at far fewer places than
// scanning for the marker's first letter, which is often a common one.
struct Anchor {
  char c;
  std::size_t offset;
};

// The marker must not be empty, as front() is read at once. On equal rank the earlier character
// stays. For "sk-" the k is listed later than both s and the hyphen, so the anchor is k at offset
// 1; for "eyJ" the unlisted J wins at offset 2.
Anchor rarest_of(std::string_view marker) {
  Anchor best{marker.front(), 0};
  std::size_t best_rank = 0;
  for (std::size_t i = 0; i < marker.size(); ++i) {
    const std::size_t listed = kCommonFirst.find(marker[i]);
    const std::size_t rank = listed == std::string_view::npos ? kCommonFirst.size() : listed;
    if (rank > best_rank) best = {marker[i], i}, best_rank = rank;
  }
  return best;
}

// Calls `fires` with the position just after each occurrence of `marker`,
// left to right, until it answers true. Every occurrence, overlapping ones
// too, is met once: each has its anchor at one fixed place.
template <typename Fires>
bool any_occurrence(std::string_view text, std::string_view marker, Fires fires) {
  const Anchor anchor = rarest_of(marker);
  // Starting at anchor.offset skips places where the marker would have to begin before the text,
  // and so keeps the subtraction below from wrapping. Moving on by one character, not by the
  // marker's length, is what finds overlapping occurrences.
  for (std::size_t found = text.find(anchor.c, anchor.offset); found != std::string_view::npos;
       found = text.find(anchor.c, found + 1)) {
    const std::size_t at = found - anchor.offset;
    // Near the end compare sees fewer characters than the marker has, so a cut-off marker is
    // unequal and nothing is read out of range.
    if (text.compare(at, marker.size(), marker) == 0 && fires(at, at + marker.size())) return true;
  }
  return false;
}

// The prefix may stand in the middle of a longer word, and a run longer than the minimum counts
// too.
bool prefix_with_run(std::string_view text, std::string_view prefix, CharClass in_class, std::size_t minimum) {
  return any_occurrence(text, prefix,
                        [&](std::size_t, std::size_t after) { return run_length(text, after, in_class) >= minimum; });
}

struct TokenPrefix {
  std::string_view prefix;
  CharClass run_class;
  // Counts the characters after the prefix, without the prefix itself.
  std::size_t minimum;
  bool boundary;  // skipped when glued to a token character before it
  bool digit;     // the run must hold a digit
};

// The "sk-" row asks for a digit because its run may contain hyphens: without that, a name like
// sk-some-long-component-name, with 24 characters after the prefix, would count as a key.
constexpr std::array<TokenPrefix, 19> kTokenPrefixes = {{
    {"sk-", is_token, 20, true, true},          {"ghp_", is_alnum, 36, false, false},
    {"ghs_", is_alnum, 36, false, false},       {"gho_", is_alnum, 36, false, false},
    {"ghu_", is_alnum, 36, false, false},       {"ghr_", is_alnum, 36, false, false},
    {"github_pat_", is_word, 22, false, false}, {"glpat-", is_token, 20, false, false},
    {"sk_live_", is_alnum, 16, false, false},   {"sk_test_", is_alnum, 16, false, false},
    {"rk_live_", is_alnum, 16, false, false},   {"rk_test_", is_alnum, 16, false, false},
    {"whsec_", is_alnum, 24, false, false},     {"AIza", is_token, 35, false, false},
    {"hf_", is_alnum, 30, true, false},         {"npm_", is_alnum, 36, true, false},
    {"pypi-", is_token, 50, true, false},       {"xai-", is_alnum, 40, true, false},
    {"ya29.", is_token, 20, true, false},
}};

bool has_table_token(std::string_view text) {
  for (const TokenPrefix& row : kTokenPrefixes) {
    // A false from the callback rejects one occurrence only; the search goes on to the next one in
    // the text, and then to the next row.
    const bool found = any_occurrence(text, row.prefix, [&](std::size_t at, std::size_t after) {
      // The word "task-" contains "sk-" at position 2, but the a before it is a token character,
      // so a row with boundary set passes over it. The test at > 0 keeps the look back inside the
      // text.
      if (row.boundary && at > 0 && is_token(text[at - 1])) return false;
      const std::size_t run = run_length(text, after, row.run_class);
      if (run < row.minimum) return false;
      // Looks for the digit in the whole measured run, not just in its first minimum characters.
      return !row.digit || std::any_of(text.begin() + after, text.begin() + after + run, is_redaction_digit);
    });
    if (found) return true;
  }
  return false;
}

// Looks for two parts joined by a dot, both beginning with "eyJ" and followed by at least 10 token
// characters. What comes after the second part is not examined.
bool has_json_web_token(std::string_view text) {
  return any_occurrence(text, "eyJ", [&](std::size_t, std::size_t after) {
    const std::size_t first = run_length(text, after, is_token);
    const std::size_t dot = after + first;
    if (first < 10 || dot >= text.size() || text[dot] != '.') return false;
    // dot is below text.size() here, so dot + 1 is at most the size, which substr still accepts; a
    // larger start would throw.
    if (text.substr(dot + 1, 3) != "eyJ") return false;
    return run_length(text, dot + 4, is_token) >= 10;
  });
}

// The underscore is a token character, so after the two markers without one it counts towards the
// 16: "vllive_" needs 15 more characters.
bool has_house_key(std::string_view lower) {
  for (std::string_view marker : {"vl_live_", "vl_test_", "vllive", "vltest"}) {
    if (prefix_with_run(lower, marker, is_token, 16)) return true;
  }
  return false;
}

// Takes and returns an exclusive end. The result is 0 when nothing but white space comes before
// it.
std::size_t skip_white_backwards(std::string_view text, std::size_t end) {
  while (end > 0 && is_white(text[end - 1])) --end;
  return end;
}

bool has_bearer_value(std::string_view lower) {
  return any_occurrence(lower, "bearer", [&](std::size_t at, std::size_t after) {
    const std::size_t blanks = run_length(lower, after, is_blank);
    // At least one blank must follow the word. Forms such as "bearer=..." or "bearer: ..." are
    // left to has_secret_assignment, which lists the same word as a key.
    if (blanks == 0) return false;
    const std::size_t value = run_length(lower, after + blanks, [](char c) { return !is_white(c); });
    if (value >= 16) return true;
    if (value == 0) return false;
    // A short value counts only right after an Authorization header.
    const std::size_t colon_end = skip_white_backwards(lower, at);
    // In "authorization: bearer abc" the word starts at 15, colon_end is 14 and the colon is at
    // 13, so name_end becomes 13 and the header name fills 0 to 12. The lower limit of 2 leaves
    // room for the colon and something before it.
    if (colon_end < 2 || lower[colon_end - 1] != ':') return false;
    const std::size_t name_end = skip_white_backwards(lower, colon_end - 1);
    constexpr std::string_view kHeader = "authorization";
    // Compares only the end of what precedes the colon, so "proxy-authorization" matches as well.
    // The length test comes first because the subtraction would otherwise wrap.
    return name_end >= kHeader.size() && lower.substr(name_end - kHeader.size(), kHeader.size()) == kHeader;
  });
}

struct AssignmentKey {
  std::string_view key;
  bool suffix;  // may be followed by "-..." or "_..." (1 to 64 token characters)
};

constexpr std::array<AssignmentKey, 10> kAssignmentKeys = {{
    {"password", true},
    {"passwd", true},
    {"token", false},
    {"api_key", false},
    {"api-key", false},
    {"apikey", false},
    {"secret", true},
    {"bearer", false},
    {"private_key", false},
    {"private-key", false},
}};

// Looks for a key, an optional suffix, blanks, an equals sign or colon, blanks again, and then at
// least one character of value. The key may end a longer name, as in "db_password=x". For a key
// without suffix the separator has to follow directly or after blanks, so "token_count=5" does not
// match.
bool has_secret_assignment(std::string_view lower) {
  for (const AssignmentKey& entry : kAssignmentKeys) {
    const bool found = any_occurrence(lower, entry.key, [&](std::size_t, std::size_t after) {
      std::size_t at = after;
      if (entry.suffix && at < lower.size() && (lower[at] == '-' || lower[at] == '_')) {
        // The run starts on the separator itself, which therefore counts towards the 64. In
        // "password_old=x" it is 4 long and at lands on the equals sign.
        const std::size_t suffix = run_length(lower, at, is_token);
        if (suffix > 64) return false;
        at += suffix;
      }
      at += run_length(lower, at, is_blank);
      if (at >= lower.size() || (lower[at] != '=' && lower[at] != ':')) return false;
      ++at;
      at += run_length(lower, at, is_blank);
      // Blanks were skipped but line ends were not, so a value on the next line does not count. A
      // single character is enough.
      return at < lower.size() && !is_white(lower[at]);
    });
    if (found) return true;
  }
  return false;
}

// --- secret flags

enum class ToolGroup : std::uint8_t { None, MySql, MongoOrSshpass, Redis, SqlServer, Curl };

struct Tool {
  std::string_view name;
  ToolGroup group;
};

// tool_group compares lowered names of at most 16 characters and lets only certain first letters
// through. A new entry must be in lower case, fit that length and begin with one of those letters,
// or it will not be found.
constexpr std::array<Tool, 26> kTools = {{
    {"mysql", ToolGroup::MySql},
    {"mysqlsh", ToolGroup::MySql},
    {"mariadb", ToolGroup::MySql},
    {"mysqldump", ToolGroup::MySql},
    {"mysqlshow", ToolGroup::MySql},
    {"mysqlpump", ToolGroup::MySql},
    {"mysqladmin", ToolGroup::MySql},
    {"mysqlcheck", ToolGroup::MySql},
    {"mysqlimport", ToolGroup::MySql},
    {"mariadb-dump", ToolGroup::MySql},
    {"mariadb-admin", ToolGroup::MySql},
    {"mongo", ToolGroup::MongoOrSshpass},
    {"mongosh", ToolGroup::MongoOrSshpass},
    {"mongotop", ToolGroup::MongoOrSshpass},
    {"mongodump", ToolGroup::MongoOrSshpass},
    {"mongostat", ToolGroup::MongoOrSshpass},
    {"mongofiles", ToolGroup::MongoOrSshpass},
    {"mongoexport", ToolGroup::MongoOrSshpass},
    {"mongoimport", ToolGroup::MongoOrSshpass},
    {"mongorestore", ToolGroup::MongoOrSshpass},
    {"sshpass", ToolGroup::MongoOrSshpass},
    {"redis-cli", ToolGroup::Redis},
    {"valkey-cli", ToolGroup::Redis},
    {"bcp", ToolGroup::SqlServer},
    {"sqlcmd", ToolGroup::SqlServer},
    {"curl", ToolGroup::Curl},
}};

// Compared with the whole lowered option name, so entries must be in lower case, and a longer
// option such as "--token-file" is no match.
constexpr std::array<std::string_view, 18> kSecretLongOptions = {
    "--pass",          "--token",          "--passwd",
    "--apikey",        "--secret",         "--api-key",
    "--api_key",       "--password",       "--secret-key",
    "--auth-token",    "--access-token",   "--ftp-password",
    "--client-secret", "--refresh-token",  "--private-token",
    "--http-password", "--proxy-password", "--secret-access-key",
};

bool is_secret_long_option(std::string_view lower_name) {
  return std::find(kSecretLongOptions.begin(), kSecretLongOptions.end(), lower_name) != kSecretLongOptions.end();
}

constexpr bool is_operator(char c) { return c == '&' || c == '(' || c == ')' || c == ';' || c == '|'; }

// The length of a white-space character (ASCII or Unicode White_Space in
// UTF-8) at `at`, or 0.
std::size_t white_space_length(std::string_view text, std::size_t at) {
  // Reading past the end gives 0, so a multi-byte sequence cut off by the end of the text matches
  // none of the cases below.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned char c = byte(at);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c < 0xc2) return 0;
  // U+0085 and U+00A0. The three-byte cases below begin with U+1680.
  if (c == 0xc2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xa0)) return 2;
  if (c == 0xe1 && byte(at + 1) == 0x9a && byte(at + 2) == 0x80) return 3;
  if (c == 0xe2 && byte(at + 1) == 0x80) {
    const unsigned char last = byte(at + 2);
    // These last bytes stand for U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if ((last >= 0x80 && last <= 0x8a) || last == 0xa8 || last == 0xa9 || last == 0xaf) return 3;
  }
  if (c == 0xe2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9f) return 3;
  if (c == 0xe3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;
  return 0;
}

// The bytes that always continue a word: all but the operators, ASCII white
// space and the first bytes of Unicode white space.
constexpr std::array<bool, 256> kPlainWordBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) {
    // Must cover each first byte that white_space_length accepts, since ends_word_at does not look
    // further at a plain byte. The reverse need not hold: many ordinary characters also begin with
    // 0xe3, and for them ends_word_at asks white_space_length.
    const bool white_lead = c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0xc2 || (c >= 0xe1 && c <= 0xe3);
    plain[static_cast<std::size_t>(c)] = !white_lead && !is_operator(static_cast<char>(c));
  }
  return plain;
}();

// Whether a word stops at the byte at hand.
bool ends_word_at(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (kPlainWordBytes[c]) return false;
  return is_operator(static_cast<char>(c)) || white_space_length(text, at) > 0;
}

// The words of a command line one at a time: runs between white space, and
// each shell operator character as a word of its own.
class WordCursor {
 public:
  // Keeps a view and hands out views into it, so the text must outlive the cursor and its words.
  // Quotes have no meaning here: a quoted value with a space in it comes out as two words, with
  // the quote marks still on them.
  explicit WordCursor(std::string_view text) : text_(text) {}

  std::optional<std::string_view> next() {
    while (at_ < text_.size()) {
      if (const std::size_t white = white_space_length(text_, at_); white > 0) {
        at_ += white;
        continue;
      }
      const std::size_t start = at_;
      // Operators are returned one character at a time, so "&&" gives two words.
      if (is_operator(text_[at_])) return text_.substr(at_++, 1);
      while (at_ < text_.size() && !ends_word_at(text_, at_)) ++at_;
      // Never empty: the byte at start is neither white space nor an operator, so the loop above
      // has moved at least one byte on.
      return text_.substr(start, at_ - start);
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

ToolGroup tool_group(std::string_view word) {
  const auto slash = std::find_if(word.rbegin(), word.rend(), [](char c) { return c == '/' || c == '\\'; });
  // Drops everything up to and including the last slash or backslash. In "/usr/bin/mysql" the
  // distance is 9, which leaves "mysql"; without a slash it is 0.
  word.remove_prefix(static_cast<std::size_t>(word.rend() - slash));
  if (word.ends_with(".exe")) word.remove_suffix(4);
  // The upper limit is the size of the buffer below, which has to hold the whole name.
  if (word.empty() || word.size() > 16) return ToolGroup::None;
  const char first = static_cast<char>(word.front() | 0x20);  // lower case for letters
  // Every tool's name begins with one of these.
  if (first != 'b' && first != 'c' && first != 'm' && first != 'r' && first != 's' && first != 'v') {
    return ToolGroup::None;
  }
  std::array<char, 16> buffer{};
  std::transform(word.begin(), word.end(), buffer.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const std::string_view lower(buffer.data(), word.size());
  for (const Tool& tool : kTools) {
    if (tool.name.size() == lower.size() && tool.name.front() == first && tool.name == lower) return tool.group;
  }
  return ToolGroup::None;
}

// Handles both "--name=value" and "--name value". With an equals sign only the attached text is
// judged, and the next word plays no part.
bool long_option_fires(std::string_view word, std::string_view next, bool has_next) {
  const std::string lower = lowered_copy(word);
  const std::size_t equals = lower.find('=');
  if (equals != std::string::npos) {
    std::string_view value = std::string_view(lower).substr(equals + 1);
    // One opening double quote is dropped so that a variable behind it is still recognised: the
    // value "$PW" in quotes begins with a dollar sign after this and does not count.
    if (value.starts_with('"')) value.remove_prefix(1);
    return is_secret_long_option(std::string_view(lower).substr(0, equals)) && !value.empty() &&
           !value.starts_with('$');
  }
  return is_secret_long_option(lower) && has_next && is_literal_value(next);
}

// A password option that takes its value attached or as the next word.
bool short_option_fires(std::string_view word, std::string_view option, std::string_view next, bool has_next) {
  if (word == option) return has_next && is_literal_value(next);
  // The attached form fires on any tail, while the separate form above asks is_literal_value about
  // the next word.
  return word.size() > option.size() && word.starts_with(option);
}

bool curl_credential_fires(std::string_view word, std::string_view next, bool has_next) {
  std::string_view credential;
  bool found = false;
  // The size test below sends a bare "-u" to the second form, where the next word is the
  // credential. "--user" cannot be taken for an attached "-u", as its second character is a
  // hyphen.
  for (std::string_view attached : {"--user=", "--proxy-user=", "-u", "-U"}) {
    if (word.size() > attached.size() && word.starts_with(attached)) {
      credential = word.substr(attached.size());
      found = true;
      break;
    }
  }
  if (!found) {
    if (word != "-u" && word != "-U" && word != "--user" && word != "--proxy-user") return false;
    if (!has_next) return false;
    credential = next;
  }
  const std::size_t colon = credential.find(':');
  // Without a colon there is just a user name. The first colon separates, so a password may itself
  // contain colons.
  if (colon == std::string_view::npos) return false;
  std::string_view password = credential.substr(colon + 1);
  while (!password.empty() && (password.front() == '"' || password.front() == '\'')) password.remove_prefix(1);
  while (!password.empty() && (password.back() == '"' || password.back() == '\'')) password.remove_suffix(1);
  // Quotes have been stripped from both ends, so the quoted credential "ann:" leaves an empty
  // password and does not fire.
  return !password.empty();
}

bool group_rule_fires(ToolGroup group, std::string_view word, std::string_view next, bool has_next) {
  switch (group) {
    case ToolGroup::None:
      return false;
    case ToolGroup::MySql:
      // These clients take a password only when it is attached; after a bare -p they prompt, and
      // the next word is something else, such as a database name. Hence at least one character
      // after -p.
      return word.size() >= 3 && word.starts_with("-p");
    case ToolGroup::MongoOrSshpass:
      return short_option_fires(word, "-p", next, has_next);
    case ToolGroup::Redis:
      return short_option_fires(word, "-a", next, has_next);
    case ToolGroup::SqlServer:
      // Options are compared in the case they were typed, which keeps this -P apart from the -p of
      // the other groups.
      return short_option_fires(word, "-P", next, has_next);
    case ToolGroup::Curl:
      return curl_credential_fires(word, next, has_next);
  }
  return false;
}

}  // namespace

// Tells a written-out value from the next option, a redirection, a shell operator or a variable.
// "abc" in double quotes counts and "$PW" does not, because one opening double quote is looked
// through. A single quote is not, so '$x' counts, in line with shells expanding nothing inside
// single quotes.
bool is_literal_value(std::string_view value) {
  if (value.empty() || value.starts_with('-') || value.starts_with('<') || value.starts_with('>')) return false;
  if (value.size() == 1 && (is_operator(value[0]) || value[0] == '"')) return false;
  if (value.starts_with('"')) value.remove_prefix(1);
  return value.empty() || value.front() != '$';
}

bool has_slack_token(std::string_view text) {
  return any_occurrence(text, "xox", [&](std::size_t, std::size_t after) {
    // The kind letter and the hyphen after it are both read below, so two characters must be left.
    if (after + 1 >= text.size()) return false;
    const char kind = text[after];
    if (kind != 'a' && kind != 'b' && kind != 'p' && kind != 'r' && kind != 's') return false;
    if (text[after + 1] != '-') return false;
    return run_length(text, after + 2, is_slack) >= 10;
  });
}

bool has_url_credentials(std::string_view text) {
  return any_occurrence(text, "://", [&](std::size_t, std::size_t after) {
    std::string_view authority = text.substr(after);
    // Ends the authority at white space, a quote, or the start of a path, query or fragment, so an
    // @ later in the address is not taken for the end of the credentials.
    const std::size_t end = authority.find_first_of(" \t\n\v\f\r\"'`#/?");
    if (end != std::string_view::npos) authority = authority.substr(0, end);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return false;
    const std::size_t colon = authority.find(':');
    // The last @ ends the credentials, so a password may contain one. In "ann:pw@host" the colon
    // is at 3 and the @ at 6, which fires; in "ann:@host" they are 1 apart and the password is
    // empty. A port, as in "ann@host:80", has its colon after the @.
    return colon != std::string_view::npos && colon < at && at - colon > 1;
  });
}

// Keeps one word of lookahead, since an option's value may be the next word. Long options count
// whatever the tool, while short ones depend on the group set by the tool named last.
bool has_secret_flag(std::string_view text) {
  WordCursor words(text);
  std::optional<std::string_view> next = words.next();
  ToolGroup group = ToolGroup::None;
  while (next) {
    const std::string_view word = *next;
    next = words.next();
    const bool has_next = next.has_value();
    const std::string_view following = next.value_or(std::string_view{});
    if (word.size() == 1 && is_operator(word[0])) {
      // A tool's options end with its command: in "mysql db | grep -pabc" the pipe clears the
      // group, so -pabc does not fire.
      group = ToolGroup::None;
      continue;
    }
    if (word.starts_with("--") && long_option_fires(word, following, has_next)) return true;
    // A tool is recognised at any position, not just first, so "sudo mysql -pabc" fires. The group
    // then holds until an operator or another tool.
    if (const ToolGroup named = tool_group(word); named != ToolGroup::None) {
      group = named;
      continue;
    }
    if (group_rule_fires(group, word, following, has_next)) return true;
  }
  return false;
}

bool should_redact(std::string_view text) {
  if (text.empty()) return false;
  if (core::contains_credential(text)) return true;
  // Catches keys that the "sk-" row of the table turns down because they have no digit or are
  // glued to a token character. In return the 20 characters must be letters and digits without a
  // hyphen or underscore.
  if (prefix_with_run(text, "sk-", is_alnum, 20)) return true;
  if (has_table_token(text)) return true;
  if (prefix_with_run(text, "AKIA", is_upper_alnum, 16) || prefix_with_run(text, "ASIA", is_upper_alnum, 16)) {
    return true;
  }
  if (has_json_web_token(text)) return true;
  // Made only once the checks above, which depend on case, have found nothing.
  const std::string lower = lowered_copy(text);
  if (has_house_key(lower) || has_bearer_value(lower) || has_secret_assignment(lower)) return true;
  // These get the text as typed: has_secret_flag tells -p from -P, and has_slack_token matches its
  // marker in lower case only.
  return has_slack_token(text) || has_url_credentials(text) || has_secret_flag(text);
}

}  // namespace vz::domain
