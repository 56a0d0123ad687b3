#pragma once

// How the link task recovers when a pass of the link work or the relay
// socket fails: what each outcome does (revoke every phone's operations,
// the text the status view shows, a refresh of the session) and how long
// the task waits before the next pass.
//
//   outcome                         revoke  status text        refresh  wait
//   Unreachable, Unavailable        no      its message        no       exponential
//   SignedOut                       yes     its message        yes      15 s
//   any other RemoteError           yes     its message        no       15 s
//   refused while reconnecting      yes     unchanged          no       none
//   close without a code            no      Unreachable's      no       exponential
//   close 1001                      no      cleared            no       0 or 1 s
//   close 1008                      yes     Unavailable's      no       60 s
//   close 4401                      yes     cleared            yes      0 or 1 s the first time since
//                                                                       the last hello_ok, 15 s after
//   close 4410 while ready          yes     cleared            no       exponential
//   any other close code            no      Unreachable's      no       exponential
//
// (A close 4410 before the relay acknowledged the hello means this
// computer was removed from Remote, which the link task handles on its
// own.) "Refused while reconnecting" is a control frame that arrives
// after a Remote action asked for a new socket and before the next pass
// made it: the session ends, but nothing failed, so nothing is shown and
// the next pass reconnects at once.
//
// Exponential waits grow with the failures in a row that chose them:
// base 15 s doubled per attempt up to 60 s, and the wait drawn from
// base ± base/5 (12-18, 24-36, 48-72 s). Random numbers come from the
// core random source, 0 when it fails. Plain values; the link task's own.

#include <cstdint>
#include <optional>

#include "remote/remote_error.hpp"

namespace vz::remote {

// What ended a relay session.
struct LinkOutcome {
  enum class Kind : std::uint8_t { Error, RefusedWhileReconnecting, Close };
  Kind kind = Kind::Error;
  RemoteError error = RemoteError::Unreachable;
  // For a close: its code, none when the close frame carried none.
  std::optional<std::uint16_t> close_code = std::nullopt;

  static LinkOutcome failed(RemoteError error) { return {.kind = Kind::Error, .error = error}; }
  static LinkOutcome closed(std::optional<std::uint16_t> code) { return {.kind = Kind::Close, .close_code = code}; }
};

enum class LinkWait : std::uint8_t { None, Short, Fifteen, Sixty, Exponential };

struct FailurePlan {
  bool revoke_all = false;
  // Whether the status text changes, and to what (none: cleared).
  bool sets_last_error = true;
  std::optional<RemoteError> last_error = std::nullopt;
  bool refresh_session = false;
  LinkWait wait = LinkWait::Exponential;
  friend bool operator==(const FailurePlan&, const FailurePlan&) = default;
};

// The table above; `closes_4401` counts the 4401 closes since the last
// hello_ok, this one included.
FailurePlan plan_failure(const LinkOutcome& outcome, std::uint32_t closes_4401);

// The exponential wait in seconds after `attempts` failures in a row.
std::int64_t exponential_wait(std::uint32_t attempts, std::uint32_t random);

// The link task's back-off between failures and the next hello_ok.
struct Backoff {
  // Passes of the link work wait until this Unix second.
  std::int64_t retry_time = 0;
  std::uint32_t attempts = 0;
  std::uint32_t closes_4401 = 0;
  // The last failure chose the exponential wait.
  bool retrying = false;

  // Sets the retry time `wait` from `now`, with `random` for the drawn
  // waits; the exponential wait counts an attempt and sets `retrying`, the
  // fixed ones clear it.
  void wait(LinkWait wait, std::int64_t now, std::uint32_t random);
  // The relay acknowledged the hello.
  void reset() {
    attempts = 0;
    closes_4401 = 0;
    retrying = false;
  }
};

// A 32-bit number from the core random source; 0 when it fails.
std::uint32_t link_random();

}  // namespace vz::remote
