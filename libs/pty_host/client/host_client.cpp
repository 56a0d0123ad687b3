#include "libs/pty_host/client/host_client.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/try.hpp"
#include "libs/pty_host/client/host_socket.hpp"
#include "libs/pty_host/protocol/host_contract.hpp"
#include "libs/pty_host/protocol/host_frames.hpp"
#include "libs/pty_host/protocol/keystroke_messages.hpp"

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

// -- Connection state ---------------------------------------------------------------

namespace {

// nullopt: the connection ended before the response came.
using ReplySlot = core::SetOnce<std::optional<Outcome>>;

ClientError protocol() { return ClientError::of(ClientErrorKind::Protocol); }

ClientError from_io(const HostIoError& error) { return ClientError::io_error(error.os); }

}  // namespace

struct HostClient::Inner : std::enable_shared_from_this<HostClient::Inner> {
  HelloOk hello;
  ConnectOptions options;
  const core::Clock* clock = nullptr;
  asio::any_io_executor executor;
  std::shared_ptr<HostStream> control;
  std::shared_ptr<HostStream> stream;
  std::unique_ptr<FrameWriter> writer;

  std::mutex pending_mutex;
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;
  std::atomic<std::uint64_t> next_request_id{1};

  // Never held while the sink runs, so a sink may call back into the client.
  std::mutex order_mutex;
  std::map<core::Uuid, std::vector<HostEvent>> gates;
  std::map<core::Uuid, std::uint64_t> floors;
  // Events on their way to the sink, in order. Whoever adds one while no
  // hand-over runs hands them over, outside the lock; it only ever holds
  // what arrived during one hand-over.
  std::vector<HostEvent> outbox;
  std::shared_ptr<EventSink> sink;
  bool sink_given = false;
  bool handing_over = false;
  bool ended = false;    // the Disconnected event is queued: nothing follows it
  bool stopped = false;  // the sink was let go

  std::atomic<bool> disconnected{false};
  core::TaskHandle control_reader;
  core::TaskHandle stream_reader;

  // A hand-over gives up after this many rounds and posts the rest, so a
  // task that released a gate is not kept handing over a flood.
  static constexpr int kHandOverRounds = 4;

  void disconnect() {
    disconnected = true;
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> dropped;
    {
      std::lock_guard lock(pending_mutex);
      dropped.swap(pending);
    }
    for (auto& [id, slot] : dropped) slot->set(std::nullopt);
    {
      std::unique_lock lock(order_mutex);
      if (!ended) {
        ended = true;
        if (!stopped) outbox.push_back(HostEvent{DisconnectedEvent{}});
        hand_over(lock);
      }
    }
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
    // The control reader goes straight back to its socket: the caller
    // resumes on its thread rather than waking another for the answer.
    slot->set(std::move(response.outcome), core::Resume::AfterWaker);
  }

  void forget(std::uint64_t id) {
    std::lock_guard lock(pending_mutex);
    pending.erase(id);
  }

  // Under order_mutex.
  void queue_event(HostEvent event) {
    if (ended || stopped) return;
    outbox.push_back(std::move(event));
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
    queue_event(std::move(event));
  }

  // Hands what is queued to the sink unless a hand-over already runs (it
  // takes these too). `lock` holds order_mutex; it is let go while the sink
  // runs and held again on return.
  void hand_over(std::unique_lock<std::mutex>& lock) {
    if (handing_over || !sink) return;
    handing_over = true;
    std::shared_ptr<EventSink> current = sink;
    std::vector<HostEvent> batch;
    for (int round = 0; round < kHandOverRounds && !outbox.empty(); ++round) {
      batch.swap(outbox);
      lock.unlock();
      for (HostEvent& event : batch) (*current)(std::move(event));
      batch.clear();
      lock.lock();
    }
    // Keep the buffer for the next events.
    if (outbox.empty()) outbox.swap(batch);
    handing_over = false;
    if (stopped) outbox.clear();
    if (!outbox.empty()) {
      asio::post(executor, [inner = shared_from_this()] {
        std::unique_lock again(inner->order_mutex);
        inner->hand_over(again);
      });
      return;
    }
    // After the last event the sink is let go, with whatever it holds.
    if (ended || stopped) sink.reset();
  }

