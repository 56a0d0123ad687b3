// JSON forms of the calls, their argument and result records, the replies
// and the byte fields; the create checks.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"
#include "libs/pty_host/protocol/host_json_fields.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"

namespace vz::pty {

using core::Json;
using core::JsonError;
namespace codec = core::codec;
using detail::kExitStatusCodec;
using detail::kHostRecord;
using detail::kLaunchCodec;

// -- Byte fields -------------------------------------------------------------------

namespace bytes_b64 {

Json write(core::ByteView bytes) { return codec::write_base64(bytes); }

std::expected<core::Bytes, JsonError> read(const Json& value, const std::string& path) {
  return codec::read_base64(value, path);
}

}  // namespace bytes_b64

namespace {

// An index past the table gives an empty view instead of a read past the array, so a value cast
// into an enum from a bad number still has a harmless name. With a table of three names, index 2
// gives the last name and index 3 gives "".
template <std::size_t N>
std::string_view name_at(const std::array<std::string_view, N>& names, std::size_t index) {
  return index < N ? names[index] : std::string_view{};
}

// Compares character ranges directly, so the locale has no say and a negative char is simply not a
// digit; std::isxdigit would need a cast to unsigned char first.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// -- Argument records ---------------------------------------------------------------

constexpr auto kCreateArgs = codec::record<CreateArgs>(
    "struct CreateArgs", kHostRecord, codec::field("sessionId", &CreateArgs::session_id),
    codec::field("ownerTag", &CreateArgs::owner_tag), codec::field("launch", &CreateArgs::launch, kLaunchCodec),
    codec::field("fallback", &CreateArgs::fallback, kLaunchCodec),
    codec::field("hookSecret", &CreateArgs::hook_secret));

// Serves both attach and get_snapshot in kCall, so a field added or renamed here changes the wire
// form of both calls.
constexpr auto kAttachArgs =
    codec::record<AttachArgs>("struct AttachArgs", kHostRecord, codec::field("sessionId", &AttachArgs::session_id),
                              codec::field("includeRaw", &AttachArgs::include_raw).defaulted_or_null());

// Terminal input is arbitrary bytes and need not be valid UTF-8, which a JSON string requires, so
// it travels as base64: 3 bytes become 4 characters.
constexpr auto kWriteArgs =
    codec::record<WriteArgs>("struct WriteArgs", kHostRecord, codec::field("sessionId", &WriteArgs::session_id),
                             codec::field("data", &WriteArgs::data, codec::base64()),
                             codec::field("startup", &WriteArgs::startup).defaulted_or_null());

constexpr auto kResizeArgs =
    codec::record<ResizeArgs>("struct ResizeArgs", kHostRecord, codec::field("sessionId", &ResizeArgs::session_id),
                              codec::field("cols", &ResizeArgs::cols), codec::field("rows", &ResizeArgs::rows));

// Shared by kill and take_retained_hooks, which both need nothing but the session.
constexpr auto kSessionRef =
    codec::record<SessionRef>("struct SessionRef", kHostRecord, codec::field("sessionId", &SessionRef::session_id));

// Kept apart from kSessionRef although the key is the same: a null session id has a meaning for
// detach, every session of the caller, that kill must not take on.
constexpr auto kDetachArgs =
    codec::record<DetachArgs>("struct DetachArgs", kHostRecord, codec::field("sessionId", &DetachArgs::session_id));

constexpr auto kPersistenceArgs = codec::record<PersistenceArgs>("struct PersistenceArgs", kHostRecord,
                                                                 codec::field("enabled", &PersistenceArgs::enabled));

// The size limit on a hook reply is not applied here. dispatch_call tests the decoded bytes, so a
// reply at the limit of 65,536 bytes is 87,384 characters of padded base64 in the JSON and still
// passes.
constexpr auto kHookReplyArgs = codec::record<HookReplyArgs>(
    "struct HookReplyArgs", kHostRecord, codec::field("requestId", &HookReplyArgs::request_id),
    codec::field("response", &HookReplyArgs::response, codec::base64()));

// -- Calls -----------------------------------------------------------------------

template <typename CallType>
constexpr auto no_arguments() {
  // A template because each call without arguments is a type of its own among the alternatives of
  // Call::op, while the error text is the same for all of them.
  return codec::unit<CallType>("expected no arguments");
}

// The alternatives carry no names, so each is paired with kCallOps by position: KillAllCall stands
// sixth and belongs to the name at index 5. A new call has to take the same place here, in
// kCallOps and in CallOp, whose values to_string uses as indexes into that table. On the wire a
// kill reads {"op":"kill","args":{"sessionId":...}}.
constexpr auto kCall = codec::adjacent(
    "adjacently tagged enum Call", &Call::op, "op", "args", kCallOps,
    codec::alternative(&CreateCall::args, codec::nested(kCreateArgs)),
    codec::alternative(&AttachCall::args, codec::nested(kAttachArgs)),
    codec::alternative(&WriteCall::args, codec::nested(kWriteArgs)),
    codec::alternative(&ResizeCall::args, codec::nested(kResizeArgs)),
    codec::alternative(&KillCall::args, codec::nested(kSessionRef)), no_arguments<KillAllCall>(),
    no_arguments<ListCall>(), codec::alternative(&GetSnapshotCall::args, codec::nested(kAttachArgs)),
    no_arguments<StatusCall>(), codec::alternative(&DetachCall::args, codec::nested(kDetachArgs)),
    no_arguments<ShutdownIfIdleCall>(), codec::alternative(&SetPersistenceCall::args, codec::nested(kPersistenceArgs)),
    codec::alternative(&HookReplyCall::args, codec::nested(kHookReplyArgs)),
    codec::alternative(&TakeRetainedHooksCall::args, codec::nested(kSessionRef)));

// -- Result records -------------------------------------------------------------------

constexpr auto kCreated = codec::record<Created>(
    "struct Created", kHostRecord, codec::field("sessionId", &Created::session_id), codec::field("seq", &Created::seq),
    codec::field("cols", &Created::cols), codec::field("rows", &Created::rows));

// Used for the attached and the snapshot reply alike. The screen and raw bytes grow by a third as
// base64, which is how a large snapshot can outgrow a frame in encode_response. The cwd goes out
// as plain text, so one that is not valid UTF-8 leaves the whole response without a JSON form.
constexpr auto kSnapshot = codec::record<Snapshot>(
    "struct Snapshot", kHostRecord, codec::field("sessionId", &Snapshot::session_id),
    codec::field("seq", &Snapshot::seq), codec::field("cols", &Snapshot::cols), codec::field("rows", &Snapshot::rows),
    codec::field("cwd", &Snapshot::cwd), codec::field("alive", &Snapshot::alive),
    codec::field("exit", &Snapshot::exit, kExitStatusCodec), codec::field("ownerTag", &Snapshot::owner_tag),
    codec::field("handedBack", &Snapshot::handed_back), codec::field("screen", &Snapshot::screen, codec::base64()),
    codec::field("raw", &Snapshot::raw, codec::base64()));

// Repeats the session facts of kSnapshot but leaves out the screen and raw bytes and adds the
// subscribers, so listing many sessions does not ship their terminal contents. A change to the
// exit status form in kExitStatusCodec reaches both records.
constexpr auto kSessionInfo = codec::record<SessionInfo>(
    "struct SessionInfo", kHostRecord, codec::field("sessionId", &SessionInfo::session_id),
    codec::field("ownerTag", &SessionInfo::owner_tag), codec::field("alive", &SessionInfo::alive),
    codec::field("exit", &SessionInfo::exit, kExitStatusCodec), codec::field("cols", &SessionInfo::cols),
    codec::field("rows", &SessionInfo::rows), codec::field("cwd", &SessionInfo::cwd),
    codec::field("seq", &SessionInfo::seq), codec::field("handedBack", &SessionInfo::handed_back),
    codec::field("subscribers", &SessionInfo::subscribers));

constexpr auto kHostStatus = codec::record<HostStatus>(
    "struct HostStatus", kHostRecord, codec::field("pid", &HostStatus::pid),
    codec::field("startedAtMs", &HostStatus::started_at_ms), codec::field("appVersion", &HostStatus::app_version),
    codec::field("protocolMajor", &HostStatus::protocol_major),
    codec::field("protocolMinor", &HostStatus::protocol_minor), codec::field("sessions", &HostStatus::sessions),
    codec::field("liveSessions", &HostStatus::live_sessions), codec::field("clients", &HostStatus::clients),
    codec::field("hookPort", &HostStatus::hook_port), codec::field("persistence", &HostStatus::persistence),
    codec::field("bootId", &HostStatus::boot_id));

// Takes the spellings from kRetainedHookKinds so that they are written in one place. to_string
// uses the enum value as an index into the same table, so Stop, Notification and StatusLine must
// keep the values 0, 1 and 2, and a new kind needs both a name there and a row here.
constexpr std::pair<RetainedHookKind, std::string_view> kRetainedHookKindNames[] = {
    {RetainedHookKind::Stop, kRetainedHookKinds[0]},
    {RetainedHookKind::Notification, kRetainedHookKinds[1]},
    {RetainedHookKind::StatusLine, kRetainedHookKinds[2]},
};

// The hook's bytes are kept as received and sent as base64, so they survive the trip even when
// they are not valid text.
constexpr auto kRetainedHook =
    codec::record<RetainedHook>("struct RetainedHook", kHostRecord,
                                codec::field("kind", &RetainedHook::kind, codec::enumeration(kRetainedHookKindNames)),
                                codec::field("receivedAtMs", &RetainedHook::received_at_ms),
                                codec::field("raw", &RetainedHook::raw, codec::base64()));

// -- Replies ----------------------------------------------------------------------

constexpr auto kReply =
    codec::adjacent("adjacently tagged enum Reply", &Reply::value, "kind", "data", kReplyKinds,
                    codec::unit<AckReply>("expected no data for `ack`"),
                    codec::alternative(&CreatedReply::created, codec::nested(kCreated)),
                    codec::alternative(&AttachedReply::snapshot, codec::nested(kSnapshot)),
                    codec::alternative(&SnapshotReply::snapshot, codec::nested(kSnapshot)),
                    codec::alternative(&SessionsReply::sessions, codec::array_of(codec::nested(kSessionInfo))),
                    codec::alternative(&StatusReply::status, codec::nested(kHostStatus)),
                    codec::alternative(&ShuttingDownReply::shutting_down),
                    codec::alternative(&RetainedHooksReply::hooks, codec::array_of(codec::nested(kRetainedHook))));

}  // namespace

// -- Public ------------------------------------------------------------------------

std::string_view to_string(CallOp op) { return name_at(kCallOps, static_cast<std::size_t>(op)); }
// kReplyKinds also names the alternatives of kReply, so the values of ReplyKind, the order of that
// table and the order of the alternatives have to agree.
std::string_view to_string(ReplyKind kind) { return name_at(kReplyKinds, static_cast<std::size_t>(kind)); }
std::string_view to_string(RetainedHookKind kind) {
  return name_at(kRetainedHookKinds, static_cast<std::size_t>(kind));
}

// States which reply a successful call brings. dispatch_call builds its replies without asking
// this function, so a change to either has to be made in both; the dispatch test compares them for
// the calls it samples. The switch has no default, which lets the compiler warn about an operation
// that was added but not listed.
ReplyKind reply_kind_for(CallOp op) {
  switch (op) {
    case CallOp::Create:
      return ReplyKind::Created;
    case CallOp::Attach:
      return ReplyKind::Attached;
    case CallOp::List:
      return ReplyKind::Sessions;
    case CallOp::GetSnapshot:
      return ReplyKind::Snapshot;
    case CallOp::Status:
      return ReplyKind::Status;
    case CallOp::ShutdownIfIdle:
      return ReplyKind::ShuttingDown;
    case CallOp::TakeRetainedHooks:
      return ReplyKind::RetainedHooks;
    // These seven operations have nothing to give back beyond the fact that they succeeded.
    case CallOp::Write:
    case CallOp::Resize:
    case CallOp::Kill:
    case CallOp::KillAll:
    case CallOp::Detach:
    case CallOp::SetPersistence:
    case CallOp::HookReply:
      return ReplyKind::Ack;
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return ReplyKind::Ack;
}

// Stops at the first failing check, in the order owner tag, hook secret, launch, fallback. It
// needs no host state, so dispatch_call can run it before the host reserves an id or starts a
// process.
std::expected<void, HostError> CreateArgs::validate() const {
  // The sentences are fixed texts that never quote the refused value, which keeps the hook secret
  // out of error replies.
  const auto invalid = [](std::string_view sentence) {
    return std::unexpected(HostError::make(ErrorCode::InvalidRequest, sentence));
  };
  // The limit counts bytes, not characters, so a tag with non-ASCII text reaches it sooner. An
  // empty tag passes.
  if (owner_tag.size() > kMaxOwnerTagBytes || owner_tag.find('\0') != std::string::npos) {
    return invalid("owner tag is too long");
  }
  // A create without a secret is allowed; hook_secret_authorizes then refuses every hook call for
  // that session.
  if (hook_secret) {
    // Shorter secrets are refused: the relay's port is open to every local user.
    const std::size_t digits = hook_secret->size();
    // std::all_of is true for an empty string, so only the length test can refuse one. Both letter
    // cases pass here, but the later comparison is byte for byte, so a caller must present the
    // secret in the case it was given.
    if (digits < kMinHookSecretDigits || digits > kMaxHookSecretDigits ||
        !std::all_of(hook_secret->begin(), hook_secret->end(), is_hex_digit)) {
      return invalid("hook secret is malformed");
    }
  }
  // Only the fact that the launch failed its check is passed on; the detailed reason from validate
  // is dropped.
  if (!launch.validate()) return invalid("launch is invalid");
  // Checked up front as well, so a bad fallback refuses the create before any process exists. No
  // fallback at all is fine.
  if (fallback && !fallback->validate()) return invalid("fallback launch is invalid");
  return {};
}

std::expected<Json, JsonError> to_json(const CreateArgs& args) { return kCreateArgs.write(args); }

// Reads the JSON form only. The limits in CreateArgs::validate are a separate step, which a caller
// that does not go through dispatch_call has to take itself.
std::expected<CreateArgs, JsonError> read_create_args(const Json& value, const std::string& path) {
  return kCreateArgs.read(value, path);
}

std::expected<Json, JsonError> to_json(const Call& call) { return kCall.write(call); }

std::expected<Call, JsonError> read_call(const Json& value, const std::string& path) { return kCall.read(value, path); }

// Returns the Json itself, with no way to report an error, unlike the writer of a Call. A reply
// that cannot become text, for example because of a cwd with the byte 0xff, is therefore noticed
// only when encode_response makes the frame.
Json to_json(const Reply& reply) { return kReply.write(reply); }

std::expected<Reply, JsonError> read_reply(const Json& value, const std::string& path) {
  return kReply.read(value, path);
}

}  // namespace vz::pty
