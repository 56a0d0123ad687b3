// Envelopes, handshake records, responses and the host's error value.

#include "libs/pty_host/protocol/host_messages.hpp"

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "libs/pty_host/protocol/host_json_fields.hpp"

namespace vz::pty {

using core::Json;
using core::JsonError;
namespace codec = core::codec;
using detail::kHostRecord;

// -- HostError -----------------------------------------------------------------------

std::string_view to_string(ErrorCode code) {
  // The enum's number is the index into kErrorCodes, so both must keep the same order. A value
  // past the end gives an empty name.
  const auto index = static_cast<std::size_t>(code);
  return index < kErrorCodes.size() ? kErrorCodes[index] : std::string_view{};
}

HostError HostError::make(ErrorCode code, std::string_view message) { return HostError{code, std::string(message)}; }

HostError HostError::from(core::PlatformError error) {
  // There is no default case, so a compiler can warn when a new PlatformError is left out; the
  // return after the switch covers values outside the enum.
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

// Pairs each code with the same entry that to_string finds by index; if the two disagreed, a code
// would be logged under one name and sent under another.
constexpr std::pair<ErrorCode, std::string_view> kErrorCodeNames[] = {
    {ErrorCode::InvalidRequest, kErrorCodes[0]}, {ErrorCode::NotFound, kErrorCodes[1]},
    {ErrorCode::AlreadyExists, kErrorCodes[2]},  {ErrorCode::Limit, kErrorCodes[3]},
    {ErrorCode::Unavailable, kErrorCodes[4]},    {ErrorCode::Failed, kErrorCodes[5]},
};

constexpr std::pair<Role, std::string_view> kRoles[] = {{Role::Control, kRoleNames[0]}, {Role::Stream, kRoleNames[1]}};

// Records also read from a plain array, so the order of the fields is part of the protocol here
// and in the records below: moving one changes what an array means.
constexpr auto kHostError = codec::record<HostError>(
    "struct HostError", kHostRecord, codec::field("code", &HostError::code, codec::enumeration(kErrorCodeNames)),
    codec::field("message", &HostError::message));

// A Hello may leave out its capabilities and still reads. The field stands last, so leaving it out
// shifts no other member.
constexpr auto kHello = codec::record<Hello>(
    "struct Hello", kHostRecord, codec::field("major", &Hello::major), codec::field("minor", &Hello::minor),
    codec::field("token", &Hello::token), codec::field("role", &Hello::role, codec::enumeration(kRoles)),
    codec::field("clientId", &Hello::client_id), codec::field("capabilities", &Hello::capabilities).defaulted());

constexpr auto kHelloOk = codec::record<HelloOk>(
    "struct HelloOk", kHostRecord, codec::field("major", &HelloOk::major), codec::field("minor", &HelloOk::minor),
    codec::field("clientId", &HelloOk::client_id), codec::field("hostPid", &HelloOk::host_pid),
    codec::field("hookPort", &HelloOk::hook_port), codec::field("capabilities", &HelloOk::capabilities));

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
  // Checking the size first makes begin() below valid, as an empty object has no first member. It
  // also refuses an object with both "ok" and "err", which would have no clear meaning.
  if (!value.is_object() || value.size() != 1) {
    return std::unexpected(JsonError{
        path, "invalid type: " + std::string(core::json_type_name(value)) + ", expected enum Outcome with one member"});
  }
  const std::string& name = value.begin().key();
  // Errors from the inner read carry the longer path: `$` and "ok" give `$.ok`.
  const std::string member_path = path + "." + name;
  if (name == "ok") {
    auto reply = VZ_TRY(read_reply(value.begin().value(), member_path));
    return Outcome(std::move(reply));
  }
  if (name == "err") {
    auto error = VZ_TRY(read_host_error(value.begin().value(), member_path));
    // There are two layers of failure here. The error that was read is wrapped in an Outcome, so
    // the read itself succeeds and returns a failed outcome; a JsonError means that the text could
    // not be read.
    return Outcome(std::unexpected(std::move(error)));
  }
  return std::unexpected(JsonError{path, "unknown variant `" + name + "`, expected `ok` or `err`"});
}

// The lambdas pick one overload of to_json, whose bare name would be ambiguous as an argument.
constexpr auto kCallCodec = codec::custom<Call>(read_call, [](const Call& call) { return to_json(call); });
constexpr auto kOutcomeCodec =
    codec::custom<Outcome>(read_outcome, [](const Outcome& outcome) { return to_json(outcome); });
constexpr auto kEventCodec = codec::custom<Event>(read_event, [](const Event& event) { return to_json(event); });

constexpr auto kRequest = codec::record<Request>("struct Request", kHostRecord, codec::field("id", &Request::id),
                                                 codec::field("call", &Request::call, kCallCodec));

constexpr auto kResponse = codec::record<Response>("struct Response", kHostRecord, codec::field("id", &Response::id),
                                                   codec::field("outcome", &Response::outcome, kOutcomeCodec));

// The alternatives match kClientMessageTypes by position, Hello first and Request second, so a new
// message has to be added at the same place in both. The type name goes in "type" and the record
// in "body".
constexpr auto kClientMessage =
    codec::adjacent("adjacently tagged enum ClientMessage", &ClientMessage::value, "type", "body", kClientMessageTypes,
                    codec::alternative(codec::nested(kHello)), codec::alternative(codec::nested(kRequest)));

// Matched to kHostMessageTypes by position as well. Event brings its own reader and writer instead
// of a nested record.
constexpr auto kHostMessage =
    codec::adjacent("adjacently tagged enum HostMessage", &HostMessage::value, "type", "body", kHostMessageTypes,
                    codec::alternative(codec::nested(kHelloOk)), codec::alternative(codec::nested(kResponse)),
                    codec::alternative(kEventCodec));

// Compact text, refusing (rather than replacing) text that is not UTF-8.
std::expected<std::string, JsonError> strict_text(const Json& value) {
  // In strict mode dump() throws on a broken UTF-8 sequence; the catch turns that into an ordinary
  // error with a fixed text, so the offending bytes are not repeated. An indent of -1 keeps the
  // output on one line, and the `false` leaves non-ASCII characters unescaped.
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::unexpected(JsonError{"$", "text is not valid UTF-8"});
  }
}

}  // namespace

