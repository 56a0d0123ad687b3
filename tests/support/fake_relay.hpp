#pragma once

// The relay of the companion link as the fake hosted service serves it:
// the REST table under "/remote/" with the relay's own state, on the same
// origin and TLS as sign-in (fake_hosted_service.hpp). Attaching it
// installs these answers, each request needing a bearer token (401
// without one):
//
//   POST   /remote/devices                  keeps the registration body as the device
//   POST   /remote/devices/heartbeat        counts heartbeats
//   PATCH  /remote/devices/<id>             keeps `remote_enabled` (404 for another id)
//   DELETE /remote/devices/links/<id>       drops the link; 404 "Link not found" when none
//   POST   /remote/pairings                 opens a pairing for the device, `code_lookup` kept
//   GET    /remote/pairings/<id>            the pairing view, with the claim once put in
//   POST   /remote/pairings/<id>/approve    keeps the grant, adds its link
//   DELETE /remote/pairings/<id>            drops the pairing
//   PUT    /remote/snapshot/<link id>       keeps the `frame` (404 for an unknown link)
//   POST   /remote/approval-proofs/verify   answers the scripted proof reply
//   GET    /remote/ws (upgrade)             the relay socket: the frames and closes
//                                           queued with the service's `send_on_socket`
//
// Pairing views carry `pairing_id`, `mac_id`, `state` ("open", then
// "claimed", then "approved"), `expires_at` (two minutes after opening)
// and, once claimed, the claim's members. A test
// scripts anything else through the service itself: an exact script of a
// method and path takes precedence over these answers.
//
// Any thread; the answers run on the service's thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libs/core/json/json.hpp"
#include "tests/support/fake_hosted_service.hpp"

namespace vz::testing {

class FakeRelay {
 public:
  struct Pairing {
    std::string pairing_id;
    std::string mac_id;
    std::string code_lookup;
    std::string state = "open";
    std::int64_t expires_at = 0;
    std::optional<core::Json> claim;  // phone_id, phone_name, phone_keys, tag
    std::optional<core::Json> grant;
  };

  // Installs the table on `service`, which must outlive this relay's use.
  explicit FakeRelay(FakeHostedService& service);

  // The last registration body, none before one.
  std::optional<core::Json> device() const;
  std::optional<bool> remote_enabled() const;
  int heartbeats() const;
  std::vector<Pairing> pairings() const;
  // Puts a phone's claim on a pairing, which reads as claimed from then on;
  // false for an unknown pairing.
  bool claim(const std::string& pairing_id, core::Json claim);
  std::set<std::string> links() const;
  void add_link(const std::string& link_id);
  // Link id -> the last frame stored for it.
  std::map<std::string, std::string> snapshots() const;
  // What the approval-proof check answers (by default {"valid": false}),
  // as the `data` of a success, or with another status as the body itself;
  // and the bodies it was asked with.
  void answer_approval_proofs(core::Json reply, unsigned status = 200);
  std::vector<core::Json> proof_checks() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vz::testing
