// The fake hosted service (tests/support/fake_hosted_service.hpp) as a
// program of its own, for tests that are not C++: the window tests in Node
// start it, point the desktop's hosted service setting at it and script its
// answers.
//
// It makes a throw-away authority, serves over TLS with a certificate the
// authority signed for 127.0.0.1, writes the authority's certificate to a
// file and prints one line to standard output:
//
//   {"origin":"https://127.0.0.1:<port>/","caFile":"<absolute path>",
//    "webOrigin":"https://velmora.test:<port>/","site":"velmora.test:<port>:127.0.0.1"}
//
// (the web site answers on a name of its own, which a test's browser
// resolves to 127.0.0.1 with `site`).
//
// Then it reads one JSON command a line from standard input and answers
// each with one line ({"ok":true}, or {"error":"..."} for a line it could
// not take):
//
//   {"answer":{"method":"POST","path":"/x","status":200,"body":"{}","headers":[["name","value"]],"hang":false,
//              "pacedPiece":0,"pauseMs":0}}
//       scripts the answer of one method and path (the body is text; the
//       headers, when given, replace the default content-type line; with
//       "hang" the request is taken and never answered, its connection held
//       open until the program ends; with "pacedPiece" and "pauseMs" the body
//       goes out that many bytes at a time with the pause after each piece);
//   {"signIn":{"code":"..."}}
//       installs the browser sign-in endpoints (fake_sign_in.hpp) that trade
//       `code` for the fake account, and the web site's sign-in page, the
//       account and the runtime configuration (`serve_sign_in_site`);
//   {"autopilot":{"task":"...","prompts":["..."],"done":"...","otherwise":"...",
//                 "modes":{"dream":[{"action":"advance",...},...]}}}
//       answers Auto's next step: for `task`, prompt N+1 after N completed
//       turns and then complete with the reason `done`; for any other task
//       the prompt `otherwise` every turn; in a mode that `modes` (optional)
//       names, that mode's decision N+1 after N completed turns and then
//       complete with the reason `done`;
//   {"relay":true}
//       installs the companion link's relay (fake_relay.hpp) on the same
//       origin;
//   {"relayClaim":{"pairingId":"...","claim":{"phone_id":...,"phone_name":...,"phone_keys":...,"tag":...}}}
//       puts a phone's claim on an open pairing of the relay;
//   {"socket":{"path":"/voice/live/ws","protocol":"tavren-live"}}
//       takes websocket upgrades on the path (in place of the relay's), the
//       accepting answer selecting the protocol when one is named;
//   {"socketFrame":{"kind":"text"|"binary"|"close","data":"...","closeCode":1000}}
//       queues a frame for the relay socket (binary data as standard base64);
//   {"socketMessages":true}
//       answers {"messages":[{"binary":false,"data":"..."}...]}, what the
//       desktop sent on relay sockets (binary data as standard base64);
//   {"relayState":true}
//       answers {"device","remoteEnabled","heartbeats","pairings":[{"pairing_id","mac_id","code_lookup",
//       "state","expires_at","claim","grant"}...],"links","snapshots"}: the relay's state;
//   {"requests":true}
//       answers {"requests":[{"method","target","headers","body"}...]}, every
//       request so far.
//
// It serves until standard input closes (or it is killed), then removes
// the certificate file unless --ca-file named it.
//
//   vz-fake-hosted-service [--ca-file PATH]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"
#include "libs/core/text/encoding.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/fake_relay.hpp"
#include "tests/support/fake_sign_in.hpp"
#include "tests/support/test_authority.hpp"

