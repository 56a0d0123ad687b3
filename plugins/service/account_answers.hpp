#pragma once

// What a connection's account check reads of a plugin's answers: the
// payload of a tool result, a text fit to be an account label, and the
// vidIQ and Google Ads answers the labels are made from. Outside text
// becomes a label only through `safe_label`. Pure; any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"

namespace vz::plugins {

// The text as an account label: 1 to 160 bytes without control characters
// (below U+0020, U+007F to U+009F); otherwise none.
std::optional<std::string> safe_label(const std::optional<std::string>& text);

// Valid UTF-8 with no character below U+0020 and none from U+007F to U+009F.
bool printable_text(std::string_view text);

// The JSON object a tool result carries: its `structuredContent`, else the
// first text of its `content` that is a JSON object. A result flagged
// `isError` is `AccountRejected`; no object payload is `InvalidResponse`.
std::expected<core::Json, PluginError> read_payload(core::Json result);

// The string at a JSON pointer of `value`, if there is one.
std::optional<std::string> string_at(const core::Json& value, const char* pointer);

// The `channelId` strings of at most 128 bytes of the object elements of
// a vidIQ user payload's `channels`, the first 50.
std::vector<std::string> vidiq_channel_ids(const core::Json& user);

// How many entries of `resourceNames` are a customer id of ten digits
// ("customers/123-456-7890"); InvalidResponse when it is not an array.
std::expected<std::size_t, PluginError> google_ads_accounts(const core::Json& answer);

// The label of a vidIQ account from its three payloads (a failed balance
// call is none).
std::string vidiq_label(const core::Json& user, const std::optional<core::Json>& channels,
                        const std::optional<core::Json>& balance);

}  // namespace vz::plugins
