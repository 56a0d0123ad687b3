#pragma once

// The status view of the phone link that the window's two Remote commands
// answer with (remote_commands.hpp): the Remote switch, whether the relay
// acknowledged this computer on the current socket, the computer's name,
// the last error, the paired phones with their permissions, the open
// pairing, the arming deadline of phone approvals and the last decision
// made on a phone.
//
// Written compact, the keys in the order of the members below, an absent
// value as null:
//
//   {"enabled", "connected", "name", "error", "phones", "pairing",
//    "approvalsArmedUntil", "remoteDecision"}
//   phone    {"filesRead", "linkId", "name", "control", "manage",
//             "filesWrite", "terminalControl", "approve", "approveSession"}
//   pairing  {"id", "code", "expiresAt", "qr": {"size", "path"},
//             "phoneName", "verificationCode", "method"}
//   decision {"decision", "title", "phone", "at"}
//   refused  {"phone", "permission", "at"}, `permission` named as a
//            phone's permission is ("control", "filesWrite", ...)
//
// Built fresh on every call under the state lock (`Inner::status`, then
// `decorate`); plain values otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/described.hpp"
#include "remote/desktop/approvals.hpp"
#include "remote/kit/remote_scope.hpp"
#include "remote/runtime/qr_view.hpp"

namespace vz::core {
class Clock;
}

namespace vz::remote {

struct Inner;

// What `error` says while the stored state is not trusted.
inline constexpr std::string_view kSecurityStateChanged =
    "Remote security state changed. Reset Remote and pair your phone again.";

struct PhoneStatus {
  bool files_read = false;
  std::string link_id;
  std::string name;
  bool control = false;
  bool manage = false;
  bool files_write = false;
  bool terminal_control = false;
  bool approve = false;
  bool approve_session = false;
  friend bool operator==(const PhoneStatus&, const PhoneStatus&) = default;
};

struct PairingStatus {
  std::string id;
  // Only while the user asked to see it and no phone claimed the pairing.
  std::optional<std::string> code = std::nullopt;
  std::int64_t expires_at = 0;
  // Only while unclaimed: it carries the pairing secret.
  std::optional<QrView> qr = std::nullopt;
  std::optional<std::string> phone_name = std::nullopt;
  std::optional<std::string> verification_code = std::nullopt;
  // "code" or "qr" once claimed.
  std::optional<std::string> method = std::nullopt;
  friend bool operator==(const PairingStatus&, const PairingStatus&) = default;
};

// A phone's request refused because its link lacks the permission named.
struct RefusedRequest {
  std::string phone;
  std::string permission;
  std::int64_t at = 0;  // Unix seconds
  friend bool operator==(const RefusedRequest&, const RefusedRequest&) = default;
};

// The permission of the status view that grants `scope`; none for the
// scopes no phone is offered ("read" every phone holds, "git:write").
std::optional<std::string_view> permission_of(kit::RemoteScope scope);

struct RemoteStatus {
  bool enabled = false;
  bool connected = false;
  std::string name;
  std::optional<std::string> error = std::nullopt;
  std::vector<PhoneStatus> phones = {};
  std::optional<PairingStatus> pairing = std::nullopt;
  std::optional<std::int64_t> approvals_armed_until = std::nullopt;
  std::optional<RemoteDecision> remote_decision = std::nullopt;
  std::optional<RefusedRequest> refused_request = std::nullopt;
  friend bool operator==(const RemoteStatus&, const RemoteStatus&) = default;
};

VZ_DESCRIBED(RemoteStatus);

// `status` with the arming deadline (while it lies after the clock's
// current second, whether Remote is on or not) and the mirror's last phone
// decision. With the state lock held; takes the mirror's lock briefly.
RemoteStatus decorate(RemoteStatus status, const Inner& inner, const Approvals& approvals, const core::Clock& clock);

}  // namespace vz::remote
