#pragma once

// Messages of the terminal host protocol: the envelopes and handshake, the
// fourteen calls with their argument and result records, the replies, the
// error value and the events. Names, orders and limits are in
// host_protocol.hpp; frames in host_frames.hpp.
//
// JSON rules shared by every record here:
//  - writers write every member in declaration order, compactly, an absent
//    optional value as null (the one exception: "agent_exit" of a
//    handed_back event is left out when unknown, "data" of an ack reply is
//    never written);
//  - readers take the members in any order, or a JSON array of the values
//    in declaration order (tagged forms: [tag, content]); they refuse an
//    unknown member, a repeated member (the parser already does), a missing
//    required member, a value of the wrong type or range, a session id that
//    is not a UUID and a byte field that is not canonical padded base64;
//  - session ids are written as lower-case hyphenated UUIDs and read in any
//    of the four standard UUID forms;
//  - call, reply and envelope members are camelCase, event data members
//    snake_case.
// Read errors never quote the content of a byte field: a hook request's
// raw bytes carry the session's hook secret.
//
// Plain values; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/core/json/json.hpp"
#include "libs/core/platform_error.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/protocol/host_frames.hpp"
#include "libs/pty_host/protocol/host_protocol.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::pty {

// -- Errors -------------------------------------------------------------------

enum class ErrorCode : std::uint8_t { InvalidRequest, NotFound, AlreadyExists, Limit, Unavailable, Failed };

std::string_view to_string(ErrorCode code);

// The failure of one call: a class and one lower-case sentence without a
// final full stop, for logs and for the client's own error mapping.
struct HostError {
  ErrorCode code = ErrorCode::Failed;
  std::string message;

  static HostError make(ErrorCode code, std::string_view message);
  // invalid_request / unavailable / failed with their fixed sentences.
  static HostError from(core::PlatformError error);

  static HostError no_such_session();            // not_found
  static HostError session_already_exists();     // already_exists
  static HostError too_many_sessions();          // limit
  static HostError reply_exceeds_frame_limit();  // limit
  static HostError hook_request_expired();       // not_found
  static HostError hook_reply_too_large();       // invalid_request

  bool operator==(const HostError&) const = default;
};

// -- Byte fields ----------------------------------------------------------------

// `bytes_b64`: standard padded base64 in a JSON string (the history files'
// screens; the records here describe theirs with the core codec's base64).
namespace bytes_b64 {
core::Json write(core::ByteView bytes);
std::expected<core::Bytes, core::JsonError> read(const core::Json& value, const std::string& path);
}  // namespace bytes_b64

// -- Call arguments ---------------------------------------------------------------

struct CreateArgs {
  core::Uuid session_id;
  std::string owner_tag;  // opaque to the host; at most 4,096 bytes, no NUL
  TerminalLaunch launch;
  std::optional<TerminalLaunch> fallback;  // present: a hand-back session
  std::optional<std::string> hook_secret;  // hex digits the hook relay checks

  // The create checks in order; the first failure answers invalid_request
  // with its sentence. The host runs it before it looks at its sessions.
  std::expected<void, HostError> validate() const;

  bool operator==(const CreateArgs&) const = default;
};

// Arguments of attach and get_snapshot.
struct AttachArgs {
  core::Uuid session_id;
  bool include_raw = false;
  bool operator==(const AttachArgs&) const = default;
};
using SnapshotArgs = AttachArgs;

struct WriteArgs {
  core::Uuid session_id;
  core::Bytes data;
  bool startup = false;  // start-up input (TerminalSession::write_startup)
  bool operator==(const WriteArgs&) const = default;
};

struct ResizeArgs {
  core::Uuid session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const ResizeArgs&) const = default;
};

// Arguments of kill and take_retained_hooks.
struct SessionRef {
  core::Uuid session_id;
  bool operator==(const SessionRef&) const = default;
};

struct DetachArgs {
  std::optional<core::Uuid> session_id;  // none: every session of the caller
  bool operator==(const DetachArgs&) const = default;
};

struct PersistenceArgs {
  bool enabled = true;
  bool operator==(const PersistenceArgs&) const = default;
};

struct HookReplyArgs {
  std::uint64_t request_id = 0;
  core::Bytes response;  // a complete HTTP response, written to the agent unchanged
  bool operator==(const HookReplyArgs&) const = default;
};

// -- Calls ------------------------------------------------------------------------

// Declaration order; names in kCallOps.
enum class CallOp : std::uint8_t {
  Create,
  Attach,
  Write,
  Resize,
  Kill,
  KillAll,
  List,
  GetSnapshot,
  Status,
  Detach,
  ShutdownIfIdle,
  SetPersistence,
  HookReply,
  TakeRetainedHooks,
};

