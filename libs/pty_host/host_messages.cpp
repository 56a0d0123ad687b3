// Envelopes, handshake records, responses and the host's error value.

#include "libs/pty_host/host_messages.hpp"

#include <nlohmann/json.hpp>

#include "libs/pty_host/host_json_fields.hpp"

namespace vz::pty {

using core::Json;
using core::JsonError;
using core::JsonObjectReader;
using detail::finish;

// -- HostError -----------------------------------------------------------------------

std::string_view to_string(ErrorCode code) {
  // The enum value is used directly as an index, so the enumerators must run from 0 in the same
  // order as kErrorCodes. A value past the end gives an empty view rather than reading beyond the
  // array.
  const auto index = static_cast<std::size_t>(code);
  return index < kErrorCodes.size() ? kErrorCodes[index] : std::string_view{};
}

HostError HostError::make(ErrorCode code, std::string_view message) { return HostError{code, std::string(message)}; }

// Several platform errors fold into one code here, and the text is fixed, so the client learns the
// class of failure but no detail of it. OperationFailed and ShortcutConflict, for example, both
// arrive as Failed with the same words.
HostError HostError::from(core::PlatformError error) {
  // There is no default on purpose of coverage: the return after the switch answers for a value
  // outside the enumerators, with the same result as OperationFailed.
  switch (error) {
    case core::PlatformError::InvalidRequest:
      return make(ErrorCode::InvalidRequest, "the request is invalid");
    case core::PlatformError::Unavailable:
      return make(ErrorCode::Unavailable, "the session is unavailable");
    case core::PlatformError::OperationFailed:
    case core::PlatformError::ShortcutConflict:
      return make(ErrorCode::Failed, "the terminal operation failed");
  }
  return make(ErrorCode::Failed, "the terminal operation failed");
}

HostError HostError::no_such_session() { return make(ErrorCode::NotFound, "no such session"); }
HostError HostError::session_already_exists() { return make(ErrorCode::AlreadyExists, "session already exists"); }
HostError HostError::too_many_sessions() { return make(ErrorCode::Limit, "too many sessions"); }
HostError HostError::reply_exceeds_frame_limit() { return make(ErrorCode::Limit, "the reply exceeds the frame limit"); }
HostError HostError::hook_request_expired() { return make(ErrorCode::NotFound, "hook request expired"); }
HostError HostError::hook_reply_too_large() { return make(ErrorCode::InvalidRequest, "hook reply too large"); }

namespace {

// Each list names the members that the matching reader hands to JsonObjectReader. A key added to a
// to_json below belongs in its list and its reader too, or the two directions stop agreeing.
constexpr std::string_view kHostErrorFields[] = {"code", "message"};
constexpr std::string_view kHelloFields[] = {"major", "minor", "token", "role", "clientId", "capabilities"};
constexpr std::string_view kHelloOkFields[] = {"major", "minor", "clientId", "hostPid", "hookPort", "capabilities"};
constexpr std::string_view kRequestFields[] = {"id", "call"};
constexpr std::string_view kResponseFields[] = {"id", "outcome"};

// Used for reading only; writing goes through to_string, which indexes kErrorCodes by the enum
// value. The two agree as long as the pairs follow the enum order: NotFound is paired with
// kErrorCodes[1], so its value must be 1 for a written code to read back as itself.
constexpr std::pair<ErrorCode, std::string_view> kErrorCodeNames[] = {
    {ErrorCode::InvalidRequest, kErrorCodes[0]}, {ErrorCode::NotFound, kErrorCodes[1]},
    {ErrorCode::AlreadyExists, kErrorCodes[2]},  {ErrorCode::Limit, kErrorCodes[3]},
    {ErrorCode::Unavailable, kErrorCodes[4]},    {ErrorCode::Failed, kErrorCodes[5]},
};

// One table serves both directions, enum_name when writing and enumeration when reading, so a role
// added here is known to both.
constexpr std::pair<Role, std::string_view> kRoles[] = {{Role::Control, kRoleNames[0]}, {Role::Stream, kRoleNames[1]}};

Json to_json(const Hello& hello) {
  Json out = Json::object();
  out["major"] = hello.major;
  out["minor"] = hello.minor;
  out["token"] = hello.token;
  out["role"] = core::enum_name<Role>(hello.role, kRoles);
  // The key is set even when there is no client id; optional_json chooses what stands for the
  // absent value.
  out["clientId"] = detail::optional_json(hello.client_id);
  out["capabilities"] = hello.capabilities;
  return out;
}

// The reads return plain values and are not checked one by one. Whatever goes wrong is kept by the
// reader, and finish decides between the record and the error, so no early return is needed and
// the half-filled record never leaves on its own.
std::expected<Hello, JsonError> read_hello(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct Hello", kHelloFields);
  Hello hello;
  hello.major = r.integer_as<std::uint16_t>("major");
  hello.minor = r.integer_as<std::uint16_t>("minor");
  hello.token = r.string("token");
  hello.role = r.enumeration<Role>("role", kRoles);
  hello.client_id = r.optional_integer_as<std::uint64_t>("clientId");
  // The member may be left out, in which case the record keeps its default. The reply's reader
  // asks for its list without this test.
  if (r.has("capabilities")) hello.capabilities = r.string_array("capabilities");
  return finish(r, std::move(hello));
}

Json to_json(const HelloOk& hello_ok) {
  Json out = Json::object();
  out["major"] = hello_ok.major;
  out["minor"] = hello_ok.minor;
  out["clientId"] = hello_ok.client_id;
  out["hostPid"] = hello_ok.host_pid;
  out["hookPort"] = detail::optional_json(hello_ok.hook_port);
  out["capabilities"] = hello_ok.capabilities;
  return out;
}

std::expected<HelloOk, JsonError> read_hello_ok(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct HelloOk", kHelloOkFields);
  HelloOk hello_ok;
  hello_ok.major = r.integer_as<std::uint16_t>("major");
  hello_ok.minor = r.integer_as<std::uint16_t>("minor");
  hello_ok.client_id = r.integer_as<std::uint64_t>("clientId");
  hello_ok.host_pid = r.integer_as<std::int32_t>("hostPid");
  hello_ok.hook_port = r.optional_integer_as<std::uint16_t>("hookPort");
  hello_ok.capabilities = r.string_array("capabilities");
  return finish(r, std::move(hello_ok));
}

// Unlike the handshake records this can fail, because encoding the call can. The call is therefore
// encoded first, and its error is passed on before an object is built.
std::expected<Json, JsonError> to_json(const Request& request) {
  auto call = to_json(request.call);
  if (!call) return std::unexpected(call.error());
  Json out = Json::object();
  out["id"] = request.id;
  out["call"] = std::move(*call);
  return out;
}

std::expected<Request, JsonError> read_request(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct Request", kRequestFields);
  Request request;
  request.id = r.integer_as<std::uint64_t>("id");
  // When the nested read yields nothing, request.call stays at its default and the code goes on.
  // The failure has to travel in the reader, which finish looks at last.
  if (auto call = r.nested<Call>("call", read_call)) request.call = std::move(*call);
  return finish(r, std::move(request));
}

// Gives an object with exactly one member, the shape read_outcome insists on: `ok` holding the
// reply, or `err` holding the code and message.
Json to_json(const Outcome& outcome) {
  Json out = Json::object();
  if (outcome) {
    out["ok"] = to_json(*outcome);
  } else {
    out["err"] = to_json(outcome.error());
  }
  return out;
}

// Exactly one member, "ok" or "err".
std::expected<Outcome, JsonError> read_outcome(const Json& value, const std::string& path) {
  // The object test is needed besides the size: an array such as [5] also has size 1 but has no
  // keys, and asking its iterator for one throws. Refusing size 0 keeps begin() below on a real
  // member.
  if (!value.is_object() || value.size() != 1) {
    return std::unexpected(JsonError{
        path, "invalid type: " + std::string(core::json_type_name(value)) + ", expected enum Outcome with one member"});
  }
  const std::string& name = value.begin().key();
  // The member name is added to the path so that an error deep in the reply tells where it is:
  // with path `p` and member `ok`, the reply is read under `p.ok`.
  const std::string member_path = path + "." + name;
  if (name == "ok") {
    auto reply = read_reply(value.begin().value(), member_path);
    if (!reply) return std::unexpected(reply.error());
    return Outcome(std::move(*reply));
  }
  if (name == "err") {
    auto error = read_host_error(value.begin().value(), member_path);
    if (!error) return std::unexpected(error.error());
    // An `err` that reads well is a success of this function. The HostError is wrapped into an
    // Outcome first; returned as a bare unexpected it would stand in the place of the JsonError,
    // which is kept for text that could not be read.
    return Outcome(std::unexpected(std::move(*error)));
  }
  return std::unexpected(JsonError{path, "unknown variant `" + name + "`, expected `ok` or `err`"});
}

Json to_json(const Response& response) {
  Json out = Json::object();
  out["id"] = response.id;
  out["outcome"] = to_json(response.outcome);
  return out;
}

std::expected<Response, JsonError> read_response(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct Response", kResponseFields);
  Response response;
  response.id = r.integer_as<std::uint64_t>("id");
  // As with a request's call, a failed read leaves the default outcome and is reported through
  // finish.
  if (auto outcome = r.nested<Outcome>("outcome", read_outcome)) response.outcome = std::move(*outcome);
  return finish(r, std::move(response));
}

// The names `type` and `body` must match the ones passed to read_tagged in the two message readers
// below.
Json envelope(std::string_view type, Json body) {
  Json out = Json::object();
  out["type"] = type;
  out["body"] = std::move(body);
  return out;
}

// A body reader applied to the content of an envelope.
template <typename Message, typename Read>
std::expected<Message, JsonError> read_body(const detail::Tagged& tagged, const std::string& path, Read read) {
  // A known tag may come without its content, which shows as a null pointer. The error carries the
  // envelope's path, since there is no body to point at.
  if (tagged.content == nullptr) return std::unexpected(JsonError{path, "missing field `body`"});
  auto body = read(*tagged.content, tagged.content_path);
  if (!body) return std::unexpected(body.error());
  // The variant in Message picks its alternative from the type of the body, so the reader passed
  // in decides which kind of message results.
  return Message{std::move(*body)};
}

// Compact text, refusing (rather than replacing) text that is not UTF-8.
std::expected<std::string, JsonError> strict_text(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::unexpected(JsonError{"$", "text is not valid UTF-8"});
  }
}

}  // namespace

