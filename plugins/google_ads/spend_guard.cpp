/*
 * Splits Google Ads calls into ones that can raise spend and ones that cannot, then blocks, checks
 * or forwards them. requires_spend makes that decision from the tool and arguments alone, and both
 * call and call_approved consult it before handing over to perform_call. spend_context does the
 * reading that precedes an approval: it validates the arguments, sends one search through perform
 * and gives the answer to parse_spend_context, which compares the row with the same arguments. The
 * only link between that reading and a later call_approved is the ApprovedCall passed in, with its
 * verified_spend flag.
 */
#include "plugins/google_ads/spend_guard.hpp"

#include <algorithm>
#include <charconv>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/rest/tool_arguments.hpp"

namespace vz::plugins::google_ads {
namespace {

using core::Json;
constexpr auto kBadAnswer = PluginError::InvalidResponse;
constexpr std::string_view kSetStatus = "googleads_set_status";
constexpr std::string_view kUpdateBudget = "googleads_update_budget";

// The status text is optional here: a refused one is refused by perform_call.
bool enables_campaign(const Json& arguments) {
  auto status = set_status_value(arguments);
  return status && *status == "ENABLED";
}

// The pointer looks into the given object, so it is valid only while that object lives unchanged.
// A member that is present but null gives a non-null pointer; only an absent key or a non-object
// gives nullptr.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

// Folds "absent" and "not a string" into one nullptr, so callers need a single check before they
// compare the text.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool currency_code(const std::string* code) {
  if (code == nullptr || code->size() != 3) return false;
  return std::all_of(code->begin(), code->end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

struct Budget {
  std::int64_t micros = 0;
  std::int64_t references = 0;
  bool shared = false;
  std::string resource;
};

// Steps 5 to 7: the budget member of the row.
std::expected<Budget, PluginError> read_budget(const Json& row, std::string_view customer) {
  const Json* budget = member(row, "campaignBudget");
  if (budget == nullptr || !budget->is_object()) return std::unexpected(kBadAnswer);
  const Json* micros = member(*budget, "amountMicros");
  const Json* references = member(*budget, "referenceCount");
  const Json* shared = member(*budget, "explicitlyShared");
  // The amounts may come as numbers or as decimal text, so "5000000" and 5000000 both end up as
  // the same integer here.
  const auto amount = micros ? vendor_integer(*micros) : std::nullopt;
  const auto count = references ? vendor_integer(*references) : std::nullopt;
  // An amount of 0 is refused while a reference count of 0 passes, and explicitlyShared must be a
  // real boolean: the text "false" is refused.
  if (!amount || *amount <= 0 || !count || *count < 0 || shared == nullptr || !shared->is_boolean())
    return std::unexpected(kBadAnswer);
  // Checked after the numbers, so a malformed amount is reported as a bad answer whatever the
  // period is. A period that is missing or not DAILY becomes PolicyBlocked, since the context
  // built later speaks of daily amounts.
  const std::string* period = text_member(*budget, "period");
  if (period == nullptr || *period != "DAILY") return std::unexpected(PluginError::PolicyBlocked);
  auto name = VZ_TRY(rest::text(*budget, "resourceName"));
  // A name that does not fit this customer fails with the error of resource_text, not with
  // kBadAnswer.
  auto checked = VZ_TRY(resource_text(name, customer, "campaignBudgets"));
  return Budget{*amount, *count, shared->get<bool>(), std::move(checked)};
}

// Step 8 for enabling: the row's campaign is the call's, ENABLED or PAUSED.
std::expected<Json, PluginError> row_campaign(const Json& row, const Json& arguments, std::string_view customer) {
  // The expected name is derived from the arguments again, so the row is measured against the call
  // and not against the query text.
  auto wanted = VZ_TRY(campaign(arguments, customer));
  const Json* found = member(row, "campaign");
  const std::string* name = found ? text_member(*found, "resourceName") : nullptr;
  const std::string* status = found ? text_member(*found, "status") : nullptr;
  // A campaign with another status, such as REMOVED, is a bad answer, so no context is built for
  // it.
  if (name == nullptr || *name != wanted || status == nullptr || (*status != "ENABLED" && *status != "PAUSED"))
    return std::unexpected(kBadAnswer);
  return *found;
}

}  // namespace

// A budget update counts without a look at its arguments, so even malformed ones cannot turn the
// answer to false. For a status change, a status that cannot be read counts as not enabling.
bool requires_spend(std::string_view tool, const Json& arguments) {
  if (tool == kUpdateBudget) return true;
  return tool == kSetStatus && enables_campaign(arguments);
}

// The name goes between the quotes without escaping, so callers must pass only a name that has
// been through the resource-name check, as spend_context does.
std::string budget_query(std::string_view budget_resource) {
  return "SELECT customer.id, customer.currency_code, campaign_budget.resource_name, campaign_budget.amount_micros, "
         "campaign_budget.period, campaign_budget.explicitly_shared, campaign_budget.reference_count FROM "
         "campaign_budget WHERE campaign_budget.resource_name = '" +
         std::string(budget_resource) + "' LIMIT 1";
}

std::string campaign_query(std::string_view campaign_resource) {
  return "SELECT customer.id, customer.currency_code, campaign.resource_name, campaign.status, "
         "campaign_budget.resource_name, campaign_budget.amount_micros, campaign_budget.period, "
         "campaign_budget.explicitly_shared, campaign_budget.reference_count FROM campaign WHERE "
         "campaign.resource_name = '" +
         std::string(campaign_resource) + "' LIMIT 1";
}

std::optional<std::int64_t> vendor_integer(const Json& value) {
  if (value.is_number()) return json_int64(value);
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  const bool signed_text = text.starts_with('+') || text.starts_with('-');
  const std::string_view digits = signed_text ? text.substr(1) : text;
  // Only one sign is stripped, so "+-5" fails on its second sign and "-" fails as empty; spaces,
  // points and exponents fail here too.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (text.starts_with('+')) text.remove_prefix(1);  // from_chars takes "-" only
  std::int64_t number = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
  // Catches overflow: "9223372036854775807" is read, while "9223372036854775808" gives an
  // out-of-range error and so no value.
  if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) return std::nullopt;
  return number;
}

JsonResult parse_spend_context(std::string_view tool, const Json& arguments, const Json& answer) {
  if (tool != kSetStatus && tool != kUpdateBudget) return std::unexpected(PluginError::PolicyBlocked);
  auto customer = customer_id(arguments);
  if (!customer) return std::unexpected(PluginError::InvalidRequest);
  const Json* results = member(answer, "results");
  // Exactly one row is accepted. With none there is nothing to show, and with two it would be
  // unclear which budget the call touches.
  if (results == nullptr || !results->is_array() || results->size() != 1) return std::unexpected(kBadAnswer);
  const Json& row = results->front();
  const Json* account = member(row, "customer");
  const std::string* id = account ? text_member(*account, "id") : nullptr;
  const std::string* currency = account ? text_member(*account, "currencyCode") : nullptr;
  // The id must be text equal to the normalised customer id, so a numeric 1234567890 is refused as
  // well.
  if (id == nullptr || *id != *customer || !currency_code(currency)) return std::unexpected(kBadAnswer);
  auto budget = VZ_TRY(read_budget(row, *customer));
  // Both start as null, so the member that does not apply to the tool still appears in the result,
  // as null.
  Json campaign_member = nullptr;
  Json new_micros = nullptr;
  if (tool == kSetStatus) {
    auto found = VZ_TRY(row_campaign(row, arguments, *customer));
    campaign_member = std::move(found);
  } else {
    auto wanted = VZ_TRY(resource(arguments, "budget_resource_name", *customer, "campaignBudgets"));
    // The query already filters by this name; comparing again keeps a row for budget 556 from
    // standing in for a call about 555.
    if (wanted != budget.resource) return std::unexpected(kBadAnswer);
    auto micros = VZ_TRY(amount(arguments));
    new_micros = micros;
  }
  return Json{{"customerId", *customer},
              {"currency", *currency},
              {"currentDailyBudgetMicros", budget.micros},
              {"newDailyBudgetMicros", std::move(new_micros)},
              {"period", "DAILY"},
              {"shared", budget.shared},
              {"referenceCount", budget.references},
              {"campaign", std::move(campaign_member)},
              {"budgetResource", budget.resource}};
}

boost::asio::awaitable<std::expected<std::optional<Json>, PluginError>> spend_context(const rest::RestContext& context,
                                                                                      std::string tool, Json arguments,
                                                                                      const Credential& credential) {
  if (tool == kSetStatus) {
    // Stricter than requires_spend: a status that is not text ends in InvalidRequest here instead
    // of passing as a call that needs no context.
    if (!rest::text(arguments, "status")) co_return std::unexpected(PluginError::InvalidRequest);
    if (!enables_campaign(arguments)) co_return std::nullopt;
  } else if (tool != kUpdateBudget) {
    co_return std::nullopt;
  }
  auto customer = customer_id(arguments);
  if (!customer) co_return std::unexpected(customer.error());
  std::string query;
  if (tool == kSetStatus) {
    auto name = campaign(arguments, *customer);
    if (!name) co_return std::unexpected(name.error());
    query = campaign_query(*name);
  } else {
    auto budget = resource(arguments, "budget_resource_name", *customer, "campaignBudgets");
    if (!budget) co_return std::unexpected(budget.error());
    // The amount is no part of the query, but checking it now stops a bad one before anything is
    // sent.
    if (auto micros = amount(arguments); !micros) co_return std::unexpected(micros.error());
    query = budget_query(*budget);
  }
  std::optional<Json> login;
  if (const Json* given = member(arguments, "login_customer_id")) login = *given;
  RestRequest request{"customers/" + *customer + "/googleAds:search", Json{{"query", std::move(query)}},
                      std::move(login)};
  auto sending = perform(context, std::move(request), credential);
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(answer.error());
  // The tool and arguments are still intact after the await because the coroutine holds its own
  // copies, and only the query and login were moved into the request.
  auto parsed = parse_spend_context(tool, arguments, *answer);
  if (!parsed) co_return std::unexpected(parsed.error());
  co_return std::optional<Json>(std::move(*parsed));
}

boost::asio::awaitable<JsonResult> call(const rest::RestContext& context, std::string tool, Json arguments,
                                        const Credential& credential) {
  if (requires_spend(tool, arguments)) co_return std::unexpected(PluginError::PolicyBlocked);
  co_return co_await perform_call(context, std::move(tool), std::move(arguments), credential);
}

boost::asio::awaitable<JsonResult> call_approved(const rest::RestContext& context, const ApprovedCall& approved,
                                                 std::string tool, Json arguments, const Credential& credential) {
  // The comparison has to come before the moves below, which empty the tool and arguments.
  const bool same = approved.matches(PluginId::GoogleAds, tool, arguments);
  // A verified context is demanded only when the call raises spend, so an approved pause runs
  // without one.
  if (!same || (requires_spend(tool, arguments) && !approved.verified_spend))
    co_return std::unexpected(PluginError::PolicyBlocked);
  co_return co_await perform_call(context, std::move(tool), std::move(arguments), credential);
}

}  // namespace vz::plugins::google_ads