struct CreateCall {
  CreateArgs args;
  bool operator==(const CreateCall&) const = default;
};
struct AttachCall {
  AttachArgs args;
  bool operator==(const AttachCall&) const = default;
};
struct WriteCall {
  WriteArgs args;
  bool operator==(const WriteCall&) const = default;
};
struct ResizeCall {
  ResizeArgs args;
  bool operator==(const ResizeCall&) const = default;
};
struct KillCall {
  SessionRef args;
  bool operator==(const KillCall&) const = default;
};
struct KillAllCall {
  bool operator==(const KillAllCall&) const = default;
};
struct ListCall {
  bool operator==(const ListCall&) const = default;
};
struct GetSnapshotCall {
  SnapshotArgs args;
  bool operator==(const GetSnapshotCall&) const = default;
};
struct StatusCall {
  bool operator==(const StatusCall&) const = default;
};
struct DetachCall {
  DetachArgs args;
  bool operator==(const DetachCall&) const = default;
};
struct ShutdownIfIdleCall {
  bool operator==(const ShutdownIfIdleCall&) const = default;
};
struct SetPersistenceCall {
  PersistenceArgs args;
  bool operator==(const SetPersistenceCall&) const = default;
};
struct HookReplyCall {
  HookReplyArgs args;
  bool operator==(const HookReplyCall&) const = default;
};
struct TakeRetainedHooksCall {
  SessionRef args;
  bool operator==(const TakeRetainedHooksCall&) const = default;
};

// One operation: {"op": name} plus "args" for the ten that take arguments.
struct Call {
  // Alternatives in CallOp order.
  std::variant<CreateCall, AttachCall, WriteCall, ResizeCall, KillCall, KillAllCall, ListCall, GetSnapshotCall,
               StatusCall, DetachCall, ShutdownIfIdleCall, SetPersistenceCall, HookReplyCall, TakeRetainedHooksCall>
      op;

  CallOp kind() const { return static_cast<CallOp>(op.index()); }
  bool operator==(const Call&) const = default;
};

std::string_view to_string(CallOp op);

// -- Result records -----------------------------------------------------------------

struct Created {
  core::Uuid session_id;
  std::uint64_t seq = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const Created&) const = default;
};

struct Snapshot {
  core::Uuid session_id;
  std::uint64_t seq = 0;  // last output chunk the snapshot reflects; 0 before any
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
  bool alive = false;
  std::optional<TerminalExitStatus> exit;
  std::string owner_tag;
  bool handed_back = false;
  core::Bytes screen;              // scrollback and screen as output that redraws them
  std::optional<core::Bytes> raw;  // retained raw output, when asked for
  bool operator==(const Snapshot&) const = default;
};

struct SessionInfo {
  core::Uuid session_id;
  std::string owner_tag;
  bool alive = false;
  std::optional<TerminalExitStatus> exit;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
  std::uint64_t seq = 0;
  bool handed_back = false;
  std::uint32_t subscribers = 0;
  bool operator==(const SessionInfo&) const = default;
};

struct HostStatus {
  std::int32_t pid = 0;  // process ids are signed 32-bit, as the system has them
  std::uint64_t started_at_ms = 0;
  std::string app_version;
  std::uint16_t protocol_major = kProtocolMajor;
  std::uint16_t protocol_minor = kProtocolMinor;
  std::uint32_t sessions = 0;
  std::uint32_t live_sessions = 0;
  std::uint32_t clients = 0;
  std::optional<std::uint16_t> hook_port;
  bool persistence = true;
  std::string boot_id;
  bool operator==(const HostStatus&) const = default;
};

enum class RetainedHookKind : std::uint8_t { Stop, Notification, StatusLine };

std::string_view to_string(RetainedHookKind kind);

struct RetainedHook {
  RetainedHookKind kind = RetainedHookKind::Stop;
  std::uint64_t received_at_ms = 0;
  core::Bytes raw;  // the agent's complete HTTP request; carries the hook secret
  bool operator==(const RetainedHook&) const = default;
};

// -- Replies --------------------------------------------------------------------

// Declaration order; names in kReplyKinds.
enum class ReplyKind : std::uint8_t { Ack, Created, Attached, Snapshot, Sessions, Status, ShuttingDown, RetainedHooks };

struct AckReply {
  bool operator==(const AckReply&) const = default;
};
struct CreatedReply {
  Created created;
  bool operator==(const CreatedReply&) const = default;
};
struct AttachedReply {
  Snapshot snapshot;
  bool operator==(const AttachedReply&) const = default;
};
struct SnapshotReply {
  Snapshot snapshot;
  bool operator==(const SnapshotReply&) const = default;
};
struct SessionsReply {
  std::vector<SessionInfo> sessions;
  bool operator==(const SessionsReply&) const = default;
};
struct StatusReply {
  HostStatus status;
  bool operator==(const StatusReply&) const = default;
};
struct ShuttingDownReply {
  bool shutting_down = false;
  bool operator==(const ShuttingDownReply&) const = default;
};
struct RetainedHooksReply {
  std::vector<RetainedHook> hooks;
  bool operator==(const RetainedHooksReply&) const = default;
};

// {"kind": name, "data": ...}; ack carries no data.
struct Reply {
  // Alternatives in ReplyKind order.
  std::variant<AckReply, CreatedReply, AttachedReply, SnapshotReply, SessionsReply, StatusReply, ShuttingDownReply,
               RetainedHooksReply>
      value;

