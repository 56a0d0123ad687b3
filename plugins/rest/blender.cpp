/*
 * Carries one tool call to the Blender add-on and shapes its answer. blender builds the message
 * first, then runs exchange under a deadline, and last parses the bytes that come back. exchange
 * keeps its socket and buffers in its own coroutine frame, so concurrent calls share no state.
 * Each stage hands its failure on as a PluginError, and a reply that reports an error is still a
 * successful call, marked through isError.
 */
#include "plugins/rest/blender.hpp"

#include <strings.h>

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libs/core/async/cloexec_sockets.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/secret_text.hpp"
#include "libs/core/try.hpp"
#include "plugins/catalog/tool.hpp"
#include "plugins/http/answer_codecs.hpp"
#include "plugins/http/event_stream.hpp"
#include "plugins/rest/adapter_settings.hpp"
#include "plugins/rest/tool_arguments.hpp"

namespace vz::plugins::rest {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Reply = std::expected<core::SecretText, PluginError>;

std::uint16_t blender_port(const RestContext& context) {
#ifdef VZ_PLUGIN_TEST_ROUTES
  // Zero means no override, so a context that leaves the field alone reaches the configured port.
  if (context.blender_port_for_tests != 0) return context.blender_port_for_tests;
#else
  (void)context;
#endif
  return kAdapterSettings.blender_port;
}

// Appends a piece, moving the reply to a larger buffer and wiping the old
// one when it must grow: a reply may hold whatever the scene holds.
void append_piece(core::SecretText& reply, std::string_view piece) {
  // Growth is done by hand because std::string would free its old block on reallocation without
  // clearing it, leaving reply text in the heap.
  std::string& bytes = reply.buffer();
  if (bytes.size() + piece.size() > bytes.capacity()) {
    core::SecretText grown;
    // Doubling keeps the number of copies low, and the second operand covers a piece larger than
    // that. With 4,096 bytes held at capacity 4,096, another 4,096 gives a new capacity of at
    // least 8,192.
    grown.buffer().reserve(std::max(bytes.capacity() * 2, bytes.size() + piece.size()));
    grown.buffer().append(bytes);
    reply = std::move(grown);
  }
  reply.buffer().append(piece);
}

// The read buffer, wiped when the exchange ends however it ends.
struct WipedPiece {
  std::array<char, kBlenderReadPiece> bytes{};
  // A plain memset on memory about to die may be optimized away; explicit_bzero is not.
  ~WipedPiece() { explicit_bzero(bytes.data(), bytes.size()); }
};

// Steps 3 to 5; the text before the NUL.
asio::awaitable<Reply> exchange(std::uint16_t port, std::string message) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  const tcp::endpoint endpoint(asio::ip::make_address(std::string(kAdapterSettings.blender_host)), port);
  boost::system::error_code opened;
  // Opened here because async_connect would open a closed socket itself, without the close-on-exec
  // handling.
  core::open_cloexec(socket, endpoint.protocol(), opened);
  if (opened) co_return std::unexpected(PluginError::Unreachable);
  auto [connect_error] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return std::unexpected(PluginError::Unreachable);
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(message), asio::as_tuple(asio::use_awaitable));
  if (write_error || written != message.size()) co_return std::unexpected(PluginError::Unreachable);
  core::SecretText reply;
  WipedPiece wiped;
  auto& piece = wiped.bytes;
  for (;;) {
    auto [read_error, got] = co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    if (read_error == asio::error::eof) co_return std::unexpected(PluginError::InvalidResponse);
    if (read_error) co_return std::unexpected(PluginError::Unreachable);
    // Checked before the append, so the reply never holds more than the limit. The NUL and
    // anything after it in the same piece count too.
    if (reply.size() + got > kBlenderReplyLimit) co_return std::unexpected(PluginError::InvalidResponse);
    // Earlier pieces held no NUL, or the loop would have ended, so the search covers just the new
    // bytes instead of rescanning up to 2 MiB for each piece.
    const std::size_t start = reply.size();
    append_piece(reply, std::string_view(piece.data(), got));
    const std::size_t nul = reply.reveal().find('\0', start);
    if (nul != std::string_view::npos) {
      // Drops the NUL and whatever followed it in this piece.
      reply.buffer().resize(nul);
      break;
    }
  }
  co_return std::move(reply);
}

// The add-on's reply as far as whether it failed: a `status` of "error".
// Any other reply, an object or not, is passed on as a result.
struct AddonReply {
  // Lenient, so a status of another type, such as an array, does not fail the read; it just does
  // not equal "error".
  Lenient<std::string> status;
};

constexpr auto kAddonReply = core::codec::record<AddonReply>(
    "BlenderReply", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("status", &AddonReply::status, lenient(core::codec::Text{})).defaulted());

}  // namespace

std::expected<std::string, PluginError> blender_message(std::string_view tool, const core::Json& arguments) {
  core::Json message;
  if (tool == "get_scene_info") {
    message = core::Json{{"code", std::string(kSceneInfoScript)}, {"strict_json", true}, {"type", "execute"}};
  } else if (tool == "execute_blender_code") {
    auto code = VZ_TRY(text(arguments, "code"));
    message = core::Json{{"code", std::string(code)}, {"strict_json", false}, {"type", "execute"}};
  } else {
    return std::unexpected(PluginError::PolicyBlocked);
  }
  std::string bytes = core::write_json(message);
  // The terminator cannot occur earlier in the message, since JSON writes a NUL inside a string as
  // an escape.
  bytes.push_back('\0');
  return bytes;
}

asio::awaitable<std::expected<core::Json, PluginError>> blender(const RestContext& context, std::string tool,
                                                                core::Json arguments) {
  // Built before the deadline starts and before a socket exists, so an unknown tool or blank code
  // is refused without connecting.
  auto message = blender_message(tool, arguments);
  if (!message) co_return std::unexpected(message.error());
  const core::SteadyTime deadline = context.clock.now_monotonic() + kBlenderDeadline;
  auto exchanging = core::with_deadline(context.clock, deadline, exchange(blender_port(context), std::move(*message)));
  auto reply = co_await std::move(exchanging);
  // Two layers of result: the outer one is empty when the deadline won, the inner one holds the
  // error of the exchange itself.
  if (!reply) co_return std::unexpected(PluginError::Unreachable);
  if (!*reply) co_return std::unexpected(reply->error());
  auto value = parse_plugin_json(reply->value().reveal());
  if (!value) co_return std::unexpected(PluginError::InvalidResponse);
  const bool failed = lenient_read(kAddonReply, *value).status == "error";
  core::Json result = tool_result(*value);
  // Set after tool_result has built the object, so this value is the one that stands.
  result["isError"] = failed;
  co_return result;
}

}  // namespace vz::plugins::rest
