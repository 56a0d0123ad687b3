// JSON forms of the calls, their argument and result records, the replies
// and the byte fields; the create checks.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "libs/core/encoding.hpp"
#include "libs/pty_host/host_json_fields.hpp"
#include "libs/pty_host/host_messages.hpp"

namespace vz::pty {

using core::Json;
using core::JsonError;
using core::JsonObjectReader;
using detail::finish;
using detail::optional_exit_json;
using detail::optional_json;
using detail::read_bytes;
using detail::read_optional_bytes;
using detail::read_optional_exit;
using detail::read_optional_uuid;
using detail::read_uuid;
using detail::uuid_json;

// -- Byte fields -------------------------------------------------------------------

namespace bytes_b64 {

Json write(core::ByteView bytes) { return core::base64_encode(bytes); }

std::expected<core::Bytes, JsonError> read(const Json& value, const std::string& path) {
  if (!value.is_string()) {
    return std::unexpected(
        JsonError{path, "invalid type: " + std::string(core::json_type_name(value)) + ", expected a base64 string"});
  }
  auto decoded = core::base64_decode(value.get_ref<const std::string&>());
  // The text is not quoted: hook requests carry their session's secret.
  if (!decoded) return std::unexpected(JsonError{path, "invalid value: not canonical padded base64"});
  return std::move(*decoded);
}

}  // namespace bytes_b64

namespace option_bytes_b64 {

Json write(const std::optional<core::Bytes>& bytes) { return bytes ? bytes_b64::write(*bytes) : Json(nullptr); }

std::expected<std::optional<core::Bytes>, JsonError> read(const Json& value, const std::string& path) {
  if (value.is_null()) return std::optional<core::Bytes>();
  auto bytes = bytes_b64::read(value, path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<core::Bytes>(std::move(*bytes));
}

}  // namespace option_bytes_b64

namespace {

// -- Names ------------------------------------------------------------------------

template <std::size_t N>
std::string_view name_at(const std::array<std::string_view, N>& names, std::size_t index) {
  return index < N ? names[index] : std::string_view{};
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// -- Argument records ---------------------------------------------------------------

constexpr std::string_view kCreateFields[] = {"sessionId", "ownerTag", "launch", "fallback", "hookSecret"};
constexpr std::string_view kAttachFields[] = {"sessionId", "includeRaw"};
constexpr std::string_view kWriteFields[] = {"sessionId", "data", "startup"};
constexpr std::string_view kResizeFields[] = {"sessionId", "cols", "rows"};
constexpr std::string_view kSessionRefFields[] = {"sessionId"};
constexpr std::string_view kPersistenceFields[] = {"enabled"};
constexpr std::string_view kHookReplyFields[] = {"requestId", "response"};

std::expected<AttachArgs, JsonError> read_attach_args(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct AttachArgs", kAttachFields);
  AttachArgs args;
  args.session_id = read_uuid(r, "sessionId");
  args.include_raw = r.optional_boolean("includeRaw").value_or(false);
  return finish(r, std::move(args));
}

Json to_json(const AttachArgs& args) {
  return Json::object({{"sessionId", uuid_json(args.session_id)}, {"includeRaw", args.include_raw}});
}

std::expected<WriteArgs, JsonError> read_write_args(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct WriteArgs", kWriteFields);
  WriteArgs args;
  args.session_id = read_uuid(r, "sessionId");
  args.data = read_bytes(r, "data");
  args.startup = r.optional_boolean("startup").value_or(false);
  return finish(r, std::move(args));
}

Json to_json(const WriteArgs& args) {
  return Json::object(
      {{"sessionId", uuid_json(args.session_id)}, {"data", bytes_b64::write(args.data)}, {"startup", args.startup}});
}

std::expected<ResizeArgs, JsonError> read_resize_args(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct ResizeArgs", kResizeFields);
  ResizeArgs args;
  args.session_id = read_uuid(r, "sessionId");
  args.cols = r.integer_as<std::uint16_t>("cols");
  args.rows = r.integer_as<std::uint16_t>("rows");
  return finish(r, std::move(args));
}

Json to_json(const ResizeArgs& args) {
  return Json::object({{"sessionId", uuid_json(args.session_id)}, {"cols", args.cols}, {"rows", args.rows}});
}

std::expected<SessionRef, JsonError> read_session_ref(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct SessionRef", kSessionRefFields);
  SessionRef args;
  args.session_id = read_uuid(r, "sessionId");
  return finish(r, std::move(args));
}

Json to_json(const SessionRef& args) { return Json::object({{"sessionId", uuid_json(args.session_id)}}); }

std::expected<DetachArgs, JsonError> read_detach_args(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct DetachArgs", kSessionRefFields);
  DetachArgs args;
  args.session_id = read_optional_uuid(r, "sessionId");
  return finish(r, std::move(args));
}

Json to_json(const DetachArgs& args) {
  return Json::object({{"sessionId", args.session_id ? uuid_json(*args.session_id) : Json(nullptr)}});
}

std::expected<PersistenceArgs, JsonError> read_persistence_args(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct PersistenceArgs", kPersistenceFields);
  PersistenceArgs args;
  args.enabled = r.boolean("enabled");
  return finish(r, std::move(args));
}

Json to_json(const PersistenceArgs& args) { return Json::object({{"enabled", args.enabled}}); }

std::expected<HookReplyArgs, JsonError> read_hook_reply_args(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct HookReplyArgs", kHookReplyFields);
  HookReplyArgs args;
  args.request_id = r.integer_as<std::uint64_t>("requestId");
  args.response = read_bytes(r, "response");
  return finish(r, std::move(args));
}

Json to_json(const HookReplyArgs& args) {
  return Json::object({{"requestId", args.request_id}, {"response", bytes_b64::write(args.response)}});
}

// -- Calls -----------------------------------------------------------------------

// The arguments of one call, read from its "args" member (nullptr when absent).
template <typename Args, typename Read>
std::expected<Args, JsonError> read_args(const detail::Tagged& tagged, Read read) {
  if (tagged.content == nullptr) {
    std::string parent = tagged.content_path.substr(0, tagged.content_path.rfind('.'));
    return std::unexpected(JsonError{parent, "missing field `args`"});
  }
  return read(*tagged.content, tagged.content_path);
}

template <typename CallType, typename Args, typename Read>
std::expected<Call, JsonError> call_with(const detail::Tagged& tagged, Read read) {
  auto args = read_args<Args>(tagged, read);
  if (!args) return std::unexpected(args.error());
  return Call{CallType{std::move(*args)}};
}

template <typename CallType>
std::expected<Call, JsonError> call_without_args(const detail::Tagged& tagged) {
  if (tagged.content != nullptr && !tagged.content->is_null()) {
    return std::unexpected(
        JsonError{tagged.content_path,
                  "invalid type: " + std::string(core::json_type_name(*tagged.content)) + ", expected no arguments"});
  }
  return Call{CallType{}};
}

// -- Result records -------------------------------------------------------------------

constexpr std::string_view kCreatedFields[] = {"sessionId", "seq", "cols", "rows"};
constexpr std::string_view kSnapshotFields[] = {"sessionId", "seq",      "cols",       "rows",   "cwd", "alive",
                                                "exit",      "ownerTag", "handedBack", "screen", "raw"};
constexpr std::string_view kSessionInfoFields[] = {"sessionId", "ownerTag", "alive", "exit",       "cols",
                                                   "rows",      "cwd",      "seq",   "handedBack", "subscribers"};
constexpr std::string_view kHostStatusFields[] = {"pid",           "startedAtMs", "appVersion",   "protocolMajor",
                                                  "protocolMinor", "sessions",    "liveSessions", "clients",
                                                  "hookPort",      "persistence", "bootId"};
constexpr std::string_view kRetainedHookFields[] = {"kind", "receivedAtMs", "raw"};

Json to_json(const Created& created) {
  return Json::object({{"sessionId", uuid_json(created.session_id)},
                       {"seq", created.seq},
                       {"cols", created.cols},
                       {"rows", created.rows}});
}

std::expected<Created, JsonError> read_created(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct Created", kCreatedFields);
  Created created;
  created.session_id = read_uuid(r, "sessionId");
  created.seq = r.integer_as<std::uint64_t>("seq");
  created.cols = r.integer_as<std::uint16_t>("cols");
  created.rows = r.integer_as<std::uint16_t>("rows");
  return finish(r, std::move(created));
}

Json to_json(const Snapshot& snapshot) {
  Json out = Json::object();
  out["sessionId"] = uuid_json(snapshot.session_id);
  out["seq"] = snapshot.seq;
  out["cols"] = snapshot.cols;
  out["rows"] = snapshot.rows;
  out["cwd"] = optional_json(snapshot.cwd);
  out["alive"] = snapshot.alive;
  out["exit"] = optional_exit_json(snapshot.exit);
  out["ownerTag"] = snapshot.owner_tag;
  out["handedBack"] = snapshot.handed_back;
  out["screen"] = bytes_b64::write(snapshot.screen);
  out["raw"] = option_bytes_b64::write(snapshot.raw);
  return out;
}

std::expected<Snapshot, JsonError> read_snapshot(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct Snapshot", kSnapshotFields);
  Snapshot snapshot;
  snapshot.session_id = read_uuid(r, "sessionId");
  snapshot.seq = r.integer_as<std::uint64_t>("seq");
  snapshot.cols = r.integer_as<std::uint16_t>("cols");
  snapshot.rows = r.integer_as<std::uint16_t>("rows");
  snapshot.cwd = r.optional_string("cwd");
  snapshot.alive = r.boolean("alive");
  snapshot.exit = read_optional_exit(r, "exit");
  snapshot.owner_tag = r.string("ownerTag");
  snapshot.handed_back = r.boolean("handedBack");
  snapshot.screen = read_bytes(r, "screen");
  snapshot.raw = read_optional_bytes(r, "raw");
  return finish(r, std::move(snapshot));
}

Json to_json(const SessionInfo& info) {
  Json out = Json::object();
  out["sessionId"] = uuid_json(info.session_id);
  out["ownerTag"] = info.owner_tag;
  out["alive"] = info.alive;
  out["exit"] = optional_exit_json(info.exit);
  out["cols"] = info.cols;
  out["rows"] = info.rows;
  out["cwd"] = optional_json(info.cwd);
  out["seq"] = info.seq;
  out["handedBack"] = info.handed_back;
  out["subscribers"] = info.subscribers;
  return out;
}

std::expected<SessionInfo, JsonError> read_session_info(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct SessionInfo", kSessionInfoFields);
  SessionInfo info;
  info.session_id = read_uuid(r, "sessionId");
  info.owner_tag = r.string("ownerTag");
  info.alive = r.boolean("alive");
  info.exit = read_optional_exit(r, "exit");
  info.cols = r.integer_as<std::uint16_t>("cols");
  info.rows = r.integer_as<std::uint16_t>("rows");
  info.cwd = r.optional_string("cwd");
  info.seq = r.integer_as<std::uint64_t>("seq");
  info.handed_back = r.boolean("handedBack");
  info.subscribers = r.integer_as<std::uint32_t>("subscribers");
  return finish(r, std::move(info));
}

Json to_json(const HostStatus& status) {
  Json out = Json::object();
  out["pid"] = status.pid;
  out["startedAtMs"] = status.started_at_ms;
  out["appVersion"] = status.app_version;
  out["protocolMajor"] = status.protocol_major;
  out["protocolMinor"] = status.protocol_minor;
  out["sessions"] = status.sessions;
  out["liveSessions"] = status.live_sessions;
  out["clients"] = status.clients;
  out["hookPort"] = optional_json(status.hook_port);
  out["persistence"] = status.persistence;
  out["bootId"] = status.boot_id;
  return out;
}

std::expected<HostStatus, JsonError> read_host_status(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct HostStatus", kHostStatusFields);
  HostStatus status;
  status.pid = r.integer_as<std::int32_t>("pid");
  status.started_at_ms = r.integer_as<std::uint64_t>("startedAtMs");
  status.app_version = r.string("appVersion");
  status.protocol_major = r.integer_as<std::uint16_t>("protocolMajor");
  status.protocol_minor = r.integer_as<std::uint16_t>("protocolMinor");
  status.sessions = r.integer_as<std::uint32_t>("sessions");
  status.live_sessions = r.integer_as<std::uint32_t>("liveSessions");
  status.clients = r.integer_as<std::uint32_t>("clients");
  status.hook_port = r.optional_integer_as<std::uint16_t>("hookPort");
  status.persistence = r.boolean("persistence");
  status.boot_id = r.string("bootId");
  return finish(r, std::move(status));
}

constexpr std::pair<RetainedHookKind, std::string_view> kRetainedHookKindNames[] = {
    {RetainedHookKind::Stop, kRetainedHookKinds[0]},
    {RetainedHookKind::Notification, kRetainedHookKinds[1]},
    {RetainedHookKind::StatusLine, kRetainedHookKinds[2]},
};

Json to_json(const RetainedHook& hook) {
  return Json::object(
      {{"kind", to_string(hook.kind)}, {"receivedAtMs", hook.received_at_ms}, {"raw", bytes_b64::write(hook.raw)}});
}

std::expected<RetainedHook, JsonError> read_retained_hook(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct RetainedHook", kRetainedHookFields);
  RetainedHook hook;
  hook.kind = r.enumeration<RetainedHookKind>("kind", kRetainedHookKindNames);
  hook.received_at_ms = r.integer_as<std::uint64_t>("receivedAtMs");
  hook.raw = read_bytes(r, "raw");
  return finish(r, std::move(hook));
}

template <typename T, typename Read>
std::expected<std::vector<T>, JsonError> read_list(const Json& value, const std::string& path, Read read) {
  return core::read_array<T>(value, path, read);
}

template <typename T>
Json list_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

// -- Replies ----------------------------------------------------------------------

struct ReplyJson {
  Json operator()(const AckReply&) const { return Json(); }
  Json operator()(const CreatedReply& r) const { return to_json(r.created); }
  Json operator()(const AttachedReply& r) const { return to_json(r.snapshot); }
  Json operator()(const SnapshotReply& r) const { return to_json(r.snapshot); }
  Json operator()(const SessionsReply& r) const { return list_json(r.sessions); }
  Json operator()(const StatusReply& r) const { return to_json(r.status); }
  Json operator()(const ShuttingDownReply& r) const { return r.shutting_down; }
  Json operator()(const RetainedHooksReply& r) const { return list_json(r.hooks); }
};

template <typename ReplyType, typename T>
std::expected<Reply, JsonError> reply_from(std::expected<T, JsonError> data) {
  if (!data) return std::unexpected(data.error());
  return Reply{ReplyType{std::move(*data)}};
}

std::expected<Reply, JsonError> read_reply_data(ReplyKind kind, const Json& data, const std::string& path) {
  switch (kind) {
    case ReplyKind::Ack:
      break;
    case ReplyKind::Created:
      return reply_from<CreatedReply>(read_created(data, path));
    case ReplyKind::Attached:
      return reply_from<AttachedReply>(read_snapshot(data, path));
    case ReplyKind::Snapshot:
      return reply_from<SnapshotReply>(read_snapshot(data, path));
    case ReplyKind::Sessions:
      return reply_from<SessionsReply>(read_list<SessionInfo>(data, path, read_session_info));
    case ReplyKind::Status:
      return reply_from<StatusReply>(read_host_status(data, path));
    case ReplyKind::ShuttingDown:
      if (!data.is_boolean()) {
        return std::unexpected(
            JsonError{path, "invalid type: " + std::string(core::json_type_name(data)) + ", expected a boolean"});
      }
      return Reply{ShuttingDownReply{data.get<bool>()}};
    case ReplyKind::RetainedHooks:
      return reply_from<RetainedHooksReply>(read_list<RetainedHook>(data, path, read_retained_hook));
  }
  return Reply{AckReply{}};
}

}  // namespace

// -- Public ------------------------------------------------------------------------

std::string_view to_string(CallOp op) { return name_at(kCallOps, static_cast<std::size_t>(op)); }
std::string_view to_string(ReplyKind kind) { return name_at(kReplyKinds, static_cast<std::size_t>(kind)); }
std::string_view to_string(RetainedHookKind kind) {
  return name_at(kRetainedHookKinds, static_cast<std::size_t>(kind));
}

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
    case CallOp::Write:
    case CallOp::Resize:
    case CallOp::Kill:
    case CallOp::KillAll:
    case CallOp::Detach:
    case CallOp::SetPersistence:
    case CallOp::HookReply:
      return ReplyKind::Ack;
  }
  return ReplyKind::Ack;
}

std::expected<void, HostError> CreateArgs::validate() const {
  const auto invalid = [](std::string_view sentence) {
    return std::unexpected(HostError::make(ErrorCode::InvalidRequest, sentence));
  };
  if (owner_tag.size() > kMaxOwnerTagBytes || owner_tag.find('\0') != std::string::npos) {
    return invalid("owner tag is too long");
  }
  if (hook_secret) {
    // Shorter secrets are refused: the relay's port is open to every local user.
    const std::size_t digits = hook_secret->size();
    if (digits < kMinHookSecretDigits || digits > kMaxHookSecretDigits ||
        !std::all_of(hook_secret->begin(), hook_secret->end(), is_hex_digit)) {
      return invalid("hook secret is malformed");
    }
  }
  if (!launch.validate()) return invalid("launch is invalid");
  if (fallback && !fallback->validate()) return invalid("fallback launch is invalid");
  return {};
}

std::expected<Json, JsonError> to_json(const CreateArgs& args) {
  auto launch = to_json(args.launch);
  if (!launch) return std::unexpected(launch.error());
  Json fallback = nullptr;
  if (args.fallback) {
    auto written = to_json(*args.fallback);
    if (!written) return std::unexpected(written.error());
    fallback = std::move(*written);
  }
  Json out = Json::object();
  out["sessionId"] = uuid_json(args.session_id);
  out["ownerTag"] = args.owner_tag;
  out["launch"] = std::move(*launch);
  out["fallback"] = std::move(fallback);
  out["hookSecret"] = optional_json(args.hook_secret);
  return out;
}

std::expected<CreateArgs, JsonError> read_create_args(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct CreateArgs", kCreateFields);
  CreateArgs args;
  args.session_id = read_uuid(r, "sessionId");
  args.owner_tag = r.string("ownerTag");
  if (auto launch = r.nested<TerminalLaunch>("launch", read_terminal_launch)) args.launch = std::move(*launch);
  if (const Json* fallback = r.member("fallback"); fallback != nullptr && !fallback->is_null() && r.ok()) {
    auto read = read_terminal_launch(*fallback, r.member_path("fallback"));
    if (read) {
      args.fallback = std::move(*read);
    } else {
      r.fail_with(read.error());
    }
  }
  args.hook_secret = r.optional_string("hookSecret");
  return finish(r, std::move(args));
}

std::expected<Json, JsonError> to_json(const Call& call) {
  Json out = Json::object();
  out["op"] = to_string(call.kind());
  auto args = std::visit(
      [](const auto& op) -> std::expected<Json, JsonError> {
        if constexpr (requires { op.args; }) {
          return to_json(op.args);
        } else {
          return Json();  // no arguments: "op" alone
        }
      },
      call.op);
  if (!args) return std::unexpected(args.error());
  if (!args->is_null()) out["args"] = std::move(*args);
  return out;
}

std::expected<Call, JsonError> read_call(const Json& value, const std::string& path) {
  auto tagged = detail::read_tagged(value, path, "adjacently tagged enum Call", "op", "args", kCallOps);
  if (!tagged) return std::unexpected(tagged.error());
  switch (static_cast<CallOp>(tagged->index)) {
    case CallOp::Create:
      return call_with<CreateCall, CreateArgs>(*tagged, read_create_args);
    case CallOp::Attach:
      return call_with<AttachCall, AttachArgs>(*tagged, read_attach_args);
    case CallOp::Write:
      return call_with<WriteCall, WriteArgs>(*tagged, read_write_args);
    case CallOp::Resize:
      return call_with<ResizeCall, ResizeArgs>(*tagged, read_resize_args);
    case CallOp::Kill:
      return call_with<KillCall, SessionRef>(*tagged, read_session_ref);
    case CallOp::KillAll:
      return call_without_args<KillAllCall>(*tagged);
    case CallOp::List:
      return call_without_args<ListCall>(*tagged);
    case CallOp::GetSnapshot:
      return call_with<GetSnapshotCall, SnapshotArgs>(*tagged, read_attach_args);
    case CallOp::Status:
      return call_without_args<StatusCall>(*tagged);
    case CallOp::Detach:
      return call_with<DetachCall, DetachArgs>(*tagged, read_detach_args);
    case CallOp::ShutdownIfIdle:
      return call_without_args<ShutdownIfIdleCall>(*tagged);
    case CallOp::SetPersistence:
      return call_with<SetPersistenceCall, PersistenceArgs>(*tagged, read_persistence_args);
    case CallOp::HookReply:
      return call_with<HookReplyCall, HookReplyArgs>(*tagged, read_hook_reply_args);
    case CallOp::TakeRetainedHooks:
      return call_with<TakeRetainedHooksCall, SessionRef>(*tagged, read_session_ref);
  }
  return std::unexpected(JsonError{path, "unknown operation"});
}

Json to_json(const Reply& reply) {
  Json out = Json::object();
  out["kind"] = to_string(reply.kind());
  if (reply.kind() != ReplyKind::Ack) out["data"] = std::visit(ReplyJson{}, reply.value);
  return out;
}

std::expected<Reply, JsonError> read_reply(const Json& value, const std::string& path) {
  auto tagged = detail::read_tagged(value, path, "adjacently tagged enum Reply", "kind", "data", kReplyKinds);
  if (!tagged) return std::unexpected(tagged.error());
  const auto kind = static_cast<ReplyKind>(tagged->index);
  if (kind == ReplyKind::Ack) {
    if (tagged->content != nullptr && !tagged->content->is_null()) {
      return std::unexpected(JsonError{tagged->content_path, "invalid type: expected no data for `ack`"});
    }
    return Reply{AckReply{}};
  }
  if (tagged->content == nullptr) {
    std::string parent = tagged->content_path.substr(0, tagged->content_path.rfind('.'));
    return std::unexpected(JsonError{parent, "missing field `data`"});
  }
  return read_reply_data(kind, *tagged->content, tagged->content_path);
}

}  // namespace vz::pty
