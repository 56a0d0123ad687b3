#include "libs/pty_host/host_client.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "libs/core/deadline.hpp"
#include "libs/core/runtime.hpp"
#include "libs/core/set_once.hpp"
#include "libs/core/wait_queue.hpp"
#include "libs/pty_host/host_contract.hpp"
#include "libs/pty_host/host_frames.hpp"
#include "libs/pty_host/host_socket.hpp"

namespace vz::pty {

namespace asio = boost::asio;

// -- Errors -----------------------------------------------------------------------

std::string_view ClientError::code() const {
  switch (kind) {
    case ClientErrorKind::Io:
      return "io";
    case ClientErrorKind::Closed:
      return "closed";
    case ClientErrorKind::Protocol:
      return "protocol";
    case ClientErrorKind::Timeout:
      return "timeout";
    case ClientErrorKind::Disconnected:
      return "disconnected";
    case ClientErrorKind::Host:
      return "host";
  }
  return "io";
}

std::string ClientError::describe() const {
  std::string out(code());
  if (kind == ClientErrorKind::Io && io) out += ": " + io.message();
  if (kind == ClientErrorKind::Host && host) out += ": " + std::string(to_string(host->code)) + " " + host->message;
  return out;
}

// -- Events -----------------------------------------------------------------------

std::uint64_t HostEvent::weight() const {
  if (const auto* output = std::get_if<OutputEvent>(&value)) return output->bytes.size();
  if (const auto* hook = std::get_if<HookRequestEvent>(&value)) return hook->raw.size();
  if (const auto* attached = std::get_if<AttachedEvent>(&value)) {
    const auto& snapshot = attached->snapshot;
    return snapshot.screen.size() + (snapshot.raw ? snapshot.raw->size() : 0);
  }
  return 0;
}

std::optional<core::Uuid> HostEvent::session() const {
  return std::visit(
      [](const auto& event) -> std::optional<core::Uuid> {
        using T = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<T, AttachedEvent>) {
          return event.snapshot.session_id;
        } else if constexpr (requires { event.session_id; }) {
          return event.session_id;
        } else {
          return std::nullopt;
        }
      },
      value);
}

// The consumer waits with key 0, the stream reader waiting for room with 1.
struct EventQueue::State {
  std::shared_ptr<core::detail::WaitQueue> queue = core::detail::WaitQueue::create();
  std::deque<HostEvent> items;
  std::atomic<std::uint64_t> bytes{0};
  std::uint64_t limit = 0;
  std::atomic<bool> closed{false};
};

namespace {
constexpr std::int64_t kConsumer = 0;
constexpr std::int64_t kReader = 1;
}  // namespace

EventQueue::EventQueue(std::uint64_t byte_limit) : state_(std::make_shared<State>()) { state_->limit = byte_limit; }

EventQueue::~EventQueue() {
  std::vector<core::detail::WaitQueue::Waiter> waiting;
  {
    std::lock_guard lock(state_->queue->mutex());
    waiting = state_->queue->take();
  }
  core::detail::WaitQueue::wake(std::move(waiting), asio::error::operation_aborted);
}

