/*
 * Plays the host's side of the protocol over a real socket. accept_loop gives an accepted
 * connection two coroutines: serve reads the hello and then the requests, while write_loop sends
 * what has been queued. Answers, late responses and test-made frames all go through the
 * connection's outgoing queue, so they leave one at a time in queue order. The coroutines and
 * FakeHost's methods meet in State, whose mutex is held only for short copies and updates.
 * Stopping ends the accept loop and the connections, and destruction then cancels the kept tasks.
 */
#include "libs/pty_host/client/testing/fake_host.hpp"

#include <atomic>
#include <mutex>

#include <unistd.h>

#include "libs/core/async/channel.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/try.hpp"
#include "libs/pty_host/client/host_socket.hpp"
#include "libs/pty_host/protocol/host_contract.hpp"

namespace vz::pty::testing {

namespace asio = boost::asio;

// Calls that need a session fail with no_such_session, since none exist here. Status reports the
// real boot id even when Options::boot_id put another one into host.json.
Answer default_answer(const Call& call, std::int32_t pid) {
  switch (call.kind()) {
    case CallOp::List:
      return Answer::ok(Reply{SessionsReply{}});
    case CallOp::Status: {
      HostStatus status;
      status.pid = pid;
      status.boot_id = boot_id();
      return Answer::ok(Reply{StatusReply{status}});
    }
    case CallOp::ShutdownIfIdle:
      return Answer::ok(Reply{ShuttingDownReply{true}});
    case CallOp::TakeRetainedHooks:
      return Answer::ok(Reply{RetainedHooksReply{}});
    case CallOp::Create:
    case CallOp::Attach:
    case CallOp::GetSnapshot:
    case CallOp::Write:
    case CallOp::Resize:
    case CallOp::Kill:
      return Answer::error(HostError::no_such_session());
    case CallOp::HookReply:
      return Answer::error(HostError::hook_request_expired());
    case CallOp::KillAll:
    case CallOp::Detach:
    case CallOp::SetPersistence:
      return Answer::ok(Reply{AckReply{}});
  }
  // Reached only for a kind outside the listed cases. Without a default label, compilers that
  // check enum switches can point out a newly added CallOp.
  return Answer::ok(Reply{AckReply{}});
}

namespace {

// One accepted connection and the queue of bytes still to be written to it.
struct Connection {
  explicit Connection(std::unique_ptr<HostStream> s) : stream(std::move(s)) {}
  std::shared_ptr<HostStream> stream;
  core::Channel<core::Bytes> outgoing{1u << 20};
  core::TaskHandle writer;
};

// Gives nullopt when the message cannot be framed as JSON or the frame cannot be encoded.
std::optional<core::Bytes> encoded(const HostMessage& message) {
  auto frame = Frame::json(message);
  if (!frame) return std::nullopt;
  auto bytes = frame->encode();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

struct FakeHost::State : std::enable_shared_from_this<State> {
  asio::any_io_executor executor;
  FakeHost::Options options;
  std::optional<HostToken> token;
  std::optional<Listener> listener;
  core::Watch<bool> shutdown{false};

  // Guards the members from `responder` to `stopped`. The executor, options and token are filled
  // in by start before accept_loop is spawned and not changed later, so they are read without it.
  mutable std::mutex mutex;
  Responder responder;
  std::vector<Request> requests;
  std::vector<std::shared_ptr<Connection>> connections;
  // Null until a hello of that role is accepted, then replaced by each later one. They are not
  // reset when the connection ends.
  std::shared_ptr<Connection> newest_control;
  std::shared_ptr<Connection> newest_stream;
  std::vector<core::TaskHandle> tasks;
  // Counts every accepted socket, even one whose hello is refused; `streams` counts only accepted
  // stream hellos.
  std::size_t accepted = 0;
  std::size_t streams = 0;
  std::uint64_t next_client_id = 0;
  bool stopped = false;
  std::atomic<bool> listening{true};

  // Takes the mutex itself, so it must not be called with the mutex held.
  void keep(core::TaskHandle task) {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
  }

  // Does nothing for a null connection, as when a test sends before any client has greeted. It
  // never waits, and the result of try_send is dropped, so callers do not learn whether the bytes
  // were queued.
  void enqueue(const std::shared_ptr<Connection>& connection, core::Bytes bytes) {
    if (connection) connection->outgoing.try_send(std::move(bytes));
  }

  // Echoes the client's own capabilities, so whatever it asks for is granted. Garbage and
  // DataFrame return early and leave `ok` unused.
  core::Bytes hello_answer(HelloAnswer answer, const Hello& hello, std::uint64_t client_id) {
    HelloOk ok;
    ok.client_id = client_id;
    ok.host_pid = options.pid;
    ok.hook_port = options.hook_port;
    ok.capabilities = hello.capabilities;
    switch (answer) {
      case HelloAnswer::Major2:
        ok.major = 2;
        break;
      case HelloAnswer::Minor7:
        ok.minor = 7;
        break;
      case HelloAnswer::Garbage:
        return encode_json_frame("{\"type\":\"bye\"}").value();
      case HelloAnswer::DataFrame:
        return encode_data_frame(core::Uuid{}, 1, core::as_bytes(std::string_view("x"))).value();
      default:
        break;
    }
    return *encoded(HostMessage{ok});
  }

  asio::awaitable<void> write_loop(std::shared_ptr<Connection> connection) {
    while (auto bytes = co_await connection->outgoing.recv()) {
      auto written = co_await connection->stream->write_all(*bytes);
      if (!written) break;
    }
  }

  // A first frame that is not a hello with the right token gets no answer and leaves the newest
  // connections as they were.
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    auto first = co_await read_frame(*connection->stream);
    if (!first || !*first) co_return;
    auto* json = std::get_if<Frame::Json>(&(*first)->content);
    if (json == nullptr) co_return;
    auto message = decode_client_message(json->text);
    if (!message) co_return;
    auto* hello = std::get_if<Hello>(&message->value);
    if (hello == nullptr || !token->matches_hex(hello->token)) co_return;

    const bool control = hello->role == Role::Control;
    const HelloAnswer answer = control ? options.control_hello : options.stream_hello;
    // Comes before the registration below, so a stream closed this way is not counted in
    // `streams`.
    if (answer == HelloAnswer::Close) {
      connection->stream->shutdown();
      co_return;
    }
    std::uint64_t client_id = 0;
    {
      std::lock_guard lock(mutex);
      // Control clients get 1, 2, 3 and so on. A stream gets back the id it sent, or 0 if it sent
      // none; the id is not checked against those handed out.
      client_id = control ? ++next_client_id : hello->client_id.value_or(0);
      (control ? newest_control : newest_stream) = connection;
      if (!control) ++streams;
    }
    // Queued after the registration, so a client that has seen its hello_ok is already the newest
    // connection and a test's next send reaches it.
    if (answer != HelloAnswer::Silent) enqueue(connection, hello_answer(answer, *hello, client_id));

    for (;;) {
      auto frame = co_await read_frame(*connection->stream);
      if (!frame || !*frame) break;
      // Stream input is read and dropped; reading on is how the end of the connection is noticed.
      if (!control) continue;
      auto* text = std::get_if<Frame::Json>(&(*frame)->content);
      if (text == nullptr) break;
      auto request_message = decode_client_message(text->text);
      if (!request_message) break;
      auto* request = std::get_if<Request>(&request_message->value);
      if (request == nullptr) break;
      Responder respond_with;
      {
        std::lock_guard lock(mutex);
        requests.push_back(*request);
        // Copied so that it runs without the mutex: a responder may call respond, requests or
        // set_responder without deadlock. The request is recorded first, so requests() already
        // includes it.
        respond_with = responder;
      }
      Answer action = respond_with ? respond_with(*request) : default_answer(request->call, options.pid);
      // Silence matches neither branch and sends nothing; a test can still answer later by passing
      // this request's id to respond.
      if (auto* reply = std::get_if<Answer::Reply>(&action.action)) {
        if (auto bytes = encode_response(request->id, std::move(reply->outcome))) enqueue(connection, *bytes);
      } else if (auto* raw = std::get_if<Answer::RawBytes>(&action.action)) {
        enqueue(connection, std::move(raw->bytes));
      }
    }
    connection->outgoing.close();
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto accepted_one = co_await listener->accept_until_shutdown(shutdown);
      auto* stream = std::get_if<std::unique_ptr<HostStream>>(&accepted_one);
      if (stream == nullptr) break;
      auto connection = std::make_shared<Connection>(std::move(*stream));
      {
        std::lock_guard lock(mutex);
        ++accepted;
        connections.push_back(connection);
      }
      connection->writer = core::spawn(executor, write_loop(connection));
      keep(core::spawn(executor, serve(connection)));
    }
    // The socket closes here, so nobody's connect lands in a dead backlog.
    listener.reset();
    // Set after the reset, so a caller that sees false knows the listener is already gone.
    listening = false;
  }

