#pragma once

// A stand-in for the hosted error tracker's ingest service, for tests: the
// shared fake hosted service (tests/support/fake_hosted_service.hpp) in the
// clear on 127.0.0.1, answering every request with the status the test
// chose, or holding requests unanswered to play a hung service.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fake_hosted_service.hpp"

namespace vz::testing {

class FakeIngestServer {
 public:
  using Request = FakeHostedService::Request;

  FakeIngestServer() { answer_with(200); }

  std::uint16_t port() const { return service_.port(); }

  // "http://<key>@127.0.0.1:<port>/<project>"
  std::string endpoint(const std::string& key = "0123456789abcdef0123456789abcdef",
                       const std::string& project = "42") const {
    return "http://" + key + "@127.0.0.1:" + std::to_string(port()) + "/" + project;
  }

  void answer_with(int status, const std::map<std::string, std::string>& headers = {}) {
    FakeHostedService::Answer answer;
    answer.status = static_cast<unsigned>(status);
    answer.headers.assign(headers.begin(), headers.end());
    service_.answer_everything(std::move(answer));
  }
  void hold_requests() { service_.answer_everything({.hang = true}); }

  std::vector<Request> requests() const { return service_.requests(); }
  // Waits until `count` requests arrived, at most `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
    return service_.wait_for_requests(count, timeout);
  }

 private:
  FakeHostedService service_;
};

}  // namespace vz::testing
