#pragma once

// The decision's host in the running application: the approvals waiting in
// the chat service's live runs, the arming and links of the remote
// service's stored record (both only while the state is of the generation
// the relay session was made in and Remote is on), the relay's check of a
// phone's attestation, and the chat run's own answer to its approval, the
// same the window gives.
//
// The relay check posts {proof_id, link_id, phone_id, command_digest} to
// "/remote/approval-proofs/verify" with the bearer token and this
// computer's device proof; any failure of the request, or a reply that is
// not a usable `ProofReply` or that `proof_accepted` does not accept, is an
// unverified proof. Without a hosted service there is no relay session and
// no decision reaches this host at all (`decide_from_phone`).
//
// Made for one decision and dropped after it: the identity's private keys
// and the token copy are wiped then. The remote service and the chat
// service must outlive it. Any task of the runtime; the state lock is taken
// briefly and never held across a relay request.

#include <memory>
#include <optional>

#include "libs/core/secret_text.hpp"
#include "remote/desktop_approvals/approval_decision.hpp"
#include "remote/runtime/remote_service.hpp"

namespace vz::chat {
class ChatService;
}

namespace vz::remote {

class LiveHost final : public DecideHost {
 public:
  struct Parts {
    RelaySession session;
    core::SecretText bearer;
    RemoteService& service;
    // None: no live chat runs, so no approval is pending.
    std::shared_ptr<chat::ChatService> chat;
  };

  explicit LiveHost(Parts parts) : parts_(std::move(parts)) {}

  boost::asio::awaitable<std::optional<LiveApproval>> live(core::Uuid thread_id) override;
  boost::asio::awaitable<Arming> armed_until() override;
  boost::asio::awaitable<bool> link_unchanged(Link link) override;
  boost::asio::awaitable<bool> verify_proof(kit::SignedCommand command, Link link) override;
  // Through the chat service's answer to the run's approval; false when it
  // refuses (the approval then stays pending on the computer).
  boost::asio::awaitable<bool> respond(LiveApproval approval, kit::wire::RemoteApprovalDecision decision) override;

 private:
  Parts parts_;
};

// `AppHost::decide`'s work: a relay session made under the state lock while
// the state is loaded and Remote is on, and a signed-in session's token
// (`bearer`, wiped on every path); without both the phone is refused with
// NotPermitted's sentence. Otherwise `decide` runs over a `LiveHost` with the
// service's mirror and clock.
boost::asio::awaitable<kit::wire::RemoteCommandResult> decide_from_phone(RemoteService& service,
                                                                         kit::SignedCommand command, Link link,
                                                                         std::shared_ptr<chat::ChatService> chat,
                                                                         std::optional<core::SecretText> bearer);

}  // namespace vz::remote