  // Only the first call acts, so the destructor can call it again after a test did. The
  // connections are copied so that closing them happens outside the mutex.
  void stop() {
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      all = connections;
    }
    shutdown.set(true);
    for (auto& connection : all) {
      connection->outgoing.close();
      connection->stream->shutdown();
    }
  }
};

// The token is written before the socket is bound, so a client that can connect finds it in place,
// and host.json comes last, when the socket already exists. A failing step returns its error and
// leaves the earlier files behind.
HostIoResult<std::shared_ptr<FakeHost>> FakeHost::start(asio::any_io_executor executor, std::filesystem::path data_dir,
                                                        Options options) {
  VZ_TRY(ensure_private_dir(data_dir));
  HostPaths paths(data_dir);
  auto token = VZ_TRY(HostToken::generate());
  VZ_TRY(HostToken::write_new(token, paths.token()));
  // Resolved before the record and the state are filled, so host.json, hello_ok, the default
  // Status and pid() agree: 0 becomes this process's pid, while 4242 stays 4242 in all four.
  if (options.pid == 0) options.pid = ::getpid();
  auto listener = VZ_TRY(Listener::bind(Endpoint::for_data_dir(data_dir)));
  if (options.write_record) {
    HostInfo info;
    info.pid = options.pid;
    info.started_at = now_ms();
    info.app_version = "0.0.0-test";
    info.launch_nonce = options.launch_nonce;
    info.boot_id = options.boot_id.empty() ? boot_id() : options.boot_id;
    VZ_TRY(HostInfo::write(info, paths.info()));
  }
  auto state = std::make_shared<State>();
  state->executor = executor;
  state->options = std::move(options);
  state->token.emplace(token);
  state->listener.emplace(std::move(listener));
  state->keep(core::spawn(executor, state->accept_loop()));
  return std::shared_ptr<FakeHost>(new FakeHost(state));
}

