/*
 * Turns a tool name and its JSON arguments into one Google Ads REST request and judges the answer.
 * `perform_call` chooses the request: a bodyless one for the customer list, a row-limited search
 * for the two query tools, and for the changing tools a body built through the `kMutations` table.
 * `perform` then adds the credential's headers, sends, and maps the reply to parsed JSON or an
 * error. Arguments are checked before anything is sent, and resource names must belong to the
 * customer in the path. No state is kept between calls.
 */
#include "plugins/google_ads/google_ads.hpp"

#include <algorithm>
#include <charconv>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/secret_text.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"
#include "plugins/catalog/tool.hpp"
#include "plugins/http/answer_codecs.hpp"
#include "plugins/http/event_stream.hpp"
#include "plugins/http/plugin_headers.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/http/plugin_url.hpp"
#include "plugins/rest/adapter_settings.hpp"
#include "plugins/rest/tool_arguments.hpp"

namespace vz::plugins::google_ads {
namespace {

using core::Json;
constexpr auto kBad = PluginError::InvalidRequest;
constexpr std::size_t kCustomerDigits = 10;
constexpr std::size_t kMaxIdDigits = 24;
// Ends without WHERE or LIMIT, because `campaign_list_query` and `limited_query` append them in
// that order.
constexpr std::string_view kCampaignQuery =
    "SELECT campaign.id, campaign.name, campaign.status, campaign.advertising_channel_type, campaign.start_date, "
    "campaign.end_date, campaign_budget.id, campaign_budget.amount_micros, campaign_budget.resource_name FROM "
    "campaign";

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// True for an empty text too, which is why `resource_text` tests for emptiness itself.
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), ascii_digit); }

// Ten digits once every "-" is gone, and nothing but digits and "-".
TextResult ten_digits(std::string_view given) {
  // "123-456-7890" becomes "1234567890". The place of the hyphens does not matter, but a space, a
  // letter or an eleventh digit is refused.
  std::string digits;
  for (char c : given) {
    if (c == '-') continue;
    if (!ascii_digit(c)) return std::unexpected(kBad);
    digits += c;
  }
  if (digits.size() != kCustomerDigits) return std::unexpected(kBad);
  return digits;
}

