/*
 * Takes one encrypted envelope from a phone to the frames that answer it. answer_delivery opens
 * and checks it; a refused command goes to refuse, a passed one to accept, which answers a repeat
 * from the record and otherwise remembers the command and carries it out. The state lock travels
 * by value down this chain, is let go while the host works, and is taken again in finish. Commands
 * and results are saved before an answer is sealed, so a repeated command is not run again. Errors
 * end the delivery without a frame.
 */
#include "remote/runtime/command_delivery.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "libs/core/uuid.hpp"
#include "remote/kit/envelope.hpp"
#include "remote/kit/link_crypto.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/runtime/command_checks.hpp"
#include "remote/runtime/host.hpp"

namespace vz::remote {
namespace {

namespace wire = kit::wire;
using StateLock = RemoteService::StateLock;
using Frames = std::vector<core::Bytes>;
using Answered = std::expected<Frames, RemoteError>;
using Events = std::vector<wire::RemoteEvent>;

// A command that passed its checks, as the rest of its delivery needs it.
struct Accepted {
  // The link as the command found it, its pending epoch adopted when the
  // command came under it.
  Link link;
  kit::SignedCommand command;
  // completion_key of the link and command ids, the key in both `seen` and `completed`.
  std::string key;
  // The one clock reading the checks used, kept so that the replay memory and a new epoch count
  // from the same moment.
  std::int64_t now = 0;
};

wire::RemoteEvent result_event(wire::RemoteCommandResult result) {
  return wire::RemoteEvent{wire::CommandResultEvent{std::move(result)}};
}

wire::RemoteCommandResult refused(std::string cmd_id, RemoteError error) {
  return {.cmd_id = std::move(cmd_id),
          .outcome = wire::RemoteCommandOutcome::Refused,
          .message = std::string(message(error))};
}

// Its one caller adds the positive kRefusalMemory, so an overflow can only be upward and the
// maximum is the nearest value.
std::int64_t capped_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

// An opened payload as far as the command it names, for a refusal.
struct RefusedCommand {
  std::string cmd_id;
};

// Unknown members are ignored so that the id can still be read from a command whose type does not
// decode.
constexpr auto kRefusedCommand =
    core::codec::record<RefusedCommand>("struct SignedCommand", {.unknown = core::UnknownMembers::Ignore},
                                        core::codec::field("cmd_id", &RefusedCommand::cmd_id));

// The command id a refusal answers: the opened payload's "cmd_id" when it
// is a text holding a UUID other than the nil one, kept as written.
std::optional<std::string> refused_cmd_id(const core::Json& raw) {
  auto read = kRefusedCommand.read(raw);
  if (!read) return std::nullopt;
  const std::optional<core::Uuid> id = core::Uuid::parse(read->cmd_id);
  if (!id || id->is_nil()) return std::nullopt;
  return std::move(read->cmd_id);
}

// Seals every event for the link, in order, with the lock held, and lets
// the lock go once all are sealed.
boost::asio::awaitable<Answered> frame_and_release(RemoteService& service, StateLock lock, std::string link_id,
                                                   Events events) {
  Frames frames;
  frames.reserve(events.size());
  // The first failure gives up the whole batch: frames sealed before it are not sent.
  for (const wire::RemoteEvent& event : events) {
    auto sealing = lock->store.frame(link_id, event, service.clock());
    auto frame = co_await std::move(sealing);
    if (!frame) co_return std::unexpected(frame.error());
    frames.push_back(std::move(*frame));
  }
  lock.release();
  co_return frames;
}

// A command whose sequence number is not newer never runs: the answer
// stored for it goes out again, or nothing.
boost::asio::awaitable<Answered> replay(RemoteService& service, StateLock lock, std::string link_id, std::string key) {
  const Record& record = lock->store.record();
  const auto found = record.completed.find(key);
  // Nothing is stored while the first delivery is still running, for instance, and then the phone
  // gets no frame at all.
  if (found == record.completed.end()) co_return Frames{};
  auto framing = frame_and_release(service, std::move(lock), std::move(link_id), Events{result_event(found->second)});
  co_return co_await std::move(framing);
}

// The window shows which permission a phone lacked for what it asked:
// the phone is told only the fixed sentence.
void note_lacking(Inner& inner, const Link& link, const Refusal& refusal, std::int64_t now) {
  // `needed` is set only by Refusal::lacking, so refusals of other kinds leave the window's note
  // as it was.
  if (!refusal.needed) return;
  const std::optional<std::string_view> permission = permission_of(*refusal.needed);
  if (!permission) return;
  inner.refused_request = RefusedRequest{.phone = link.name, .permission = std::string(*permission), .at = now};
}

// Answers a refused command and uses up its sequence number, so the same envelope arriving again
// ends in replay and does not count as new.
boost::asio::awaitable<Answered> refuse(RemoteService& service, StateLock lock, std::string link_id, std::uint64_t seq,
                                        Refusal refusal, std::string cmd_id, std::int64_t now) {
  Record& record = lock->store.record();
  Link* link = record.link(link_id);
  std::string key = completion_key(link_id, cmd_id);
  if (link == nullptr || seq <= link->counter.highest_received_seq) {
    auto replaying = replay(service, std::move(lock), std::move(link_id), std::move(key));
    co_return co_await std::move(replaying);
  }
  link->counter.highest_received_seq = seq;
  wire::RemoteCommandResult answer = refusal.result(std::move(cmd_id));
  // With now at 1000 the refusal is remembered until 1120. A key already in the memory keeps the
  // answer stored for it, and a failure to remember does not stop the refusal from being sent.
  const auto remembered = record.remember(key, now, capped_add(now, kRefusalMemory));
  if (remembered && *remembered) record.completed.insert_or_assign(key, answer);
  // Saving comes first, so no answer goes out for a sequence number that was not stored.
  auto saving = lock->store.save_inner(Overwrite::No);
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(saved.error());
  auto framing =
      frame_and_release(service, std::move(lock), std::move(link_id), Events{result_event(std::move(answer))});
  co_return co_await std::move(framing);
}

// Stores the answers and sends them, when the command's key and link are
// still there, and then only while nothing changed the link meanwhile.
boost::asio::awaitable<Answered> finish(RemoteService& service, std::string link_id, std::string key,
                                        std::uint64_t generation, Events events) {
  // The lock was let go before this call, so the state may be gone or changed and is looked up
  // afresh.
  auto locking = service.lock_state();
  StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
  Record& record = lock->store.record();
  if (!record.seen.contains(key) || record.link(link_id) == nullptr) co_return Frames{};
  for (const wire::RemoteEvent& event : events) {
    // Only result events are stored; other events go out now but are not part of a later replay.
    if (const auto* result = std::get_if<wire::CommandResultEvent>(&event.value)) {
      record.completed.insert_or_assign(key, result->result);
    }
  }
  auto saving = lock->store.save_inner(Overwrite::No);
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(saved.error());
  // By now the result is saved, so an answer held back here can still reach the phone when it
  // sends the command again.
  if (lock->generation != generation || !record.enabled || lock->reconnect) co_return Frames{};
  auto framing = frame_and_release(service, std::move(lock), std::move(link_id), std::move(events));
  co_return co_await std::move(framing);
}

// Lets the lock go after reading the generation, then finishes with the
// one answer `answer`.
boost::asio::awaitable<Answered> finish_with(RemoteService& service, StateLock lock, Accepted accepted,
                                             wire::RemoteCommandResult answer) {
  // Read while the lock is still held: once it is gone the number may move on, and finish would
  // miss the change.
  const std::uint64_t generation = lock->generation;
  lock.release();
  auto finishing = finish(service, std::move(accepted.link.grant.link_id), std::move(accepted.key), generation,
                          Events{result_event(std::move(answer))});
  co_return co_await std::move(finishing);
}

// The same command id again under a newer sequence number.
boost::asio::awaitable<Answered> duplicate(RemoteService& service, StateLock lock, Accepted accepted) {
  const Record& record = lock->store.record();
  const auto found = record.completed.find(accepted.key);
  // Without a stored answer, as when the first run has not ended, the phone hears only that this
  // is a duplicate. The answer is copied before `lock` and `accepted` are moved on.
  wire::RemoteCommandResult answer = found != record.completed.end()
                                         ? found->second
                                         : wire::RemoteCommandResult{.cmd_id = accepted.command.cmd_id,
                                                                     .outcome = wire::RemoteCommandOutcome::Duplicate};
  auto finishing = finish_with(service, std::move(lock), std::move(accepted), std::move(answer));
  co_return co_await std::move(finishing);
}

// What a rekey yields: the counter stays in the link, the public key goes back to the phone.
struct OpenedEpoch {
  kit::Counter counter;
  std::string public_key;
};

// The pending epoch a rekey opens: the X25519 secret of a fresh key of the
// computer's and the phone's key, and that fresh key's public half. The
// computer's secret is wiped when the function returns.
std::expected<OpenedEpoch, RemoteError> open_epoch(const wire::Rekey& asked, std::int64_t now) {
  auto ephemeral = kit::RekeyEphemeral::generate();
  if (!ephemeral) return std::unexpected(RemoteError::Unverified);
  const std::optional<core::Bytes> peer = kit::b64url_decode(asked.ephemeral_pub);
  if (!peer) return std::unexpected(RemoteError::Unverified);
  auto secret = ephemeral->epoch_secret(*peer);
  if (!secret) return std::unexpected(RemoteError::Unverified);
  // Both sequences restart at zero, so the first number accepted under the new epoch is 1, and
  // opened_at starts a new seven days.
  return OpenedEpoch{.counter = {.epoch = asked.epoch,
                                 .send_seq = 0,
                                 .highest_received_seq = 0,
                                 .opened_at = now,
                                 .epoch_secret = kit::SecretBytes(secret->view())},
                     .public_key = kit::b64url_encode(ephemeral->public_key())};
}

boost::asio::awaitable<Answered> rekey(RemoteService& service, StateLock lock, Accepted accepted) {
  Record& record = lock->store.record();
  Link* link = record.link(accepted.link.grant.link_id);
  const auto& asked = std::get<wire::Rekey>(accepted.command.command.value);
  // The epoch asked for must be the very next one: a link in epoch 4 takes only 5. The test for
  // the maximum comes first so that adding 1 cannot wrap. A second rekey is refused while an epoch
  // is pending.
  if (link == nullptr || link->pending_epoch || link->counter.epoch == std::numeric_limits<std::uint32_t>::max() ||
      asked.epoch != link->counter.epoch + 1) {
    co_return std::unexpected(RemoteError::Unverified);
  }
  auto opened = open_epoch(asked, accepted.now);
  if (!opened) co_return std::unexpected(opened.error());
  // Only pending: the current counter stays in force until a command arrives under the new epoch,
  // so the phone can go on with the old one if it has not seen the answer.
  link->pending_epoch = std::move(opened->counter);
  wire::RemoteCommandResult answer{.cmd_id = accepted.command.cmd_id,
                                   .outcome = wire::RemoteCommandOutcome::Ok,
                                   .message = std::move(opened->public_key)};
  // Saved together with the epoch, because the fresh key is gone after open_epoch and its public
  // half could not be made again for a replay.
  record.completed.insert_or_assign(accepted.key, answer);
  auto saving = lock->store.save_inner(Overwrite::No);
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(saved.error());
  auto finishing = finish_with(service, std::move(lock), std::move(accepted), std::move(answer));
  co_return co_await std::move(finishing);
}

// The host's work for the command under its authority, and the events
// that answer it.
boost::asio::awaitable<Events> run_operation(RemoteService& service, const Host& host,
                                             std::shared_ptr<const Authority> authority, kit::SignedCommand command,
                                             Link link) {
  const std::string cmd_id = command.cmd_id;
  // Deciding an approval also takes the service and the link; other commands go to execute with
  // just their content and id.
  if (std::holds_alternative<wire::ApprovalDecide>(command.command.value)) {
    // The lambda's references point into this coroutine's frame, which outlasts the operation
    // because the call is awaited here.
    auto deciding = Authority::execute(authority, [&service, &host, &command, &link](OperationScope scope) {
      return host.decide(std::move(scope), service, command, link);
    });
    std::optional<wire::RemoteCommandResult> decided = co_await std::move(deciding);
    if (!decided) co_return Events{result_event(refused(cmd_id, RemoteError::NotPermitted))};
    co_return Events{result_event(std::move(*decided))};
  }
  auto executing = Authority::execute(authority, [&host, &command](OperationScope scope) {
    return host.execute(std::move(scope), command.command, command.cmd_id);
  });
  std::optional<std::expected<Events, RemoteError>> executed = co_await std::move(executing);
  // No result counts as not permitted, and a host's error becomes a refusal with that error's
  // sentence. Both are ordinary events, so finish stores and sends them like a success.
  if (!executed) co_return Events{result_event(refused(cmd_id, RemoteError::NotPermitted))};
  if (!*executed) co_return Events{result_event(refused(cmd_id, executed->error()))};
  co_return std::move(**executed);
}

boost::asio::awaitable<Answered> deliver_command(RemoteService& service, StateLock lock, const Host& host, Lease& lease,
                                                 Accepted accepted) {
  // A failed lease ends the delivery with no answer, before the host is touched. The command is
  // remembered by then, so sending it again does not run it.
  auto revalidating = lease.revalidate();
  if (auto valid = co_await std::move(revalidating); !valid) co_return std::unexpected(valid.error());
  const Link& link = accepted.link;
  // Issued for the link's scopes and only until the command's own expiry.
  std::shared_ptr<const Authority> authority = service.authorities().issue_until(
      link.grant.link_id, link.grant.scopes, accepted.command.expires_at, link.files_read);
  const std::uint64_t generation = lock->generation;
  lock.release();
  // The command and link are passed as copies, since `link` and the key in `accepted` are still
  // needed for finish.
  auto running = run_operation(service, host, std::move(authority), accepted.command, accepted.link);
  Events events = co_await std::move(running);
  auto finishing = finish(service, link.grant.link_id, accepted.key, generation, std::move(events));
  co_return co_await std::move(finishing);
}

// Remembers a command of a newer sequence number, then carries it out.
boost::asio::awaitable<Answered> accept(RemoteService& service, StateLock lock, const Host& host, Lease& lease,
                                        std::uint64_t seq, Accepted accepted) {
  Record& record = lock->store.record();
  // The number is compared with the counter of the epoch the command came under, so an adopted
  // epoch goes by its own count.
  if (seq <= accepted.link.counter.highest_received_seq) {
    auto replaying = replay(service, std::move(lock), accepted.link.grant.link_id, accepted.key);
    co_return co_await std::move(replaying);
  }
  // Writing the whole link back also makes a newly adopted epoch the stored one; up to here it was
  // only in the copy. The link must still exist, as the lock has been held since answer_delivery
  // found it.
  accepted.link.counter.highest_received_seq = seq;
  *record.link(accepted.link.grant.link_id) = accepted.link;
  const auto remembered = record.remember(accepted.key, accepted.now, accepted.command.expires_at);
  if (!remembered) co_return std::unexpected(remembered.error());
  // Saved before anything runs: if the program stops midway, the command is already known as seen
  // and does not run twice.
  auto saving = lock->store.save_inner(Overwrite::No);
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(saved.error());
  // False means the id was already known; the newer sequence number has been saved all the same.
  if (!*remembered) {
    auto duplicating = duplicate(service, std::move(lock), std::move(accepted));
    co_return co_await std::move(duplicating);
  }
  // A rekey changes only the link's own record, so it goes neither through the host nor through
  // the lease.
  if (std::holds_alternative<wire::Rekey>(accepted.command.command.value)) {
    auto rekeying = rekey(service, std::move(lock), std::move(accepted));
    co_return co_await std::move(rekeying);
  }
  auto carrying = deliver_command(service, std::move(lock), host, lease, std::move(accepted));
  co_return co_await std::move(carrying);
}

}  // namespace

boost::asio::awaitable<Answered> answer_delivery(RemoteService& service, StateLock lock, const Host& host, Lease& lease,
                                                 core::Bytes envelope) {
  auto decoded = kit::Envelope::decode(envelope);
  if (!decoded) co_return std::unexpected(RemoteError::Unverified);
  if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
  Record& record = lock->store.record();
  const kit::Header& header = decoded->header;
  const Link* stored = record.link(header.link_id);
  if (stored == nullptr) co_return std::unexpected(RemoteError::NotPermitted);
  // An epoch other than the current one has to be the pending one. The result is a copy, so an
  // envelope that does not open or pass its checks adopts nothing.
  std::optional<Link> link =
      header.epoch == stored->counter.epoch ? std::optional<Link>(*stored) : stored->opening(header.epoch);
  if (!link) co_return std::unexpected(RemoteError::Unverified);
  auto received = decoded->open_received(link->epoch_key().span());
  if (!received) co_return std::unexpected(RemoteError::Unverified);
  const std::int64_t now = kit::unix_now(service.clock());
  auto checked = validate_command(header, *received, *link, record.identity.device_id, now);
  if (!checked) {
    core::log_warn("remote.command_refused", {{"reason", checked.error().name()}});
    // The id is read from the raw payload because a command that failed to decode has no other
    // form. Without a usable id there is nothing to address an answer to.
    std::optional<std::string> cmd_id = refused_cmd_id(received->raw());
    if (!cmd_id) co_return std::unexpected(RemoteError::Unverified);
    note_lacking(*lock.state(), *link, checked.error(), now);
    auto refusing =
        refuse(service, std::move(lock), link->grant.link_id, header.seq, checked.error(), std::move(*cmd_id), now);
    co_return co_await std::move(refusing);
  }
  // Built before `link` and `checked` are moved into Accepted, which may leave both ids empty.
  std::string key = completion_key(link->grant.link_id, checked->cmd_id);
  Accepted accepted{.link = std::move(*link), .command = std::move(*checked), .key = std::move(key), .now = now};
  auto accepting = accept(service, std::move(lock), host, lease, header.seq, std::move(accepted));
  co_return co_await std::move(accepting);
}

// Frames come back only after the lock has been let go, so a slow connection does not hold up the
// state.
boost::asio::awaitable<std::expected<void, RemoteError>> handle_delivery(RemoteService& service, StateLock lock,
                                                                         const Host& host, Lease& lease,
                                                                         ConnectionSlot& slot, core::Bytes envelope) {
  auto answering = answer_delivery(service, std::move(lock), host, lease, std::move(envelope));
  auto frames = co_await std::move(answering);
  if (!frames) co_return std::unexpected(frames.error());
  for (const core::Bytes& frame : *frames) {
    auto sending = send(slot, {.kind = OutgoingMessage::Kind::Binary,
                               .data = std::string(reinterpret_cast<const char*>(frame.data()), frame.size())});
    // A failed send drops the remaining frames; a stored result can still go out when the phone
    // sends the command again.
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(sent.error());
  }
  co_return std::expected<void, RemoteError>{};
}

}  // namespace vz::remote
