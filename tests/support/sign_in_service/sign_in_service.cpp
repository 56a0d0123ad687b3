// The fake hosted service of the window tests' sign-in, as a program of its
// own: TLS on 127.0.0.1 with a throw-away authority (written to
// <folder>/authority.pem), the browser sign-in endpoints, the web site's
// sign-in page (which sends the browser straight on to the program's
// callback, as a signed-in user's would be), the account, the runtime
// configuration, a credit balance, and Auto's next step: for the task
// "Three turns" the prompts "turn 1" to "turn 3" and then done; for any
// other task the prompt "goodbye" each turn. It prints one JSON line with
// its addresses, then serves until its standard input closes.
//
//   vz-e2e-sign-in-service <folder>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "libs/core/json.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/fake_sign_in.hpp"
#include "tests/support/test_authority.hpp"

namespace {

using vz::testing::FakeHostedService;

// The name the web site answers on; the browser stand-in resolves it to
// 127.0.0.1.
constexpr const char* kSiteName = "velmora.test";
const std::string kDesktopCode(64, 'd');
constexpr const char* kBalance =
    R"({"balance":1250,"cycleBalance":1000,"purchasedBalance":250,"currentCycleGranted":2000,)"
    R"("currentCycleSpent":1000,"lifetimeGranted":2000,"lifetimeSpent":750})";

FakeHostedService::Answer next_step(const FakeHostedService::Request& request) {
  const auto body = vz::core::parse_json(request.body);
  const bool three = body && body->is_object() && body->value("task", std::string()) == "Three turns";
  const int done = body && body->is_object() ? body->value("turnsCompleted", 0) : 0;
  vz::core::Json decision{{"action", "prompt"}, {"prompt", "goodbye"}};
  if (three) {
    decision = done < 3 ? vz::core::Json{{"action", "prompt"}, {"prompt", "turn " + std::to_string(done + 1)}}
                        : vz::core::Json{{"action", "complete"}, {"reason", "three turns done"}};
  }
  return {.body = vz::core::Json{{"success", true}, {"data", decision}}.dump()};
}

void serve_site(FakeHostedService& service) {
  vz::testing::serve_sign_in_site(service, kDesktopCode);
  service.on("POST", "/autopilot/next", next_step);
  service.answer("GET", "/credits/balance", {.body = kBalance});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vz-e2e-sign-in-service <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const auto authority = vz::testing::TestAuthority::create({kSiteName});
  const std::filesystem::path ca = folder / "authority.pem";
  std::ofstream(ca) << authority.authority_pem;
  FakeHostedService service(authority);
  vz::testing::FakeSignIn sign_in(service, kDesktopCode);
  serve_site(service);
  const std::string port = std::to_string(service.port());
  const vz::core::Json said{{"port", service.port()},
                            {"apiOrigin", service.origin()},
                            {"webOrigin", "https://" + std::string(kSiteName) + ":" + port + "/"},
                            {"site", std::string(kSiteName) + ":" + port + ":127.0.0.1"},
                            {"caFile", ca.string()}};
  std::cout << said.dump() << std::endl;
  // Serves until the test closes the pipe (or ends the program).
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
