/*
 * Takes one phone decision through a chain of steps, where each step gives back either nothing or
 * the `Row` that ends the decision. `decide` unpacks the command into a `Deciding` on its own
 * coroutine frame, and `decide_steps` hands that on by reference, so later steps read what earlier
 * ones stored. Conditions that can change are checked before the mirror's decision lock and again
 * under it, because the host calls in between may suspend. `kRows` turns the failing `Row` into
 * the phone's answer. The proof functions at the end depend on their arguments alone; the chain
 * asks for a proof only through `DecideHost::verify_proof`.
 */
#include "remote/desktop_approvals/approval_decision.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <limits>
#include <utility>

#include "libs/core/crypto.hpp"
#include "libs/core/log.hpp"
#include "remote/kit/link_encoding.hpp"

namespace vz::remote {
namespace {

namespace wire = kit::wire;
using wire::RemoteApprovalDecision;
using wire::RemoteCommandOutcome;

// The bound covers the title's own bytes; the ellipsis that marks a cut title comes on top of it.
constexpr std::size_t kDecisionTitleBytes = 512;
// Shared by rows A and B, so an unknown approval, another approval's thread and a wrong nonce all
// read the same on the phone.
constexpr std::string_view kOutOfDate = "This approval is out of date. Refresh it on your phone and try again.";

// The outcomes a decision can end in, besides success.
enum class Row : std::uint8_t { A, B, C, D, E, F, G, H, I, J };

// The message is a view of a string literal, which lives as long as the program; `refusal` copies
// it into the result.
struct RowAnswer {
  RemoteCommandOutcome outcome;
  std::string_view message;
};

// Indexed by the value of `Row`, so the entries must stand in the enumerators' order: `Row::C` is
// 2 and picks the third entry. A new `Row` needs its entry at the same position and a larger array
// size, or `refusal` reads the wrong answer or past the end.
constexpr std::array<RowAnswer, 10> kRows = {{
    {RemoteCommandOutcome::Failed, kOutOfDate},
    {RemoteCommandOutcome::Refused, kOutOfDate},
    {RemoteCommandOutcome::Refused, "That request was already answered or closed."},
    {RemoteCommandOutcome::Expired, "This approval expired. Decide it on the computer."},
    {RemoteCommandOutcome::Refused, "Phone approvals are off. Turn them on in Settings → Remote on the computer."},
    {RemoteCommandOutcome::Refused, "This phone can't approve for a whole session."},
    {RemoteCommandOutcome::Refused, "Session approval isn't available for commands or external writes."},
    {RemoteCommandOutcome::Refused, "Phone verification failed. Confirm again, or decide it on the computer."},
    {RemoteCommandOutcome::Refused, "The request changed while your phone verified it. Review it again."},
    {RemoteCommandOutcome::Failed, "The computer couldn't apply that decision. Decide it on the computer."},
}};

using Step = std::expected<void, Row>;

// A sum can overflow only when both operands have the same sign, so the sign of `b` tells which
// way it went. The largest 64-bit value plus 30 stays the largest value instead of wrapping to a
// negative time.
std::int64_t plus_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  return sum;
}

// A difference overflows upwards only when `b` is negative, hence the test on its sign. The
// smallest value minus the largest gives the smallest.
std::int64_t minus_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return difference;
}

// Commands and external writes reach beyond the workspace's files: allowing
// one needs the phone's attestation, and never holds for a whole session.
bool reaches_out(domain::RemoteApprovalRisk risk) {
  return risk == domain::RemoteApprovalRisk::Command || risk == domain::RemoteApprovalRisk::ExternalWrite;
}

// The sizes are compared first, so the constant-time comparison always gets two views of equal
// length; only a difference in length ends it early.
bool same_nonce(std::string_view given, std::string_view minted) {
  return given.size() == minted.size() && core::constant_time_equal(given, minted);
}