namespace {

using vz::core::Json;
using vz::testing::FakeHostedService;

// The name the web site answers on.
constexpr const char* kSiteName = "velmora.test";

struct Served {
  FakeHostedService& service;
  std::unique_ptr<vz::testing::FakeSignIn> sign_in;
  std::unique_ptr<vz::testing::FakeRelay> relay;
};

FakeHostedService::Answer answer_of(const Json& spec) {
  FakeHostedService::Answer answer;
  answer.status = spec.value("status", 200U);
  answer.body = spec.value("body", std::string("{}"));
  answer.hang = spec.value("hang", false);
  answer.paced_piece = spec.value("pacedPiece", std::size_t{0});
  answer.pause = std::chrono::milliseconds(spec.value("pauseMs", 0U));
  if (const auto headers = spec.find("headers"); headers != spec.end()) {
    answer.headers.clear();
    for (const Json& header : *headers) answer.headers.emplace_back(header.at(0), header.at(1));
  }
  return answer;
}

void install_sign_in(Served& served, const std::string& code) {
  served.sign_in = std::make_unique<vz::testing::FakeSignIn>(served.service, code);
  vz::testing::serve_sign_in_site(served.service, code);
}

struct AutopilotScript {
  std::string task;
  std::vector<std::string> prompts;
  std::string done;
  std::string otherwise;
  Json modes;
};

Json decision_of(const AutopilotScript& script, const Json& body) {
  const std::size_t completed = body.value("turnsCompleted", std::size_t{0});
  const Json complete{{"action", "complete"}, {"reason", script.done}};
  if (const auto mode = script.modes.find(body.value("mode", std::string())); mode != script.modes.end()) {
    return completed < mode->size() ? mode->at(completed) : complete;
  }
  if (body.value("task", std::string()) != script.task) return Json{{"action", "prompt"}, {"prompt", script.otherwise}};
  return completed < script.prompts.size() ? Json{{"action", "prompt"}, {"prompt", script.prompts[completed]}} : complete;
}

FakeHostedService::Answer next_step(const AutopilotScript& script, const FakeHostedService::Request& request) {
  const auto body = vz::core::parse_json(request.body);
  const Json decision = body && body->is_object() ? decision_of(script, *body) : Json{{"action", "prompt"}, {"prompt", script.otherwise}};
  return {.body = Json{{"success", true}, {"data", decision}}.dump()};
}

void install_autopilot(Served& served, const Json& spec) {
  AutopilotScript script{spec.at("task"), spec.at("prompts"), spec.at("done"), spec.at("otherwise"), spec.value("modes", Json::object())};
  served.service.on("POST", "/autopilot/next", [script = std::move(script)](const FakeHostedService::Request& request) {
    return next_step(script, request);
  });
}

Json relay_state_of(const vz::testing::FakeRelay& relay) {
  Json pairings = Json::array();
  for (const auto& pairing : relay.pairings()) {
    pairings.push_back(Json{{"pairing_id", pairing.pairing_id},
                            {"mac_id", pairing.mac_id},
                            {"code_lookup", pairing.code_lookup},
                            {"state", pairing.state},
                            {"expires_at", pairing.expires_at},
                            {"claim", pairing.claim.value_or(Json(nullptr))},
                            {"grant", pairing.grant.value_or(Json(nullptr))}});
  }
  const auto enabled = relay.remote_enabled();
  return Json{{"device", relay.device().value_or(Json(nullptr))},
              {"remoteEnabled", enabled ? Json(*enabled) : Json(nullptr)},
              {"heartbeats", relay.heartbeats()},
              {"pairings", std::move(pairings)},
              {"links", relay.links()},
              {"snapshots", relay.snapshots()}};
}

Json queue_frame(FakeHostedService& service, const Json& spec) {
  using Kind = FakeHostedService::SocketFrame::Kind;
  const std::string kind = spec.value("kind", std::string("text"));
  FakeHostedService::SocketFrame frame;
  frame.kind = kind == "binary" ? Kind::Binary : kind == "close" ? Kind::Close : Kind::Text;
  frame.data = spec.value("data", std::string());
  if (frame.kind == Kind::Binary) {
    auto bytes = vz::core::base64_decode(frame.data);
    if (!bytes) return Json{{"error", "binary data is not base64"}};
    frame.data = std::string(bytes->begin(), bytes->end());
  }
  frame.close_code = spec.value("closeCode", std::uint16_t{1000});
  service.send_on_socket(std::move(frame));
  return Json{{"ok", true}};
}

Json socket_messages_of(const FakeHostedService& service) {
  Json out = Json::array();
  for (const auto& message : service.socket_messages()) {
    out.push_back(Json{{"binary", message.binary},
                       {"data", message.binary ? vz::core::base64_encode(vz::core::as_bytes(message.data)) : message.data}});
  }
  return Json{{"messages", std::move(out)}};
}

Json requests_of(const FakeHostedService& service) {
  Json out = Json::array();
  for (const FakeHostedService::Request& request : service.requests()) {
    out.push_back(Json{{"method", request.method},
                       {"target", request.target},
                       {"headers", request.headers},
                       {"body", request.body}});
  }
  return Json{{"requests", std::move(out)}};
}

// One command line, answered with one line.
Json run(Served& served, std::string_view line) {
  const Json command = Json::parse(line);
  if (const auto spec = command.find("answer"); spec != command.end()) {
    served.service.answer(spec->at("method"), spec->at("path"), answer_of(*spec));
    return Json{{"ok", true}};
  }
  if (const auto spec = command.find("signIn"); spec != command.end()) {
    install_sign_in(served, spec->at("code").get<std::string>());
    return Json{{"ok", true}};
  }
  if (const auto spec = command.find("autopilot"); spec != command.end()) {
    install_autopilot(served, *spec);
    return Json{{"ok", true}};
  }
  if (command.contains("relay")) {
    if (!served.relay) served.relay = std::make_unique<vz::testing::FakeRelay>(served.service);
    return Json{{"ok", true}};
  }
  if (const auto spec = command.find("relayClaim"); spec != command.end()) {
    if (!served.relay) return Json{{"error", "no relay"}};
    if (!served.relay->claim(spec->at("pairingId").get<std::string>(), spec->at("claim"))) {
      return Json{{"error", "no such pairing"}};
    }
    return Json{{"ok", true}};
  }
  if (const auto spec = command.find("socket"); spec != command.end()) {
    served.service.serve_socket(spec->at("path").get<std::string>());
    FakeHostedService::SocketScript script;
    if (const auto protocol = spec->find("protocol"); protocol != spec->end()) script.protocol = protocol->get<std::string>();
    served.service.script_socket(std::move(script));
    return Json{{"ok", true}};
  }
  if (const auto spec = command.find("socketFrame"); spec != command.end()) {
    return queue_frame(served.service, *spec);
  }
  if (command.contains("socketMessages")) return socket_messages_of(served.service);
  if (command.contains("relayState")) {
    if (!served.relay) return Json{{"error", "no relay"}};
    return relay_state_of(*served.relay);
  }
  if (command.contains("requests")) return requests_of(served.service);
  return Json{{"error", "unknown command"}};
}

// The file the caller named, or one in a fresh private folder of its own.
std::filesystem::path ca_file(int argc, char** argv, bool& own) {
  if (argc == 3 && std::string_view(argv[1]) == "--ca-file") return std::filesystem::absolute(argv[2]);
  own = true;
  std::string folder = (std::filesystem::temp_directory_path() / "vz-fake-hosted-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) throw std::runtime_error("no temporary folder");
  return std::filesystem::path(folder) / "authority.pem";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1 && !(argc == 3 && std::string_view(argv[1]) == "--ca-file")) {
    std::cerr << "usage: vz-fake-hosted-service [--ca-file PATH]\n";
    return 2;
  }
  bool own = false;
  const std::filesystem::path ca = ca_file(argc, argv, own);
  const vz::testing::TestAuthority authority = vz::testing::TestAuthority::create({kSiteName});
  std::ofstream(ca) << authority.authority_pem;
  FakeHostedService service(authority);
  service.keep_alive(true);
  Served served{service, nullptr, nullptr};
  const std::string site = std::string(kSiteName) + ":" + std::to_string(service.port());
  std::cout << Json{{"origin", service.origin()},
                    {"caFile", ca.string()},
                    {"webOrigin", "https://" + site + "/"},
                    {"site", site + ":127.0.0.1"}}
                   .dump()
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    Json reply;
    try {
      reply = run(served, line);
    } catch (const std::exception& error) {
      reply = Json{{"error", error.what()}};
    }
    std::cout << reply.dump() << std::endl;
  }
  if (own) std::filesystem::remove_all(ca.parent_path());
  return 0;
}
