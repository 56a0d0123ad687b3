#pragma once

// The test phone (tests/support/remote_phone/phone.py, Python with
// python3-cryptography) as a child of the test: one JSON request per line
// in, one JSON answer per line out. The phone is a second implementation of
// the companion protocol that shares no code with the kit.
//
//   RemotePhone phone(VZ_REMOTE_PHONE_SCRIPT);
//   core::Json keys = phone.call({{"op", "identity"}})["keys"];
//
// One test thread drives it. The destructor ends the child (ChildProcess).
// Whatever includes this links vz_pty_host.

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/text/encoding.hpp"
#include "tests/support/child_process.hpp"

namespace vz::testing {

class RemotePhone {
 public:
  explicit RemotePhone(const std::filesystem::path& script)
      : child_(ChildCommand{.program = "/usr/bin/python3", .arguments = {"-u", script.string()}}) {}

  bool started() const { return child_.started(); }

  // The phone's answer without "ok"; a refusal or a dead phone fails the
  // test and answers null.
  core::Json call(const core::Json& request) {
    core::Json answer = answer_to(request);
    if (!answer.is_object() || answer.value("ok", false) != true) {
      ADD_FAILURE() << "the phone refused " << core::write_json(request) << ": " << core::write_json(answer);
      return nullptr;
    }
    answer.erase("ok");
    return answer;
  }

  // The whole answer, {"ok": false, "error": ...} included.
  core::Json answer_to(const core::Json& request) {
    if (!child_.write_line(core::write_json(request))) return nullptr;
    std::optional<std::string> line = child_.read_line();
    if (!line) return nullptr;
    auto parsed = core::parse_json(*line);
    return parsed ? std::move(*parsed) : core::Json(nullptr);
  }

  // Bytes as the phone's requests carry them: standard base64.
  static std::string blob(core::ByteView bytes) { return core::base64_encode(bytes); }
  static std::string blob(std::string_view text) { return core::base64_encode(core::as_bytes(text)); }
  // The bytes of a blob the phone answered.
  static core::Bytes unblob(const core::Json& value) { return core::base64_decode(value.get<std::string>()).value(); }

 private:
  ChildProcess child_;
};

}  // namespace vz::testing