std::optional<HostEvent> EventQueue::try_next() {
  std::vector<core::detail::WaitQueue::Waiter> waiting;
  std::optional<HostEvent> event;
  {
    std::lock_guard lock(state_->queue->mutex());
    if (state_->items.empty()) return std::nullopt;
    event.emplace(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->bytes -= event->weight();
    waiting = state_->queue->take_if([](std::int64_t key) { return key == kReader; });
  }
  core::detail::WaitQueue::wake(std::move(waiting));
  return event;
}

asio::awaitable<std::optional<HostEvent>> EventQueue::next() {
  auto state = state_;
  for (;;) {
    co_await state->queue->wait([&] { return !state->items.empty() || state->closed; }, kConsumer);
    if (auto event = try_next()) co_return event;
    if (state->closed) co_return std::nullopt;
  }
}

std::uint64_t EventQueue::queued_bytes() const { return state_->bytes; }

std::size_t EventQueue::size() const {
  std::lock_guard lock(state_->queue->mutex());
  return state_->items.size();
}

bool EventQueue::closed() const { return state_->closed; }

void EventQueue::push(HostEvent event) {
  std::vector<core::detail::WaitQueue::Waiter> waiting;
  {
    std::lock_guard lock(state_->queue->mutex());
    state_->bytes += event.weight();
    state_->items.push_back(std::move(event));
    waiting = state_->queue->take_if([](std::int64_t key) { return key == kConsumer; });
  }
  core::detail::WaitQueue::wake(std::move(waiting));
}

asio::awaitable<void> EventQueue::wait_for_room() {
  auto state = state_;
  // A wake-up is only a hint: look again.
  for (;;) {
    co_await state->queue->wait([&] { return state->bytes <= state->limit || state->closed; }, kReader);
    std::lock_guard lock(state->queue->mutex());
    if (state->bytes <= state->limit || state->closed) co_return;
  }
}

bool EventQueue::close_with_disconnected() {
  std::vector<core::detail::WaitQueue::Waiter> waiting;
  {
    std::lock_guard lock(state_->queue->mutex());
    if (state_->closed) return false;
    state_->items.push_back(HostEvent{DisconnectedEvent{}});
    state_->closed = true;
    waiting = state_->queue->take();
  }
  core::detail::WaitQueue::wake(std::move(waiting));
  return true;
}

// -- Connection state ---------------------------------------------------------------

namespace {

// nullopt: the connection ended before the response came.
using ReplySlot = core::SetOnce<std::optional<Outcome>>;

ClientError protocol() { return ClientError::of(ClientErrorKind::Protocol); }

ClientError from_io(const HostIoError& error) { return ClientError::io_error(error.os); }

}  // namespace

struct HostClient::Inner {
  HelloOk hello;
  ConnectOptions options;
  const core::Clock* clock = nullptr;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<HostStream> control;
  std::shared_ptr<HostStream> stream;
  std::unique_ptr<FrameWriter> writer;

  std::mutex pending_mutex;
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;
  std::atomic<std::uint64_t> next_request_id{1};

  // Lock order: order_mutex, then the queue's own lock.
  std::mutex order_mutex;
  std::map<core::Uuid, std::vector<HostEvent>> gates;
  std::map<core::Uuid, std::uint64_t> floors;

  std::atomic<bool> disconnected{false};
  core::TaskHandle control_reader;
  core::TaskHandle stream_reader;

  void disconnect() {
    const bool was = disconnected.exchange(true);
    if (was && events->closed()) return;
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> dropped;
    {
      std::lock_guard lock(pending_mutex);
      dropped.swap(pending);
    }
    for (auto& [id, slot] : dropped) slot->set(std::nullopt);
    events->close_with_disconnected();
    if (control) control->shutdown();
    if (stream) stream->shutdown();
  }

  void deliver(Response response) {
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard lock(pending_mutex);
      auto it = pending.find(response.id);
      if (it == pending.end()) return;  // abandoned or unknown: dropped
      slot = std::move(it->second);
      pending.erase(it);
    }
    slot->set(std::move(response.outcome));
  }

  void forget(std::uint64_t id) {
    std::lock_guard lock(pending_mutex);
    pending.erase(id);
  }

  // Under order_mutex.
  void push_ordered(HostEvent event) {
    if (auto session = event.session()) {
      if (auto gate = gates.find(*session); gate != gates.end()) {
        gate->second.push_back(std::move(event));
        return;
      }
      if (const auto* output = std::get_if<OutputEvent>(&event.value)) {
        if (auto floor = floors.find(*session); floor != floors.end() && output->seq <= floor->second) return;
      }
    }
    events->push(std::move(event));
  }

  void route(HostEvent event) {
    std::lock_guard lock(order_mutex);
    push_ordered(std::move(event));
  }

  void release_gate(const core::Uuid& session, const Snapshot* snapshot) {
    std::lock_guard lock(order_mutex);
    std::vector<HostEvent> held;
    if (auto gate = gates.find(session); gate != gates.end()) {
      held = std::move(gate->second);
      gates.erase(gate);
    }
    if (snapshot != nullptr) {
      const std::uint64_t floor = snapshot->seq;
      floors[session] = floor;
      events->push(HostEvent{AttachedEvent{*snapshot}});
      for (auto& event : held) {
        const auto* output = std::get_if<OutputEvent>(&event.value);
        if (output != nullptr && output->seq <= floor) continue;
        events->push(std::move(event));
      }
      return;
    }
    for (auto& event : held) events->push(std::move(event));
  }
};

namespace {

// One host message from the stream connection as a queue event; nullopt for
// anything that does not belong there.
std::optional<HostEvent> stream_event(Frame frame) {
  if (auto* data = std::get_if<Frame::Data>(&frame.content)) {
    return HostEvent{OutputEvent{data->session, data->seq, std::move(data->bytes)}};
  }
  auto message = decode_host_message(std::get<Frame::Json>(frame.content).text);
  if (!message) return std::nullopt;
  auto* event = std::get_if<Event>(&message->value);
  if (event == nullptr) return std::nullopt;
  return std::visit(
      [](auto& content) -> std::optional<HostEvent> {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, ResyncEvent>) {
          return HostEvent{LagEvent{content.session_id}};
        } else {
          return HostEvent{std::move(content)};
        }
      },
      event->value);
}

