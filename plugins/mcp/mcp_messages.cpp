#include "plugins/mcp/mcp_messages.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "plugins/http/event_stream.hpp"

namespace vz::plugins {
namespace {

// The data of every event closed by a blank line, parsed.
std::expected<std::vector<core::Json>, PluginError> stream_messages(std::string_view body) {
  if (!core::is_valid_utf8(body)) return std::unexpected(PluginError::InvalidResponse);
  const std::string text = with_line_feeds(body);
  std::vector<core::Json> messages;
  std::size_t start = 0;
  for (std::size_t end = text.find("\n\n"); end != std::string::npos; end = text.find("\n\n", start)) {
    const std::string data = event_data(std::string_view(text).substr(start, end - start));
    start = end + 2;
    if (data.empty()) continue;
    auto message = parse_plugin_json(data);
    if (!message) return std::unexpected(PluginError::InvalidResponse);
    messages.push_back(std::move(*message));
  }
  return messages;
}

std::expected<std::vector<core::Json>, PluginError> messages_of(const HttpResponse& response) {
  if (is_event_stream(response.header("content-type").value_or(""))) return stream_messages(response.body.reveal());
  auto message = parse_plugin_json(response.body.reveal());
  if (!message) return std::unexpected(PluginError::InvalidResponse);
  return std::vector<core::Json>{std::move(*message)};
}

}  // namespace

std::expected<core::Json, PluginError> decode_rpc(const HttpResponse& response, std::uint64_t id) {
  if (response.status == 401 || response.status == 403) return std::unexpected(PluginError::AccountRejected);
  if (response.status < 200 || response.status > 299) return std::unexpected(PluginError::Unreachable);
  auto messages = VZ_TRY(messages_of(response));
  const auto count =
      std::count_if(messages.begin(), messages.end(), [id](const core::Json& m) { return answers_request(m, id); });
  if (count != 1) return std::unexpected(PluginError::InvalidResponse);
  const core::Json& answer =
      *std::find_if(messages.begin(), messages.end(), [id](const core::Json& m) { return answers_request(m, id); });
  auto version = answer.find("jsonrpc");
  if (version == answer.end() || *version != "2.0") return std::unexpected(PluginError::InvalidResponse);
  if (answer.contains("error")) return std::unexpected(PluginError::Unreachable);
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return std::unexpected(PluginError::InvalidResponse);
  return *result;
}

bool answers_request(const core::Json& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  auto found = message.find("id");
  if (found == message.end()) return false;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>() == id;
  return found->is_number_integer() && found->get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(found->get<std::int64_t>()) == id;
}

std::optional<core::Json> rpc_id(const core::Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  return *id;
}

std::expected<void, PluginError> validate_result(const core::Json& result) {
  if (!result.is_object()) return std::unexpected(PluginError::InvalidResponse);
  const auto content = result.find("content");
  const auto is_error = result.find("isError");
  const auto structured = result.find("structuredContent");
  const bool has_content = content != result.end();
  const bool has_structured = structured != result.end();
  const bool wrong = (has_content && !content->is_array()) || (is_error != result.end() && !is_error->is_boolean()) ||
                     (has_structured && !structured->is_object()) || (!has_content && !has_structured);
  if (wrong) return std::unexpected(PluginError::InvalidResponse);
  return {};
}

bool acceptable_session_id(std::string_view value) {
  return !value.empty() && value.size() <= kMcpSessionIdLimit &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

}  // namespace vz::plugins
