/*
 * Carries one decoded call to the host and brings its result back as a Reply or a HostError.
 * dispatch_call picks one of two switches by the kind of call; the matching case takes the
 * arguments out, runs any check that needs no host state, awaits the operation and wraps the
 * result. encode_response then turns that outcome into the bytes of a frame. The handshake checks
 * come before any of this on a connection, and the hook secret functions stand on their own.
 * Nothing here keeps state between calls.
 */
#include "libs/pty_host/protocol/host_contract.hpp"

#include "libs/core/try.hpp"

namespace vz::pty {
namespace {

// VZ_TRY yields the value or returns the error from this function, so a HostError passes into the
// Outcome unchanged. The reply type has to be named by the caller because the value does not
// decide it: a Snapshot can become an AttachedReply or a SnapshotReply.
template <typename ReplyType, typename T>
Outcome reply_with(HostResult<T> result) {
  return Reply{ReplyType{VZ_TRY(std::move(result))}};
}

Outcome ack(const HostResult<void>& result) {
  VZ_TRY(result);
  return Reply{AckReply{}};
}

}  // namespace

// Works from one list taken at the start, so a session created while the kills run is not covered.
// The kills run one after the other, each awaited before the next.
boost::asio::awaitable<HostResult<void>> HostCallContract::kill_all() {
  std::vector<SessionInfo> sessions = co_await list();
  // A session that went meanwhile is no failure; any other failure is kept
  // (the latest wins) and the remaining sessions are still killed.
  std::optional<HostError> remembered;
  for (const SessionInfo& session : sessions) {
    HostResult<void> killed = co_await kill(SessionRef{session.session_id});
    if (!killed && killed.error().code != ErrorCode::NotFound) remembered = killed.error();
  }
  if (remembered) co_return std::unexpected(std::move(*remembered));
  co_return HostResult<void>();
}

// Each awaited result is bound to a named local before it is wrapped: g++ 12
// destroys temporaries built around a co_await inside co_return twice.

namespace {

// The calls on one session: making, joining, driving and leaving it.
boost::asio::awaitable<Outcome> dispatch_session_call(HostCallContract& host, std::uint64_t client_id, Call call) {
  // The call is taken by value and so lives in the coroutine frame, which keeps its arguments
  // valid while an operation is suspended. Only create, attach and detach are given client_id,
  // since they change or depend on who is subscribed.
  switch (call.kind()) {
    case CallOp::Create: {
      CreateArgs args = std::move(std::get<CreateCall>(call.op).args);
      // Must come before host.create, which is promised arguments that have passed validate.
      if (auto valid = args.validate(); !valid) co_return std::unexpected(valid.error());
      HostResult<Created> created = co_await host.create(client_id, std::move(args));
      co_return reply_with<CreatedReply>(std::move(created));
    }
    case CallOp::Attach: {
      HostResult<Snapshot> snapshot = co_await host.attach(client_id, std::get<AttachCall>(call.op).args);
      co_return reply_with<AttachedReply>(std::move(snapshot));
    }
    case CallOp::Write: {
      // Moved rather than copied, since the input may be large and the call is not used again.
      HostResult<void> written = co_await host.write(std::move(std::get<WriteCall>(call.op).args));
      co_return ack(written);
    }
    case CallOp::Resize: {
      HostResult<void> resized = co_await host.resize(std::get<ResizeCall>(call.op).args);
      co_return ack(resized);
    }
    case CallOp::Kill: {
      HostResult<void> killed = co_await host.kill(std::get<KillCall>(call.op).args);
      co_return ack(killed);
    }
    case CallOp::GetSnapshot: {
      HostResult<Snapshot> snapshot = co_await host.get_snapshot(std::get<GetSnapshotCall>(call.op).args);
      co_return reply_with<SnapshotReply>(std::move(snapshot));
    }
    case CallOp::Detach: {
      HostResult<void> detached = co_await host.detach(client_id, std::get<DetachCall>(call.op).args);
      co_return ack(detached);
    }
    default:
      break;
  }
  // Reached only if is_session_call names an operation that the switch above lacks.
  co_return std::unexpected(HostError::make(ErrorCode::InvalidRequest, "the request is invalid"));
}

// The calls on the host as a whole: its sessions together, its state, its hooks.
boost::asio::awaitable<Outcome> dispatch_host_call(HostCallContract& host, Call call) {
  switch (call.kind()) {
    case CallOp::KillAll: {
      HostResult<void> killed = co_await host.kill_all();
      co_return ack(killed);
    }
    case CallOp::List: {
      std::vector<SessionInfo> sessions = co_await host.list();
      co_return Reply{SessionsReply{std::move(sessions)}};
    }
    case CallOp::Status: {
      HostStatus status = co_await host.status();
      co_return Reply{StatusReply{std::move(status)}};
    }
    case CallOp::ShutdownIfIdle: {
      // Both answers are successes: false tells the client that a held session still runs, not
      // that the call failed.
      const bool shutting_down = co_await host.shutdown_if_idle();
      co_return Reply{ShuttingDownReply{shutting_down}};
    }
    case CallOp::SetPersistence:
      // The operation has no result to fail with, so the ack depends only on its completion. When
      // persistence is switched off, that means the ack waits for the purge.
      co_await host.set_persistence(std::get<SetPersistenceCall>(call.op).args);
      co_return Reply{AckReply{}};
    case CallOp::HookReply: {
      HookReplyArgs args = std::move(std::get<HookReplyCall>(call.op).args);
      // Refused before the lookup, so an oversized reply never reaches an agent.
      if (args.response.size() > kMaxHookReplyBytes) co_return std::unexpected(HostError::hook_reply_too_large());
      HostResult<void> replied = co_await host.hook_reply(std::move(args));
      co_return ack(replied);
    }
    case CallOp::TakeRetainedHooks: {
      HostResult<std::vector<RetainedHook>> hooks =
          co_await host.take_retained_hooks(std::get<TakeRetainedHooksCall>(call.op).args);
      co_return reply_with<RetainedHooksReply>(std::move(hooks));
    }
    default:
      break;
  }
  co_return std::unexpected(HostError::make(ErrorCode::InvalidRequest, "the request is invalid"));
}

// Has to name exactly the cases of dispatch_session_call. An operation handled there but missing
// here would go to dispatch_host_call and be refused as an invalid request.
bool is_session_call(CallOp op) {
  switch (op) {
    case CallOp::Create:
    case CallOp::Attach:
    case CallOp::Write:
    case CallOp::Resize:
    case CallOp::Kill:
    case CallOp::GetSnapshot:
    case CallOp::Detach:
      return true;
    default:
      return false;
  }
}

}  // namespace

boost::asio::awaitable<Outcome> dispatch_call(HostCallContract& host, std::uint64_t client_id, Call call) {
  if (is_session_call(call.kind())) {
    Outcome outcome = co_await dispatch_session_call(host, client_id, std::move(call));
    co_return outcome;
  }
  Outcome outcome = co_await dispatch_host_call(host, std::move(call));
  co_return outcome;
}

std::optional<core::Bytes> encode_response(std::uint64_t id, Outcome outcome) {
  // Takes the outcome by value because it runs up to twice, once for the real outcome and once for
  // the replacement error.
  const auto encode = [id](Outcome o) -> std::expected<core::Bytes, FrameError> {
    auto frame = VZ_TRY(Frame::json(HostMessage{Response{id, std::move(o)}}));
    return frame.encode();
  };
  auto bytes = encode(std::move(outcome));
  if (bytes) return std::move(*bytes);
  // Only a size failure has a useful substitute. With any other error the outcome has no wire
  // form, and the request goes unanswered.
  if (bytes.error().kind != FrameErrorKind::TooLarge) return std::nullopt;
  auto limited = encode(std::unexpected(HostError::reply_exceeds_frame_limit()));
  if (!limited) return std::nullopt;
  return std::move(*limited);
}

std::optional<Hello> check_hello(const Frame& first, const HostToken& token) {
  const auto* json = std::get_if<Frame::Json>(&first.content);
  if (json == nullptr) return std::nullopt;
  auto message = decode_client_message(json->text);
  if (!message) return std::nullopt;
  auto* hello = std::get_if<Hello>(&message->value);
  // The null test has to stay first, as the other two read through the pointer. Every refusal
  // looks the same to the caller, so it cannot tell a wrong token from a wrong version.
  if (hello == nullptr || hello->major != kProtocolMajor || !token.matches_hex(hello->token)) return std::nullopt;
  return std::move(*hello);
}

std::optional<HelloOk> check_hello_ok(const Frame& answer) {
  const auto* json = std::get_if<Frame::Json>(&answer.content);
  if (json == nullptr) return std::nullopt;
  auto message = decode_host_message(json->text);
  if (!message) return std::nullopt;
  auto* hello_ok = std::get_if<HelloOk>(&message->value);
  if (hello_ok == nullptr || hello_ok->major != kProtocolMajor) return std::nullopt;
  return std::move(*hello_ok);
}

std::expected<std::string, core::CryptoError> generate_hook_secret() {
  return core::random_hex(kHookSecretRandomBytes);
}

bool hook_secret_authorizes(const std::optional<std::string>& session_secret, std::string_view presented) {
  // Two empty strings would compare equal, so empties are refused before the comparison is made.
  if (!session_secret || session_secret->empty() || presented.empty()) return false;
  return core::constant_time_equal(*session_secret, presented);
}

}  // namespace vz::pty
