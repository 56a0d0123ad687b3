// libFuzzer target for the MCP client's reading of a server's answers
// (cmake --preset fuzz; scripts/fuzz runs it). The first byte picks the
// status and the content type (JSON or an event stream), the second the
// request id; the rest is the body. Besides not crashing, the promises
// checked are: only a 2xx answer decodes, to a result object, and a session
// id that is accepted is visible ASCII within its limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/http/event_stream.hpp"
#include "plugins/mcp/mcp_messages.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t statuses[] = {200, 202, 400, 404};
  const std::uint16_t status = statuses[data[0] % 4];
  const bool stream = (data[0] & 0x10) != 0;
  const std::uint64_t id = data[1] % 4;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  vz::plugins::HttpResponse response;
  response.status = status;
  response.headers.push_back({"content-type", stream ? "text/event-stream" : "application/json"});
  response.body = vz::core::SecretText(body);
  if (auto decoded = vz::plugins::decode_rpc(response, id)) {
    fuzz_check(status / 100 == 2 && decoded->is_object());
    (void)vz::plugins::validate_result(*decoded);
  }
  if (auto message = vz::plugins::parse_plugin_json(body)) {
    if (vz::plugins::answers_request(*message, id)) fuzz_check(vz::plugins::rpc_id(*message).has_value());
  }
  if (vz::plugins::acceptable_session_id(body)) {
    fuzz_check(!body.empty() && body.size() <= vz::plugins::kMcpSessionIdLimit);
    for (const char c : body) fuzz_check(c >= 0x21 && c <= 0x7E);
  }
  return 0;
}
