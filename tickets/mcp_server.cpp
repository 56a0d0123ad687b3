/*
 * Turns one decoded JSON-RPC message, or one raw input line, into at most one response. A message
 * passes a shape check, then a parameter check, then dispatch by method, and the first step that
 * fails picks the error. Two flags carry the session state: a successful `initialize` sets one,
 * the initialized notification sets the other, and listing and calling tools wait for the second.
 * Store errors become JSON-RPC errors while initializing or listing; in a tool call they become
 * ordinary results marked as errors, except for an unknown tool.
 */
#include "tickets/mcp_server.hpp"

#include <algorithm>
#include <limits>

#include "libs/tickets/tool_catalog.hpp"

namespace vz::tickets::mcp {
namespace {

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A member set to null counts as present, so a null `id` or `cursor` is refused and not taken as
// absent.
bool has(const Json& object, std::string_view name) { return object.is_object() && object.contains(name); }

// Only text and integers in the signed 64-bit range identify a request.
bool is_valid_id(const Json& id) {
  // Unsigned values also report themselves as integers, so they are kept out here and
  // range-checked below: 9223372036854775807 passes, 9223372036854775808 does not.
  if (id.is_string() || (id.is_number_integer() && !id.is_number_unsigned())) return true;
  return id.is_number_unsigned() && id.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
}

// Callers make sure first that the value is an object. An empty object passes.
bool members_within(const Json& object, std::span<const std::string_view> allowed) {
  return std::all_of(object.items().begin(), object.items().end(),
                     [&](const auto& item) { return is_one_of(item.key(), allowed); });
}

// The shape every message must have before its method is looked at.
bool is_well_formed(const Json& message) {
  // One unexpected top-level member, such as `result`, is enough to refuse the message.
  if (!message.is_object() || !members_within(message, kMessageMembers)) return false;
  const Json& version = member(message, "jsonrpc");
  if (!version.is_string() || text_of(version) != kJsonRpcVersion || !member(message, "method").is_string()) {
    return false;
  }
  // A missing id is fine and marks a notification; an id that is there but unusable, null
  // included, makes the message malformed.
  return !has(message, "id") || is_valid_id(message["id"]);
}

// Absent parameters count as an empty object; `_meta`, when given, is an object.
bool are_valid_params(const Json& message) {
  if (!has(message, "params")) return true;
  const Json& params = message["params"];
  return params.is_object() && (!params.contains("_meta") || params["_meta"].is_object());
}

// Further members are let through here, unlike in a tool call, where an extra one is an error.
bool is_valid_initialize(const Json& params) {
  const Json& client = member(params, "clientInfo");
  return member(params, "protocolVersion").is_string() && member(params, "capabilities").is_object() &&
         member(client, "name").is_string() && member(client, "version").is_string();
}

// The object test must stay first, since the lookups after it rely on it. Explicit null
// `arguments` fail; leaving them out is allowed.
bool is_valid_call(const Json& params) {
  if (!params.is_object() || !member(params, "name").is_string() || !members_within(params, kCallMembers)) {
    return false;
  }
  return !params.contains("arguments") || params["arguments"].is_object();
}

// The returned view may point into `requested`, so it must be used while that value lives. An
// unsupported version is not an error: the first entry of the list is offered instead.
std::string_view negotiated_version(const Json& requested) {
  const std::string_view asked = text_of(requested);
  const bool supported = is_one_of(asked, kProtocolVersions);
  return supported ? asked : kProtocolVersions.front();
}

Json success(const Json& id, Json result) {
  Json response = Json::object();
  response["jsonrpc"] = kJsonRpcVersion;
  response["id"] = id;
  response["result"] = std::move(result);
  return response;
}

Json store_failure(const Json& id, Error error) { return failure(id, kStoreFailureCode, code(error)); }

Json text_content(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return Json::array({std::move(item)});
}

// Structured content has to be an object, so any other value is wrapped: an empty list gives
// {"data":[]} while its text stays "[]".
Json tool_result(Json value, std::string text) {
  Json result = Json::object();
  result["content"] = text_content(std::move(text));
  if (value.is_object()) {
    result["structuredContent"] = std::move(value);
  } else {
    result["structuredContent"] = Json::object();
    result["structuredContent"]["data"] = std::move(value);
  }
  result["isError"] = false;
  return result;
}

}  // namespace

McpServer::McpServer(TicketStore store, std::string connection)
    : store_(std::move(store)), actor_(TicketActor::connection(std::move(connection))) {}

std::optional<Json> McpServer::handle(const Json& message) {
  // Taken before the shape check, so that a malformed message still gets its own id back when that
  // id is usable: version "1.0" with id 3 is answered with 3, id 1.5 with null.
  const Json id = has(message, "id") && is_valid_id(message["id"]) ? message["id"] : Json();
  if (!is_well_formed(message)) return failure(id, Failure::InvalidRequest);

  const std::string_view method = text_of(message["method"]);
  // This branch comes before the parameter error below, because a notification gets no answer even
  // when its parameters are wrong.
  if (!message.contains("id")) {
    if (method == kInitialized && are_valid_params(message)) ready_ = true;
    return std::nullopt;
  }
  if (!are_valid_params(message)) return failure(id, Failure::InvalidParams);

  const Json& params = member(message, "params");
  // Answered ahead of any session check, so it works before `initialize`.
  if (method == kPing) return success(id, Json::object());
  if (method == kInitialize) return initialize(id, params);
  if (method == kToolsList) return list_tools(id, params);
  if (method == kToolsCall) return call_tool(id, params);
  return failure(id, Failure::MethodNotFound);
}

Json McpServer::initialize(const Json& id, const Json& params) {
  if (initialized_) return failure(id, Failure::AlreadyInitialized);
  if (!is_valid_initialize(params)) return failure(id, Failure::InvalidInitialize);
  // Only the success of the lookup matters here; the read-only answer is dropped and asked for
  // again when tools are listed. The flag is set after it, so a failed attempt can be repeated.
  if (auto checked = store_.is_read_only(actor_); !checked) return store_failure(id, checked.error());
  initialized_ = true;

  Json server = Json::object();
  server["name"] = kServerName;
  server["title"] = kServerTitle;
  server["version"] = kServerVersion;
  Json result = Json::object();
  result["protocolVersion"] = negotiated_version(params["protocolVersion"]);
  result["capabilities"] = Json::object();
  result["capabilities"]["tools"] = Json::object();
  result["serverInfo"] = std::move(server);
  result["instructions"] = kInstructions;
  return success(id, std::move(result));
}

Json McpServer::list_tools(const Json& id, const Json& params) {
  if (!ready_) return failure(id, Failure::NotReady);
  // The catalog goes out in one piece, so the mere presence of a cursor is refused, whatever its
  // value.
  if (has(params, "cursor")) return failure(id, Failure::CatalogCursor);
  auto read_only = store_.is_read_only(actor_);
  if (!read_only) return store_failure(id, read_only.error());
  auto tools = schema::tools();
  if (!tools) return failure(id, Failure::CatalogUnavailable);

  if (*read_only) {
    // Filters this call's own value in place and keeps the order. It affects the listing only: a
    // write tool called by name still reaches the store, which refuses it.
    auto& list = tools->get_ref<Json::array_t&>();
    std::erase_if(list, [](const Json& tool) { return schema::is_write(text_of(member(tool, "name"))); });
  }
  Json result = Json::object();
  result["tools"] = std::move(*tools);
  return success(id, std::move(result));
}

Json McpServer::call_tool(const Json& id, const Json& params) {
  if (!ready_) return failure(id, Failure::NotReady);
  if (!is_valid_call(params)) return failure(id, Failure::InvalidToolCall);
  // Either branch yields a temporary whose life the reference extends, so the empty default stays
  // valid through the store call.
  const Json& arguments = has(params, "arguments") ? params["arguments"] : Json::object();

  auto value = store_.call(text_of(params["name"]), arguments, actor_);
  if (!value) {
    // The one store error that is reported as a protocol error; the others go back as results the
    // model can read.
    if (value.error() == Error::UnknownTool) return failure(id, Failure::UnknownTool);
    return success(id, tool_error(value.error()));
  }
  auto text = encode(*value);
  if (!text) return success(id, tool_error(text.error()));
  // The limit is measured on the encoded value alone. The response carries that value twice, as
  // text and as structured content, and has its own limit in `answer_line`.
  if (text->size() > kMaxToolResultBytes) return success(id, tool_error(Error::CapacityExceeded));
  return success(id, tool_result(std::move(*value), std::move(*text)));
}

std::expected<std::optional<std::string>, Stop> McpServer::answer_line(std::string_view line, bool overflowed) {
  std::optional<Json> response;
  // An overflowed line is never decoded. It joins the decoding errors below and gets the same
  // answer with a null id.
  auto message =
      overflowed ? Result<Json>(std::unexpected(Error::CapacityExceeded)) : schema::decode(line, kMaxLineBytes);
  if (message) {
    response = handle(*message);
  } else {
    response = failure(nullptr, Failure::ParseError);
  }
  if (!response) return std::optional<std::string>();

  auto text = encode(*response);
  // There is no substitute answer for this case: the caller receives the reason to stop, and the
  // reading loop ends.
  if (!text || text->size() > kMaxResponseBytes) return std::unexpected(Stop::UnwritableResponse);
  return std::optional<std::string>(std::move(*text));
}

Json failure(const Json& id, Failure failure) {
  const FailureText& text = failure_text(failure);
  // Qualified because the parameter named `failure` hides the function of that name.
  return mcp::failure(id, text.code, text.message);
}

Json failure(const Json& id, std::int32_t code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json response = Json::object();
  response["jsonrpc"] = kJsonRpcVersion;
  response["id"] = id;
  response["error"] = std::move(error);
  return response;
}

Json tool_error(Error error) {
  Json result = Json::object();
  result["content"] = text_content(std::string(code(error)) + ": " + std::string(message(error)));
  result["structuredContent"] = Json::object();
  result["structuredContent"]["error"] = code(error);
  result["isError"] = true;
  return result;
}

}  // namespace vz::tickets::mcp
