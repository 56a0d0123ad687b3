#include "plugins/service/account_answers.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/text/unicode.hpp"

namespace vz::plugins {
namespace {

constexpr std::size_t kMaxLabelBytes = 160;
constexpr std::size_t kMaxChannelIdBytes = 128;
constexpr std::size_t kMaxChannelIds = 50;
constexpr std::size_t kCustomerDigits = 10;
constexpr std::string_view kCustomerPrefix = "customers/";

// The first text of `content` that parses to a JSON object.
std::optional<core::Json> object_from_content(const core::Json& content) {
  for (const core::Json& element : content) {
    if (!element.is_object()) continue;
    const auto text = element.find("text");
    if (text == element.end() || !text->is_string()) continue;
    auto parsed = core::parse_json(text->get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return std::nullopt;
}

bool customer_id(const core::Json& name) {
  if (!name.is_string()) return false;
  std::string_view text = name.get_ref<const std::string&>();
  if (!text.starts_with(kCustomerPrefix)) return false;
  text.remove_prefix(kCustomerPrefix.size());
  const bool allowed = std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
  return allowed && std::ranges::count_if(text, [](char c) { return c != '-'; }) == kCustomerDigits;
}

}  // namespace

bool printable_text(std::string_view text) { return core::is_valid_utf8(text) && !core::has_control(text); }

std::optional<std::string> safe_label(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > kMaxLabelBytes || !printable_text(*text)) return std::nullopt;
  return *text;
}

std::expected<core::Json, PluginError> read_payload(core::Json result) {
  if (!result.is_object()) return std::unexpected(PluginError::InvalidResponse);
  if (const auto flagged = result.find("isError");
      flagged != result.end() && flagged->is_boolean() && flagged->get<bool>()) {
    return std::unexpected(PluginError::AccountRejected);
  }
  if (const auto structured = result.find("structuredContent"); structured != result.end() && structured->is_object()) {
    return std::move(*structured);
  }
  if (const auto content = result.find("content"); content != result.end() && content->is_array()) {
    if (auto found = object_from_content(*content)) return std::move(*found);
  }
  return std::unexpected(PluginError::InvalidResponse);
}

std::optional<std::string> string_at(const core::Json& value, const char* pointer) {
  const core::Json::json_pointer at(pointer);
  if (!value.contains(at) || !value.at(at).is_string()) return std::nullopt;
  return value.at(at).get<std::string>();
}

std::vector<std::string> vidiq_channel_ids(const core::Json& user) {
  std::vector<std::string> ids;
  if (!user.is_object()) return ids;
  const auto channels = user.find("channels");
  if (channels == user.end() || !channels->is_array()) return ids;
  for (const core::Json& channel : *channels) {
    if (ids.size() == kMaxChannelIds) break;
    if (!channel.is_object()) continue;
    auto id = string_at(channel, "/channelId");
    if (id && id->size() <= kMaxChannelIdBytes) ids.push_back(std::move(*id));
  }
  return ids;
}

std::expected<std::size_t, PluginError> google_ads_accounts(const core::Json& answer) {
  const auto names = answer.is_object() ? answer.find("resourceNames") : answer.end();
  if (!answer.is_object() || names == answer.end() || !names->is_array()) {
    return std::unexpected(PluginError::InvalidResponse);
  }
  return static_cast<std::size_t>(std::ranges::count_if(*names, customer_id));
}

std::string vidiq_label(const core::Json& user, const std::optional<core::Json>& channels,
                        const std::optional<core::Json>& balance) {
  std::string label = safe_label(string_at(user, "/authenticatedAs")).value_or("vidIQ account");
  if (channels) {
    if (auto title = safe_label(string_at(*channels, "/channels/0/title"))) label = std::move(*title);
  }
  if (balance && balance->is_object()) {
    const auto credits = balance->find("totalCredits");
    if (credits != balance->end() && (credits->is_number_unsigned() ||
                                      (credits->is_number_integer() && credits->get<std::int64_t>() >= 0))) {
      label += " · " + std::to_string(credits->get<std::uint64_t>()) + " credits";
    }
  }
  return label;
}

}  // namespace vz::plugins