asio::awaitable<void> read_control(std::shared_ptr<HostClient::Inner> inner) {
  try {
    for (;;) {
      auto frame = co_await read_frame(*inner->control);
      if (!frame || !*frame) break;
      auto* json = std::get_if<Frame::Json>(&(*frame)->content);
      if (json == nullptr) break;
      auto message = decode_host_message(json->text);
      if (!message) break;
      auto* response = std::get_if<Response>(&message->value);
      if (response == nullptr) break;
      inner->deliver(std::move(*response));
    }
  } catch (...) {
    // Cancelled with the runtime: the connection ends the same way.
  }
  inner->disconnect();
}

asio::awaitable<void> read_stream(std::shared_ptr<HostClient::Inner> inner) {
  try {
    for (;;) {
      co_await inner->events->wait_for_room();
      if (inner->disconnected) break;
      auto frame = co_await read_frame(*inner->stream);
      if (!frame || !*frame) break;
      auto event = stream_event(std::move(**frame));
      if (!event) break;
      inner->route(std::move(*event));
    }
  } catch (...) {
  }
  inner->disconnect();
}

std::vector<std::string> capabilities(const ConnectOptions& options) {
  std::vector<std::string> out{std::string(kCapabilityHandbackExit)};
  if (options.hook_relay) out.emplace_back(kCapabilityHookRelay);
  return out;
}

asio::awaitable<ClientResult<HelloOk>> handshake(HostStream& stream, Hello hello, const ConnectOptions& options,
                                                 const core::Clock& clock) {
  auto frame = Frame::json(ClientMessage{std::move(hello)});
  if (!frame) co_return std::unexpected(protocol());
  auto bytes = frame->encode();
  if (!bytes) co_return std::unexpected(protocol());
  auto written = co_await stream.write_all(*bytes);
  if (!written) co_return std::unexpected(ClientError::io_error(written.error()));

  // Awaitables are named before they are awaited: g++ 12 may destroy the
  // temporaries of a co_await expression twice.
  auto read = read_frame(stream);
  auto reading = core::with_timeout(clock, options.request_timeout, std::move(read));
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(ClientError::of(ClientErrorKind::Timeout));
  if (!*answer) {
    const FrameError& error = answer->error();
    if (error.kind != FrameErrorKind::Io) co_return std::unexpected(protocol());
    if (error.io == std::errc::connection_reset) co_return std::unexpected(ClientError::of(ClientErrorKind::Closed));
    co_return std::unexpected(ClientError::io_error(error.io));
  }
  if (!answer->value()) co_return std::unexpected(ClientError::of(ClientErrorKind::Closed));
  auto hello_ok = check_hello_ok(*answer->value());
  if (!hello_ok) co_return std::unexpected(protocol());
  co_return std::move(*hello_ok);
}

}  // namespace

asio::awaitable<ClientResult<HostClient::Connected>> HostClient::connect_data_dir(std::filesystem::path data_dir,
                                                                                  ConnectOptions options,
                                                                                  const core::Clock& clock) {
  auto token = HostToken::read(HostPaths(data_dir).token());
  if (!token) co_return std::unexpected(from_io(token.error()));
  auto connecting = connect(Endpoint::for_data_dir(data_dir), std::move(*token), options, clock);
  co_return co_await std::move(connecting);
}

asio::awaitable<ClientResult<HostClient::Connected>> HostClient::connect(Endpoint endpoint, HostToken token,
                                                                         ConnectOptions options,
                                                                         const core::Clock& clock) {
  Hello hello{.major = kProtocolMajor,
              .minor = kProtocolMinor,
              .token = token.to_hex(),
              .role = Role::Control,
              .client_id = std::nullopt,
              .capabilities = capabilities(options)};

  auto control = co_await pty::connect(endpoint);
  if (!control) co_return std::unexpected(from_io(control.error()));
  std::shared_ptr<HostStream> control_stream = std::move(*control);
  auto control_ok = co_await handshake(*control_stream, hello, options, clock);
  if (!control_ok) co_return std::unexpected(control_ok.error());

  auto stream = co_await pty::connect(endpoint);
  if (!stream) co_return std::unexpected(from_io(stream.error()));
  std::shared_ptr<HostStream> stream_stream = std::move(*stream);
  hello.role = Role::Stream;
  hello.client_id = control_ok->client_id;
  auto stream_ok = co_await handshake(*stream_stream, hello, options, clock);
  if (!stream_ok) co_return std::unexpected(stream_ok.error());

  auto inner = std::make_shared<Inner>();
  inner->hello = std::move(*control_ok);
  inner->options = options;
  inner->clock = &clock;
  inner->events = std::make_shared<EventQueue>(options.event_byte_limit);
  inner->control = control_stream;
  inner->stream = stream_stream;
  inner->writer = std::make_unique<FrameWriter>(control_stream);

  auto executor = co_await asio::this_coro::executor;
  core::SpawnOptions control_options;
  control_options.name = "terminal_host.control_reader";
  core::SpawnOptions stream_options;
  stream_options.name = "terminal_host.stream_reader";
  inner->control_reader = core::spawn(executor, read_control(inner), std::move(control_options));
  inner->stream_reader = core::spawn(executor, read_stream(inner), std::move(stream_options));
  co_return Connected{HostClient(inner), inner->events};
}