// An integer within the signed 64-bit range.
std::optional<std::int64_t> whole_seconds(const core::Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Without this check a value of 2^63 or more would turn negative in the cast below; 2^63 - 1
    // is the largest that passes.
    if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(number);
  }
  // A number held as floating point, such as 10.5, is not rounded but falls through to none.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Everything one decision works with, owned by `decide`'s frame.
struct Deciding {
  // These three are borrowed from the caller of `decide` and are used after suspensions; the
  // members below are owned here, so nothing else has to keep them alive.
  Approvals& mirror;
  DecideHost& host;
  const core::Clock& clock;
  kit::SignedCommand command;
  Link link;
  wire::ApprovalDecide asked;
  // `minted_approval` fills this and `minted`, and `admissible` fills `live`. Until then they hold
  // empty values, so the steps can't be reordered.
  core::Uuid thread_id = {};
  MintedApproval minted = {};
  LiveApproval live = {};

  // Reads the clock anew on each call, so that time spent waiting on the host counts.
  std::int64_t now() const { return kit::unix_now(clock); }
  // Means something only once `minted_approval` has stored the entry. An approval opened at
  // 1,800,000,000 ends at 1,800,001,800.
  std::int64_t approval_expiry() const { return plus_saturating(minted.opened_at, kApprovalLifetimeSeconds); }
};

wire::RemoteCommandResult refusal(std::string cmd_id, Row row) {
  const RowAnswer& answer = kRows[std::size_t(row)];
  return {.cmd_id = std::move(cmd_id), .outcome = answer.outcome, .message = std::string(answer.message)};
}

// The approval is one the mirror minted, for that thread and with that
// nonce.
Step minted_approval(Deciding& deciding) {
  // The id is compared as a parsed UUID and not as text, so another spelling of the same id, in
  // braces or capitals, still matches.
  std::optional<core::Uuid> thread_id = core::Uuid::parse(deciding.asked.thread_id);
  if (!thread_id || thread_id->is_nil()) return std::unexpected(Row::A);
  deciding.thread_id = *thread_id;
  std::optional<MintedApproval> minted = deciding.mirror.minted(deciding.asked.approval_id);
  if (!minted || minted->approval.thread_id != *thread_id) return std::unexpected(Row::B);
  if (!same_nonce(deciding.asked.nonce, minted->nonce)) return std::unexpected(Row::B);
  // Stored only after the thread and the nonce have matched, so later steps never see an entry the
  // phone failed to name correctly.
  deciding.minted = std::move(*minted);
  return {};
}

// Still pending, unexpired, armed, within the link's scopes and, where it
// takes one, attested: the checks before the decision lock.
boost::asio::awaitable<Step> admissible(Deciding& deciding) {
  auto finding = deciding.host.live(deciding.thread_id);
  std::optional<LiveApproval> live = co_await std::move(finding);
  // Compared as a whole with what the mirror minted: a new title alone is enough to end in C.
  if (!live || *live != deciding.minted.approval) co_return std::unexpected(Row::C);
  // Kept as the baseline for `still_standing`, and as the approval that `respond` is given.
  deciding.live = std::move(*live);
  // The last second is exclusive: 1,799 seconds after opening passes, 1,800 is expired.
  if (deciding.approval_expiry() <= deciding.now()) co_return std::unexpected(Row::D);
  auto arming = deciding.host.armed_until();
  const Arming armed = co_await std::move(arming);
  if (!armed.armed || deciding.now() >= armed.until) co_return std::unexpected(Row::E);
  const domain::RemoteApprovalRisk risk = deciding.live.approval.risk;
  const RemoteApprovalDecision decision = deciding.asked.decision;
  // Deny and deny-and-stop enter neither branch below, so refusing a request needs no session
  // scope and no attestation.
  if (decision == RemoteApprovalDecision::AllowForSession) {
    // The scope comes before the risk, so a phone without it gets F even for a command.
    if (!deciding.link.holds(kit::RemoteScope::ApproveSession)) co_return std::unexpected(Row::F);
    if (reaches_out(risk)) co_return std::unexpected(Row::G);
  }
  if (decision == RemoteApprovalDecision::AllowOnce && reaches_out(risk)) {
    // Comes last because it waits on the relay; a decision refused by the checks above never
    // causes that round trip. The command and link are passed as copies, since later steps still
    // read them.
    auto verifying = deciding.host.verify_proof(deciding.command, deciding.link);
    if (!co_await std::move(verifying)) co_return std::unexpected(Row::H);
  }
  co_return Step{};
}

