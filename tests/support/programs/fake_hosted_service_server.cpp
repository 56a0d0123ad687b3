// The fake hosted service (tests/support/fake_hosted_service.hpp) as a
// program of its own, for tests that are not C++: the window tests in Node
// start it, point the desktop's hosted service setting at it and script its
// answers.
//
// It makes a throw-away authority, serves over TLS with a certificate the
// authority signed for 127.0.0.1, writes the authority's certificate to a
// file and prints one line to standard output:
//
//   {"origin":"https://127.0.0.1:<port>/","caFile":"<absolute path>"}
//
// Then it reads one JSON command a line from standard input and answers
// each with one line ({"ok":true}, or {"error":"..."} for a line it could
// not take):
//
//   {"answer":{"method":"POST","path":"/x","status":200,"body":"{}","headers":[["name","value"]]}}
//       scripts the answer of one method and path (the body is text; the
//       headers, when given, replace the default content-type line);
//   {"signIn":{"code":"..."}}
//       installs the browser sign-in endpoints (fake_sign_in.hpp) that trade
//       `code` for the fake account, "/auth/me" answering that account, and
//       the sign-in page a browser opens, "/login/velmora-zenth", which sends
//       the browser back to the request's `redirect_uri` with its `state`
//       and `desktopCode` = `code`;
//   {"requests":true}
//       answers {"requests":[{"method","target","headers","body"}...]}, every
//       request so far.
//
// It serves until standard input closes (or it is killed), then removes
// the certificate file unless --ca-file named it.
//
//   vz-fake-hosted-service [--ca-file PATH]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "libs/core/json.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/fake_sign_in.hpp"
#include "tests/support/test_authority.hpp"

namespace {

using vz::core::Json;
using vz::testing::FakeHostedService;

struct Served {
  FakeHostedService& service;
  std::unique_ptr<vz::testing::FakeSignIn> sign_in;
};

FakeHostedService::Answer answer_of(const Json& spec) {
  FakeHostedService::Answer answer;
  answer.status = spec.value("status", 200U);
  answer.body = spec.value("body", std::string("{}"));
  if (const auto headers = spec.find("headers"); headers != spec.end()) {
    answer.headers.clear();
    for (const Json& header : *headers) answer.headers.emplace_back(header.at(0), header.at(1));
  }
  return answer;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded value of `name` in the target's query; "" when absent.
std::string query_value(std::string_view target, std::string_view name) {
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) return {};
  std::string_view rest = target.substr(query + 1);
  while (!rest.empty()) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    if (pair.substr(0, pair.find('=')) != name || pair.find('=') == std::string_view::npos) continue;
    std::string value;
    for (std::size_t i = pair.find('=') + 1; i < pair.size(); ++i) {
      if (pair[i] == '%' && i + 2 < pair.size() && hex_digit(pair[i + 1]) >= 0 && hex_digit(pair[i + 2]) >= 0) {
        value += static_cast<char>(hex_digit(pair[i + 1]) * 16 + hex_digit(pair[i + 2]));
        i += 2;
      } else {
        value += pair[i] == '+' ? ' ' : pair[i];
      }
    }
    return value;
  }
  return {};
}

void install_sign_in(Served& served, const std::string& code) {
  served.sign_in = std::make_unique<vz::testing::FakeSignIn>(served.service, code);
  served.service.on("GET", "/login/velmora-zenth", [code](const FakeHostedService::Request& request) {
    const std::string back = query_value(request.target, "redirect_uri") +
                             "&state=" + query_value(request.target, "state") + "&desktopCode=" + code;
    return FakeHostedService::Answer{.status = 302, .headers = {{"location", back}}, .body = ""};
  });
  served.service.answer("GET", "/auth/me", {.body = R"({"user":)" + vz::testing::FakeSignInAccount().user_json + "}"});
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
  const vz::testing::TestAuthority authority = vz::testing::TestAuthority::create();
  std::ofstream(ca) << authority.authority_pem;
  FakeHostedService service(authority);
  service.keep_alive(true);
  Served served{service, nullptr};
  std::cout << Json{{"origin", service.origin()}, {"caFile", ca.string()}}.dump() << std::endl;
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
