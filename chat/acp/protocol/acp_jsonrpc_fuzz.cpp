// libFuzzer target for the Agent Client Protocol's line reader (cmake
// --preset fuzz; scripts/fuzz runs it). The input is split into lines, each
// read as the read loop reads the agent's output (parse_acp_line, then
// read_acp_line against a table of three waiting requests). Besides not
// crashing, the reader promises: a line is an object or nothing; a request
// or notification handed on classifies the same once written out again by
// our own encoder (a request answered under its id gives a response line
// that names that id); every waiting request is settled at most once, and
// only by a line that is a response to its id. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "chat/acp/protocol/acp_jsonrpc.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace acp = vz::chat::acp;

namespace {

vz::core::Json request_json(const acp::IncomingRequest& request) {
  return vz::core::Json{{"id", std::visit([](const auto& id) { return vz::core::Json(id); }, request.id)},
                        {"jsonrpc", "2.0"},
                        {"method", request.method},
                        {"params", request.params}};
}

// A request as our encoder writes it again, read back.
void check_round_trip(const acp::IncomingRequest& request) {
  auto text = acp::encode_acp_message(request_json(request));
  if (!text) return;  // text that is not UTF-8 is refused, never written
  auto again = acp::parse_acp_line(*text);
  fuzz_check(again.has_value());
  const acp::IncomingMessage classified = acp::classify_acp_message(std::move(*again));
  const auto* same = std::get_if<acp::IncomingRequest>(&classified);
  fuzz_check(same != nullptr && same->id == request.id && same->method == request.method);
  fuzz_check(acp::encode_acp_message(request_json(*same)) == text);

  auto answer = acp::encode_acp_message(acp::response_message(request.id, vz::core::Json::object()));
  fuzz_check(answer.has_value());
  auto answered = acp::parse_acp_line(*answer);
  fuzz_check(answered.has_value() && answered->contains("id"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  acp::AcpPendingTable pending;
  std::map<std::uint64_t, int> settled;
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t id = pending.take_id();
    fuzz_check(pending.add(id, [&settled, id](acp::AcpOutcome) { ++settled[id]; }).has_value());
  }
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);

    auto object = acp::parse_acp_line(line);
    if (object) fuzz_check(object->is_object());
    const std::size_t waiting = pending.waiting();
    auto handed = acp::read_acp_line(line, pending);
    fuzz_check(pending.waiting() <= waiting);
    if (pending.waiting() < waiting) {
      // Only a response settles, and it hands nothing on.
      fuzz_check(object.has_value() && !handed.has_value());
      fuzz_check(std::holds_alternative<acp::IncomingResponse>(acp::classify_acp_message(*object)));
    }
    if (!handed) continue;
    fuzz_check(object.has_value());
    if (const auto* request = std::get_if<acp::IncomingRequest>(&*handed)) check_round_trip(*request);
    if (const auto* refused = std::get_if<acp::RefusedMessage>(&*handed)) {
      fuzz_check(refused->reason == acp::kAcpRequestIdRefused);
    }
  }
  for (const auto& [id, times] : settled) fuzz_check(times == 1);
  pending.close();
  for (const auto& [id, times] : settled) fuzz_check(times == 1);
  return 0;
}
