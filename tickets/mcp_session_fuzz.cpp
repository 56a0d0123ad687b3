// libFuzzer target for the tool server's input: bytes are split into lines
// and answered by one session over a private storage folder, as standard
// input would be. Besides not crashing, the promises checked are: a session
// never answers more lines than it was given, and every answer is one JSON-RPC
// response object whose `id` is null, text or an integer. A broken promise
// traps.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/tickets/ticket_store.hpp"
#include "tests/support/fuzz_check.hpp"
#include "tickets/line_buffer.hpp"
#include "tickets/mcp_server.hpp"

using vz::testing::fuzz_check;

namespace {

// One storage folder for the whole run, with one usable connection.
struct Board {
  std::filesystem::path folder;
  std::string connection;
};

const Board& board() {
  static const Board made = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-tickets-fuzz-XXXXXX").string();
    fuzz_check(::mkdtemp(pattern.data()) != nullptr);
    vz::tickets::TicketStore store{std::filesystem::path(pattern)};
    auto record = store.create_connection("fuzz", false);
    fuzz_check(record.has_value());
    return Board{pattern, std::string(vz::tickets::text_of(vz::tickets::member(*record, "id")))};
  }();
  return made;
}

void check_response(std::string_view line) {
  auto response = vz::tickets::schema::decode(line, vz::tickets::mcp::kMaxResponseBytes);
  fuzz_check(response.has_value() && response->is_object());
  fuzz_check(vz::tickets::text_of(vz::tickets::member(*response, "jsonrpc")) == "2.0");
  const auto& id = vz::tickets::member(*response, "id");
  fuzz_check(response->contains("id") && (id.is_null() || id.is_string() || id.is_number_integer()));
  fuzz_check(response->contains("result") != response->contains("error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vz::tickets;
  mcp::McpServer server(TicketStore(board().folder), board().connection);
  // A small cap, so that overflowing lines are reached too.
  mcp::LineBuffer buffer(256);
  std::size_t lines = 0;
  std::size_t answers = 0;
  buffer.feed(std::string_view(reinterpret_cast<const char*>(data), size), [&](const mcp::Line& line) {
    ++lines;
    auto answer = server.answer_line(line.text, line.overflowed);
    fuzz_check(answer.has_value());
    if (*answer) {
      ++answers;
      check_response(**answer);
    }
    return true;
  });
  fuzz_check(answers <= lines);
  return 0;
}