// Under the decision lock: what the awaits before it may have changed.
boost::asio::awaitable<Step> still_standing(Deciding& deciding) {
  auto finding = deciding.host.live(deciding.thread_id);
  std::optional<LiveApproval> live = co_await std::move(finding);
  // Whatever changed, the phone gets the same row I, unlike the separate rows of the first pass.
  if (!live || *live != deciding.live) co_return std::unexpected(Row::I);
  auto checking = deciding.host.link_unchanged(deciding.link);
  if (!co_await std::move(checking)) co_return std::unexpected(Row::I);
  auto arming = deciding.host.armed_until();
  const Arming armed = co_await std::move(arming);
  // Read after the last await, so the time the three host calls took counts against the arming,
  // the command and the approval alike.
  const std::int64_t now = deciding.now();
  if (!armed.armed || now >= armed.until) co_return std::unexpected(Row::I);
  if (now >= deciding.command.expires_at || now >= deciding.approval_expiry()) co_return std::unexpected(Row::I);
  co_return Step{};
}

// The decision marked, given to the run and recorded.
boost::asio::awaitable<Step> carry_out(Deciding& deciding) {
  const RemoteApprovalDecision decision = deciding.asked.decision;
  // Marked before the run is told, so the entry already carries the phone's decision if the
  // approval is resolved while `respond` is awaited.
  deciding.mirror.mark_decided(deciding.asked.approval_id, decision);
  auto responding = deciding.host.respond(deciding.live, decision);
  if (!co_await std::move(responding)) {
    // The entry goes back to undecided, so the phone can try again with the same id and nonce. The
    // last decision has not been touched yet and stays as it was.
    deciding.mirror.mark_decided(deciding.asked.approval_id, std::nullopt);
    co_return std::unexpected(Row::J);
  }
  // Reached only when the run took the decision; `at` is the time after its answer, not the time
  // the phone asked.
  deciding.mirror.record_decision(RemoteDecision{.decision = decision,
                                                 .title = bounded(deciding.live.approval.title, kDecisionTitleBytes),
                                                 .phone = deciding.link.name,
                                                 .at = deciding.now()});
  core::log_info("remote.approval_decided", {{"decision", wire::name_of(decision)},
                                             {"risk", domain::remote_approval_risk_name(deciding.live.approval.risk)}});
  co_return Step{};
}

boost::asio::awaitable<Step> decide_steps(Deciding& deciding) {
  if (Step minted = minted_approval(deciding); !minted) co_return minted;
  auto admitting = admissible(deciding);
  if (Step admitted = co_await std::move(admitting); !admitted) co_return admitted;
  auto locking = deciding.mirror.decision_lock().lock();
  // Taken after the slow proof check, so other holders don't wait for the relay. The guard lives
  // in this coroutine's frame until it returns, and so covers both the recheck and `carry_out`
  // with its waits.
  core::AsyncMutex::Guard decision_lock = co_await std::move(locking);
  auto rechecking = still_standing(deciding);
  if (Step standing = co_await std::move(rechecking); !standing) co_return standing;
  auto carrying = carry_out(deciding);
  co_return co_await std::move(carrying);
}

}  // namespace

