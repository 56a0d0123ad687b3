#include "pty_host/host_link.hpp"

#include <boost/asio/io_context.hpp>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/pty_host/protocol/host_contract.hpp"
#include "libs/pty_host/protocol/host_protocol.hpp"
#include "libs/pty_host/protocol/keystroke_messages.hpp"

namespace vz::pty_host {
namespace {

using ReadResult = std::expected<std::optional<pty::Frame>, pty::FrameError>;

}  // namespace

boost::asio::awaitable<std::expected<HostLink, LinkError>> HostLink::open(const pty::Endpoint& endpoint,
                                                                          const pty::HostToken& token,
                                                                          LinkOptions options,
                                                                          const core::Clock& clock) {
  auto connected = co_await pty::connect(endpoint);
  if (!connected) co_return std::unexpected(LinkError::Connect);
  std::shared_ptr<pty::HostStream> stream = std::move(*connected);
  pty::Hello hello;
  hello.token = token.to_hex();
  hello.role = options.role;
  hello.client_id = options.client_id;
  hello.capabilities = options.capabilities;
  auto frame = pty::Frame::json(pty::ClientMessage{std::move(hello)});
  if (!frame) co_return std::unexpected(LinkError::Broken);
  auto bytes = frame->encode();
  if (!bytes || !co_await stream->write_all(*bytes)) co_return std::unexpected(LinkError::Broken);
  std::optional<ReadResult> answer = co_await core::with_timeout(clock, options.timeout, pty::read_frame(*stream));
  if (!answer) co_return std::unexpected(LinkError::Timeout);
  if (!*answer || !**answer) co_return std::unexpected(LinkError::Refused);
  auto hello_ok = pty::check_hello_ok(***answer);
  if (!hello_ok) co_return std::unexpected(LinkError::Refused);
  co_return HostLink(std::move(stream), std::move(*hello_ok), clock, options.timeout);
}

boost::asio::awaitable<std::expected<HostLink, LinkError>> HostLink::open_data_dir(std::filesystem::path data_dir,
                                                                                   LinkOptions options,
                                                                                   const core::Clock& clock) {
  const pty::HostPaths paths(data_dir);
  auto token = pty::HostToken::read(paths.token());
  if (!token) co_return std::unexpected(LinkError::Connect);
  auto link = co_await open(pty::Endpoint::for_data_dir(data_dir), *token, std::move(options), clock);
  co_return link;
}

boost::asio::awaitable<std::expected<pty::Outcome, LinkError>> HostLink::call(pty::Call call) {
  auto id = co_await send(std::move(call));
  if (!id) co_return std::unexpected(id.error());
  auto outcome = co_await response(*id);
  co_return outcome;
}

boost::asio::awaitable<std::expected<std::uint64_t, LinkError>> HostLink::send(pty::Call call) {
  const std::uint64_t id = next_id_++;
  std::expected<core::Bytes, pty::FrameError> bytes;
  if (const auto* write = std::get_if<pty::WriteCall>(&call.op)) {
    bytes = pty::encode_write_request(id, write->args);
  } else {
    auto frame = pty::Frame::json(pty::ClientMessage{pty::Request{id, std::move(call)}});
    if (!frame) co_return std::unexpected(LinkError::Broken);
    bytes = frame->encode();
  }
  if (!bytes || !co_await stream_->write_all(*bytes)) co_return std::unexpected(LinkError::Broken);
  co_return id;
}

boost::asio::awaitable<std::expected<pty::Outcome, LinkError>> HostLink::response(std::uint64_t id) {
  for (;;) {
    auto next = co_await next_frame();
    if (!next) co_return std::unexpected(next.error());
    if (!*next) co_return std::unexpected(LinkError::Broken);
    const auto* json = std::get_if<pty::Frame::Json>(&(*next)->content);
    if (json == nullptr) co_return std::unexpected(LinkError::Broken);
    if (auto ack = pty::read_ack_response(json->text)) {
      if (ack->id == id) co_return std::move(ack->outcome);
      continue;
    }
    auto message = pty::decode_host_message(json->text);
    if (!message) co_return std::unexpected(LinkError::Broken);
    auto* response = std::get_if<pty::Response>(&message->value);
    if (response == nullptr || response->id != id) continue;
    co_return std::move(response->outcome);
  }
}

boost::asio::awaitable<std::expected<std::optional<pty::Frame>, LinkError>> HostLink::next_frame() {
  std::optional<ReadResult> read = co_await core::with_timeout(*clock_, timeout_, reader_->next());
  if (!read) co_return std::unexpected(LinkError::Timeout);
  if (!*read) co_return std::unexpected(LinkError::Broken);
  co_return std::move(**read);
}

void HostLink::close() {
  if (stream_) stream_->shutdown();
}

namespace {

boost::asio::awaitable<int> end_everything(std::filesystem::path data_dir, const core::Clock& clock) {
  LinkOptions control{.role = pty::Role::Control,
                      .client_id = std::nullopt,
                      .capabilities = {std::string(pty::kCapabilityHandbackExit)},
                      .timeout = std::chrono::seconds(10)};
  auto link = co_await HostLink::open_data_dir(data_dir, control, clock);
  if (!link) co_return 0;  // no host to end
  LinkOptions stream{.role = pty::Role::Stream,
                     .client_id = link->hello_ok().client_id,
                     .capabilities = {},
                     .timeout = std::chrono::seconds(10)};
  auto events = co_await HostLink::open_data_dir(data_dir, stream, clock);
  if (!events) co_return 0;
  auto killed = co_await link->call(pty::Call{pty::KillAllCall{}});
  const bool all_ended = killed && *killed && (*killed)->kind() == pty::ReplyKind::Ack;
  auto idle = co_await link->call(pty::Call{pty::ShutdownIfIdleCall{}});
  bool stopping = false;
  if (idle && *idle) {
    if (const auto* reply = std::get_if<pty::ShuttingDownReply>(&(*idle)->value)) stopping = reply->shutting_down;
  }
  link->close();
  events->close();
  co_return all_ended&& stopping ? 0 : 1;
}

}  // namespace

namespace {

// The status of the ending; 1 when it failed on the way.
boost::asio::awaitable<void> keep_status(boost::asio::awaitable<int> ending, int* status) {
  try {
    *status = co_await std::move(ending);
  } catch (...) {
    *status = 1;
  }
}

}  // namespace

int shutdown_all(const std::filesystem::path& data_dir, const core::Clock& clock) {
  boost::asio::io_context io;
  int status = 1;
  const core::TaskHandle ending = core::spawn(io.get_executor(), keep_status(end_everything(data_dir, clock), &status),
                                              {.name = "pty_host.shutdown_all"});
  io.run();
  return status;
}

}  // namespace vz::pty_host
