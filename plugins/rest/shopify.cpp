/*
 * Turns one Shopify tool call into a GraphQL POST and judges what comes back. The coroutine at the
 * end drives the rest: it looks up the tool's fixed document, has the arguments reshaped into that
 * document's variables, splits the key into domain and token, and sends the request only when each
 * of these steps succeeded. The builders return either finished JSON or a PluginError, and the
 * first error ends the call. The one piece of shared state is the table of documents, which does
 * not change once parsed, so the pure helpers can be used and tested without a network.
 */
#include "plugins/rest/shopify.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>

#include "libs/core/clock.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "plugins/catalog/tool.hpp"
#include "plugins/http/answer_codecs.hpp"
#include "plugins/http/event_stream.hpp"
#include "plugins/http/plugin_headers.hpp"
#include "plugins/rest/adapter_settings.hpp"
#include "plugins/rest/embedded_texts.hpp"
#include "plugins/rest/tool_arguments.hpp"

namespace vz::plugins::rest {
namespace {

using core::Json;
using Variables = std::expected<Json, PluginError>;
constexpr auto kBadShopRequest = PluginError::InvalidRequest;
constexpr std::size_t kShopNameLimit = 63;
constexpr std::size_t kAccessTokenLimit = 8'192;
constexpr std::array<std::string_view, 3> kProductStatuses = {"ACTIVE", "DRAFT", "ARCHIVED"};

// A function-local static is initialised once even when several threads arrive together. Text that
// does not parse, or is not an object, becomes an empty table, so each lookup then finds nothing
// and the call ends as PolicyBlocked instead of crashing.
const Json& documents() {
  static const Json parsed = [] {
    auto value = core::parse_json(data::shopify_queries_text());
    return value && value->is_object() ? std::move(*value) : Json::object();
  }();
  return parsed;
}

// The arguments read here besides the texts of rest::text; the arguments
// themselves are passed on as given. A percentage of another type than a
// number is taken as absent; the members kept as given are seen whatever
// their value, null included, and checked where they are used.
struct ShopArguments {
  std::optional<Json> first;
  std::optional<Json> after;
  std::optional<Json> description;
  std::optional<Json> status;
  std::optional<Json> delta;
  Lenient<double> percent;
  std::optional<Json> quantity;
  std::optional<Json> variant_id;
};

constexpr auto kShopArguments = core::codec::record<ShopArguments>(
    "ShopifyArguments", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("first", &ShopArguments::first, any_value()).defaulted(),
    core::codec::field("after", &ShopArguments::after, any_value()).defaulted(),
    core::codec::field("description", &ShopArguments::description, any_value()).defaulted(),
    core::codec::field("status", &ShopArguments::status, any_value()).defaulted(),
    core::codec::field("delta", &ShopArguments::delta, any_value()).defaulted(),
    core::codec::field("percent", &ShopArguments::percent, lenient(core::codec::Number{})).defaulted(),
    core::codec::field("quantity", &ShopArguments::quantity, any_value()).defaulted(),
    core::codec::field("variantId", &ShopArguments::variant_id, any_value()).defaulted());

// Gives typed copies of the members the builders inspect. The builders still start from the raw
// arguments where other members have to pass through.
ShopArguments shop_arguments_of(const Json& arguments) { return lenient_read(kShopArguments, arguments); }

// How many elements an array holds; a value of another type is none.
constexpr auto kItemCount = core::codec::custom<Lenient<std::size_t>>(
    [](const Json& value, const std::string&) -> std::expected<Lenient<std::size_t>, core::JsonError> {
      if (!value.is_array()) return Lenient<std::size_t>();
      return Lenient<std::size_t>(value.size());
    },
    [](const Lenient<std::size_t>&) { return Json(nullptr); });

// An answer of the Admin API: its `data` is passed on, GraphQL `errors`
// refuse it.
struct ShopAnswer {
  Lenient<std::size_t> errors;
  std::optional<Json> data;
};

constexpr auto kShopAnswer =
    core::codec::record<ShopAnswer>("ShopifyAnswer", {.unknown = core::UnknownMembers::Ignore},
                                    core::codec::field("errors", &ShopAnswer::errors, kItemCount).defaulted(),
                                    core::codec::field("data", &ShopAnswer::data, any_value()).defaulted());

// One payload of an answer's `data`, as far as its user errors.
struct ShopPayload {
  Lenient<std::size_t> user_errors;
};

constexpr auto kShopPayload = core::codec::record<ShopPayload>(
    "ShopifyPayload", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("userErrors", &ShopPayload::user_errors, kItemCount).defaulted());

bool shop_name_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Refuses a value that is not a string, so a null `after` fails instead of counting as the first
// page. The limit counts bytes and is inclusive: 2,048 pass, 2,049 do not.
bool valid_cursor(const Json& after) {
  if (!after.is_string()) return false;
  const std::string& text = after.get_ref<const std::string&>();
  return !text.empty() && text.size() <= kShopifyCursorLimit && !core::has_control(text);
}

Variables listing(const Json& arguments) {
  const ShopArguments given = shop_arguments_of(arguments);
  // Starts from a copy so that members not read here, such as `query`, reach the document
  // unchanged.
  Json variables = arguments;
  // Brings a given page size into 1 to 25: 100 becomes 25 and 0 becomes 1. `first` is written in
  // any case, with 10 when it is absent or clamped_integer yields nothing.
  const auto page = given.first ? clamped_integer(*given.first, 1, kShopifyPageCap) : std::nullopt;
  variables["first"] = page.value_or(kShopifyDefaultPage);
  if (given.after && !valid_cursor(*given.after)) return std::unexpected(kBadShopRequest);
  return variables;
}

// `checked` names the one argument that must be a usable text: the title when creating, the id
// when updating. It is only checked, not replaced, so a title of " Hat " is sent with its spaces,
// unlike the values that go through texts().
Variables product(const Json& arguments, std::string_view checked) {
  VZ_TRY(text(arguments, checked));
  ShopArguments given = shop_arguments_of(arguments);
  Json map = arguments;
  // The tool's `description` is called `descriptionHtml` in the product input, so the member is
  // renamed and the old name removed. A null counts as given and is passed on as null.
  if (given.description) {
    map.erase("description");
    map["descriptionHtml"] = std::move(*given.description);
  }
  // Status is matched without regard to case and sent in upper case: "active" becomes "ACTIVE",
  // while "published" is refused. A null status is present but no string, so it is refused too.
  if (given.status) {
    if (!given.status->is_string()) return std::unexpected(kBadShopRequest);
    std::string upper = core::to_upper_full(given.status->get_ref<const std::string&>());
    if (std::find(kProductStatuses.begin(), kProductStatuses.end(), upper) == kProductStatuses.end()) {
      return std::unexpected(kBadShopRequest);
    }
    map["status"] = std::move(upper);
  }
  return Json{{"product", std::move(map)}};
}

// Each named argument as its checked text, under the given names.
Variables texts(const Json& arguments, std::initializer_list<std::pair<std::string_view, std::string_view>> names) {
  // Builds a fresh object holding nothing but the named members, so other arguments do not reach
  // the document. The first text that fails its check ends the build with that error.
  Json out = Json::object();
  for (const auto& [from, to] : names) {
    // text() hands back the trimmed value, so a note of " n " is stored as "n".
    auto value = VZ_TRY(text(arguments, from));
    out[std::string(to)] = std::string(value);
  }
  return out;
}

Variables inventory(const Json& arguments) {
  // The two ids keep their names; the pairs are there because texts() also renames for other
  // tools.
  auto change = texts(arguments, {{"inventoryItemId", "inventoryItemId"}, {"locationId", "locationId"}});
  if (!change) return change;
  std::optional<Json> delta = shop_arguments_of(arguments).delta;
  // Only a JSON integer is accepted, so 1.5 is refused instead of rounded. The sign is kept: -3
  // lowers the available stock by three.
  if (!delta || !delta->is_number_integer()) return std::unexpected(kBadShopRequest);
  (*change)["delta"] = std::move(*delta);
  return Json{
      {"input", {{"reason", "correction"}, {"name", "available"}, {"changes", Json::array({std::move(*change)})}}}};
}

Variables discount(const Json& arguments, std::int64_t now_unix_ms) {
  const Lenient<double> percent = shop_arguments_of(arguments).percent;
  if (!percent) return std::unexpected(kBadShopRequest);
  const double share = *percent;
  // Written as a negated range so that a NaN, for which both comparisons are false, is refused
  // along with 0.5 and 101. Both ends, 1 and 100, are allowed.
  if (!(share >= 1.0 && share <= 100.0)) return std::unexpected(kBadShopRequest);
  auto title = VZ_TRY(text(arguments, "title"));
  auto code = VZ_TRY(text(arguments, "code"));
  // The tool takes a percentage but the API wants a fraction, so 15 is sent as 0.15. The discount
  // starts at the time passed in, which keeps this function free of the clock.
  return Json{{"basicCodeDiscount",
               {{"title", std::string(title)},
                {"code", std::string(code)},
                {"startsAt", rfc3339_utc(now_unix_ms)},
                {"customerSelection", {{"all", true}}},
                {"customerGets", {{"value", {{"percentage", share / 100.0}}}, {"items", {{"all", true}}}}}}}};
}

Variables draft_order(const Json& arguments) {
  const ShopArguments given = shop_arguments_of(arguments);
  // A quantity of 500 becomes 100 and one below 1 becomes 1; an absent one, or one clamped_integer
  // cannot use, counts as 1.
  const std::int64_t quantity =
      (given.quantity ? clamped_integer(*given.quantity, 1, kShopifyQuantityCap) : std::nullopt).value_or(1);
  // The mere presence of `variantId`, whatever its value, selects the variant form, and title and
  // price are then not read. Without it both title and price are required, and the price is sent
  // as `originalUnitPrice`.
  Variables item = given.variant_id ? texts(arguments, {{"variantId", "variantId"}})
                                    : texts(arguments, {{"title", "title"}, {"price", "originalUnitPrice"}});
  if (!item) return item;
  (*item)["quantity"] = quantity;
  return Json{{"input", {{"lineItems", Json::array({std::move(*item)})}}}};
}

// Puts finished variables under one outer member and passes an error through untouched, so a
// builder's result can be handed in without checking it first.
Variables wrapped(Variables inner, std::string_view name) {
  if (!inner) return inner;
  return Json{{std::string(name), std::move(*inner)}};
}

}  // namespace

// The returned view points into the static table and so outlives the call. An entry that is not a
// string counts as no document.
std::optional<std::string_view> shopify_document(std::string_view tool) {
  const Json& table = documents();
  const auto found = table.find(std::string(tool));
  if (found == table.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

// Each tool name is matched exactly, and the shape built here must fit the variables that the
// tool's document declares. A new tool therefore needs both an entry in the table and a branch
// here; with the entry alone it ends in the PolicyBlocked at the bottom.
std::expected<Json, PluginError> shop_variables(std::string_view tool, const Json& arguments,
                                                std::int64_t now_unix_ms) {
  if (tool == "shopify_get_shop") return Json::object();
  if (tool == "shopify_list_products" || tool == "shopify_list_orders") return listing(arguments);
  if (tool == "shopify_get_product" || tool == "shopify_get_inventory") return texts(arguments, {{"id", "id"}});
  if (tool == "shopify_add_comment") return wrapped(texts(arguments, {{"orderId", "id"}, {"note", "note"}}), "input");
  if (tool == "shopify_fulfill_order") {
    auto order = texts(arguments, {{"fulfillmentOrderId", "fulfillmentOrderId"}});
    if (!order) return order;
    return Json{{"fulfillment", {{"lineItemsByFulfillmentOrder", Json::array({std::move(*order)})}}}};
  }
  if (tool == "shopify_create_product") return product(arguments, "title");
  if (tool == "shopify_update_product") return product(arguments, "id");
  if (tool == "shopify_update_inventory") return inventory(arguments);
  if (tool == "shopify_create_discount") return discount(arguments, now_unix_ms);
  if (tool == "shopify_create_draft_order") return draft_order(arguments);
  return std::unexpected(PluginError::PolicyBlocked);
}

std::expected<ShopCredentials, PluginError> shop_credentials(std::string_view key) {
  // Splits at the first colon, so later ones stay in the token: "velmora.myshopify.com:shpat_a:b"
  // gives the token "shpat_a:b".
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::unexpected(kBadShopRequest);
  const std::string_view domain = key.substr(0, colon);
  const std::string_view token = key.substr(colon + 1);
  const std::string_view suffix = kAdapterSettings.shopify_domain_suffix;
  if (!domain.ends_with(suffix)) return std::unexpected(kBadShopRequest);
  const std::string_view name = domain.substr(0, domain.size() - suffix.size());
  // The emptiness test must come first, since front() and back() are undefined on an empty view.
  // The name becomes part of the host of the URL, so letting through only lower-case letters,
  // digits and inner hyphens keeps out dots, slashes and ports.
  const bool good_name = !name.empty() && name.size() <= kShopNameLimit && name.front() != '-' && name.back() != '-' &&
                         std::all_of(name.begin(), name.end(), shop_name_byte);
  // The bytes 0x21 to 0x7e are printable ASCII without the space. This keeps line breaks out of
  // the header that will carry the token. The prefix counts toward the 8,192 bytes.
  const bool good_token = token.size() <= kAccessTokenLimit &&
                          token.starts_with(kAdapterSettings.shopify_admin_token_prefix) &&
                          std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
  if (!good_name || !good_token) return std::unexpected(kBadShopRequest);
  return ShopCredentials{domain, token};
}

std::expected<Json, PluginError> shopify_answer(const HttpResponse& response) {
  if (response.status == 401 || response.status == 403) return std::unexpected(PluginError::AccountRejected);
  if (response.status < 200 || response.status > 299) return std::unexpected(PluginError::Unreachable);
  auto parsed = parse_plugin_json(response.body.reveal());
  if (!parsed) return std::unexpected(PluginError::InvalidResponse);
  auto answer = kShopAnswer.read(*parsed);
  // An empty or absent `errors` passes; one element is enough to refuse the answer, even when
  // `data` came with it.
  if (!answer || answer->errors.value_or(0) > 0) return std::unexpected(PluginError::InvalidResponse);
  const std::optional<Json>& data = answer->data;
  if (!data || !data->is_object()) return std::unexpected(PluginError::InvalidResponse);
  // Looks at each direct member of `data`, such as `productCreate`, without needing to know its
  // name. A member without a `userErrors` array counts zero, so plain reads are not marked as
  // errors.
  const bool user_errors = std::any_of(data->begin(), data->end(), [](const Json& payload) {
    return lenient_read(kShopPayload, payload).user_errors.value_or(0) > 0;
  });
  Json result = tool_result(*data);
  // Written in both cases, so a reader finds an explicit false on success. User errors stay a
  // result rather than a PluginError, which lets the caller see Shopify's messages in the data.
  result["isError"] = user_errors;
  return result;
}

std::string rfc3339_utc(std::int64_t unix_ms) {
  // Division in C++ rounds toward zero, so times before 1970 are shifted to round down. For -1
  // this gives second -1 and 999 milliseconds; plain division would give second 0 and -1.
  const std::int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000;
  const std::int64_t millis = unix_ms - seconds * 1000;
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // gmtime_r fills the caller's struct, whereas gmtime shares one buffer, so concurrent calls do
  // not disturb each other.
  gmtime_r(&time, &parts);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  if (millis != 0) {
    // Padding to three digits comes before trimming: 250 gives ".25" and 5 gives ".005". The loop
    // always ends at a non-zero digit because millis is not zero here.
    std::string fraction = fmt::format("{:03}", millis);
    while (fraction.ends_with('0')) fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

// The tool, arguments and key are taken by value so that they live in the coroutine frame across
// the wait. The context is only a reference and must outlive the call.
boost::asio::awaitable<std::expected<Json, PluginError>> shopify(const RestContext& context, std::string tool,
                                                                 Json arguments, core::SecretText key) {
  const auto document = shopify_document(tool);
  if (!document) co_return std::unexpected(PluginError::PolicyBlocked);
  auto variables = shop_variables(tool, arguments, context.clock.now_unix_ms());
  if (!variables) co_return std::unexpected(variables.error());
  // Domain and token are views into the key, which stays in the frame until the coroutine ends.
  auto shop = shop_credentials(key.reveal());
  if (!shop) co_return std::unexpected(kBadShopRequest);
  auto headers = bearer_headers(shop->token);
  if (!headers) co_return std::unexpected(headers.error());
  // bearer_headers supplies the common headers along with an authorization header. Shopify takes
  // the token in a header of its own, so the bearer one is removed before the other is added.
  headers->erase("authorization");
  headers->insert("x-shopify-access-token", shop->token);
  auto url = parse_plugin_url(
      fmt::format("https://{}/admin/api/{}/graphql.json", shop->domain, kAdapterSettings.shopify_api_version));
  if (!url) co_return std::unexpected(kBadShopRequest);
  // The body is a named local because the request is given what reveal() returns; it has to remain
  // in place until the answer has arrived.
  const core::SecretText body(
      core::write_json(Json{{"query", std::string(*document)}, {"variables", std::move(*variables)}}));
  auto posting = context.http.request(platform::HttpMethod::Post, *url, *headers, body.reveal(), Local::Refused);
  auto response = co_await std::move(posting);
  if (!response) co_return std::unexpected(response.error());
  co_return shopify_answer(*response);
}

}  // namespace vz::plugins::rest
