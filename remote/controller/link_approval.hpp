#pragma once

// The last step of pairing: the user repeats the six digits both screens
// show and chooses what the phone may do; the computer then makes the
// phone a linked device (a new link id, a grant signed by this computer,
// the link's root key), stores the link and sends the grant to the relay,
// which passes it on to the phone.
//
// Permission            scope               needs
//   (always)            read
//   control             control
//   manage              manage
//   filesWrite          files:write
//   terminalControl     terminal:control    control and filesWrite
//   approve             approve
//   approveSession      approve:session     approve
//   filesRead           (the link's files_read flag)
//
// Pairing never grants git:write.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/secret_text.hpp"
#include "remote/kit/remote_scope.hpp"
#include "remote/remote_error.hpp"

namespace vz::remote {

class RemoteService;

// Mirrored approvals stay armed this long after a phone that may approve
// was linked.
inline constexpr std::int64_t kApprovalsArmedFor = 86'400;

// The arming deadline from `now` (Unix seconds), saturating.
std::int64_t approvals_deadline(std::int64_t now);

struct PairingPermissions {
  bool control = false;
  bool manage = false;
  bool files_read = false;
  bool files_write = false;
  bool terminal_control = false;
  bool approve = false;
  bool approve_session = false;

  // In the table's order, "read" first; Unverified for a permission
  // without the ones it needs.
  std::expected<std::vector<kit::RemoteScope>, RemoteError> scopes() const;
};

// Links the phone of the claimed ceremony `pairing_id` when
// `verification_code` is the one the computer shows. Checks, the new link
// and its save happen under one hold of the state lock: Unverified (and
// nothing changed) for a missing, other, expired or unclaimed ceremony, a
// wrong code, Remote off, eight linked phones or forbidden permissions.
// Once saved the link stays and the ceremony is gone, whatever the relay
// answers; a relay failure is the result, and then approvals are not
// armed. A successful announcement makes the link work reconnect.
boost::asio::awaitable<std::expected<void, RemoteError>> approve(RemoteService& service, core::SecretText bearer,
                                                                 std::string pairing_id, std::string verification_code,
                                                                 PairingPermissions permissions);

}  // namespace vz::remote
