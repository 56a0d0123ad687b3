/*
 * Answers, from live state, what `decide` asks its host about one phone decision.
 * decide_from_phone makes the relay session under the state lock, releases the lock, and moves
 * session and token into a LiveHost that lasts until `decide` has finished. Host methods that read
 * the stored record take the lock again on each call and go through `current`, so a new
 * generation, or Remote switched off meanwhile, reads as unarmed or unlinked. The host's methods
 * report a failure as none, false or a default Arming, without saying which check failed.
 */
#include "remote/runtime/live_host.hpp"

#include <utility>
#include <vector>

#include "chat/runs/run_control.hpp"
#include "chat/service/chat_service.hpp"
#include "remote/kit/link_encoding.hpp"

namespace vz::remote {
namespace {

namespace wire = kit::wire;

constexpr std::string_view kProofPath = "/remote/approval-proofs/verify";
// 32 hexadecimal digits and 4 hyphens.
constexpr std::size_t kHyphenatedUuidSize = 36;

// DenyAndStop leaves the switch for the final return, so a value outside the enumerators also
// denies and stops instead of allowing anything.
domain::ToolApprovalDecision tool_decision(wire::RemoteApprovalDecision decision) {
  switch (decision) {
    case wire::RemoteApprovalDecision::AllowOnce:
      return domain::ToolApprovalDecision::AllowOnce;
    case wire::RemoteApprovalDecision::AllowForSession:
      return domain::ToolApprovalDecision::AllowForSession;
    case wire::RemoteApprovalDecision::Deny:
      return domain::ToolApprovalDecision::Deny;
    case wire::RemoteApprovalDecision::DenyAndStop:
      break;
  }
  return domain::ToolApprovalDecision::DenyAndStop;
}

// The state as the relay session knew it: loaded, of its generation, with
// Remote on.
Inner* current(RemoteService::StateLock& lock, const RelaySession& session) {
  // Checked first because the next line dereferences the state. The pointer returned leads into
  // that state, so it may be used only while the caller still holds `lock`.
  if (!lock.state()) return nullptr;
  Inner& inner = *lock.state();
  if (inner.generation != session.generation || !inner.store.record().enabled) return nullptr;
  return &inner;
}

}  // namespace

boost::asio::awaitable<std::optional<LiveApproval>> LiveHost::live(core::Uuid thread_id) {
  if (!parts_.chat) co_return std::nullopt;
  auto reading = live_approvals(*parts_.chat);
  std::vector<LiveApproval> pending = co_await std::move(reading);
  for (LiveApproval& approval : pending) {
    // The first approval listed for the thread wins; later ones of the same thread are not
    // reported.
    if (approval.thread_id == thread_id) co_return std::move(approval);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Arming> LiveHost::armed_until() {
  auto locking = parts_.service.lock_state();
  RemoteService::StateLock lock = co_await std::move(locking);
  const Inner* inner = current(lock, parts_.session);
  if (inner == nullptr) co_return Arming{};
  const std::optional<std::int64_t> until = inner->store.record().approvals_armed_until;
  const std::int64_t now = kit::unix_now(parts_.service.clock());
  // The end is exclusive: with an `until` of 1000, a clock at 999 is still armed and one at 1000
  // is not.
  if (!until || *until <= now) co_return Arming{};
  co_return Arming{.armed = true, .until = *until};
}

boost::asio::awaitable<bool> LiveHost::link_unchanged(Link link) {
  auto locking = parts_.service.lock_state();
  RemoteService::StateLock lock = co_await std::move(locking);
  const Inner* inner = current(lock, parts_.session);
  if (inner == nullptr) co_return false;
  for (const Link& stored : inner->store.record().links) {
    // Grants are compared whole, not by link_id alone, so a link stored again under the same id
    // with a different grant counts as changed.
    if (stored.grant == link.grant) co_return true;
  }
  co_return false;
}

boost::asio::awaitable<bool> LiveHost::verify_proof(kit::SignedCommand command, Link link) {
  if (!command.attestation) co_return false;
  const std::string proof_id = *command.attestation;
  // Hyphenated only: of a phone's identifiers, only the thread a decision
  // names is also taken in the other UUID forms.
  const std::optional<core::Uuid> attestation = core::Uuid::parse(proof_id);
  if (proof_id.size() != kHyphenatedUuidSize || !attestation || attestation->is_nil()) co_return false;
  // This digest goes both into the request and into `proof_accepted`, so the reply is judged
  // against this very command and not by the request's success alone.
  const std::optional<std::string> digest = command_digest(command);
  if (!digest) co_return false;
  core::Json body{{"command_digest", *digest},
                  {"link_id", link.grant.link_id},
                  {"phone_id", link.grant.phone_id},
                  {"proof_id", proof_id}};
  const RelaySession& session = parts_.session;
  auto sending = session.relay.send(platform::HttpMethod::Post, std::string(kProofPath), parts_.bearer, session.identity,
                                    std::move(body));
  std::expected<core::Json, RemoteError> answer = co_await std::move(sending);
  if (!answer) co_return false;
  const std::optional<ProofReply> reply = ProofReply::read(*answer);
  if (!reply) co_return false;
  // The clock is read after the reply has arrived, so time spent waiting for the relay counts.
  co_return proof_accepted(*reply, proof_id, link, *digest, kit::unix_now(parts_.service.clock()));
}

boost::asio::awaitable<bool> LiveHost::respond(LiveApproval approval, wire::RemoteApprovalDecision decision) {
  if (!parts_.chat) co_return false;
  auto responding = chat::respond_approval(*parts_.chat, approval.thread_id, approval.run_id,
                                           std::move(approval.approval.id), tool_decision(decision));
  auto answered = co_await std::move(responding);
  co_return answered.has_value();
}

boost::asio::awaitable<wire::RemoteCommandResult> decide_from_phone(RemoteService& service, kit::SignedCommand command,
                                                                    Link link, std::shared_ptr<chat::ChatService> chat,
                                                                    std::optional<core::SecretText> bearer) {
  // Filled inside the block below so that the lock is gone before `decide` runs: LiveHost's
  // methods take the same lock, and verify_proof waits for the relay.
  std::optional<RelaySession> session;
  {
    auto locking = service.lock_state();
    RemoteService::StateLock lock = co_await std::move(locking);
    if (lock.state() && lock->store.record().enabled) {
      auto made = lock->session();
      if (made) session.emplace(std::move(*made));
    }
  }
  // State not loaded, Remote off, a session that could not be made and a missing token all end in
  // this same refusal.
  if (!session || !bearer) {
    bearer.reset();
    co_return wire::RemoteCommandResult{.cmd_id = std::move(command.cmd_id),
                                        .outcome = wire::RemoteCommandOutcome::Refused,
                                        .message = std::string(message(RemoteError::NotPermitted))};
  }
  LiveHost host(
      {.session = std::move(*session), .bearer = std::move(*bearer), .service = service, .chat = std::move(chat)});
  // `host` is passed from this coroutine's frame, so `decide` has to be awaited to its end here;
  // returning its awaitable would leave it with a destroyed host.
  auto deciding = decide(service.approvals(), std::move(command), std::move(link), host, service.clock());
  co_return co_await std::move(deciding);
}

}  // namespace vz::remote
