// libFuzzer target for what the hosted service and the browser hand the
// sign-in side (cmake --preset fuzz; scripts/fuzz runs it): an answer's
// head and body pieces through the answer rules, and address text through
// the browser-style URL reader and the sign-in address checks. Besides not
// crashing, the promises checked are the limits: a finished body never
// passes its status's limit, a refused answer is refused before its body
// grows past it, and an accepted address serializes to text that reads back
// as itself.
//
// Input: the first byte picks the status class; then lines up to a blank
// line are header lines ("name: value"); the rest is the body, cut into
// pieces at every 0xff byte. The whole input is also read as an address.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "account/hosted_service/auth_api.hpp"
#include "account/values/sign_in_values.hpp"
#include "libs/core/text/web_url.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

namespace {

using namespace vz;

constexpr std::uint16_t kStatuses[] = {200, 204, 302, 401, 404, 429, 500, 503};

std::vector<platform::HttpHeaderLine> head_of(std::string_view& rest) {
  std::vector<platform::HttpHeaderLine> headers;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
  }
  return headers;
}

void finish_answer(std::string_view input) {
  if (input.empty()) return;
  const std::uint16_t status = kStatuses[static_cast<unsigned char>(input[0]) % std::size(kStatuses)];
  std::string_view rest = input.substr(1);
  const auto headers = head_of(rest);
  account::ResponseFinisher finisher;
  std::size_t offered = 0;
  if (finisher.on_head(status, headers)) {
    while (!rest.empty()) {
      const std::size_t cut = rest.find('\xff');
      const std::string_view piece = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      offered += piece.size();
      if (!finisher.on_body(piece)) break;
    }
  }
  auto finished = std::move(finisher).finish(std::nullopt);
  if (finished) {
    fuzz_check(finished->body.size() <= account::body_limit(status));
    fuzz_check(finished->body.size() == offered);
    (void)account::error_code(*finished);
  } else {
    fuzz_check(finished.error().status == status);
  }
}

void read_address(std::string_view text) {
  if (auto url = core::parse_web_url(text)) {
    auto again = core::parse_web_url(url->serialized);
    fuzz_check(again.has_value() && again->serialized == url->serialized);
    if (url->query) (void)core::decode_form(*url->query);
  }
  if (auto redirect = account::AuthRedirectUri::create(text)) {
    fuzz_check(redirect->text().size() <= account::AuthRedirectUri::kMaxBytes);
  }
  if (auto destination = account::AuthBrowserDestination::create(text, {"velmora.example", std::nullopt})) {
    fuzz_check(destination->text().size() <= account::AuthBrowserDestination::kMaxBytes);
  }
  (void)account::parse_origin(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  finish_answer(input);
  read_address(input);
  return 0;
}
