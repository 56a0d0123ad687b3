#pragma once

// Whether a piece of text, above all a shell command line, carries a
// credential. The command history never stores a line for which this answers
// true; it counts it instead. The answer is yes or no: nothing is masked.
//
// The shared credential table of libs/core (vendor tokens, JWTs, PEM blocks,
// Bearer/Basic values, secret-named assignments) answers first; the rules
// here add what only a command line shows: password options of database
// clients and curl, secret long options, assignments to keys such as
// "password_x" or "apikey", credentials inside URLs, and a few vendor
// prefixes the shared table does not hold.
//
// Pure functions over bytes with fixed tables and no regular expressions;
// any thread may call them.

#include <string_view>

namespace vz::domain {

bool should_redact(std::string_view text);

// The rules of `should_redact`, exposed for their tests.
bool has_slack_token(std::string_view text);
bool has_url_credentials(std::string_view text);
bool has_secret_flag(std::string_view text);
bool is_literal_value(std::string_view value);

}  // namespace vz::domain