Json to_json(const HostError& error) { return kHostError.write(error); }

std::expected<HostError, JsonError> read_host_error(const Json& value, const std::string& path) {
  return kHostError.read(value, path);
}

// Writing a client message can fail where writing a host message cannot, hence the extra VZ_TRY in
// the first encode_message.
std::expected<Json, JsonError> to_json(const ClientMessage& message) { return kClientMessage.write(message); }

Json to_json(const HostMessage& message) { return kHostMessage.write(message); }

std::expected<ClientMessage, JsonError> read_client_message(const Json& value, const std::string& path) {
  return kClientMessage.read(value, path);
}

std::expected<HostMessage, JsonError> read_host_message(const Json& value, const std::string& path) {
  return kHostMessage.read(value, path);
}

std::expected<ClientMessage, JsonError> decode_client_message(std::string_view text) {
  // Size, depth and syntax are checked before any member is looked at, and an error from either
  // step goes back to the caller.
  return read_client_message(VZ_TRY(detail::parse_frame_text(text)));
}

std::expected<HostMessage, JsonError> decode_host_message(std::string_view text) {
  return read_host_message(VZ_TRY(detail::parse_frame_text(text)));
}

std::expected<std::string, JsonError> encode_message(const ClientMessage& message) {
  return strict_text(VZ_TRY(to_json(message)));
}

std::expected<std::string, JsonError> encode_message(const HostMessage& message) {
  return strict_text(to_json(message));
}

std::expected<Frame, FrameError> Frame::json(const ClientMessage& message) {
  auto text = encode_message(message);
  // The JsonError is dropped, and the caller learns only that the frame is malformed. Length is
  // not checked here: a text over kMaxFrameBody still makes a Frame, and encode() refuses it
  // later.
  if (!text) return std::unexpected(FrameError::malformed());
  return Frame{Frame::Json{std::move(*text)}};
}

std::expected<Frame, FrameError> Frame::json(const HostMessage& message) {
  auto text = encode_message(message);
  // A string in the message that is not valid UTF-8 ends up here, for instance in the text of a
  // HostError.
  if (!text) return std::unexpected(FrameError::malformed());
  return Frame{Frame::Json{std::move(*text)}};
}

}  // namespace vz::pty
