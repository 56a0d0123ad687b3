/*
 * Turns the shared link state into the status view and describes that view to the JSON codec.
 * `Inner::status` copies what the record and the volatile state hold, then `decorate` adds what
 * depends on the clock and on the approvals mirror. The descriptions are nested in one another,
 * and the outermost is the one given to `VZ_DESCRIBE`.
 */
#include "remote/runtime/remote_status.hpp"

#include <algorithm>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/runtime/remote_service.hpp"

namespace vz::remote {
namespace {

namespace codec = core::codec;
using kit::RemoteScope;

// The order of the fields here is part of the written form; moving one changes the text the window
// receives.
constexpr auto kPhoneStatus = codec::record<PhoneStatus>(
    "PhoneStatus", codec::field("filesRead", &PhoneStatus::files_read), codec::field("linkId", &PhoneStatus::link_id),
    codec::field("name", &PhoneStatus::name), codec::field("control", &PhoneStatus::control),
    codec::field("manage", &PhoneStatus::manage), codec::field("filesWrite", &PhoneStatus::files_write),
    codec::field("terminalControl", &PhoneStatus::terminal_control), codec::field("approve", &PhoneStatus::approve),
    codec::field("approveSession", &PhoneStatus::approve_session));

constexpr auto kQrStatus =
    codec::record<QrView>("PairingQr", codec::field("size", &QrView::size), codec::field("path", &QrView::path));

constexpr auto kPairingStatus = codec::record<PairingStatus>(
    "PairingStatus", codec::field("id", &PairingStatus::id), codec::field("code", &PairingStatus::code),
    codec::field("expiresAt", &PairingStatus::expires_at),
    codec::field("qr", &PairingStatus::qr, codec::nested(kQrStatus)),
    codec::field("phoneName", &PairingStatus::phone_name),
    codec::field("verificationCode", &PairingStatus::verification_code),
    codec::field("method", &PairingStatus::method));

// The decision is spelled from the wire format's own table of names, so the view and the phone
// protocol cannot drift apart.
constexpr auto kRemoteDecision = codec::record<RemoteDecision>(
    "RemoteDecision",
    codec::field("decision", &RemoteDecision::decision,
                 codec::enumeration<kit::wire::RemoteApprovalDecision>(kit::wire::kRemoteApprovalDecisionNames)),
    codec::field("title", &RemoteDecision::title), codec::field("phone", &RemoteDecision::phone),
    codec::field("at", &RemoteDecision::at));

constexpr auto kRefusedRequest = codec::record<RefusedRequest>(
    "RemoteRefusedRequest", codec::field("phone", &RefusedRequest::phone),
    codec::field("permission", &RefusedRequest::permission), codec::field("at", &RefusedRequest::at));

constexpr auto kRemoteStatus = codec::record<RemoteStatus>(
    "RemoteStatus", codec::field("enabled", &RemoteStatus::enabled),
    codec::field("connected", &RemoteStatus::connected), codec::field("name", &RemoteStatus::name),
    codec::field("error", &RemoteStatus::error),
    codec::field("phones", &RemoteStatus::phones, codec::array_of(codec::nested(kPhoneStatus))),
    codec::field("pairing", &RemoteStatus::pairing, codec::nested(kPairingStatus)),
    codec::field("approvalsArmedUntil", &RemoteStatus::approvals_armed_until),
    codec::field("remoteDecision", &RemoteStatus::remote_decision, codec::nested(kRemoteDecision)),
    codec::field("refusedRequest", &RemoteStatus::refused_request, codec::nested(kRefusedRequest)));

// `files_read` is a setting of the link itself, while the other flags ask the link whether it
// holds a scope. Those six scopes are the ones `permission_of` names, so a new flag needs a case
// there too, under the same name as its JSON key.
PhoneStatus phone_status(const Link& link) {
  return PhoneStatus{.files_read = link.files_read,
                     .link_id = link.grant.link_id,
                     .name = link.name,
                     .control = link.holds(RemoteScope::Control),
                     .manage = link.holds(RemoteScope::Manage),
                     .files_write = link.holds(RemoteScope::FilesWrite),
                     .terminal_control = link.holds(RemoteScope::TerminalControl),
                     .approve = link.holds(RemoteScope::Approve),
                     .approve_session = link.holds(RemoteScope::ApproveSession)};
}

PairingStatus pairing_status(const Ceremony& ceremony) {
  PairingStatus pairing{.id = ceremony.pairing_id(),
                        .code = std::nullopt,
                        .expires_at = ceremony.expires_at(),
                        .qr = ceremony.qr(),
                        .phone_name = ceremony.phone_name(),
                        .verification_code = ceremony.verification_code(),
                        .method = std::nullopt};
  if (ceremony.revealed_code()) pairing.code.emplace(ceremony.revealed_code()->reveal());
  // `claimed_by_code` has three states: empty while unclaimed, true for the code, false for the QR
  // picture. The condition asks only whether a value is present and the star reads it, so false
  // gives "qr" and not a missing method.
  if (ceremony.claimed_by_code()) pairing.method.emplace(*ceremony.claimed_by_code() ? "code" : "qr");
  return pairing;
}

}  // namespace

VZ_DESCRIBE(kRemoteStatus)

std::optional<std::string_view> permission_of(RemoteScope scope) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // scope added without a case. A value outside the enumeration reaches the last return.
  switch (scope) {
    case RemoteScope::Control:
      return "control";
    case RemoteScope::Manage:
      return "manage";
    case RemoteScope::FilesWrite:
      return "filesWrite";
    case RemoteScope::TerminalControl:
      return "terminalControl";
    case RemoteScope::Approve:
      return "approve";
    case RemoteScope::ApproveSession:
      return "approveSession";
    case RemoteScope::Read:
    case RemoteScope::GitWrite:
      return std::nullopt;
  }
  return std::nullopt;
}

// Everything is copied, so the result can be used after the state lock is released.
RemoteStatus Inner::status() const {
  const Record& record = store.record();
  RemoteStatus status{.enabled = record.enabled, .connected = ready, .name = record.name};
  // A compromised store outranks the link's own failure. `last_error` is only hidden here, not
  // cleared.
  if (store.compromised()) {
    status.error.emplace(kSecurityStateChanged);
  } else {
    status.error = last_error;
  }
  status.phones.reserve(record.links.size());
  for (const Link& link : record.links) status.phones.push_back(phone_status(link));
  if (ceremony) status.pairing = pairing_status(*ceremony);
  status.refused_request = refused_request;
  return status;
}

RemoteStatus decorate(RemoteStatus status, const Inner& inner, const Approvals& approvals, const core::Clock& clock) {
  const std::int64_t now = kit::unix_now(clock);
  // Refers into the record itself, hence the need for the state lock until the value is copied
  // below.
  const std::optional<std::int64_t>& until = inner.store.record().approvals_armed_until;
  // The deadline must lie strictly ahead: one of 1000 is shown at 999 and is null at 1000. A
  // passed deadline is left out of the view but stays in the record.
  status.approvals_armed_until = until && *until > now ? until : std::nullopt;
  status.remote_decision = approvals.last_decision();
  return status;
}

}  // namespace vz::remote