  ReplyKind kind() const { return static_cast<ReplyKind>(value.index()); }
  bool operator==(const Reply&) const = default;
};

std::string_view to_string(ReplyKind kind);

// The reply kind a successful call of `op` answers with; any other kind is
// a protocol fault on the client's side.
ReplyKind reply_kind_for(CallOp op);

// {"ok": Reply} or {"err": HostError}.
using Outcome = std::expected<Reply, HostError>;

// -- Events ----------------------------------------------------------------------

enum class EventKind : std::uint8_t { Exited, Resync, HandedBack, HookRequest };

struct ExitedEvent {
  core::Uuid session_id;
  std::uint64_t seq = 0;  // last chunk sent before the exit; 0 without output
  TerminalExitStatus status;
  bool operator==(const ExitedEvent&) const = default;
};

struct ResyncEvent {
  core::Uuid session_id;
  bool operator==(const ResyncEvent&) const = default;
};

struct HandedBackEvent {
  core::Uuid session_id;
  std::optional<TerminalExitStatus> agent_exit;  // only for clients with "handback_exit"
  bool operator==(const HandedBackEvent&) const = default;
};

struct HookRequestEvent {
  std::uint64_t request_id = 0;
  core::Bytes raw;  // the agent's HTTP request as received; carries the hook secret
  bool operator==(const HookRequestEvent&) const = default;
};

// {"event": name, "data": {...}} with snake_case data members.
struct Event {
  std::variant<ExitedEvent, ResyncEvent, HandedBackEvent, HookRequestEvent> value;

  EventKind kind() const { return static_cast<EventKind>(value.index()); }
  bool operator==(const Event&) const = default;
};

std::string_view to_string(EventKind kind);

// -- Handshake and envelopes ---------------------------------------------------------

enum class Role : std::uint8_t { Control, Stream };

struct Hello {
  std::uint16_t major = kProtocolMajor;
  std::uint16_t minor = kProtocolMinor;
  std::string token;  // the host token as hex; a secret, never logged
  Role role = Role::Control;
  std::optional<std::uint64_t> client_id;  // stream connections: the control's id
  std::vector<std::string> capabilities;
  bool operator==(const Hello&) const = default;
};

struct HelloOk {
  std::uint16_t major = kProtocolMajor;
  std::uint16_t minor = kProtocolMinor;
  std::uint64_t client_id = 0;
  std::int32_t host_pid = 0;
  std::optional<std::uint16_t> hook_port;
  std::vector<std::string> capabilities;
  bool operator==(const HelloOk&) const = default;
};

struct Request {
  std::uint64_t id = 0;
  Call call;
  bool operator==(const Request&) const = default;
};

struct Response {
  std::uint64_t id = 0;
  Outcome outcome;
  bool operator==(const Response&) const = default;
};

// Client to host: {"type": "hello" | "request", "body": ...}.
struct ClientMessage {
  std::variant<Hello, Request> value;
  bool operator==(const ClientMessage&) const = default;
};

// Host to client: {"type": "hello_ok" | "response" | "event", "body": ...}.
struct HostMessage {
  std::variant<HelloOk, Response, Event> value;
  bool operator==(const HostMessage&) const = default;
};

// -- JSON forms -------------------------------------------------------------------

// Writing fails only for a launch path that is not valid UTF-8.
std::expected<core::Json, core::JsonError> to_json(const CreateArgs& args);
std::expected<core::Json, core::JsonError> to_json(const Call& call);
std::expected<core::Json, core::JsonError> to_json(const ClientMessage& message);
core::Json to_json(const HostError& error);
core::Json to_json(const Reply& reply);
core::Json to_json(const Event& event);
core::Json to_json(const HostMessage& message);

std::expected<CreateArgs, core::JsonError> read_create_args(const core::Json& value, const std::string& path = "$");
std::expected<Call, core::JsonError> read_call(const core::Json& value, const std::string& path = "$");
std::expected<HostError, core::JsonError> read_host_error(const core::Json& value, const std::string& path = "$");
std::expected<Reply, core::JsonError> read_reply(const core::Json& value, const std::string& path = "$");
std::expected<Event, core::JsonError> read_event(const core::Json& value, const std::string& path = "$");
std::expected<ClientMessage, core::JsonError> read_client_message(const core::Json& value,
                                                                  const std::string& path = "$");
std::expected<HostMessage, core::JsonError> read_host_message(const core::Json& value, const std::string& path = "$");

// Parse the text of one JSON frame (at most kMaxFrameBody bytes) and read
// it. Parse errors keep their position but not the text around it.
std::expected<ClientMessage, core::JsonError> decode_client_message(std::string_view text);
std::expected<HostMessage, core::JsonError> decode_host_message(std::string_view text);
std::expected<Event, core::JsonError> decode_event(std::string_view text);

// Compact text of a message, as it travels in a JSON frame; fails where
// Frame::json gives Malformed.
std::expected<std::string, core::JsonError> encode_message(const ClientMessage& message);
std::expected<std::string, core::JsonError> encode_message(const HostMessage& message);

}  // namespace vz::pty