Json to_json(const HostError& error) {
  // For a code outside the table to_string is empty, so `code` is then written as an empty string.
  return Json::object({{"code", to_string(error.code)}, {"message", error.message}});
}

std::expected<HostError, JsonError> read_host_error(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct HostError", kHostErrorFields);
  HostError error;
  error.code = r.enumeration<ErrorCode>("code", kErrorCodeNames);
  error.message = r.string("message");
  return finish(r, std::move(error));
}

// A hello is taken as tag 0 and a request as tag 1, the same numbering read_client_message tests.
// An alternative added to the variant needs a branch here, as std::get throws when the message
// holds something else.
std::expected<Json, JsonError> to_json(const ClientMessage& message) {
  if (const auto* hello = std::get_if<Hello>(&message.value)) return envelope(kClientMessageTypes[0], to_json(*hello));
  auto request = to_json(std::get<Request>(message.value));
  if (!request) return std::unexpected(request.error());
  return envelope(kClientMessageTypes[1], std::move(*request));
}

Json to_json(const HostMessage& message) {
  // The position in the variant is also the position in kHostMessageTypes and the case number in
  // read_host_message. Reordering one of the three alone would label bodies with the wrong type.
  const std::string_view type = kHostMessageTypes[message.value.index()];
  return std::visit([&](const auto& body) { return envelope(type, to_json(body)); }, message.value);
}

