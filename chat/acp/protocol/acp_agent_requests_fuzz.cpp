// libFuzzer target for the requests an Agent Client Protocol agent sends
// the client (cmake --preset fuzz; scripts/fuzz runs it): file reads and
// writes in its workspace and permission requests. The input is split
// into lines; each line the read side takes as a request is handled as the
// session pump handles it, against a read-only session whose workspace is
// a folder holding one file, with the answers written to a recording
// stand-in of the agent's program. Besides not crashing, the handlers
// promise: every request gets exactly one answer, under its own id, or is
// a permission request held for the user (which then waits in the
// session); an answer to a request held before comes only with that
// request leaving the session; every answer is one JSON object on one
// line. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agents/process/provider_process.hpp"
#include "chat/acp/acp_session_state.hpp"
#include "libs/core/clock.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace acp = vz::chat::acp;
namespace agents = vz::agents;

namespace {

// The agent's program as the client sees it: its output never ends, and
// every line written to it is kept.
class RecordingProcess final : public agents::ProviderProcess {
 public:
  vz::core::Uuid id() const override { return id_; }
  boost::asio::awaitable<std::optional<agents::ProviderOutputReceiver>> take_output() override {
    co_return agents::ProviderOutputReceiver(channel_);
  }
  boost::asio::awaitable<agents::ProviderResult> write_ndjson_frame(std::string frame) override {
    frames.push_back(std::move(frame));
    co_return agents::ProviderResult{};
  }
  std::optional<agents::ProviderResult> write_ndjson_frame_now(const std::string& frame) override {
    frames.push_back(frame);
    return agents::ProviderResult{};
  }
  boost::asio::awaitable<agents::ProviderResult> write_stdin_chunk(std::string) override {
    co_return agents::ProviderResult{};
  }
  boost::asio::awaitable<agents::ProviderResult> close_stdin() override { co_return agents::ProviderResult{}; }
  boost::asio::awaitable<agents::ProviderResult> interrupt() override { co_return agents::ProviderResult{}; }
  boost::asio::awaitable<agents::ProviderResult> terminate_process_tree() override {
    co_return agents::ProviderResult{};
  }

  std::vector<std::string> frames;

 private:
  vz::core::Uuid id_ = vz::core::Uuid::v4();
  std::shared_ptr<agents::ProviderEventChannel> channel_ = std::make_shared<agents::ProviderEventChannel>(8);
};

const std::filesystem::path& workspace() {
  static const std::filesystem::path folder = [] {
    auto made = std::filesystem::temp_directory_path() / ("vz-acp-requests-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    std::ofstream(made / "notes.txt") << "line one\nline two\nline three\n";
    return std::filesystem::canonical(made);
  }();
  return folder;
}

vz::core::Json id_json(const acp::RequestId& id) {
  return std::visit([](const auto& value) { return vz::core::Json(value); }, id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static vz::core::ManualClock clock;
  boost::asio::io_context io;
  auto process = std::make_shared<RecordingProcess>();
  auto client = std::make_shared<acp::AcpRpcClient>(process, clock);
  acp::SessionState state;
  state.session_id = "sess-1";
  state.read_only = true;
  state.run_mode = vz::domain::ChatRunMode::ReadOnly;
  auto shared = std::make_shared<acp::Shared>(
      acp::SharedFacts{
          .workspace_root = workspace(), .allowed_roots = {workspace()}, .kind = acp::AcpAgentKind::OpenCode},
      client, clock, io.get_executor(), std::move(state));
  acp::AcpPendingTable none;
  none.close();

  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    auto message = acp::read_acp_line(line, none);
    if (!message) continue;
    auto* request = std::get_if<acp::IncomingRequest>(&*message);
    if (request == nullptr) continue;
    const vz::core::Json id = id_json(request->id);
    const bool permission = request->method == "session/request_permission";
    const std::size_t parked = shared->with_state([](acp::SessionState& s) { return s.parked.size(); });
    const std::size_t written = process->frames.size();
    boost::asio::co_spawn(io, acp::handle_request(*shared, std::move(*request)), boost::asio::detached);
    io.restart();
    io.run();
    const std::size_t answers = process->frames.size() - written;
    const std::size_t parked_now = shared->with_state([](acp::SessionState& s) { return s.parked.size(); });
    if (answers == 0) {
      fuzz_check(permission && parked_now == parked + 1);
      continue;
    }
    // The last answer is this request's; any before it withdraw requests
    // held earlier (a permission request asked again under the same
    // approval), which leave the session.
    fuzz_check(parked_now <= parked && answers - 1 == parked - parked_now);
    for (std::size_t at = written; at < process->frames.size(); ++at) {
      const std::string& frame = process->frames[at];
      fuzz_check(frame.find('\n') == std::string::npos);
      auto answer = acp::parse_acp_line(frame);
      fuzz_check(answer.has_value() && answer->contains("id"));
      fuzz_check(answer->contains("result") != answer->contains("error"));
      if (at + 1 == process->frames.size()) fuzz_check((*answer)["id"] == id);
    }
  }
  client->shutdown();
  return 0;
}