FakeHost::~FakeHost() {
  stop();
  std::vector<core::TaskHandle> tasks;
  {
    std::lock_guard lock(state_->mutex);
    tasks.swap(state_->tasks);
  }
  // Cancelled outside the mutex, which the tasks take themselves. Each holds its own reference to
  // State, so State can outlive this object.
  for (auto& task : tasks) task.cancel();
}

// Applies from the next request read. An empty function brings back default_answer.
void FakeHost::set_responder(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

// The id is not compared with the recorded requests, so a test can answer twice or use an unknown
// id. The answer goes to the newest control connection even if the request came over an earlier
// one.
void FakeHost::respond(std::uint64_t id, Outcome outcome) {
  std::shared_ptr<Connection> control;
  {
    std::lock_guard lock(state_->mutex);
    control = state_->newest_control;
  }
  if (auto bytes = encode_response(id, std::move(outcome))) state_->enqueue(control, *bytes);
}

void FakeHost::send_stream(Frame frame) { send_stream_bytes(frame.encode().value()); }

void FakeHost::send_stream_event(Event event) { send_stream_bytes(*encoded(HostMessage{std::move(event)})); }

void FakeHost::send_stream_bytes(core::Bytes bytes) {
  std::shared_ptr<Connection> stream;
  {
    std::lock_guard lock(state_->mutex);
    stream = state_->newest_stream;
  }
  state_->enqueue(stream, std::move(bytes));
}

void FakeHost::send_control_bytes(core::Bytes bytes) {
  std::shared_ptr<Connection> control;
  {
    std::lock_guard lock(state_->mutex);
    control = state_->newest_control;
  }
  state_->enqueue(control, std::move(bytes));
}

void FakeHost::stop() { state_->stop(); }

std::vector<Request> FakeHost::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeHost::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t FakeHost::stream_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams;
}

// Gives 0 before any stream has greeted. What write_loop has already taken out and is still
// writing is not included.
std::size_t FakeHost::unsent_stream_frames() const {
  std::shared_ptr<Connection> stream;
  {
    std::lock_guard lock(state_->mutex);
    stream = state_->newest_stream;
  }
  return stream ? stream->outgoing.size() : 0;
}

bool FakeHost::listening() const { return state_->listening; }

std::int32_t FakeHost::pid() const { return state_->options.pid; }

}  // namespace vz::pty::testing
