#pragma once

// The Shopify adapter: each tool is one fixed GraphQL document of the Admin
// API (the embedded table, parsed once on first use), posted with
// variables built from the arguments to the shop's endpoint with the
// access token in "x-shopify-access-token" and no authorization header.
//
// One call, in order: the document (none: PolicyBlocked), the variables
// (shop_variables), the credential (shop_credentials), the headers, the
// URL, one POST. The answer: 401 or 403 AccountRejected, another status
// outside 2xx Unreachable; the body must be JSON without a non-empty
// "errors" array and with a "data" object (else InvalidResponse); the
// result carries "data" alone, with "isError" set when a member of "data"
// holds a non-empty "userErrors" array.
//
// Called only by `call` (rest_call.hpp), with validated arguments. The
// pure parts run on any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "libs/core/secret_text.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/rest/rest_context.hpp"

namespace vz::plugins::rest {

inline constexpr std::int64_t kShopifyDefaultPage = 10;
inline constexpr std::int64_t kShopifyPageCap = 25;
inline constexpr std::size_t kShopifyCursorLimit = 2'048;
inline constexpr std::int64_t kShopifyQuantityCap = 100;

// The GraphQL document of a tool, or none.
std::optional<std::string_view> shopify_document(std::string_view tool);

// The variables of a tool's document; `now_unix_ms` is the discount's
// start. InvalidRequest for a refused argument, PolicyBlocked for a tool
// without a rule.
std::expected<core::Json, PluginError> shop_variables(std::string_view tool, const core::Json& arguments,
                                                      std::int64_t now_unix_ms);

struct ShopCredentials {
  std::string_view domain;
  std::string_view token;
};

// "<shop>.myshopify.com:<Admin API token>", both parts referring into
// `key`; InvalidRequest for any other form (upper case is refused).
std::expected<ShopCredentials, PluginError> shop_credentials(std::string_view key);

// An answer judged as above.
std::expected<core::Json, PluginError> shopify_answer(const HttpResponse& response);

// RFC 3339 in UTC, with a fraction of a second only when there is one.
std::string rfc3339_utc(std::int64_t unix_ms);

boost::asio::awaitable<std::expected<core::Json, PluginError>> shopify(const RestContext& context, std::string tool,
                                                                       core::Json arguments, core::SecretText key);

}  // namespace vz::plugins::rest
