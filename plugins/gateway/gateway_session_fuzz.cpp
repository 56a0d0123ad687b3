// libFuzzer target for the gateway's JSON-RPC handling past the framing
// (cmake --preset fuzz; scripts/fuzz runs it): one authorized POST to a
// fresh session, its body the input, against an authority that answers at
// once. Besides not crashing, the promises checked are the protocol's
// answer rules: 202 without a body for a notification, else 400 or 200,
// and a 200 is one compact JSON-RPC object for the request's own id.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/json/json.hpp"
#include "plugins/catalog/tool.hpp"
#include "plugins/gateway/gateway_protocol.hpp"
#include "plugins/gateway/session.hpp"
#include "plugins/gateway/session_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace gateway = vz::plugins::gateway;
using vz::core::Json;
using vz::plugins::PluginError;

namespace {

// A connected plugin's live side: every call echoes what it was given.
class EchoUpstream final : public gateway::PluginUpstream {
 public:
  boost::asio::awaitable<gateway::Outcome<Json>> call_authorized(std::string tool, Json arguments,
                                                                 std::optional<vz::plugins::ApprovedCall>) override {
    co_return vz::plugins::tool_result(Json{{"tool", tool}, {"arguments", std::move(arguments)}});
  }
  boost::asio::awaitable<void> close() override { co_return; }
  void refresh_credential(vz::plugins::Credential) override {}
  boost::asio::awaitable<gateway::Outcome<std::optional<Json>>> spend_context(std::string, Json,
                                                                              const vz::plugins::Credential&) override {
    // An empty optional inside a successful outcome means that the call changes no budget; it is
    // not an error.
    co_return std::optional<Json>{};
  }
};

// Answers every question at once: an agent tool echoes its arguments, the
// connected plugin opens with two tools, and no call is approved.
class ImmediateAuthority final : public gateway::Authority {
 public:
  // The signed-in session is always valid here, so a 403 for that reason cannot be a correct
  // answer.
  boost::asio::awaitable<gateway::Outcome<void>> live() override { co_return gateway::Outcome<void>{}; }
  boost::asio::awaitable<gateway::Outcome<std::vector<vz::plugins::Tool>>> agent_catalog() override {
    co_return std::vector<vz::plugins::Tool>{
        vz::plugins::Tool{"memory_search", "Search.", Json{{"type", "object"}}}};
  }
  // The echo carries parsed input back into the answer, so strings and nesting from the fuzz body
  // can reach the JSON writer as well as the parser.
  boost::asio::awaitable<gateway::Outcome<Json>> agent_call(std::string tool, Json arguments, Json) override {
    co_return vz::plugins::tool_result(Json{{"tool", tool}, {"arguments", std::move(arguments)}});
  }
  boost::asio::awaitable<gateway::Outcome<gateway::Loaded>> open(vz::plugins::PluginId, vz::plugins::Record) override {
    // The query is declared but not required, so arguments with and without it both fit the
    // schema.
    const Json schema{{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}};
    // The lock is left to its default, which gives each opening a mutex of its own.
    co_return gateway::Loaded{.tools = {vz::plugins::Tool{"list_issues", "List issues.", schema},
                                        vz::plugins::Tool{"delete_issue", "Delete an issue.", schema}},
                              .upstream = std::make_shared<EchoUpstream>()};
  }
  boost::asio::awaitable<gateway::Outcome<void>> connection(vz::plugins::PluginId, vz::core::Uuid) override {
    // Any revision passes as current, including the default one the entry point puts in the
    // record.
    co_return gateway::Outcome<void>{};
  }
  boost::asio::awaitable<gateway::Outcome<vz::plugins::Credential>> credential(vz::plugins::PluginId,
                                                                               vz::core::Uuid) override {
    // No credential is ever handed out, so a call that asks for one has to take the error path.
    co_return std::unexpected(PluginError::VaultFailed);
  }
  boost::asio::awaitable<void> failure(vz::plugins::PluginId, PluginError) override { co_return; }
  boost::asio::awaitable<gateway::Outcome<void>> approve(vz::plugins::PluginId, std::string, std::string, Json,
                                                         vz::plugins::policy::Risk, std::optional<Json>) override {
    // A call that needs the user's approval meets a refusal at once, without a dialog to wait for.
    co_return std::unexpected(PluginError::PolicyBlocked);
  }
};

}  // namespace

// Each input gets its own context, clock, control and session. Accepted ids and call counts
// therefore do not carry over from one input to the next, and a failure can be repeated from its
// input alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view does not copy and the bytes have no terminator, so the size has to go with them. The
  // same view is parsed again below for comparison.
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  vz::core::ManualClock clock;
  // The control is kept here as well as given to the session, so that it can be cancelled at the
  // end.
  auto control = std::make_shared<gateway::Control>();
  std::map<vz::plugins::PluginId, gateway::Connected> connected;
  connected.emplace(vz::plugins::PluginId::Linear,
                    gateway::Connected{.record = {.revision = vz::core::Uuid(),
                                                  .account = "Linear",
                                                  .disabled = false,
                                                  .credential = {vz::plugins::Credential::Local{}}}});
  auto session = gateway::testing::test_session(io.get_executor(), clock, std::make_shared<ImmediateAuthority>(),
                                                control, std::move(connected));
  const gateway::Answer answer =
      vz::testing::run_to_completion(io, gateway::Session::handle(session, gateway::testing::post_request(body)));
  // The request is an authorized POST to a live session, so 403 and 404 would both be failures.
  fuzz_check(answer.status == 200 || answer.status == 202 || answer.status == 400);
  if (answer.status == 202) fuzz_check(answer.body.empty());
  // Only a 200 promises a JSON-RPC object; a 202 and a 400 are done here.
  if (answer.status != 200) return 0;
  fuzz_check(answer.body.size() <= gateway::kMaxAnswerBytes);
  auto written = vz::core::parse_json(answer.body);
  // This comes before the member lookups below, which need an object.
  fuzz_check(written.has_value() && written->is_object());
  fuzz_check(written->value("jsonrpc", "") == "2.0");
  // Comparing the two booleans demands exactly one of them: an answer with both members fails, and
  // so does one with neither.
  fuzz_check(written->contains("result") != written->contains("error"));
  // Writing the parsed answer again must give the same bytes. An answer {"b":1,"a":2} would come
  // back as {"a":2,"b":1} and fail, and so would one with spaces between its members.
  fuzz_check(vz::core::write_sorted_json(*written) == answer.body);
  auto request = vz::core::parse_json(body);
  // A body that does not parse to an object has no id to compare, so the check is skipped.
  if (request && request->is_object()) {
    const auto id = request->find("id");
    // A missing id is expected back as null. The type counts too: a request with id "7" must not
    // be answered with the number 7.
    fuzz_check(written->contains("id") && written->at("id") == (id == request->end() ? Json(nullptr) : *id));
  }
  // Cancelling comes after the checks, so it cannot change the answer they look at.
  control->cancel();
  return 0;
}
