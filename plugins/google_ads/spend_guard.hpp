#pragma once

// The guard of the two Google Ads calls that can make an account spend
// more: every budget update (lowering counts too) and enabling a campaign.
//
// Whether a call enables a campaign is decided on the very status text
// that perform_call sends (set_status_value: Unicode white space trimmed,
// upper-cased in full), so no spelling of "enabled" can pass the guard as
// harmless and still enable the campaign.
//
// spend_context reads the affected budget with one GAQL search and checks
// the answer strictly; the approval prompt shows it. call (the entry of
// the REST dispatcher) refuses every spend-raising call before anything is
// sent; call_approved (the entry of the gateway) runs a call only when it is
// the approved one and, when it raises spend, was approved with a verified
// context. Every refusal is PolicyBlocked and sends nothing.
//
// No state between calls; `context` and `credential` outlive the awaited
// call. Pure parts: any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/approved_call.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/google_ads/google_ads.hpp"

namespace vz::plugins::google_ads {

bool requires_spend(std::string_view tool, const core::Json& arguments);

// The GAQL queries of the two spend-raising tools; the resource names have
// passed the resource-name rule, so they hold only digits and fixed text.
std::string budget_query(std::string_view budget_resource);
std::string campaign_query(std::string_view campaign_resource);

// None when the call needs no context (nothing is sent then).
boost::asio::awaitable<std::expected<std::optional<core::Json>, PluginError>> spend_context(
    const rest::RestContext& context, std::string tool, core::Json arguments, const Credential& credential);

// The spend context of a one-row answer of budget_query or campaign_query:
// {customerId, currency, currentDailyBudgetMicros, newDailyBudgetMicros,
// period, shared, referenceCount, campaign, budgetResource}.
JsonResult parse_spend_context(std::string_view tool, const core::Json& arguments, const core::Json& answer);

// An integer Google Ads sends as a JSON number or as a decimal string
// ("+5", "-3"; no white space).
std::optional<std::int64_t> vendor_integer(const core::Json& value);

boost::asio::awaitable<JsonResult> call(const rest::RestContext& context, std::string tool, core::Json arguments,
                                        const Credential& credential);

boost::asio::awaitable<JsonResult> call_approved(const rest::RestContext& context, const ApprovedCall& approved,
                                                 std::string tool, core::Json arguments, const Credential& credential);

}  // namespace vz::plugins::google_ads