asio::awaitable<ClientResult<Reply>> HostClient::call(Call call) const {
  auto inner = inner_;
  if (inner->disconnected) co_return std::unexpected(ClientError::of(ClientErrorKind::Disconnected));
  const std::uint64_t id = inner->next_request_id.fetch_add(1);
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(inner->pending_mutex);
    // A disconnect that ran after the check above has already emptied the
    // table; this slot would never be answered.
    if (inner->disconnected) co_return std::unexpected(ClientError::of(ClientErrorKind::Disconnected));
    inner->pending[id] = slot;
  }
  auto frame = Frame::json(ClientMessage{Request{id, std::move(call)}});
  auto bytes = frame ? frame->encode() : std::unexpected(frame.error());
  if (!bytes) {
    inner->forget(id);
    co_return std::unexpected(protocol());
  }
  auto writing = inner->writer->write_encoded(std::move(*bytes));
  auto written = co_await std::move(writing);
  if (!written) {
    inner->forget(id);
    co_return std::unexpected(ClientError::io_error(written.error().io));
  }
  auto answered = slot->wait();
  auto waiting = core::with_timeout(*inner->clock, inner->options.request_timeout, std::move(answered));
  auto outcome = co_await std::move(waiting);
  if (!outcome) {
    inner->forget(id);
    co_return std::unexpected(ClientError::of(ClientErrorKind::Timeout));
  }
  if (!*outcome) co_return std::unexpected(ClientError::of(ClientErrorKind::Disconnected));
  if (!**outcome) co_return std::unexpected(ClientError::host_error((**outcome).error()));
  co_return std::move(***outcome);
}

asio::awaitable<ClientResult<void>> HostClient::ack(Call call) const {
  auto calling = this->call(std::move(call));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->kind() != ReplyKind::Ack) co_return std::unexpected(protocol());
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<void>> HostClient::set_persistence(bool enabled) const {
  auto sent = ack(Call{SetPersistenceCall{{enabled}}});
  co_return co_await std::move(sent);
}

asio::awaitable<ClientResult<void>> HostClient::kill(core::Uuid session) const {
  auto sent = ack(Call{KillCall{{session}}});
  co_return co_await std::move(sent);
}

asio::awaitable<ClientResult<void>> HostClient::write(core::Uuid session, core::Bytes data, bool startup) const {
  auto sent = ack(Call{WriteCall{{session, std::move(data), startup}}});
  co_return co_await std::move(sent);
}

asio::awaitable<ClientResult<void>> HostClient::detach(std::optional<core::Uuid> session) const {
  auto sent = ack(Call{DetachCall{{session}}});
  co_return co_await std::move(sent);
}

asio::awaitable<ClientResult<void>> HostClient::kill_all() const {
  auto sent = ack(Call{KillAllCall{}});
  co_return co_await std::move(sent);
}

asio::awaitable<ClientResult<Snapshot>> HostClient::attach(core::Uuid session, bool include_raw) const {
  auto inner = inner_;
  {
    std::lock_guard lock(inner->order_mutex);
    inner->gates.try_emplace(session);
  }
  auto calling = call(Call{AttachCall{{session, include_raw}}});
  auto reply = co_await std::move(calling);
  if (!reply) {
    inner->release_gate(session, nullptr);
    co_return std::unexpected(reply.error());
  }
  auto* attached = std::get_if<AttachedReply>(&reply->value);
  if (attached == nullptr) {
    inner->release_gate(session, nullptr);
    co_return std::unexpected(protocol());
  }
  inner->release_gate(session, &attached->snapshot);
  co_return std::move(attached->snapshot);
}

void HostClient::close() const {
  inner_->disconnected = true;
  // Ending both connections wakes the readers, which finish the disconnect.
  inner_->control->shutdown();
  inner_->stream->shutdown();
}

void HostClient::drop_floor(const core::Uuid& session) const {
  std::lock_guard lock(inner_->order_mutex);
  inner_->floors.erase(session);
}

const HelloOk& HostClient::hello() const { return inner_->hello; }

bool HostClient::disconnected() const { return inner_->disconnected; }

}  // namespace vz::pty
