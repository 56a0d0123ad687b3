/*
 * Runs the Unity relay as a child process and talks to it as an MCP client, in JSON-RPC messages
 * of one line each. Connecting spawns the relay, takes its output and completes the handshake, and
 * only then is a client handed out. A request is written first; then lines are read until its
 * answer appears, and requests the relay sends meanwhile are refused. The output and the id
 * counter belong to the client without a lock here, so one request must finish before the next
 * starts: each reading loop drops answers that are not its own.
 */
#include "plugins/unity/unity_client.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "platform/plugins/plugin_relay.hpp"
#include "plugins/http/answer_codecs.hpp"
#include "plugins/http/event_stream.hpp"
#include "plugins/mcp/mcp_messages.hpp"

#ifndef VZ_APP_VERSION
#define VZ_APP_VERSION "0.0.0"
#endif

namespace vz::plugins {
namespace {

namespace asio = boost::asio;
using agents::ProviderOutputEvent;
using agents::ProviderStream;
using core::Json;

// The empty capabilities tell the relay that this client offers no optional features, which agrees
// with its refusing every request the relay makes.
Json initialize_params() {
  return Json{{"protocolVersion", std::string(kMcpClientProtocolVersion)},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", "Velmora"}, {"version", VZ_APP_VERSION}}}};
}

// The id goes back exactly as it came, whatever its JSON type, since that is how the relay matches
// the refusal to its request.
Json refusal(const Json& id) {
  return Json{{"error", {{"code", kClientMethodUnavailable}, {"message", "Client method unavailable"}}},
              {"id", id},
              {"jsonrpc", "2.0"}};
}

// A message of the relay as far as JSON-RPC tells an answer from a request:
// each member any value, null included, and present or not.
struct RelayMessage {
  std::optional<Json> jsonrpc;
  std::optional<Json> id;
  std::optional<Json> method;
  // An empty optional means the member is absent, while a JSON null counts as present. So an
  // answer with `"error":null` is treated as carrying an error, and one with `"result":null` as
  // carrying a result.
  std::optional<Json> error;
  std::optional<Json> result;
};

namespace codec = core::codec;

// Other members are ignored, so a request with `params` still reads and can be refused by its id.
constexpr auto kRelayMessage =
    codec::record<RelayMessage>("RelayMessage", {.unknown = core::UnknownMembers::Ignore},
                                codec::field("jsonrpc", &RelayMessage::jsonrpc, any_value()).defaulted(),
                                codec::field("id", &RelayMessage::id, any_value()).defaulted(),
                                codec::field("method", &RelayMessage::method, any_value()).defaulted(),
                                codec::field("error", &RelayMessage::error, any_value()).defaulted(),
                                codec::field("result", &RelayMessage::result, any_value()).defaulted());

// The answer to `initialize`, as far as the version the relay speaks.
struct InitializeAnswer {
  Lenient<std::string> protocol_version;
};

constexpr auto kInitializeAnswer = codec::record<InitializeAnswer>(
    "InitializeAnswer", {.unknown = core::UnknownMembers::Ignore},
    codec::field("protocolVersion", &InitializeAnswer::protocol_version, lenient(codec::Text{})).defaulted());

// A missing `jsonrpc` fails the comparison as a wrong one does, because an empty optional is
// unequal to any value.
std::expected<Json, PluginError> answer_result(RelayMessage answer) {
  if (answer.jsonrpc != Json("2.0") || answer.error || !answer.result) {
    return std::unexpected(PluginError::InvalidResponse);
  }
  return std::move(*answer.result);
}

}  // namespace

std::expected<std::shared_ptr<agents::NativeProviderProcess>, agents::ProviderProcessError> spawn_unity_relay(
    const std::filesystem::path& home, const UnityRelayContext& context) {
  auto command = platform::unity_relay_command(home, agents::filter_provider_environment(context.environment),
                                               context.environment);
  if (!command) return std::unexpected(agents::ProviderProcessError::ExecutableUnavailable);
  return agents::NativeProviderProcess::spawn_contained(std::move(*command), agents::ProviderInputMode::NdjsonFrames,
                                                        context.process);
}

// `context` is used by reference across the awaits, so the caller must keep it alive until this
// completes. `home` is taken by value and lives in the coroutine, where the blocking job can refer
// to it.
asio::awaitable<std::expected<UnityClient, PluginError>> UnityClient::connect(const UnityRelayContext& context,
                                                                              std::filesystem::path home) {
  auto starting = core::run_blocking(context.blocking, [&context, &home] { return spawn_unity_relay(home, context); });
  auto started = co_await std::move(starting);
  // The outer result tells whether the blocking job ran, the inner one whether the relay was
  // spawned.
  if (!started || !*started) co_return std::unexpected(PluginError::SetupUnavailable);
  std::shared_ptr<agents::NativeProviderProcess> process = std::move(**started);
  auto taking = process->take_output();
  auto output = co_await std::move(taking);
  if (!output) co_return std::unexpected(PluginError::Unreachable);
  UnityClient client(std::move(process), std::move(*output), context.clock);
  auto shaking = client.handshake();
  auto shaken = co_await std::move(shaking);
  if (!shaken) co_return std::unexpected(shaken.error());
  co_return std::move(client);
}

// The protocol version in the answer has to be present, but its value is not compared with the one
// offered. The notification may only follow a good answer, as MCP prescribes.
asio::awaitable<std::expected<void, PluginError>> UnityClient::handshake() {
  auto initializing = rpc("initialize", initialize_params());
  auto result = co_await std::move(initializing);
  if (!result) co_return std::unexpected(result.error());
  auto answer = kInitializeAnswer.read(*result);
  if (!answer || !answer->protocol_version) co_return std::unexpected(PluginError::InvalidResponse);
  // It has no id, which makes it a notification: nothing is awaited after the write.
  auto notifying = send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  co_return co_await std::move(notifying);
}

asio::awaitable<std::expected<void, PluginError>> UnityClient::send(Json message) {
  // Writing cannot fail: a stray byte in a string is written as U+FFFD.
  std::string line = core::write_sorted_json(message);
  // Measured on the written text, so escapes count. A message that is too long is refused before
  // any of it reaches the relay.
  if (line.size() > kUnityMessageLimit) co_return std::unexpected(PluginError::InvalidRequest);
  auto writing = process_->write_ndjson_frame(std::move(line));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(PluginError::Unreachable);
  co_return std::expected<void, PluginError>{};
}

// An error ends the waiting request, a value is its answer, and an empty optional means to go on
// reading. While id 3 is awaited, `{"jsonrpc":"2.0","id":2,"result":{}}` yields the empty
// optional, and `{"jsonrpc":"2.0","id":"x","method":"roots/list"}` does so after a refusal with id
// "x" is sent.
asio::awaitable<std::expected<std::optional<Json>, PluginError>> UnityClient::consider(std::string line,
                                                                                       std::uint64_t id) {
  auto message = parse_plugin_json(line);
  if (!message) co_return std::unexpected(PluginError::InvalidResponse);
  auto read = kRelayMessage.read(*message);
  // Decided on the raw message, before `read` is looked at: an unreadable answer to this request
  // is an error, while any other unreadable object is skipped.
  if (answers_request(*message, id)) {
    if (!read) co_return std::unexpected(PluginError::InvalidResponse);
    auto result = answer_result(std::move(*read));
    if (!result) co_return std::unexpected(result.error());
    co_return std::optional<Json>(std::move(*result));
  }
  // Only a request (a method and an id) is answered; a stray answer to an
  // earlier request is no question, and answering it would break JSON-RPC.
  if (read && read->id && read->method) {
    auto refusing = send(refusal(*read->id));
    auto refused = co_await std::move(refusing);
    if (!refused) co_return std::unexpected(refused.error());
  }
  co_return std::optional<Json>();
}

asio::awaitable<std::expected<Json, PluginError>> UnityClient::rpc(std::string method, Json params) {
  // Checked before the increment, so the counter cannot wrap and give out an id twice.
  if (next_id_ == std::numeric_limits<std::uint64_t>::max()) co_return std::unexpected(PluginError::InvalidResponse);
  const std::uint64_t id = ++next_id_;
  auto sending =
      send(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}});
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  // Set once, after the request is written, so notifications and refused requests do not extend
  // the wait.
  const core::SteadyTime deadline = clock_->now_monotonic() + kUnityAnswerTimeout;
  std::size_t received = 0;
  for (;;) {
    auto waiting = core::with_deadline(*clock_, deadline, output_.wait_ready());
    const bool ready = co_await std::move(waiting);
    if (!ready) co_return std::unexpected(PluginError::Unreachable);
    // Being ready without an event to take means no more output will come, so it is treated like
    // an exit.
    std::optional<ProviderOutputEvent> event = output_.try_recv();
    if (!event) co_return std::unexpected(PluginError::Unreachable);
    if (std::holds_alternative<ProviderOutputEvent::Exited>(event->value))
      co_return std::unexpected(PluginError::Unreachable);
    if (const auto* failed = std::get_if<ProviderOutputEvent::StreamFailed>(&event->value)) {
      // Standard error carries no protocol messages, so trouble there does not fail the request.
      if (failed->stream == ProviderStream::Stderr) continue;
      // The line that broke the framing (plain text, not UTF-8, too long)
      // was no JSON message; the relay is ended for it.
      co_return std::unexpected(failed->reason == agents::ProviderStreamFailure::Unreadable
                                    ? PluginError::Unreachable
                                    : PluginError::InvalidResponse);
    }
    // The other two kinds of event have been dealt with above; std::get would throw for them.
    const auto& output = std::get<ProviderOutputEvent::Output>(event->value);
    if (output.stream == ProviderStream::Stderr) continue;
    // Lines are at most 16 MiB, so the sum cannot wrap.
    received = std::min(received + output.text.size(), kUnityAnswerBytesLimit + 1);
    if (received > kUnityAnswerBytesLimit) co_return std::unexpected(PluginError::InvalidResponse);
    auto considering = consider(output.text, id);
    auto considered = co_await std::move(considering);
    if (!considered) co_return std::unexpected(considered.error());
    if (*considered) co_return std::move(**considered);
  }
}

// The result is validated before it is handed on, so a caller gets either a well-formed tool
// result or an error.
asio::awaitable<std::expected<Json, PluginError>> UnityClient::call(std::string name, Json arguments) {
  auto calling = rpc("tools/call", Json{{"name", std::move(name)}, {"arguments", std::move(arguments)}});
  auto result = co_await std::move(calling);
  if (!result) co_return std::unexpected(result.error());
  if (auto valid = validate_result(*result); !valid) co_return std::unexpected(valid.error());
  co_return std::move(*result);
}

// The outcome is dropped, so a caller cannot learn from this whether the process tree really
// ended.
asio::awaitable<void> UnityClient::terminate() {
  auto ending = process_->terminate_process_tree();
  (void)co_await std::move(ending);
}

}  // namespace vz::plugins
