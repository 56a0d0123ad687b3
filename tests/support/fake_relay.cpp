/*
 * Answers a remote-pairing API over HTTP from memory by registering handlers on a
 * FakeHostedService, with a websocket path served beside them. The constructor binds each method
 * and path to a member function of one shared State, and a request must carry a bearer token
 * before it reaches that state. Registering a device has to come before opening a pairing; a
 * pairing is then claimed from the test through `claim`, approved over HTTP, and its approval adds
 * the link that snapshots need. Handlers and the test's accessors run on different threads, so
 * both take State's mutex.
 */
#include "tests/support/fake_relay.hpp"

#include <chrono>
#include <utility>

#include "libs/core/uuid.hpp"

namespace vz::testing {
namespace {

using Request = FakeHostedService::Request;
using Answer = FakeHostedService::Answer;

Answer json(unsigned status, const core::Json& body) { return {.status = status, .body = core::write_json(body)}; }
Answer ok(const core::Json& data) { return json(200, {{"success", true}, {"data", data}}); }
Answer not_found(std::string_view detail) { return json(404, {{"detail", detail}}); }

// Without a '?' `find` gives npos and `substr` keeps the whole target, so "/a?b=1" and "/a" both
// give "/a".
std::string path_of(const Request& request) { return request.target.substr(0, request.target.find('?')); }
// What follows `prefix` in the request's path.
std::string rest_of(const Request& request, std::string_view prefix) { return path_of(request).substr(prefix.size()); }

// Gives nothing for text that does not parse and for JSON that is not an object, so handlers may
// index the result by key without checking its type again.
std::optional<core::Json> body_of(const Request& request) {
  auto parsed = core::parse_json(request.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// "Bearer " is 7 characters long, so the size check turns away a header with the scheme and no
// token; "Bearer x" passes at 8. The token itself is not compared with anything.
bool bearer(const Request& request) {
  const auto found = request.headers.find("authorization");
  return found != request.headers.end() && found->second.starts_with("Bearer ") && found->second.size() > 7;
}

// The pairing as clients see it. `code_lookup` and `grant` are not copied into it.
core::Json view_of(const FakeRelay::Pairing& pairing) {
  core::Json view = {{"pairing_id", pairing.pairing_id},
                     {"mac_id", pairing.mac_id},
                     {"state", pairing.state},
                     {"expires_at", pairing.expires_at}};
  // The claim's members are laid over the view at the top level, so a claim with a key such as
  // "state" replaces the pairing's own value in the answer.
  if (pairing.claim) {
    for (const auto& [key, value] : pairing.claim->items()) view[key] = value;
  }
  return view;
}

// The relay keeps an open pairing two minutes; the computer believes no
// more than three.
constexpr std::int64_t kPairingLifetime = 120;

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Shared by the relay and by each handler it registers. `device_id` and `pairing` take no lock:
// the caller must already hold `mutex`, which is not recursive. The request handlers lock it
// themselves.
struct FakeRelay::State {
  mutable std::mutex mutex;
  std::optional<core::Json> device;
  std::optional<bool> remote_enabled;
  int heartbeats = 0;
  std::vector<Pairing> pairings;
  std::set<std::string> links;
  std::map<std::string, std::string> snapshots;
  core::Json proof_reply = {{"valid", false}};
  unsigned proof_status = 200;
  std::vector<core::Json> proof_checks;

  std::string device_id() const { return device ? device->value("device_id", "") : ""; }

  // The pointer goes into the vector, so it is good only while the mutex is held and until
  // `pairings` grows or shrinks.
  Pairing* pairing(const std::string& id) {
    for (Pairing& pairing : pairings) {
      if (pairing.pairing_id == id) return &pairing;
    }
    return nullptr;
  }

  Answer register_device(const Request& request) {
    auto body = body_of(request);
    if (!body || !body->contains("device_id")) return json(400, {{"detail", "bad registration"}});
    std::lock_guard lock(mutex);
    device = std::move(*body);
    return ok({{"device_id", device_id()}});
  }

  // The device is checked before the body, so a wrong id gets 404 even when the body is bad too.
  Answer switch_device(const Request& request) {
    auto body = body_of(request);
    std::lock_guard lock(mutex);
    if (!device || rest_of(request, "/remote/devices/") != device_id()) return not_found("Device not found");
    // Indexing a missing key on a mutable object inserts null, so an absent member fails the type
    // check and gets 400 instead of throwing. The other handlers rely on this as well.
    if (!body || !(*body)["remote_enabled"].is_boolean()) return json(400, {{"detail", "bad switch"}});
    remote_enabled = (*body)["remote_enabled"].get<bool>();
    return ok({{"remote_enabled", *remote_enabled}});
  }

  // Deleting the same link twice gives 404 the second time. A snapshot already stored under it
  // stays in `snapshots`.
  Answer delete_link(const Request& request) {
    std::lock_guard lock(mutex);
    if (links.erase(rest_of(request, "/remote/devices/links/")) == 0) return not_found("Link not found");
    return ok(nullptr);
  }

  Answer open_pairing(const Request& request) {
    auto body = body_of(request);
    std::lock_guard lock(mutex);
    if (!device) return not_found("Device not found");
    if (!body || !(*body)["code_lookup"].is_string()) return json(400, {{"detail", "bad pairing"}});
    Pairing pairing;
    pairing.pairing_id = core::Uuid::v4().to_string();
    pairing.mac_id = device_id();
    pairing.code_lookup = (*body)["code_lookup"].get<std::string>();
    pairing.expires_at = unix_seconds() + kPairingLifetime;
    pairings.push_back(pairing);
    return ok(view_of(pairing));
  }

  // Serves GET, DELETE and POST below one prefix. For "/remote/pairings/p1/approve" the rest is
  // "p1/approve", cut to "p1" before the lookup. An unknown id gets 404 whatever the method; a
  // POST without the suffix gets 404 even for a known id.
  Answer pairing_request(const Request& request) {
    std::string rest = rest_of(request, "/remote/pairings/");
    const bool approve = request.method == "POST" && rest.ends_with("/approve");
    if (approve) rest.resize(rest.size() - std::string_view("/approve").size());
    std::lock_guard lock(mutex);
    Pairing* found = pairing(rest);
    if (found == nullptr) return not_found("Pairing not found");
    if (request.method == "GET") return ok(view_of(*found));
    if (request.method == "DELETE") {
      // `found` dangles after this, so the branch returns without touching it.
      std::erase_if(pairings, [&rest](const Pairing& p) { return p.pairing_id == rest; });
      return ok(nullptr);
    }
    if (!approve) return not_found("Not found");
    auto body = body_of(request);
    // A missing grant and a wrong state share the 409. Approving twice fails the second time,
    // because the state is "approved" by then.
    if (!body || !(*body)["grant"].is_object() || found->state != "claimed")
      return json(409, {{"detail", "not claimed"}});
    found->grant = (*body)["grant"];
    found->state = "approved";
    links.insert(found->grant->value("link_id", ""));
    return ok(nullptr);
  }

  Answer store_snapshot(const Request& request) {
    auto body = body_of(request);
    const std::string link = rest_of(request, "/remote/snapshot/");
    std::lock_guard lock(mutex);
    // A link gets here by an approval or by `add_link`. Each later frame for it replaces the one
    // before.
    if (!links.contains(link)) return not_found("Link not found");
    if (!body || !(*body)["frame"].is_string()) return json(400, {{"detail", "bad snapshot"}});
    snapshots[link] = (*body)["frame"].get<std::string>();
    return ok(nullptr);
  }

  Answer verify_proof(const Request& request) {
    auto body = body_of(request);
    std::lock_guard lock(mutex);
    // Recorded before the status is looked at, so scripted failures count too. A body that is no
    // JSON object is kept as null, which leaves one entry per call.
    proof_checks.push_back(body.value_or(core::Json(nullptr)));
    // A status other than 200 sends the reply bare; 200 wraps it, by default as {"success": true,
    // "data": {"valid": false}}.
    if (proof_status != 200) return json(proof_status, proof_reply);
    return ok(proof_reply);
  }
};

FakeRelay::FakeRelay(FakeHostedService& service) : state_(std::make_shared<State>()) {
  service.serve_socket("/remote/ws");
  using Route = Answer (State::*)(const Request&);
  // A null route marks the heartbeat, which the handler below counts itself. Rows with `prefix`
  // set match on the start of the path, and their handlers read the id from what follows.
  const struct {
    const char* method;
    const char* path;
    bool prefix;
    Route route;
  } table[] = {
      {"POST", "/remote/devices", false, &State::register_device},
      {"POST", "/remote/devices/heartbeat", false, nullptr},
      {"PATCH", "/remote/devices/", true, &State::switch_device},
      {"DELETE", "/remote/devices/links/", true, &State::delete_link},
      {"POST", "/remote/pairings", false, &State::open_pairing},
      {"GET", "/remote/pairings/", true, &State::pairing_request},
      {"POST", "/remote/pairings/", true, &State::pairing_request},
      {"DELETE", "/remote/pairings/", true, &State::pairing_request},
      {"PUT", "/remote/snapshot/", true, &State::store_snapshot},
      {"POST", "/remote/approval-proofs/verify", false, &State::verify_proof},
  };
  for (const auto& row : table) {
    // The handler holds its own reference to the state, so it may still run after the FakeRelay is
    // gone. The route is copied because the table ends with the constructor.
    FakeHostedService::Handler handler = [state = state_, route = row.route](const Request& request) -> Answer {
      // Comes before the routing, so a request refused with 401 changes nothing, heartbeats
      // included.
      if (!bearer(request)) return json(401, {{"detail", "Not signed in"}});
      if (route != nullptr) return ((*state).*route)(request);
      std::lock_guard lock(state->mutex);
      ++state->heartbeats;
      return ok(nullptr);
    };
    if (row.prefix) {
      service.on_prefix(row.method, row.path, std::move(handler));
    } else {
      service.on(row.method, row.path, std::move(handler));
    }
  }
}

std::optional<core::Json> FakeRelay::device() const {
  std::lock_guard lock(state_->mutex);
  return state_->device;
}

std::optional<bool> FakeRelay::remote_enabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->remote_enabled;
}

int FakeRelay::heartbeats() const {
  std::lock_guard lock(state_->mutex);
  return state_->heartbeats;
}

std::vector<FakeRelay::Pairing> FakeRelay::pairings() const {
  std::lock_guard lock(state_->mutex);
  return state_->pairings;
}

// Works from any state: claiming an approved pairing puts it back to "claimed" and leaves its link
// in place. False means the id is unknown.
bool FakeRelay::claim(const std::string& pairing_id, core::Json claim) {
  std::lock_guard lock(state_->mutex);
  Pairing* found = state_->pairing(pairing_id);
  if (found == nullptr) return false;
  found->claim = std::move(claim);
  found->state = "claimed";
  return true;
}

std::set<std::string> FakeRelay::links() const {
  std::lock_guard lock(state_->mutex);
  return state_->links;
}

// Lets a test store snapshots without going through a pairing first.
void FakeRelay::add_link(const std::string& link_id) {
  std::lock_guard lock(state_->mutex);
  state_->links.insert(link_id);
}

std::map<std::string, std::string> FakeRelay::snapshots() const {
  std::lock_guard lock(state_->mutex);
  return state_->snapshots;
}

// Both values change under one lock, so a check running meanwhile never pairs the new reply with
// the old status.
void FakeRelay::answer_approval_proofs(core::Json reply, unsigned status) {
  std::lock_guard lock(state_->mutex);
  state_->proof_reply = std::move(reply);
  state_->proof_status = status;
}

std::vector<core::Json> FakeRelay::proof_checks() const {
  std::lock_guard lock(state_->mutex);
  return state_->proof_checks;
}

}  // namespace vz::testing
