/*
 * Builds the approval dialog's message and turns the pressed button into a decision. approval_text
 * redacts and prints the arguments first, so a refusal comes before any of the message is put
 * together. When a spend context is given, spend_section adds a readable budget line above the raw
 * JSON of that context. Spend members that are missing or of the wrong type become placeholders,
 * not errors.
 */
#include "plugins/gateway/approval_text.hpp"

#include <cstdio>
#include <cstdlib>

#include "plugins/gateway/gateway_tools.hpp"

namespace vz::plugins::gateway {
namespace {

using core::Json;

// The pointer refers into the context, so it holds only while that object lives unchanged. A
// context that is not an object and a missing member both give null.
const Json* member(const Json& context, std::string_view name) {
  if (!context.is_object()) return nullptr;
  const auto found = context.find(name);
  return found == context.end() ? nullptr : &*found;
}

// A whole number that fits a signed 64-bit integer; none otherwise.
std::optional<std::int64_t> whole(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // A larger value would turn negative in the cast, so it counts as no number.
    if (number > std::uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::string compact_or_null(const Json* value) { return value == nullptr ? "null" : core::write_json(*value); }

std::string spend_section(const Json& spend) {
  const Json* currency_member = member(spend, "currency");
  const std::string currency = currency_member != nullptr && currency_member->is_string()
                                   ? currency_member->get<std::string>()
                                   : std::string("Unknown");
  // An unusable current amount shows as 0, while an unusable new amount drops the arrow: 2.5 and
  // "7" in EUR give just "EUR 0.000000".
  const std::int64_t current = whole(member(spend, "currentDailyBudgetMicros")).value_or(0);
  const auto next = whole(member(spend, "newDailyBudgetMicros"));
  std::string line = "Daily budget: " + micros_text(currency, current);
  if (next) line += " \u2192 " + micros_text(currency, *next);
  line += ". Shared: " + compact_or_null(member(spend, "shared"));
  line += ". Campaigns using this budget: " + compact_or_null(member(spend, "referenceCount")) + ".";
  return "\n" + line + "\nVerified spend context:\n" + core::write_json(spend) + "\n";
}

}  // namespace

std::string micros_text(std::string_view currency, std::int64_t micros) {
  const std::int64_t units = micros / 1'000'000;
  // The remainder keeps the sign of the amount: -1'500'000 gives units -1 and rest -500'000,
  // printed as "-1.500000".
  const std::int64_t rest = micros % 1'000'000;
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, "%06lld", static_cast<long long>(rest < 0 ? -rest : rest));
  // Zero units print without a minus, so -500'000 needs this sign to read "-0.500000".
  std::string sign = micros < 0 && units == 0 ? "-" : "";
  return std::string(currency) + " " + sign + std::to_string(units) + "." + fraction;
}

Outcome<std::string> approval_text(PluginId plugin, std::string_view account, std::string_view tool,
                                   const Json& arguments, policy::Risk risk, const std::optional<Json>& spend) {
  std::string shown;
  try {
    shown = core::write_json_pretty(redacted(arguments), 2);
  } catch (const std::exception&) {
    return std::unexpected(PluginError::InvalidRequest);
  }
  // The size is taken after redaction and indentation, so it measures the text the user would
  // read.
  if (shown.size() > kMaxApprovalArgumentBytes) return std::unexpected(PluginError::PolicyBlocked);
  std::string text;
  text.reserve(shown.size() + 256);
  text += "Allow this one ";
  text += plugin.name();
  text += " action?\nAccount: ";
  text += account;
  text += "\nTool: ";
  text += tool;
  text += "\nPermission: ";
  text += policy::name(risk);
  text += "\n";
  if (spend) text += spend_section(*spend);
  text += "\nArguments (untrusted agent input):\n";
  text += shown;
  return text;
}

Outcome<bool> approval_decision(const std::optional<std::string>& answer) {
  // The match is exact, and an empty answer equals neither label.
  if (answer == kAllowOnce) return false;
  if (answer == kAllowForSession) return true;
  return std::unexpected(PluginError::PolicyBlocked);
}

}  // namespace vz::plugins::gateway
