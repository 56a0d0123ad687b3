/*
 * Picks one JSON value out of mixed program output and turns it into an identity or one of two
 * errors. The search comes first, then the signed-in state, then the email and plan, and the size
 * limits last. Output that clearly names nobody as signed in gives the unavailable error, while
 * output that cannot be used gives the sign-in-failed one.
 */
#include "agents/provider_accounts/sign_in/claude_identity.hpp"

#include "agents/provider_accounts/registry_document.hpp"
#include "libs/core/json/json.hpp"

namespace vz::agents::provider_accounts {
namespace {

constexpr core::JsonLimits kOutputJson{
    .max_bytes = 16u * 1024u * 1024u, .max_depth = 64, .duplicates = core::DuplicateMembers::KeepLast};

// A JSON value starts with one of these; a log line that does not is not
// handed to the parser at all.
bool may_start_value(char first) {
  // Only the first character counts, so a log line such as "token read" passes and is left to the
  // parser to refuse.
  return std::string_view("{[\"-0123456789tfn").find(first) != std::string_view::npos;
}

std::optional<core::Json> parse_value(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || !may_start_value(text[first])) return std::nullopt;
  auto parsed = core::parse_json(text, kOutputJson);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The last line (with its line feed) that is one JSON value by itself, else
// the text from the first "{".
std::optional<core::Json> find_value(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t last = end - 1;  // the line's line feed, or its last byte
    // For "log\n{}\n" the end is 7 and the last byte 6; the line feed before it is at 3, so the
    // line starts at 4 and holds "{}\n". With last at 0, last - 1 would wrap round and search the
    // whole text, hence the check.
    const std::size_t previous = last == 0 ? std::string_view::npos : text.rfind('\n', last - 1);
    const std::size_t start = previous == std::string_view::npos ? 0 : previous + 1;
    if (auto value = parse_value(text.substr(start, end - start))) return value;
    end = start;
  }
  // Reached when an object is spread over lines, none of which parses alone.
  const std::size_t brace = text.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  return parse_value(text.substr(brace));
}

bool fits(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && !has_control_characters(text);
}

}  // namespace

std::expected<Identity, AccountError> parse_identity(std::string_view text) {
  const AccountError failed{AccountProvider::ClaudeCode, AccountErrorKind::SignInFailed};
  const AccountError unavailable = unavailable_error(AccountProvider::ClaudeCode);
  std::optional<core::Json> value = find_value(text);
  if (!value) return std::unexpected(failed);
  if (!value->is_object()) return std::unexpected(unavailable);
  const core::Json* logged_in = core::find_member(*value, "loggedIn");
  if (logged_in == nullptr || !logged_in->is_boolean() || !logged_in->get<bool>()) {
    return std::unexpected(unavailable);
  }
  const core::Json* method = core::find_member(*value, "authMethod");
  if (method != nullptr && method->is_string() && method->get_ref<const std::string&>() == "none") {
    return std::unexpected(unavailable);
  }
  const core::Json* email = core::find_member(*value, "email");
  // Only a missing "email" leads here; one that is present but not a string fails below.
  if (email == nullptr) email = core::find_member(*value, "emailAddress");
  if (email == nullptr || !email->is_string()) return std::unexpected(failed);
  Identity identity{.email = email->get<std::string>(), .plan = std::nullopt};
  for (std::string_view name : {"subscriptionType", "planType", "plan"}) {
    const core::Json* plan = core::find_member(*value, name);
    if (plan == nullptr) continue;
    if (plan->is_string()) identity.plan = plan->get<std::string>();
    // Stops at the first name present even when its value is no string:
    // {"subscriptionType":5,"plan":"pro"} gives no plan.
    break;
  }
  if (!fits(identity.email, 1, kMaxEmailBytes)) return std::unexpected(failed);
  // An empty plan is accepted, unlike an empty email.
  if (identity.plan && !fits(*identity.plan, 0, kMaxPlanBytes)) return std::unexpected(failed);
  return identity;
}

}  // namespace vz::agents::provider_accounts