  void route(HostEvent event) {
    std::unique_lock lock(order_mutex);
    push_ordered(std::move(event));
    hand_over(lock);
  }

  void release_gate(const core::Uuid& session, const Snapshot* snapshot) {
    std::unique_lock lock(order_mutex);
    std::vector<HostEvent> held;
    if (auto gate = gates.find(session); gate != gates.end()) {
      held = std::move(gate->second);
      gates.erase(gate);
    }
    if (snapshot != nullptr) {
      const std::uint64_t floor = snapshot->seq;
      floors[session] = floor;
      queue_event(HostEvent{AttachedEvent{*snapshot}});
      for (auto& event : held) {
        const auto* output = std::get_if<OutputEvent>(&event.value);
        if (output != nullptr && output->seq <= floor) continue;
        queue_event(std::move(event));
      }
    } else {
      for (auto& event : held) queue_event(std::move(event));
    }
    hand_over(lock);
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
    const std::shared_ptr<HostStream> control = inner->control;
    FrameReader reader(*control);
    for (;;) {
      auto frame = co_await reader.next();
      if (!frame || !*frame) break;
      auto* json = std::get_if<Frame::Json>(&(*frame)->content);
      if (json == nullptr) break;
      // A keystroke's ack is read without building a document.
      if (auto ack = read_ack_response(json->text)) {
        inner->deliver(std::move(*ack));
        continue;
      }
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
    const std::shared_ptr<HostStream> stream = inner->stream;
    FrameReader reader(*stream);
    for (;;) {
      if (inner->disconnected) break;
      auto frame = co_await reader.next();
      if (!frame || !*frame) break;
      auto event = stream_event(std::move(**frame));
      if (!event) break;
      inner->route(std::move(*event));
    }
  } catch (...) {
  }
  inner->disconnect();
}

// A keystroke's write request is written without building a document.
std::expected<core::Bytes, FrameError> encode_request(std::uint64_t id, Call call) {
  if (const auto* write = std::get_if<WriteCall>(&call.op)) return encode_write_request(id, write->args);
  auto frame = VZ_TRY(Frame::json(ClientMessage{Request{id, std::move(call)}}));
  return frame.encode();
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
  inner->control = control_stream;
  inner->stream = stream_stream;
  inner->writer = std::make_unique<FrameWriter>(control_stream);

  inner->executor = co_await asio::this_coro::executor;
  core::SpawnOptions control_options;
  control_options.name = "terminal_host.control_reader";
  inner->control_reader = core::spawn(inner->executor, read_control(inner), std::move(control_options));
  co_return Connected{HostClient(inner)};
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
  auto bytes = encode_request(id, std::move(call));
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

void HostClient::deliver_events(EventSink sink) const {
  auto inner = inner_;
  bool read = false;
  {
    std::lock_guard lock(inner->order_mutex);
    if (inner->sink_given) return;
    inner->sink_given = true;
    if (inner->stopped) return;
    inner->sink = std::make_shared<EventSink>(std::move(sink));
    read = !inner->ended;
  }
  if (read) {
    core::SpawnOptions stream_options;
    stream_options.name = "terminal_host.stream_reader";
    auto reader = core::spawn(inner->executor, read_stream(inner), std::move(stream_options));
    std::lock_guard lock(inner->order_mutex);
    inner->stream_reader = std::move(reader);
  }
  std::unique_lock lock(inner->order_mutex);
  inner->hand_over(lock);
}

void HostClient::stop_events() const {
  std::lock_guard lock(inner_->order_mutex);
  inner_->stopped = true;
  inner_->outbox.clear();
  if (!inner_->handing_over) inner_->sink.reset();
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