// Both shapes are first reduced to eight pointers into `value`, in the order of `kMembers`; the
// type checks and the reads below then serve either shape by index.
std::optional<ProofReply> ProofReply::read(const core::Json& value) {
  static constexpr std::array<std::string_view, 8> kMembers = {"verified",       "proof_id",  "link_id",    "phone_id",
                                                               "command_digest", "issued_at", "expires_at", "mode"};
  std::array<const core::Json*, 8> members{};
  if (value.is_array()) {
    if (value.size() != members.size()) return std::nullopt;
    for (std::size_t i = 0; i < members.size(); ++i) members[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      auto found = value.find(kMembers[i]);
      if (found == value.end()) return std::nullopt;
      members[i] = &*found;
    }
  } else {
    return std::nullopt;
  }
  const auto text = [&members](std::size_t i) { return members[i]->is_string(); };
  // Types are settled before any value is read below. Members 5 and 6 are left to `whole_seconds`,
  // and the text of `mode` is judged only in `proof_accepted`.
  if (!members[0]->is_boolean() || !text(1) || !text(2) || !text(3) || !text(4) || !text(7)) return std::nullopt;
  std::optional<std::int64_t> issued_at = whole_seconds(*members[5]);
  std::optional<std::int64_t> expires_at = whole_seconds(*members[6]);
  if (!issued_at || !expires_at) return std::nullopt;
  return ProofReply{.verified = members[0]->get<bool>(),
                    .proof_id = members[1]->get<std::string>(),
                    .link_id = members[2]->get<std::string>(),
                    .phone_id = members[3]->get<std::string>(),
                    .command_digest = members[4]->get<std::string>(),
                    .issued_at = *issued_at,
                    .expires_at = *expires_at,
                    .mode = members[7]->get<std::string>()};
}

// The ids are compared as exact text, so the same UUID in capitals counts as another proof. The
// saturating arithmetic keeps extreme times in the reply from overflowing.
bool proof_accepted(const ProofReply& reply, std::string_view proof_id, const Link& link,
                    std::string_view command_digest, std::int64_t now) {
  return reply.verified && reply.proof_id == proof_id && reply.link_id == link.grant.link_id &&
         reply.phone_id == link.grant.phone_id && reply.command_digest == command_digest &&
         reply.issued_at <= plus_saturating(now, kProofIssueLead) &&
         minus_saturating(reply.expires_at, reply.issued_at) <= kMaxProofLifetime && now < reply.expires_at &&
         reply.mode == kAttestedMode;
}

// The attestation is not among the inputs, so the digest stays the same whichever attestation the
// command carries.
std::optional<std::string> command_digest(const kit::SignedCommand& command) {
  auto input = kit::SignedCommand::signing_input_for(command.cmd_id, command.link_id, command.command,
                                                     command.issued_at, command.expires_at);
  if (!input) return std::nullopt;
  const core::Sha256Digest digest = core::sha256(*input);
  return kit::b64url_encode(core::ByteView(digest.data(), digest.size()));
}

boost::asio::awaitable<wire::RemoteCommandResult> decide(Approvals& mirror, kit::SignedCommand command, Link link,
                                                         DecideHost& host, const core::Clock& clock) {
  std::string cmd_id = command.cmd_id;
  const auto* asked = std::get_if<wire::ApprovalDecide>(&command.command.value);
  if (asked == nullptr) co_return refusal(std::move(cmd_id), Row::A);
  // `asked` points into `command`, which is moved away just below, so the copy has to be made
  // first; `cmd_id` is copied above for the same reason.
  wire::ApprovalDecide asked_copy = *asked;
  Deciding deciding{.mirror = mirror,
                    .host = host,
                    .clock = clock,
                    .command = std::move(command),
                    .link = std::move(link),
                    .asked = std::move(asked_copy)};
  // The steps hold a reference to `deciding`, which stays valid because this frame waits for them
  // to end.
  auto deciding_steps = decide_steps(deciding);
  Step done = co_await std::move(deciding_steps);
  if (!done) co_return refusal(std::move(cmd_id), done.error());
  // The thread id is written from the parsed UUID, so it may be spelled differently from what the
  // phone sent.
  co_return wire::RemoteCommandResult{
      .cmd_id = std::move(cmd_id), .outcome = RemoteCommandOutcome::Ok, .thread_id = deciding.thread_id.to_string()};
}

}  // namespace vz::remote
