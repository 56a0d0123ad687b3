/*
 * Turns loosely shaped tool results and vendor payloads into checked values. The record codecs
 * ignore unknown members and default missing ones, so a reader meets an absent value and chooses
 * its own fallback. `read_payload` comes first for a tool result: it picks out the one JSON object
 * that `vidiq_channel_ids` and `vidiq_label` then read. `google_ads_accounts` takes its answer
 * without that step, and `string_at` serves callers that need a single string. No state is kept
 * between calls.
 */
#include "plugins/service/account_answers.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "plugins/http/answer_codecs.hpp"

namespace vz::plugins {
namespace {

namespace codec = core::codec;

// Counted in bytes, not characters, so a title in a multi-byte script reaches the limit with fewer
// than 160 characters.
constexpr std::size_t kMaxLabelBytes = 160;
constexpr std::size_t kMaxChannelIdBytes = 128;
constexpr std::size_t kMaxChannelIds = 50;
constexpr std::size_t kCustomerDigits = 10;
constexpr std::string_view kCustomerPrefix = "customers/";

// The elements stay raw JSON, so one element of an unexpected type does not make the whole array
// read as absent; the loops below judge each element by itself.
constexpr auto kAnyArray = lenient(codec::array_of(any_value()));

// The members of a tool result its payload is found by; a member of another
// type reads as absent, and so does every member of a content element that
// is no object.
struct ToolResult {
  Lenient<bool> is_error;
  // Accepts any JSON type here; `read_payload` makes the object check.
  std::optional<core::Json> structured;
  Lenient<std::vector<core::Json>> content;
};

constexpr auto kToolResult =
    codec::record<ToolResult>("ToolResult", {.unknown = core::UnknownMembers::Ignore},
                              codec::field("isError", &ToolResult::is_error, lenient(codec::Boolean{})).defaulted(),
                              codec::field("structuredContent", &ToolResult::structured, any_value()).defaulted(),
                              codec::field("content", &ToolResult::content, kAnyArray).defaulted());

struct ContentItem {
  Lenient<std::string> text;
};

constexpr auto kContentItem =
    codec::record<ContentItem>("ContentItem", {.unknown = core::UnknownMembers::Ignore},
                               codec::field("text", &ContentItem::text, lenient(codec::Text{})).defaulted());

// What the vidIQ and Google Ads answers are read for.
struct VidiqUser {
  Lenient<std::string> authenticated_as;
  Lenient<std::vector<core::Json>> channels;
};

constexpr auto kVidiqUser = codec::record<VidiqUser>(
    "VidiqUser", {.unknown = core::UnknownMembers::Ignore},
    codec::field("authenticatedAs", &VidiqUser::authenticated_as, lenient(codec::Text{})).defaulted(),
    codec::field("channels", &VidiqUser::channels, kAnyArray).defaulted());

struct VidiqChannel {
  Lenient<std::string> channel_id;
};

constexpr auto kVidiqChannel = codec::record<VidiqChannel>(
    "VidiqChannel", {.unknown = core::UnknownMembers::Ignore},
    codec::field("channelId", &VidiqChannel::channel_id, lenient(codec::Text{})).defaulted());

struct VidiqBalance {
  Lenient<std::uint64_t> total_credits;
};

constexpr auto kVidiqBalance = codec::record<VidiqBalance>(
    "VidiqBalance", {.unknown = core::UnknownMembers::Ignore},
    codec::field("totalCredits", &VidiqBalance::total_credits, lenient(codec::integer<std::uint64_t>())).defaulted());

struct CustomerList {
  Lenient<std::vector<core::Json>> resource_names;
};

constexpr auto kCustomerList =
    codec::record<CustomerList>("CustomerList", {.unknown = core::UnknownMembers::Ignore},
                                codec::field("resourceNames", &CustomerList::resource_names, kAnyArray).defaulted());

// The first text of `content` that parses to a JSON object.
std::optional<core::Json> object_from_content(const std::vector<core::Json>& content) {
  // Elements without text, with text that does not parse, or with JSON that is no object are
  // passed over: of the texts `done`, `[1]` and `{"a":1}`, the third is returned.
  for (const core::Json& element : content) {
    const Lenient<std::string> text = lenient_read(kContentItem, element).text;
    if (!text) continue;
    auto parsed = core::parse_json(*text);
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return std::nullopt;
}

bool customer_id(const core::Json& name) {
  if (!name.is_string()) return false;
  // A view into `name`, without a copy. The string check above must come first, because `get_ref`
  // throws on another type.
  std::string_view text = name.get_ref<const std::string&>();
  if (!text.starts_with(kCustomerPrefix)) return false;
  text.remove_prefix(kCustomerPrefix.size());
  const bool allowed = std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
  // Dashes may stand anywhere and are not counted: `123-456-7890` has 12 characters but ten digits
  // and passes, while `1-2` has two and fails. An empty rest satisfies `all_of`, so it is this
  // count that rejects a bare `customers/`.
  return allowed && std::ranges::count_if(text, [](char c) { return c != '-'; }) == kCustomerDigits;
}

}  // namespace

// The order matters: `has_control` is reached only with text already known to be valid UTF-8.
bool printable_text(std::string_view text) { return core::is_valid_utf8(text) && !core::has_control(text); }

std::optional<std::string> safe_label(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > kMaxLabelBytes || !printable_text(*text)) return std::nullopt;
  return *text;
}

std::expected<core::Json, PluginError> read_payload(core::Json result) {
  auto read = kToolResult.read(result);
  if (!read) return std::unexpected(PluginError::InvalidResponse);
  // Tested before any payload is looked at, so an error result that also carries an object is
  // still rejected. An absent or non-boolean flag does not equal true and counts as no error.
  if (read->is_error == true) return std::unexpected(PluginError::AccountRejected);
  // A `structuredContent` that is present but no object does not end the search; `content` is
  // tried next.
  if (read->structured && read->structured->is_object()) return std::move(*read->structured);
  if (read->content) {
    if (auto found = object_from_content(*read->content)) return std::move(*found);
  }
  return std::unexpected(PluginError::InvalidResponse);
}

std::optional<std::string> string_at(const core::Json& value, const char* pointer) {
  const core::Json::json_pointer at(pointer);
  // `at` throws on a path that does not exist, so `contains` has to be asked first. The pointer
  // itself must be well formed, since constructing it from malformed text throws too.
  if (!value.contains(at) || !value.at(at).is_string()) return std::nullopt;
  return value.at(at).get<std::string>();
}

std::vector<std::string> vidiq_channel_ids(const core::Json& user) {
  std::vector<std::string> ids;
  const Lenient<std::vector<core::Json>> channels = lenient_read(kVidiqUser, user).channels;
  if (!channels) return ids;
  for (const core::Json& channel : *channels) {
    // The limit counts accepted ids, not elements looked at, so skipped elements do not use up the
    // 50 places. Order and duplicates are kept.
    if (ids.size() == kMaxChannelIds) break;
    Lenient<std::string> id = lenient_read(kVidiqChannel, channel).channel_id;
    if (id && id->size() <= kMaxChannelIdBytes) ids.push_back(std::move(*id));
  }
  return ids;
}

std::expected<std::size_t, PluginError> google_ads_accounts(const core::Json& answer) {
  const Lenient<std::vector<core::Json>> names = lenient_read(kCustomerList, answer).resource_names;
  // An empty array is not an error here: it counts as 0, and the caller decides what no accounts
  // means.
  if (!names) return std::unexpected(PluginError::InvalidResponse);
  return static_cast<std::size_t>(std::ranges::count_if(*names, customer_id));
}

std::string vidiq_label(const core::Json& user, const std::optional<core::Json>& channels,
                        const std::optional<core::Json>& balance) {
  // The base label, kept whenever the channel title below is missing or refused by `safe_label`.
  // The size limit applies to each outside text, not to the finished label, which the credits can
  // make longer.
  std::string label = safe_label(lenient_read(kVidiqUser, user).authenticated_as).value_or("vidIQ account");
  if (channels) {
    if (auto title = safe_label(string_at(*channels, "/channels/0/title"))) label = std::move(*title);
  }
  if (balance) {
    // A negative or fractional `totalCredits`, such as -1 or 2.5, reads as absent and adds
    // nothing; 0 is a value and adds " · 0 credits".
    if (const Lenient<std::uint64_t> credits = lenient_read(kVidiqBalance, *balance).total_credits) {
      label += " · " + std::to_string(*credits) + " credits";
    }
  }
  return label;
}

}  // namespace vz::plugins