std::expected<ClientMessage, JsonError> read_client_message(const Json& value, const std::string& path) {
  auto tagged =
      detail::read_tagged(value, path, "adjacently tagged enum ClientMessage", "type", "body", kClientMessageTypes);
  if (!tagged) return std::unexpected(tagged.error());
  if (tagged->index == 0) return read_body<ClientMessage>(*tagged, path, read_hello);
  // Every index but 0 comes here, so a third client message type would be read as a request until
  // it gets a branch of its own.
  return read_body<ClientMessage>(*tagged, path, read_request);
}

std::expected<HostMessage, JsonError> read_host_message(const Json& value, const std::string& path) {
  auto tagged =
      detail::read_tagged(value, path, "adjacently tagged enum HostMessage", "type", "body", kHostMessageTypes);
  if (!tagged) return std::unexpected(tagged.error());
  switch (tagged->index) {
    case 0:
      return read_body<HostMessage>(*tagged, path, read_hello_ok);
    case 1:
      return read_body<HostMessage>(*tagged, path, read_response);
    default:
      // Index 2 and above are read as events. The lambda fixes the call to the two arguments that
      // read_body supplies.
      return read_body<HostMessage>(*tagged, path,
                                    [](const Json& v, const std::string& p) { return read_event(v, p); });
  }
}

// Text that does not parse is answered with the parser's own error, before any tag or field is
// looked at.
std::expected<ClientMessage, JsonError> decode_client_message(std::string_view text) {
  auto parsed = detail::parse_frame_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read_client_message(*parsed);
}

std::expected<HostMessage, JsonError> decode_host_message(std::string_view text) {
  auto parsed = detail::parse_frame_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read_host_message(*parsed);
}

// Two steps can fail: encoding the request's call, and writing the finished value as UTF-8 text.
std::expected<std::string, JsonError> encode_message(const ClientMessage& message) {
  auto value = to_json(message);
  if (!value) return std::unexpected(value.error());
  return strict_text(*value);
}

std::expected<std::string, JsonError> encode_message(const HostMessage& message) {
  return strict_text(to_json(message));
}

// The JsonError is dropped and the caller sees only a malformed frame; call encode_message
// directly where the path and reason matter.
std::expected<Frame, FrameError> Frame::json(const ClientMessage& message) {
  auto text = encode_message(message);
  if (!text) return std::unexpected(FrameError::malformed());
  return Frame{Frame::Json{std::move(*text)}};
}

std::expected<Frame, FrameError> Frame::json(const HostMessage& message) {
  auto text = encode_message(message);
  // Building the value of a host message cannot fail by itself, so this is reached when some
  // string in it is not valid UTF-8.
  if (!text) return std::unexpected(FrameError::malformed());
  return Frame{Frame::Json{std::move(*text)}};
}

}  // namespace vz::pty
