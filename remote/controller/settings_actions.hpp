#pragma once

// Everything the user changes about the phone link from the computer's
// Remote settings, one `Action` at a time, as the window sends it in the
// request of `remote_action` (remote/ipc/remote_commands.hpp):
//
//   {"type": "enable", "name"}            Remote on, under a computer name
//   {"type": "disable"}                   Remote off, also at the relay
//   {"type": "beginPairing"}              opens a pairing (pairing.hpp)
//   {"type": "showPairingCode"}           shows its typed code
//   {"type": "cancelPairing"}             ends it
//   {"type": "approve", "pairingId", "verificationCode", "control",
//    "manage"?, "filesWrite"?, "filesRead"?, "terminalControl"?,
//    "approve"?, "approveSession"?}       links the claiming phone
//                                         (link_approval.hpp)
//   {"type": "revoke", "linkId"}          unlinks a phone
//   {"type": "reset"}                     a new identity, Remote off, no
//                                         phones: the way back from an
//                                         untrusted store
//   {"type": "armApprovals"}              phone approvals for 24 hours
//                                         (kApprovalsArmedFor)
//   {"type": "disarmApprovals"}           and no longer
//   {"type": "dismissRemoteDecision"}     forgets the last phone decision
//
// The three actions with members refuse one they do not list; the others
// ignore anything beside `type`. Absent booleans of `approve` are false; a
// null is refused like any value of the wrong type.
//
// `apply` checks, under the state lock, that the record is loaded, that
// the session lease still holds, that the store is trusted and that the
// record is this account's (binding an unbound one), then carries the
// action out; a change of the link sets `reconnect` and raises
// `generation`, so the link work connects afresh. Relay requests are made
// with the state lock released. `disarmApprovals` alone takes the approval
// decision lock first, so a phone's decision under way ends before it.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/described.hpp"
#include "libs/core/secret_text.hpp"
#include "remote/remote_error.hpp"

namespace vz::remote {

class Lease;
class RemoteService;

struct Action {
  struct Enable {
    std::string name;
  };
  struct Disable {};
  struct BeginPairing {};
  struct ShowPairingCode {};
  struct CancelPairing {};
  struct Approve {
    std::string pairing_id;
    std::string verification_code;
    bool control = false;
    bool manage = false;
    bool files_write = false;
    bool files_read = false;
    bool terminal_control = false;
    bool approve = false;
    bool approve_session = false;
  };
  struct Revoke {
    std::string link_id;
  };
  struct Reset {};
  struct ArmApprovals {};
  struct DisarmApprovals {};
  struct DismissRemoteDecision {};

  std::variant<Enable, Disable, BeginPairing, ShowPairingCode, CancelPairing, Approve, Revoke, Reset, ArmApprovals,
               DisarmApprovals, DismissRemoteDecision>
      value;
};

VZ_DESCRIBED(Action);

// What the command gives `apply` besides the action. The lease is the
// caller's and outlives the call; none when nobody is signed in.
struct ActionContext {
  Lease* lease = nullptr;
  std::string account;
  // The session's access token for relay requests, wiped when dropped.
  core::SecretText bearer;
};

// Carries out one action to its end. StorageUnavailable without a loaded
// record or (for any action but `reset`) on an untrusted store; SignedOut
// without a lease that still holds; OtherAccount for another account's
// record; then the action's own result. A failed save keeps the changes
// made in memory before it.
boost::asio::awaitable<std::expected<void, RemoteError>> apply(RemoteService& service, Action action,
                                                               ActionContext context);

}  // namespace vz::remote
