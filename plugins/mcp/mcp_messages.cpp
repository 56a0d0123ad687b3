#include "plugins/mcp/mcp_messages.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "plugins/http/answer_codecs.hpp"
#include "plugins/http/event_stream.hpp"

namespace vz::plugins {
namespace {

namespace codec = core::codec;

// A JSON-RPC message as far as an answer is told from the rest: each member
// any value, null included, and present or not.
struct RpcMessage {
  std::optional<core::Json> jsonrpc;
  std::optional<core::Json> id;
  std::optional<core::Json> error;
  std::optional<core::Json> result;
};

constexpr auto kRpcMessage =
    codec::record<RpcMessage>("RpcMessage", {.unknown = core::UnknownMembers::Ignore},
                              codec::field("jsonrpc", &RpcMessage::jsonrpc, any_value()).defaulted(),
                              codec::field("id", &RpcMessage::id, any_value()).defaulted(),
                              codec::field("error", &RpcMessage::error, any_value()).defaulted(),
                              codec::field("result", &RpcMessage::result, any_value()).defaulted());

// A message's id alone, read for every message of an answer.
struct RpcId {
  std::optional<core::Json> id;
};

constexpr auto kRpcId = codec::record<RpcId>("RpcMessage", {.unknown = core::UnknownMembers::Ignore},
                                             codec::field("id", &RpcId::id, any_value()).defaulted());

using JsonType = core::Json::value_t;

// The type of a member, not its value: a tool result is passed on as given,
// so its members are only looked at, never copied.
constexpr auto kTypeOnly =
    codec::custom<JsonType>([](const core::Json& value,
                               const std::string&) -> std::expected<JsonType, core::JsonError> { return value.type(); },
                            [](JsonType) { return core::Json(nullptr); });

// A tool result's members whose types are checked.
struct ToolResultShape {
  std::optional<JsonType> content;
  std::optional<JsonType> is_error;
  std::optional<JsonType> structured;
};

constexpr auto kToolResultShape = codec::record<ToolResultShape>(
    "CallToolResult", {.unknown = core::UnknownMembers::Ignore},
    codec::field("content", &ToolResultShape::content, kTypeOnly).defaulted(),
    codec::field("isError", &ToolResultShape::is_error, kTypeOnly).defaulted(),
    codec::field("structuredContent", &ToolResultShape::structured, kTypeOnly).defaulted());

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
  auto read = kRpcMessage.read(answer);
  if (!read || read->jsonrpc != core::Json("2.0")) return std::unexpected(PluginError::InvalidResponse);
  if (read->error) return std::unexpected(PluginError::Unreachable);
  if (!read->result || !read->result->is_object()) return std::unexpected(PluginError::InvalidResponse);
  return std::move(*read->result);
}

bool answers_request(const core::Json& message, std::uint64_t id) {
  const std::optional<core::Json> found = rpc_id(message);
  if (!found) return false;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>() == id;
  return found->is_number_integer() && found->get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(found->get<std::int64_t>()) == id;
}

std::optional<core::Json> rpc_id(const core::Json& message) {
  auto read = kRpcId.read(message);
  if (!read) return std::nullopt;
  return std::move(read->id);
}

std::expected<void, PluginError> validate_result(const core::Json& result) {
  auto shape = kToolResultShape.read(result);
  if (!shape) return std::unexpected(PluginError::InvalidResponse);
  const auto& [content, is_error, structured] = *shape;
  const bool wrong = (content && *content != JsonType::array) || (is_error && *is_error != JsonType::boolean) ||
                     (structured && *structured != JsonType::object) || (!content && !structured);
  if (wrong) return std::unexpected(PluginError::InvalidResponse);
  return {};
}

bool acceptable_session_id(std::string_view value) {
  return !value.empty() && value.size() <= kMcpSessionIdLimit &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

}  // namespace vz::plugins
