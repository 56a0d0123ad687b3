#pragma once

// A phone's answer to a mirrored tool approval (`approval.decide`): allow
// once, allow for the session, deny, or deny and stop. Command delivery has
// checked the command's envelope, signature, lifetime, replay and the
// "approve" scope; `decide` checks the decision against what may have
// changed since the phone was shown the approval, and carries it out.
// The first failing check answers, in this order:
//
//    1  `threadID` reads as a UUID, not the nil one         else A
//    2  the mirror minted `approvalID`                     else B
//    3  for that thread                                    else B
//    4  with that nonce (compared in constant time)        else B
//    5  the run still waits on that very approval          else C
//    6  the entry's 30 minutes have not passed             else D
//    7  phone approvals are armed until later than now     else E
//    8  allowForSession: the link holds "approve:session"  else F
//       and the approval is neither a command nor an
//       external write                                     else G
//    9  allowOnce of a command or an external write: the
//       relay verified the phone's attestation             else H
//   10  under the mirror's decision lock, to the end: the approval,
//       the link's grant, the arming and both lifetimes are checked
//       again, since the proof's round trip left time for them to
//       change                                             else I
//   11  the decision is marked on the entry and given to the chat run;
//       a run that refuses it clears the mark again        then J
//   12  the computer's last phone decision is replaced and
//       "remote.approval_decided" {decision, risk} logged; `ok` with the
//       thread id
//
// The application is reached only through `DecideHost` and the clock, so
// the decision runs the same against the live application
// (remote/runtime/live_host.hpp) and a test's stand-in. Every failure is an
// outcome with its sentence; nothing is retried.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "remote/desktop/approvals.hpp"
#include "remote/kit/signed_command.hpp"
#include "remote/kit/wire/commands.hpp"
#include "remote/storage/remote_record.hpp"

namespace vz::core {
class Clock;
}

namespace vz::remote {

// Whether phone approvals are armed, and until when (Unix seconds).
struct Arming {
  bool armed = false;
  std::int64_t until = 0;
};

// What a decision needs of the application. Each operation may suspend;
// the decision awaits one at a time.
class DecideHost {
 public:
  virtual ~DecideHost() = default;

  // The approval the run of that thread waits on now, or none.
  virtual boost::asio::awaitable<std::optional<LiveApproval>> live(core::Uuid thread_id) = 0;
  virtual boost::asio::awaitable<Arming> armed_until() = 0;
  // Whether a link with this very grant still stands in the record.
  virtual boost::asio::awaitable<bool> link_unchanged(Link link) = 0;
  // Whether the relay verified the command's attestation for the link.
  virtual boost::asio::awaitable<bool> verify_proof(kit::SignedCommand command, Link link) = 0;
  // Whether the chat run took the decision.
  virtual boost::asio::awaitable<bool> respond(LiveApproval approval, kit::wire::RemoteApprovalDecision decision) = 0;
};

// The relay's answer to a proof verification.
struct ProofReply {
  bool verified = false;
  std::string proof_id;
  std::string link_id;
  std::string phone_id;
  std::string command_digest;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::string mode;

  // An object with every member of its type (others ignored), or an array
  // of the eight values in the order above; none otherwise.
  static std::optional<ProofReply> read(const core::Json& value);
};

inline constexpr std::int64_t kProofIssueLead = 30;
inline constexpr std::int64_t kMaxProofLifetime = 120;
inline constexpr std::string_view kAttestedMode = "app_attest";

// Whether the relay's reply vouches for this very command: verified, for
// the proof, link, phone and command digest expected, issued at most 30
// seconds ahead, living at most 120 seconds and not yet expired at `now`,
// and attested by the device ("app_attest").
bool proof_accepted(const ProofReply& reply, std::string_view proof_id, const Link& link,
                    std::string_view command_digest, std::int64_t now);

// The phone's SHA-256 of the command's signing input, base64url without
// padding (43 characters); none when the command has no signing input.
std::optional<std::string> command_digest(const kit::SignedCommand& command);

// Carries out or refuses the `approval.decide` that `command` carries, for
// `link`; the answer the phone is told. `mirror`, `host` and `clock` must
// outlive the call. A command of another type is refused as out of date.
boost::asio::awaitable<kit::wire::RemoteCommandResult> decide(Approvals& mirror, kit::SignedCommand command, Link link,
                                                              DecideHost& host, const core::Clock& clock);

}  // namespace vz::remote
