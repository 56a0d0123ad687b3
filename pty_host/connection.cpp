#include "pty_host/connection.hpp"

#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "libs/core/deadline.hpp"
#include "libs/core/wait_queue.hpp"
#include "libs/pty_host/host_contract.hpp"
#include "libs/pty_host/host_frames.hpp"
#include "libs/pty_host/host_messages.hpp"
#include "libs/pty_host/host_protocol.hpp"
#include "pty_host/host_operations.hpp"

namespace vz::pty_host {
namespace {

ClientCapabilities capabilities_of(const pty::Hello& hello) {
  ClientCapabilities out;
  for (const std::string& capability : hello.capabilities) {
    if (capability == pty::kCapabilityHookRelay) out.hook_relay = true;
    if (capability == pty::kCapabilityHandbackExit) out.handback_exit = true;
  }
  return out;
}

// The next request on a control connection; nothing when the connection
// ends or sends anything else.
boost::asio::awaitable<std::optional<pty::Request>> read_request(pty::FrameReader& reader) {
  auto frame = co_await reader.next();
  if (!frame || !*frame) co_return std::nullopt;
  const auto* json = std::get_if<pty::Frame::Json>(&(*frame)->content);
  if (json == nullptr) co_return std::nullopt;
  auto message = pty::decode_client_message(json->text);
  if (!message) co_return std::nullopt;
  auto* request = std::get_if<pty::Request>(&message->value);
  if (request == nullptr) co_return std::nullopt;
  co_return std::move(*request);
}

// The requests of one control connection still being answered.
class AnswersInFlight : public std::enable_shared_from_this<AnswersInFlight> {
 public:
  // Held by one request task from the moment its request was read; the
  // request counts as in flight until the task (run or not) is gone.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<AnswersInFlight> owner) : owner_(std::move(owner)) { owner_->enter(); }
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (owner_) owner_->leave();
    }

   private:
    std::shared_ptr<AnswersInFlight> owner_;
  };

  AnswersInFlight() : queue_(core::detail::WaitQueue::create()) {}

  Ticket ticket() { return Ticket(shared_from_this()); }
  // Waits until another request may be read.
  boost::asio::awaitable<void> room() {
    auto queue = queue_;
    co_await queue->wait([this] { return count_ < kMaxAnswersInFlight; });
  }

 private:
  void enter() {
    std::lock_guard lock(queue_->mutex());
    ++count_;
  }
  void leave() {
    std::vector<core::detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(queue_->mutex());
      --count_;
      if (count_ < kMaxAnswersInFlight) waiting = queue_->take();
    }
    core::detail::WaitQueue::wake(std::move(waiting));
  }

  std::shared_ptr<core::detail::WaitQueue> queue_;
  std::size_t count_ = 0;  // guarded by the queue's mutex
};

boost::asio::awaitable<void> answer(std::shared_ptr<Host> host, std::shared_ptr<Client> client,
                                    std::shared_ptr<pty::FrameWriter> writer, AnswersInFlight::Ticket ticket,
                                    pty::Request request) {
  (void)ticket;  // released with the task
  HostOperations operations(host, client);
  pty::Outcome outcome = co_await pty::dispatch_call(operations, client->id(), std::move(request.call));
  std::optional<core::Bytes> response = pty::encode_response(request.id, std::move(outcome));
  if (!response) co_return;
  auto written = co_await writer->write_encoded(std::move(*response));
  (void)written;  // the connection is gone: the answer is dropped
}

boost::asio::awaitable<void> serve_control(std::shared_ptr<pty::HostStream> stream, std::shared_ptr<Host> host,
                                           const pty::Hello& hello) {
  auto client = std::make_shared<Client>(host->next_client_id(), capabilities_of(hello));
  auto greeting = hello_ok(*host, client->id());
  if (!greeting) co_return;
  auto writer = std::make_shared<pty::FrameWriter>(stream);
  // Registered before hello_ok leaves, so the stream hello that follows it
  // always finds the client.
  host->add_client(client);
  auto written = co_await writer->write_encoded(std::move(*greeting));
  if (!written) {
    host->drop_client(*client);
    co_return;
  }
  auto in_flight = std::make_shared<AnswersInFlight>();
  pty::FrameReader reader(*stream);
  for (;;) {
    co_await in_flight->room();
    // A failed write has ended the connection.
    if (writer->failed()) break;
    std::optional<pty::Request> request = co_await read_request(reader);
    if (!request) break;
    // Requests run side by side and outlive the connection if need be.
    host->tasks().start(answer(host, client, writer, in_flight->ticket(), std::move(*request)), "host-request");
  }
  host->drop_client(*client);
  stream->shutdown();
}

boost::asio::awaitable<void> write_queued(pty::HostStream& stream, Client& client) {
  std::vector<core::ByteView> pieces;
  for (;;) {
    std::vector<SharedFrame> frames = co_await client.next_frames(kStreamWriteBatchBytes);
    if (frames.empty()) co_return;
    // The frames stay held until written: the batch is gathered, not copied.
    pieces.clear();
    for (const SharedFrame& frame : frames) pieces.emplace_back(*frame);
    auto written = co_await stream.write_gathered(pieces);
    if (!written) co_return;
  }
}

boost::asio::awaitable<void> watch_inbound(pty::HostStream& stream) {
  std::uint8_t byte = 0;
  auto read = co_await stream.read_some(std::span<std::uint8_t>(&byte, 1));
  (void)read;  // data, the end or an error: whatever comes ends the stream
}

boost::asio::awaitable<void> serve_stream(std::shared_ptr<pty::HostStream> stream, std::shared_ptr<Host> host,
                                          std::uint64_t client_id) {
  std::shared_ptr<Client> client = host->find_client(client_id);
  if (!client || !client->attach_stream()) co_return;
  auto greeting = hello_ok(*host, client_id);
  if (!greeting || !co_await stream->write_all(*greeting)) {
    client->detach_stream();
    co_return;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  client->attach_socket(stream->native_handle());
  co_await (write_queued(*stream, *client) || watch_inbound(*stream));
  client->detach_socket();
  client->detach_stream();
  stream->shutdown();
}

}  // namespace

std::optional<core::Bytes> hello_ok(const Host& host, std::uint64_t client_id) {
  pty::HelloOk greeting;
  greeting.client_id = client_id;
  greeting.host_pid = static_cast<std::int32_t>(::getpid());
  greeting.hook_port = host.hook_port();
  greeting.capabilities.emplace_back(pty::kCapabilityHandbackExit);
  if (host.hook_port()) greeting.capabilities.emplace_back(pty::kCapabilityHookRelay);
  auto frame = pty::Frame::json(pty::HostMessage{std::move(greeting)});
  if (!frame) return std::nullopt;
  auto bytes = frame->encode();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

boost::asio::awaitable<void> serve_connection(std::shared_ptr<pty::HostStream> stream, std::shared_ptr<Host> host) {
  auto first = co_await core::with_timeout(host->services().clock, pty::kHandshakeTimeout,
                                           pty::read_frame(*stream, kMaxHelloFrameLength));
  if (!first || !*first || !**first) co_return;
  std::optional<pty::Hello> hello = pty::check_hello(***first, host->token());
  if (!hello) co_return;
  if (hello->role == pty::Role::Control) {
    if (hello->client_id) co_return;
    co_await serve_control(stream, host, *hello);
  } else {
    if (!hello->client_id) co_return;
    co_await serve_stream(stream, host, *hello->client_id);
  }
}

}  // namespace vz::pty_host
