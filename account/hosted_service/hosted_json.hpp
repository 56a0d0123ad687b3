#pragma once

// Secret-safe JSON for the hosted sign-in requests and answers: request
// bodies written straight into a secret text, and answers whose parsed
// strings are zeroed before they are freed. Internal to the hosted clients.
//
// Pure; any thread.

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "account/hosted_service/auth_api.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::account {

// One compact JSON object of string members, in the order given.
core::SecretText json_string_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

// The `authorization` header of a bearer request.
platform::HttpHeader bearer_header(std::string_view access_token);

// Zeros every string of the value, member names excepted.
void wipe_json(core::Json& value) noexcept;

// A parsed answer that may hold tokens; wiped when it goes.
struct WipedJson {
  core::Json value;
  WipedJson() = default;
  explicit WipedJson(core::Json json) : value(std::move(json)) {}
  WipedJson(WipedJson&& other) noexcept : value(std::move(other.value)) {}
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(WipedJson&&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;
  ~WipedJson() { wipe_json(value); }
};

// The body of a 2xx answer typed "application/json", not empty, that is
// one JSON object followed only by white space; none otherwise. The body
// text is wiped either way.
std::optional<WipedJson> answer_object(FinishedResponse& answer);

// 2xx.
constexpr bool success_status(std::uint16_t status) { return status >= 200 && status <= 299; }
// 408, 425, 429 and 5xx: the service says it cannot serve just now.
constexpr bool transient_status(std::uint16_t status) {
  return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace vz::account