// A half-open range of byte offsets into the query.
struct QueryWord {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The words of a query outside its quotes, as far as LIMIT needs them.
struct QueryWords {
  // Counts every LIMIT, not just the first, so that `limited_query` can refuse a query with two.
  std::size_t limit_count = 0;
  QueryWord limit;                       // the first LIMIT word
  std::optional<QueryWord> after_limit;  // the word after it
};

bool word_byte(char c) { return ascii_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool limit_word(std::string_view word) {
  static constexpr std::string_view kLimit = "limit";
  if (word.size() != kLimit.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Setting bit 0x20 lowers an ASCII capital. For the letters of "limit" only the capital and
    // the small form give a match, so no other byte slips in.
    if ((word[i] | 0x20) != kLimit[i]) return false;
  }
  return true;
}

void record_word(QueryWords& words, std::string_view query, QueryWord word) {
  // Comes before the count is raised, so the first LIMIT is not taken for its own successor. In
  // "LIMIT 5" the count becomes 1 at LIMIT, and "5" is then stored as the word after it.
  if (words.limit_count == 1 && !words.after_limit) words.after_limit = word;
  if (!limit_word(query.substr(word.begin, word.end - word.begin))) return;
  if (words.limit_count++ == 0) words.limit = word;
}

// One pass over the bytes: a quote opens with " or ', a backslash inside
// it escapes the next byte, the same quote closes it. Bytes of multi-byte
// characters are neither quotes nor word bytes, so bytes suffice.
std::expected<QueryWords, PluginError> query_words(std::string_view query) {
  QueryWords words;
  char quote = 0;
  std::size_t i = 0;
  while (i < query.size()) {
    const char c = query[i];
    if (quote != 0) {
      // Skipping two bytes keeps an escaped quote from closing the text. A backslash as the last
      // byte moves `i` past the end; the loop stops and the quote still counts as open.
      i += c == '\\' ? 2 : 1;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    }
    if (!word_byte(c)) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < query.size() && word_byte(query[i])) ++i;
    // The word is taken at full length, so "limits" or "row_limit" is not mistaken for LIMIT.
    record_word(words, query, {begin, i});
  }
  // With a quote left open, an appended LIMIT would land inside the quoted text and bound nothing.
  if (quote != 0) return std::unexpected(kBad);
  return words;
}

// Amounts travel as decimal text, the JSON form protocol buffers give 64-bit integers, so large
// ones lose no digits in readers that use doubles.
std::string micros_text(std::int64_t micros) { return std::to_string(micros); }

constexpr auto kLenientInteger = lenient(core::codec::integer<std::int64_t>());
constexpr auto kLenientText = lenient(core::codec::Text{});

// The arguments read here besides the texts of rest::text; other members
// are the tools' own. A number other than a 64-bit integer, a text or a
// boolean of another type is taken as absent; the members kept as given are
// passed on (or only noticed) whatever their value, null included.
struct Arguments {
  Lenient<std::int64_t> limit;
  Lenient<std::string> status;
  std::optional<Json> page_token;
  Lenient<std::int64_t> cpc_bid_micros;
  Lenient<std::string> channel_type;
  Lenient<bool> contains_eu_political_advertising;
  Lenient<std::int64_t> amount_micros;
  std::optional<Json> campaign_resource_name;
  std::optional<Json> login_customer_id;
};

// Unknown members have to be ignored: "query", "name", "customer_id" and others arrive in the same
// object and are read elsewhere.
constexpr auto kArguments = core::codec::record<Arguments>(
    "GoogleAdsArguments", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("limit", &Arguments::limit, kLenientInteger).defaulted(),
    core::codec::field("status", &Arguments::status, kLenientText).defaulted(),
    core::codec::field("page_token", &Arguments::page_token, any_value()).defaulted(),
    core::codec::field("cpc_bid_micros", &Arguments::cpc_bid_micros, kLenientInteger).defaulted(),
    core::codec::field("channel_type", &Arguments::channel_type, kLenientText).defaulted(),
    core::codec::field("contains_eu_political_advertising", &Arguments::contains_eu_political_advertising,
                       lenient(core::codec::Boolean{}))
        .defaulted(),
    core::codec::field("amount_micros", &Arguments::amount_micros, kLenientInteger).defaulted(),
    core::codec::field("campaign_resource_name", &Arguments::campaign_resource_name, any_value()).defaulted(),
    core::codec::field("login_customer_id", &Arguments::login_customer_id, any_value()).defaulted());

Arguments arguments_of(const Json& arguments) { return lenient_read(kArguments, arguments); }

// A search's answer as far as how many rows it holds; the rows themselves
// are cut in place and passed on as given, never copied.
struct SearchAnswer {
  Lenient<std::size_t> rows;
};

constexpr auto kRowCount = core::codec::custom<Lenient<std::size_t>>(
    [](const Json& value, const std::string&) -> std::expected<Lenient<std::size_t>, core::JsonError> {
      // Results that are not an array give no count, and `cut_results` then leaves the answer as
      // it is.
      if (!value.is_array()) return Lenient<std::size_t>();
      return Lenient<std::size_t>(value.size());
    },
    [](const Lenient<std::size_t>&) { return Json(nullptr); });

constexpr auto kSearchAnswer =
    core::codec::record<SearchAnswer>("GoogleAdsSearchAnswer", {.unknown = core::UnknownMembers::Ignore},
                                      core::codec::field("results", &SearchAnswer::rows, kRowCount).defaulted());

// The row limit of a query tool.
std::int64_t row_limit(const Json& arguments, std::string_view tool) {
  const Lenient<std::int64_t> given = arguments_of(arguments).limit;
  const std::int64_t fallback = tool == "googleads_search" ? kSearchRows : kCampaignListRows;
  // A limit of 0 or below becomes 1 and a large one becomes `kRowCap`. The tool's default applies
  // when the limit is absent or no integer, so the text "5" also gets the default.
  return given ? std::clamp<std::int64_t>(*given, 1, kRowCap) : fallback;
}

TextResult search_query(const Json& arguments) {
  auto given = VZ_TRY(rest::text(arguments, "query"));
  std::string query(given);
  // Done before the check for "SELECT ", so a query with a line break right after SELECT passes.
  std::replace(query.begin(), query.end(), '\n', ' ');
  // The size is in bytes, and a semicolon is refused even inside quotes.
  if (query.size() > kQueryLimit || query.find(';') != std::string::npos) return std::unexpected(kBad);
  // Seven characters are just "SELECT " with its space, so the rest is not upper-cased for the
  // test. Any case is accepted, but a leading space is not.
  if (!core::to_upper_full(core::clip_scalars(query, 7)).starts_with("SELECT ")) return std::unexpected(kBad);
  return query;
}

TextResult campaign_list_query(const Json& arguments) {
  std::string query(kCampaignQuery);
  // A status that is not text counts as absent and lists campaigns of every status.
  if (const Lenient<std::string> status = arguments_of(arguments).status) {
    const std::string upper = core::to_upper_full(*status);
    if (upper != "PAUSED" && upper != "ENABLED") return std::unexpected(kBad);
    // The value needs no escaping here, since it can only be one of the two words just compared:
    // "paused" adds " WHERE campaign.status = 'PAUSED'".
    query += " WHERE campaign.status = '" + upper + "'";
  }
  return query;
}

// The search body of the two query tools.
JsonResult search_body(std::string_view tool, const Json& arguments) {
  auto query = VZ_TRY(tool == "googleads_search" ? search_query(arguments) : campaign_list_query(arguments));
  // Both query tools pass through here, so no search leaves without a LIMIT.
  auto limited = VZ_TRY(limited_query(query, row_limit(arguments, tool)));
  Json body{{"query", std::move(limited)}};
  // Passed on unchecked, null included; only a missing member leaves "pageToken" out.
  if (auto token = arguments_of(arguments).page_token) body["pageToken"] = std::move(*token);
  return body;
}

// The mask names the one field to change. It uses the snake_case name even where the JSON member
// is camelCase, as with "amount_micros" and "amountMicros".
Json update_operation(Json update, std::string_view mask) {
  return Json{{"operations", Json::array({{{"update", std::move(update)}, {"updateMask", std::string(mask)}}})}};
}

Json create_operation(Json create) { return Json{{"operations", Json::array({{{"create", std::move(create)}}})}}; }

JsonResult set_status_body(const Json& arguments, std::string_view customer) {
  auto status = VZ_TRY(set_status_value(arguments));
  auto name = VZ_TRY(campaign(arguments, customer));
  return update_operation({{"resourceName", std::move(name)}, {"status", std::move(status)}}, "status");
}

JsonResult budget_body(const Json& arguments, std::string_view customer) {
  auto budget = VZ_TRY(resource(arguments, "budget_resource_name", customer, "campaignBudgets"));
  auto micros = VZ_TRY(amount(arguments));
  return update_operation({{"resourceName", std::move(budget)}, {"amountMicros", micros_text(micros)}},
                          "amount_micros");
}

// "cpc_bid_micros": none when absent or not an integer of 64 bits.
std::expected<std::optional<std::int64_t>, PluginError> cpc_bid(const Json& arguments) {
  const Lenient<std::int64_t> micros = arguments_of(arguments).cpc_bid_micros;
  // Text or a fraction counts as no bid and the ad group is created without one, while an integer
  // out of range, such as 0, is refused.
  if (!micros) return std::nullopt;
  if (*micros < 1 || *micros > kMaxMicros) return std::unexpected(kBad);
  return micros;
}

JsonResult ad_group_body(const Json& arguments, std::string_view customer) {
  auto name = VZ_TRY(rest::text(arguments, "name"));
  if (name.size() > kNameLimit) return std::unexpected(kBad);
  auto owner = VZ_TRY(campaign(arguments, customer));
  auto bid = VZ_TRY(cpc_bid(arguments));
  // Created paused, so creating the group does not by itself start it running.
  Json create{
      {"name", std::string(name)}, {"campaign", std::move(owner)}, {"status", "PAUSED"}, {"type", "SEARCH_STANDARD"}};
  if (bid) create["cpcBidMicros"] = micros_text(*bid);
  return create_operation(std::move(create));
}

JsonResult ad_body(const Json& arguments, std::string_view customer) {
  auto group = VZ_TRY(resource(arguments, "ad_group_resource_name", customer, "adGroups"));
  auto given_url = VZ_TRY(rest::text(arguments, "final_url"));
  auto url = secure_url(given_url);
  // Both the limit and the body use the serialized form of the URL, not the text as given.
  if (!url || url->serialized.size() > kFinalUrlLimit) return std::unexpected(kBad);
  // Takes 3 to 15 headlines of up to 30 characters; the next line takes 2 to 4 descriptions of up
  // to 90.
  auto headlines = VZ_TRY(ad_text(arguments, "headlines", 3, 15, 30));
  auto descriptions = VZ_TRY(ad_text(arguments, "descriptions", 2, 4, 90));
  Json ad{{"finalUrls", Json::array({url->serialized})},
          {"responsiveSearchAd",
           {{"headlines", Json(std::move(headlines))}, {"descriptions", Json(std::move(descriptions))}}}};
  return create_operation({{"adGroup", std::move(group)}, {"status", "PAUSED"}, {"ad", std::move(ad)}});
}

struct ToolRequest {
  std::string_view tool;
  std::string_view path;  // after "customers/<id>"
  // `customer` is the bare ten digits, already checked by `tool_request`.
  JsonResult (*body)(const Json& arguments, std::string_view customer);
};

// Fits `campaign_create_body`, which wants "customers/1234567890" rather than the digits, to the
// signature of the table.
JsonResult create_campaign_body(const Json& arguments, std::string_view customer) {
  return campaign_create_body(arguments, "customers/" + std::string(customer));
}

// The complete list of changing tools: a name that is neither here nor a query tool is refused, so
// a new tool needs its row.
constexpr ToolRequest kMutations[] = {
    {"googleads_set_status", "/campaigns:mutate", set_status_body},
    {"googleads_update_budget", "/campaignBudgets:mutate", budget_body},
    {"googleads_create_campaign", "/googleAds:mutate", create_campaign_body},
    {"googleads_create_ad_group", "/adGroups:mutate", ad_group_body},
    {"googleads_create_ad", "/adGroupAds:mutate", ad_body},
};

// Decides both which body is built and whether the answer is cut, so the two cannot disagree.
bool query_tool(std::string_view tool) { return tool == "googleads_search" || tool == "googleads_get_campaigns"; }

// Steps 2 and 3 of perform_call: the request of every tool but the list.
std::expected<RestRequest, PluginError> tool_request(std::string_view tool, const Json& arguments) {
  // Checked first because the digits become part of the path.
  auto customer = VZ_TRY(customer_id(arguments));
  const std::string base = "customers/" + customer;
  if (query_tool(tool)) {
    auto body = VZ_TRY(search_body(tool, arguments));
    return RestRequest{base + "/googleAds:search", std::move(body), std::nullopt};
  }
  const auto* row = std::find_if(std::begin(kMutations), std::end(kMutations),
                                 [&](const ToolRequest& entry) { return entry.tool == tool; });
  // An unknown name ends here as blocked by policy, before anything is sent.
  if (row == std::end(kMutations)) return std::unexpected(PluginError::PolicyBlocked);
  auto body = VZ_TRY(row->body(arguments, customer));
  return RestRequest{base + std::string(row->path), std::move(body), std::nullopt};
}

void cut_results(Json& answer, std::int64_t limit) {
  const Lenient<std::size_t> rows = lenient_read(kSearchAnswer, answer).rows;
  // Also returns when there is no count, so the access below finds an array that is really there.
  // The cast relies on a limit that is not negative.
  if (!rows || *rows <= static_cast<std::size_t>(limit)) return;
  Json& results = answer["results"];
  // With 120 rows and a limit of 50 the last 70 go. This bounds the answer whatever number of rows
  // the service sends.
  results.erase(results.begin() + static_cast<std::ptrdiff_t>(limit), results.end());
}

// Steps 2 to 4 of perform: the headers of one request.
std::expected<PluginHeaders, PluginError> request_headers(const RestRequest& request, const Credential& credential) {
  const auto* oauth = std::get_if<Credential::OAuth>(&credential.kind);
  // Only an OAuth credential can be used here; any other kind is reported as a rejected account.
  if (oauth == nullptr) return std::unexpected(PluginError::AccountRejected);
  auto headers = VZ_TRY(bearer_headers(oauth->grant.access.reveal()));
  if (!oauth->grant.developer_token) return std::unexpected(PluginError::AccountRejected);
  const std::string_view developer = oauth->grant.developer_token->reveal();
  // The token is checked before it becomes a header, and a bad value fails the call instead of
  // being sent.
  if (!valid_header_value(developer)) return std::unexpected(kBad);
  headers.insert("developer-token", developer);
  // An id that is not text is passed over and no header is sent, so the number 1234567890 has no
  // effect. A text without exactly ten digits fails the call.
  if (request.login_customer_id && request.login_customer_id->is_string()) {
    auto login = VZ_TRY(login_customer_digits(request.login_customer_id->get_ref<const std::string&>()));
    headers.insert("login-customer-id", login);
  }
  return headers;
}

JsonResult judge(const HttpResponse& response) {
  // Only these two statuses blame the account; others outside 200 to 299, 400 and 429 among them,
  // come out as unreachable, and their bodies are not parsed.
  if (response.status == 401 || response.status == 403) return std::unexpected(PluginError::AccountRejected);
  if (response.status < 200 || response.status > 299) return std::unexpected(PluginError::Unreachable);
  auto answer = parse_plugin_json(response.body.reveal());
  if (!answer) return std::unexpected(PluginError::InvalidResponse);
  return std::move(*answer);
}

}  // namespace

