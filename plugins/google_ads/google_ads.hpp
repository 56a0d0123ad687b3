#pragma once

// The Google Ads adapter: eight tools, each checked and normalised, then
// sent as one request of the Google Ads REST API with the OAuth grant of
// the connection (bearer token, "developer-token", and "login-customer-id"
// when the call names a manager account).
//
// perform_call, in order (the first failure decides):
//   1. "googleads_list_customers" is a GET of the accessible accounts and
//      reads no other argument;
//   2. every other tool needs "customer_id" (InvalidRequest), then a tool
//      outside the eight is PolicyBlocked;
//   3. the tool's own checks build its path and body;
//   4. perform; the two query tools cut "results" to the row limit.
// Campaigns, ad groups and ads are always created PAUSED.
//
// perform: only the OAuth form with a developer token (else
// AccountRejected); 401 and 403 AccountRejected, another status outside
// 2xx Unreachable, a 2xx body that is not JSON InvalidResponse. Google's
// error bodies never leave this file. Response bodies are wiped.
//
// Nothing is sent when a check fails. No state between calls; `context`
// and `credential` outlive the awaited call. Pure parts: any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/rest/rest_context.hpp"
#include "plugins/store/connection_record.hpp"

namespace vz::plugins::google_ads {

inline constexpr std::int64_t kMaxMicros = 1'000'000'000'000;
inline constexpr std::int64_t kRowCap = 200;
inline constexpr std::int64_t kSearchRows = 25;
inline constexpr std::int64_t kCampaignListRows = 50;
inline constexpr std::size_t kQueryLimit = 4'000;
inline constexpr std::size_t kNameLimit = 128;
inline constexpr std::size_t kFinalUrlLimit = 2'000;

struct RestRequest {
  std::string path;                             // below "/v25/", without a leading slash
  std::optional<core::Json> body;               // none: a GET
  std::optional<core::Json> login_customer_id;  // the argument as given
};

using JsonResult = std::expected<core::Json, PluginError>;
using TextResult = std::expected<std::string, PluginError>;

boost::asio::awaitable<JsonResult> perform_call(const rest::RestContext& context, std::string tool,
                                                core::Json arguments, const Credential& credential);

boost::asio::awaitable<JsonResult> perform(const rest::RestContext& context, RestRequest request,
                                           const Credential& credential);

// A JSON integer that fits 64 signed bits; none for anything else.
std::optional<std::int64_t> json_int64(const core::Json& value);

// The ten digits of "customer_id" ("123-456-7890", trimmed).
TextResult customer_id(const core::Json& arguments);
// The ten digits of a login customer id given as text, untrimmed.
TextResult login_customer_digits(std::string_view given);

// The query with one LIMIT as its last word pair, clamped to 1..limit.
TextResult limited_query(std::string_view query, std::int64_t limit);

// The budget-and-campaign mutate of "googleads_create_campaign".
JsonResult campaign_create_body(const core::Json& arguments, std::string_view customer_resource);

// "amount_micros": an integer from 1 to kMaxMicros.
std::expected<std::int64_t, PluginError> amount(const core::Json& arguments);

// A list of ad text assets {"text": item as given}.
std::expected<std::vector<core::Json>, PluginError> ad_text(const core::Json& arguments, std::string_view key,
                                                            std::size_t minimum, std::size_t maximum,
                                                            std::size_t characters);

// "customers/<id>/campaigns/<digits>", from "campaign_resource_name" when the
// key is present, else from "campaign_id".
TextResult campaign(const core::Json& arguments, std::string_view customer);
// "customers/<id>/<kind>/<1 to 24 digits>", the trimmed text of `key`.
TextResult resource(const core::Json& arguments, std::string_view key, std::string_view customer,
                    std::string_view kind);
// The same rule on a text already read.
TextResult resource_text(std::string_view text, std::string_view customer, std::string_view kind);

// "status" of "googleads_set_status" as it is sent: the text argument
// upper-cased in full. The spend guard decides on this same value.
TextResult set_status_value(const core::Json& arguments);

}  // namespace vz::plugins::google_ads
