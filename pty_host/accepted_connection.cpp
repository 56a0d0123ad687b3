#include "pty_host/accepted_connection.hpp"

#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/wait_queue.hpp"
#include "libs/pty_host/protocol/host_contract.hpp"
#include "libs/pty_host/protocol/host_frames.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"
#include "libs/pty_host/protocol/host_protocol.hpp"
#include "libs/pty_host/protocol/keystroke_messages.hpp"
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
  // A keystroke's request is read without building a document.
  if (auto write = pty::read_write_request(json->text)) co_return std::move(*write);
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
  // Waits until another request may be read. With room to spare it goes
  // on at once: a wait that is ready at once still resumes through the
  // executor, which would hand the connection to another thread per request.
  boost::asio::awaitable<void> room() {
    if (has_room()) co_return;
    auto queue = queue_;
    co_await queue->wait([this] { return count_ < kMaxAnswersInFlight; });
  }

 private:
  bool has_room() {
    std::lock_guard lock(queue_->mutex());
    return count_ < kMaxAnswersInFlight;
  }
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

// Counts a session's input handed to a request task until the task ends.
class QueuedWrite {
 public:
  explicit QueuedWrite(std::shared_ptr<Session> session) : session_(std::move(session)) {
    session_->begin_queued_write();
  }
  QueuedWrite(QueuedWrite&& other) noexcept = default;
  QueuedWrite& operator=(QueuedWrite&&) = delete;
  ~QueuedWrite() {
    if (session_) session_->end_queued_write();
  }

 private:
  std::shared_ptr<Session> session_;
};

// A write of input that the terminal takes whole, at once, is done here on
// the connection's own thread: a keystroke then crosses no other thread on
// its way to the terminal. What the terminal does not take (or a session
// whose earlier input is still being written) is left to a request task,
// with the bytes taken here cut off the front; `queued` then counts it.
bool wrote_at_once(Host& host, pty::Request& request, std::optional<QueuedWrite>& queued) {
  auto* write = std::get_if<pty::WriteCall>(&request.call.op);
  if (write == nullptr) return false;
  pty::WriteArgs& args = write->args;
  auto session = host.session(args.session_id);
  if (!session) return false;
  if (!args.startup && !args.data.empty() && !(*session)->writes_queued()) {
    const std::size_t taken = (*session)->terminal()->write_now(args.data);
    if (taken == args.data.size()) return true;
    args.data.erase(args.data.begin(), args.data.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  queued.emplace(std::move(*session));
  return false;
}

boost::asio::awaitable<void> write_answer(std::shared_ptr<pty::FrameWriter> writer, core::Bytes response) {
  auto written = co_await writer->write_encoded(std::move(response));
  (void)written;  // the connection is gone: the answer is dropped
}

// The ack of a write done at once: written here too unless another answer
// holds the connection, which a task then waits for.
boost::asio::awaitable<void> acknowledge(Host& host, std::shared_ptr<pty::FrameWriter> writer, std::uint64_t id) {
  core::Bytes response = pty::encode_ack_response(id);
  if (co_await writer->write_encoded_if_free(response)) co_return;
  host.tasks().start(write_answer(writer, std::move(response)), "host-answer");
}

boost::asio::awaitable<void> answer(std::shared_ptr<Host> host, std::shared_ptr<Client> client,
                                    std::shared_ptr<pty::FrameWriter> writer, AnswersInFlight::Ticket ticket,
                                    std::optional<QueuedWrite> queued, pty::Request request) {
  (void)ticket;  // released with the task
  (void)queued;  // likewise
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
    std::optional<QueuedWrite> queued;
    if (wrote_at_once(*host, *request, queued)) {
      co_await acknowledge(*host, writer, request->id);
      continue;
    }
    // Requests run side by side and outlive the connection if need be.
    host->tasks().start(answer(host, client, writer, in_flight->ticket(), std::move(queued), std::move(*request)),
                        "host-request");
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
  // A small send buffer keeps what is in flight in the socket to about one
  // batch: the frames queued behind it still take their turns by session.
  const int send_buffer = static_cast<int>(kStreamSendBufferBytes);
  (void)::setsockopt(stream->native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  client->attach_socket(stream->native_handle());
  co_await core::either(write_queued(*stream, *client), watch_inbound(*stream));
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