std::optional<std::int64_t> json_int64(const Json& value) {
  // Has to come first: the integer test below is true for unsigned values as well, and reading
  // 9223372036854775808 as signed would wrap. Here it gives none, as does a fraction such as 1.5.
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

TextResult customer_id(const Json& arguments) {
  auto given = VZ_TRY(rest::text(arguments, "customer_id"));
  return ten_digits(given);
}

TextResult login_customer_digits(std::string_view given) { return ten_digits(given); }

// Bounds the rows of a query. With a limit of 50, a query without LIMIT gets " LIMIT 50", "LIMIT
// 500" becomes "LIMIT 50", and "LIMIT 20" stays at 20.
TextResult limited_query(std::string_view query, std::int64_t limit) {
  const auto words = VZ_TRY(query_words(query));
  const QueryWords& found = words;
  if (found.limit_count == 0) return std::string(query) + " LIMIT " + std::to_string(limit);
  // Two LIMIT words, or one with no word after it, leave no single number to bound.
  if (found.limit_count > 1 || !found.after_limit) return std::unexpected(kBad);
  const QueryWord number = *found.after_limit;
  // LIMIT has to be the last clause; anything but white space after its number is refused.
  if (!core::trim_white_space(query.substr(number.end)).empty()) return std::unexpected(kBad);
  std::int64_t value = 0;
  const char* first = query.data() + number.begin;
  const char* last = query.data() + number.end;
  const auto parsed = std::from_chars(first, last, value);
  // Refuses "5x", where parsing stops early, and numbers too large for 64 bits.
  if (parsed.ec != std::errc{} || parsed.ptr != last || !all_digits({first, last})) return std::unexpected(kBad);
  // Everything from LIMIT on is written anew, so nothing between the word and its number survives.
  // The inner `max` keeps the upper bound at 1 or more, since `clamp` is undefined when its bounds
  // cross.
  return std::string(query.substr(0, found.limit.begin)) + "LIMIT " +
         std::to_string(std::clamp<std::int64_t>(value, 1, std::max<std::int64_t>(limit, 1)));
}

JsonResult campaign_create_body(const Json& arguments, std::string_view customer_resource) {
  auto name = VZ_TRY(rest::text(arguments, "name"));
  if (name.size() > kNameLimit || core::has_control(name)) return std::unexpected(kBad);
  auto micros = VZ_TRY(amount(arguments));
  const Arguments given = arguments_of(arguments);
  // An absent channel type, or one that is not text, means SEARCH; any other word than the two
  // below is refused.
  const std::string channel = given.channel_type ? core::to_upper_full(*given.channel_type) : std::string("SEARCH");
  if (channel != "SEARCH" && channel != "DISPLAY") return std::unexpected(kBad);
  const Lenient<bool> political = given.contains_eu_political_advertising;
  // There is no default for this declaration: the caller has to state true or false.
  if (!political) return std::unexpected(kBad);
  // A negative id is a temporary name valid within one request. It lets the campaign refer to a
  // budget that does not exist yet.
  const std::string budget = std::string(customer_resource) + "/campaignBudgets/-1";
  // SEARCH turns on the two search networks and leaves the content network off; DISPLAY does the
  // reverse.
  const bool search = channel == "SEARCH";
  Json budget_create{{"resourceName", budget},
                     {"name", std::string(name) + " budget " + core::Uuid::v4().to_string()},
                     {"deliveryMethod", "STANDARD"},
                     {"amountMicros", micros_text(micros)},
                     {"explicitlyShared", false}};
  Json campaign_create{{"name", std::string(name)},
                       {"campaignBudget", budget},
                       {"advertisingChannelType", channel},
                       {"status", "PAUSED"},
                       {"manualCpc", Json::object()},
                       {"containsEuPoliticalAdvertising",
                        *political ? "CONTAINS_EU_POLITICAL_ADVERTISING" : "DOES_NOT_CONTAIN_EU_POLITICAL_ADVERTISING"},
                       {"networkSettings",
                        {{"targetGoogleSearch", search},
                         {"targetSearchNetwork", search},
                         {"targetContentNetwork", !search},
                         {"targetPartnerSearchNetwork", false}}}};
  // The budget comes first, because the campaign refers to its temporary name.
  return Json{{"mutateOperations", Json::array({{{"campaignBudgetOperation", {{"create", std::move(budget_create)}}}},
                                                {{"campaignOperation", {{"create", std::move(campaign_create)}}}}})}};
}

std::expected<std::int64_t, PluginError> amount(const Json& arguments) {
  const Lenient<std::int64_t> micros = arguments_of(arguments).amount_micros;
  // Unlike the optional bid of an ad group, an amount that is missing or not an integer is an
  // error.
  if (!micros || *micros < 1 || *micros > kMaxMicros) return std::unexpected(kBad);
  return *micros;
}

std::expected<std::vector<Json>, PluginError> ad_text(const Json& arguments, std::string_view key, std::size_t minimum,
                                                      std::size_t maximum, std::size_t characters) {
  // Arguments that are not an object give `end()` and meet the same refusal as a missing key.
  const auto given = arguments.is_object() ? arguments.find(std::string(key)) : arguments.end();
  if (given == arguments.end() || !given->is_array()) return std::unexpected(kBad);
  if (given->size() < minimum || given->size() > maximum) return std::unexpected(kBad);
  std::vector<Json> assets;
  for (const Json& item : *given) {
    if (!item.is_string()) return std::unexpected(kBad);
    const std::string& text = item.get_ref<const std::string&>();
    // Length is counted in characters, not bytes, so "é" counts once. Trimming serves only the
    // test for blank text; the text is sent with its spaces.
    if (core::trim_white_space(text).empty() || core::scalar_count(text) > characters || core::has_control(text))
      return std::unexpected(kBad);
    assets.push_back(Json{{"text", text}});
  }
  return assets;
}

// For customer 1234567890 and kind "campaigns", "customers/1234567890/campaigns/55" passes.
// Another customer's prefix, another kind or a further "/" after the id fails, so a change cannot
// name a resource outside the customer in the path.
TextResult resource_text(std::string_view text, std::string_view customer, std::string_view kind) {
  const std::string prefix = "customers/" + std::string(customer) + "/" + std::string(kind) + "/";
  if (!text.starts_with(prefix)) return std::unexpected(kBad);
  const std::string_view id = text.substr(prefix.size());
  if (id.empty() || id.size() > kMaxIdDigits || !all_digits(id)) return std::unexpected(kBad);
  return std::string(text);
}

TextResult resource(const Json& arguments, std::string_view key, std::string_view customer, std::string_view kind) {
  auto given = VZ_TRY(rest::text(arguments, key));
  return resource_text(given, customer, kind);
}

TextResult campaign(const Json& arguments, std::string_view customer) {
  // Once this member is present it decides alone: a bad resource name is an error and does not
  // fall back to "campaign_id".
  if (arguments_of(arguments).campaign_resource_name) {
    return resource(arguments, "campaign_resource_name", customer, "campaigns");
  }
  auto id = VZ_TRY(rest::text(arguments, "campaign_id"));
  if (id.size() > kMaxIdDigits || !all_digits(id)) return std::unexpected(kBad);
  // The id "55" gives "customers/1234567890/campaigns/55", the same form a full resource name has.
  return "customers/" + std::string(customer) + "/campaigns/" + std::string(id);
}

TextResult set_status_value(const Json& arguments) {
  auto status = VZ_TRY(rest::text(arguments, "status"));
  std::string upper = core::to_upper_full(status);
  if (upper != "PAUSED" && upper != "ENABLED") return std::unexpected(kBad);
  return upper;
}

boost::asio::awaitable<JsonResult> perform(const rest::RestContext& context, RestRequest request,
                                           const Credential& credential) {
  auto headers = request_headers(request, credential);
  if (!headers) co_return std::unexpected(headers.error());
  const auto& settings = rest::kAdapterSettings;
  // Nothing is put between the prefix and a path that begins with "customers", so the prefix has
  // to end with its own slash.
  auto url = secure_url("https://" + std::string(settings.google_ads_api_host) +
                        std::string(settings.google_ads_path_prefix) + request.path);
  if (!url) co_return std::unexpected(url.error());
  // Lives in this frame because the request is given only a view of the text, which must stay
  // valid until the await is over.
  std::optional<core::SecretText> body;
  if (request.body) body.emplace(core::write_json(*request.body));
  // The customer list is the one request without a body, hence the one GET.
  const auto method = body ? platform::HttpMethod::Post : platform::HttpMethod::Get;
  auto sending = context.http.request(
      method, *url, *headers, body ? std::optional<std::string_view>(body->reveal()) : std::nullopt, Local::Refused);
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(response.error());
  co_return judge(*response);
}

boost::asio::awaitable<JsonResult> perform_call(const rest::RestContext& context, std::string tool, Json arguments,
                                                const Credential& credential) {
  // Kept aside because `tool_request` builds its request without it; it is put in afterwards, for
  // the customer list too.
  std::optional<Json> login_id = arguments_of(arguments).login_customer_id;
  RestRequest request{"customers:listAccessibleCustomers", std::nullopt, std::nullopt};
  if (tool != "googleads_list_customers") {
    auto built = tool_request(tool, arguments);
    // Bad arguments end the call here, before any header is built or anything sent.
    if (!built) co_return std::unexpected(built.error());
    request = std::move(*built);
  }
  request.login_customer_id = std::move(login_id);
  auto sending = perform(context, std::move(request), credential);
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(answer.error());
  // Computed from the same arguments as the query's bound, so both give the same number. A smaller
  // LIMIT in the query itself still holds, as cutting only removes rows.
  if (query_tool(tool)) cut_results(*answer, row_limit(arguments, tool));
  co_return tool_result(*answer);
}

}  // namespace vz::plugins::google_ads
