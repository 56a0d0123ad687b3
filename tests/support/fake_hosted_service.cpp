/*
 * Serves HTTP/1.1 and websockets on a loopback port from one io thread, over TLS when given a
 * certificate. An accepted connection does its handshake if it has one, then reads a request,
 * which either becomes a websocket session or gets an answer from the exact route, the longest
 * matching prefix or the fallback, in that order. Test threads set routes and scripts and read the
 * records under a mutex, while work on connections and sessions is posted to the io thread. New
 * requests, socket messages and ended connections wake the waiting calls through a condition
 * variable.
 */
#include "tests/support/fake_hosted_service.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

namespace vz::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One accepted connection, over TLS when the service has a certificate.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // Refers to the socket above, so it is declared after it and the connection must not move. Stays
  // empty for plain HTTP.
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  // May hold bytes read past the end of one request, so it stays with the connection for the next
  // read.
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // Requests up to 8 MiB, so tests can send bodies past a client's limit;
  // one parser per request.
  static std::unique_ptr<http::request_parser<http::string_body>> fresh_parser() {
    auto made = std::make_unique<http::request_parser<http::string_body>>();
    made->body_limit(8u * 1024u * 1024u);
    return made;
  }
  std::unique_ptr<http::request_parser<http::string_body>> parser = fresh_parser();
  // Owns the bytes of the answer while an asynchronous write refers to them, so it must not change
  // until that write is done.
  std::string written;
  // Waiting for a request after a kept answer; being closed by the service.
  bool idle = false;
  // Set once the connection is in the state's kept list, so later answers on it do not add it
  // again.
  bool listed = false;
  // Set by close_idle before it cancels the pending read, and cleared by whichever of the shutdown
  // and the timer finishes first.
  bool closing = false;

  // Calls f with the stream the requests travel on.
  template <typename F>
  void with_stream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(socket);
    }
  }
  // Errors are ignored, so a second close or a peer that has already gone needs no special case.
  void close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

// Gives the phrase for the status line. Clients go by the number, so other statuses share one
// word: 503 becomes "HTTP/1.1 503 Status".
std::string reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

std::string head_of(const FakeHostedService::Answer& answer, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  // This is the length of the whole body, even when break_after sends less: a body of 10 bytes cut
  // at 4 still declares 10, which is how the client can notice the cut.
  if (answer.declare_length) head += "content-length: " + std::to_string(answer.body.size()) + "\r\n";
  // HTTP/1.1 keeps connections open by default, so only the closing case needs a header.
  return head + (keep_alive ? "\r\n" : "connection: close\r\n\r\n");
}

FakeHostedService::Answer not_found() {
  FakeHostedService::Answer answer;
  answer.status = 404;
  answer.body = R"({"code":"NOT_FOUND"})";
  return answer;
}

// An accepted websocket, over whichever stream its connection has. Frames
// are written one at a time from the queue; what arrives is reported.
class SocketSession {
 public:
  virtual ~SocketSession() = default;
  // Writes the queued frames in order (io thread).
  virtual void flush() = 0;
  virtual void stop_reading() = 0;
  // Touched on the io thread only, so it needs no lock.
  std::deque<FakeHostedService::SocketFrame> queue;
  // True from the accepted upgrade until a read or write fails or a close frame has been written.
  bool open = false;
};

// Nothing is written after either kind of close, so frames queued behind one stay unsent.
bool is_close(const FakeHostedService::SocketFrame& frame) {
  using Kind = FakeHostedService::SocketFrame::Kind;
  return frame.kind == Kind::Close || frame.kind == Kind::CloseWithoutCode;
}

template <typename Stream>
class SocketOver final : public SocketSession, public std::enable_shared_from_this<SocketOver<Stream>> {
 public:
  using Received = std::function<void(FakeHostedService::SocketMessage)>;
  SocketOver(std::shared_ptr<Connection> connection, Stream& stream, Received received, std::function<void()> pinged)
      : connection_(std::move(connection)), ws_(stream), received_(std::move(received)) {
    // Beast handles control frames only while a read is running, so pings are no longer counted
    // once reading has stopped.
    ws_.control_callback([pinged = std::move(pinged)](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::ping) pinged();
    });
  }

  template <typename Accepted>
  void accept(const http::request<http::string_body>& request, const FakeHostedService::SocketScript& script,
              Accepted accepted) {
    // Puts the script's subprotocol into the upgrade response whatever the client asked for. With
    // none set, the header is left out.
    ws_.set_option(websocket::stream_base::decorator([protocol = script.protocol](websocket::response_type& answer) {
      if (protocol) answer.set(http::field::sec_websocket_protocol, *protocol);
    }));
    // A silent script starts no read at all, so the client's messages are not reported and its
    // pings get no answer.
    reading_ = !script.silent;
    ws_.async_accept(request, [self = this->shared_from_this(), accepted](boost::system::error_code error) {
      if (error) return;
      self->open = true;
      // Moves in the frames that were sent before the socket was open, so it has to run before the
      // flush below.
      accepted();
      if (self->reading_) self->read();
      self->flush();
    });
  }

  // A read already in progress still completes and its message is reported; only the next one is
  // not started.
  void stop_reading() override { reading_ = false; }

  void flush() override {
    // A websocket stream allows one write at a time. A call made during a write returns here, and
    // that write's completion calls flush again.
    if (!open || writing_ || queue.empty()) return;
    writing_ = true;
    // The write refers to the frame's bytes, so the session holds them until the completion has
    // run.
    current_ = std::move(queue.front());
    queue.pop_front();
    // The default argument lets one handler serve closes and pings, which report just an error,
    // and writes, which also report a byte count.
    auto done = [self = this->shared_from_this()](boost::system::error_code error, std::size_t = 0) {
      self->writing_ = false;
      if (error || is_close(self->current_)) {
        self->open = false;
        return;
      }
      self->flush();
    };
    if (current_.kind == FakeHostedService::SocketFrame::Kind::Close) {
      ws_.async_close(websocket::close_reason(current_.close_code), done);
      return;
    }
    if (current_.kind == FakeHostedService::SocketFrame::Kind::CloseWithoutCode) {
      ws_.async_close(websocket::close_reason(), done);
      return;
    }
    if (current_.kind == FakeHostedService::SocketFrame::Kind::Ping) {
      // A control frame carries at most 125 bytes, so longer data is cut: 200 bytes go out as the
      // first 125.
      ws_.async_ping(websocket::ping_data(current_.data.substr(0, 125)), done);
      return;
    }
    // Applies to the message written next; any kind but Binary that gets this far goes out as
    // text.
    ws_.binary(current_.kind == FakeHostedService::SocketFrame::Kind::Binary);
    ws_.async_write(asio::buffer(current_.data), done);
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](boost::system::error_code error, std::size_t) {
      // A close from the client arrives here as an error too.
      if (error) {
        self->open = false;
        return;
      }
      self->received_({self->ws_.got_binary(), boost::beast::buffers_to_string(self->buffer_.data())});
      // Each read appends to the buffer, so without this the next message would begin with the
      // text of this one.
      self->buffer_.consume(self->buffer_.size());
      if (self->reading_) self->read();
    });
  }

  // Keeps alive the stream that ws_ refers to. Declared before ws_, so it is destroyed after it.
  std::shared_ptr<Connection> connection_;
  websocket::stream<Stream&> ws_;
  Received received_;
  boost::beast::flat_buffer buffer_;
  FakeHostedService::SocketFrame current_;
  bool writing_ = false;
  bool reading_ = true;
};

}  // namespace

// Handlers capture the state by address: it outlives the thread that runs them.
struct FakeHostedService::State {
  // A null authority means plain HTTP; the TLS context then exists but is not used.
  explicit State(const TestAuthority* authority) : context(asio::ssl::context::tls_server), acceptor(io) {
    if (authority != nullptr) {
      context.use_certificate_chain(asio::buffer(authority->certificate_pem));
      context.use_private_key(asio::buffer(authority->key_pem), asio::ssl::context::pem);
      tls = true;
    }
    acceptor.open(tcp::v4());
    // Port 0 lets the system pick a free port, so several services can run at once. port() reads
    // the choice back from the acceptor.
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
  }

  // Declared first because the acceptor and the sockets in the lists below depend on it and must
  // be destroyed before it.
  asio::io_context io;
  asio::ssl::context context;
  bool tls = false;
  tcp::acceptor acceptor;
  std::thread thread;
  // Connections that may have no pending operation to keep them alive, such as those with a
  // hanging answer. Without this list they would close as soon as their handler returned.
  std::vector<std::shared_ptr<Connection>> held;  // io thread only
  // Weak, so that being listed does not keep a finished connection open.
  std::vector<std::weak_ptr<Connection>> kept;    // io thread only, each once

  // Guards the fields below that are not marked as belonging to the io thread.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::map<std::pair<std::string, std::string>, Handler> prefix_handlers;
  Answer fallback = not_found();
  std::vector<Request> requests;
  bool keep_alive = false;
  std::size_t accepted = 0;
  // Connections whose read failed without close_idle having asked for it, for example because the
  // client closed.
  std::size_t ended = 0;
  std::size_t closing = 0;  // idle connections the service is closing
  std::optional<std::string> socket_path;
  FakeHostedService::SocketScript socket_script;
  std::deque<FakeHostedService::SocketFrame> socket_queue;  // for the next socket
  std::vector<FakeHostedService::SocketMessage> socket_received;
  std::size_t sockets = 0;
  std::size_t pings = 0;
  std::vector<std::function<void()>> held_upgrades;  // io thread only
  std::shared_ptr<SocketSession> socket;             // io thread only

  void accept() {
    acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      // An error, such as a closed acceptor, ends the loop, since the next accept is started only
      // further down.
      if (error) return;
      {
        std::lock_guard lock(mutex);
        // Counted before the TLS handshake, so a client that rejects the certificate is counted as
        // well.
        ++accepted;
      }
      auto connection = std::make_shared<Connection>(std::move(socket));
      if (tls) {
        connection->tls.emplace(connection->socket, context);
        handshake(connection);
      } else {
        read(connection);
      }
      accept();
    });
  }

  void handshake(const std::shared_ptr<Connection>& connection) {
    connection->tls->async_handshake(asio::ssl::stream_base::server,
                                     [this, connection](boost::system::error_code error) {
                                       // After a failed handshake no operation holds the
                                       // connection any more, so it is destroyed and its socket
                                       // closes. It does not count as ended.
                                       if (!error) read(connection);
                                     });
  }

  void read(const std::shared_ptr<Connection>& connection) {
    connection->with_stream([&](auto& stream) {
      http::async_read(stream, connection->buffer, *connection->parser,
                       [this, connection](boost::system::error_code error, std::size_t) {
                         // Cleared before anything else, so that close_idle no longer takes the
                         // connection for a waiting one.
                         connection->idle = false;
                         if (error) return read_failed(connection);
                         connection->request = connection->parser->release();
                         serve(connection);
                       });
    });
  }

  // Tells a read that failed by itself from one that close_idle cancelled. The first kind is
  // counted as ended, the second is closed here.
  void read_failed(const std::shared_ptr<Connection>& connection) {
    if (!connection->closing) {
      {
        std::lock_guard lock(mutex);
        ++ended;
      }
      arrived.notify_all();
      return;
    }
    auto finish = [this, connection] {
      // The shutdown and the timer both call this. The exchange lets just the first of them close
      // the socket and lower the count, which would otherwise wrap below zero.
      if (std::exchange(connection->closing, false)) {
        connection->close();
        std::lock_guard lock(mutex);
        --closing;
      }
      arrived.notify_all();
    };
    if (!connection->tls) return finish();
    // The TLS close goes out at once; the client's answer to it is not
    // waited for long.
    connection->tls->async_shutdown([finish](boost::system::error_code) { finish(); });
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(200));
    // The handler holds the timer, because destroying it would cancel the wait. When it fires
    // first, closing the socket also ends the pending shutdown.
    timer->async_wait([finish, timer](boost::system::error_code) { finish(); });
  }

  // A kept connection whose answer the client may have read before the
  // write's completion marked it idle again.
  bool kept_busy() const {
    for (const auto& entry : kept) {
      auto connection = entry.lock();
      if (connection && !connection->idle && !connection->closing) return true;
    }
    return false;
  }

  // Only marks the waiting connections and cancels their reads. The cancelled read then ends in
  // read_failed, which sees the mark and does the closing.
  void close_idle() {
    for (const auto& entry : kept) {
      auto connection = entry.lock();
      if (!connection || !connection->idle || connection->closing) continue;
      connection->closing = true;
      {
        std::lock_guard lock(mutex);
        ++closing;
      }
      boost::system::error_code ignored;
      connection->socket.cancel(ignored);
    }
  }

  Request record(const http::request<http::string_body>& message) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      std::string name(field.name_string());
      // The inner cast is needed because tolower is undefined for negative values other than EOF.
      // Lowercase names spare tests the client's spelling.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header sent more than once keeps its last value.
      request.headers[name] = std::string(field.value());
    }
    request.body = message.body();
    return request;
  }

  Answer answer_for(const Request& request) {
    // Routes ignore the query: "/a?b=1" gives "/a". Without a question mark find returns npos and
    // substr takes the whole target.
    const std::string path = request.target.substr(0, request.target.find('?'));
    Handler handler;
    Answer otherwise;
    {
      std::lock_guard lock(mutex);
      // Recorded before the handler runs, so a handler that asks for the requests finds its own
      // among them.
      requests.push_back(request);
      if (auto found = handlers.find({request.method, path}); found != handlers.end()) {
        handler = found->second;
      } else {
        std::size_t longest = 0;
        for (const auto& [key, candidate] : prefix_handlers) {
          // With the prefixes "/a" and "/a/b", the path "/a/b/c" takes the second. Two different
          // prefixes of one path differ in length, so there are no ties; starting from 0, >= also
          // admits an empty prefix.
          if (key.first == request.method && path.starts_with(key.second) && key.second.size() >= longest) {
            longest = key.second.size();
            handler = candidate;
          }
        }
      }
      otherwise = fallback;
    }
    arrived.notify_all();
    // Called without the mutex, so a handler may use methods that lock it. It runs on the io
    // thread, so a slow one holds up the other connections.
    return handler ? handler(request) : otherwise;
  }

  // Hands the connection to a websocket when it asks for one on the
  // socket path.
  bool upgrade(const std::shared_ptr<Connection>& connection) {
    if (!websocket::is_upgrade(connection->request)) return false;
    const std::string target(connection->request.target());
    FakeHostedService::SocketScript script;
    {
      std::lock_guard lock(mutex);
      // Returning false lets serve treat the request as an ordinary one, with routes and fallback.
      if (!socket_path || target.substr(0, target.find('?')) != *socket_path) return false;
      // Upgrades are recorded among the ordinary requests, refused ones too, so wait_for_requests
      // counts them.
      requests.push_back(record(connection->request));
      script = socket_script;
    }
    arrived.notify_all();
    if (script.refuse_status) {
      refuse(connection, *script.refuse_status);
      return true;
    }
    auto received = [this](FakeHostedService::SocketMessage message) {
      {
        std::lock_guard lock(mutex);
        socket_received.push_back(std::move(message));
      }
      arrived.notify_all();
    };
    auto accepted = [this] {
      std::lock_guard lock(mutex);
      ++sockets;
      while (!socket_queue.empty()) {
        socket->queue.push_back(std::move(socket_queue.front()));
        socket_queue.pop_front();
      }
    };
    auto pinged = [this] {
      std::lock_guard lock(mutex);
      ++pings;
    };
    connection->with_stream([&](auto& stream) {
      using Stream = std::remove_reference_t<decltype(stream)>;
      auto session = std::make_shared<SocketOver<Stream>>(connection, stream, received, pinged);
      // The newest session replaces the one before it, and is the one that send_on_socket and
      // stop_socket_reading act on.
      socket = session;
      held.push_back(connection);
      auto accept = [session, connection, script, accepted] { session->accept(connection->request, script, accepted); };
      if (script.hold_upgrades) {
        // The client gets no response to its upgrade until release_upgrades runs this.
        held_upgrades.push_back(std::move(accept));
      } else {
        accept();
      }
    });
    return true;
  }

  // Answers an upgrade with `status` and closes the connection.
  void refuse(const std::shared_ptr<Connection>& connection, unsigned status) {
    Answer answer;
    answer.status = status;
    connection->written = head_of(answer, false) + answer.body;
    connection->with_stream([&](auto& stream) {
      asio::async_write(stream, asio::buffer(connection->written),
                        [connection](boost::system::error_code, std::size_t) { connection->close(); });
    });
  }

  void serve(const std::shared_ptr<Connection>& connection) {
    if (upgrade(connection)) return;
    const Answer answer = answer_for(record(connection->request));
    bool again = false;
    {
      std::lock_guard lock(mutex);
      // After a cut answer the client still waits for the missing bytes, so the connection cannot
      // carry another answer.
      again = keep_alive && !answer.break_after;
    }
    if (answer.hang) {
      held.push_back(connection);
      return;
    }
    // The client sees the connection end without a single byte of an answer.
    if (answer.drop) return connection->close();
    // For a body of 10 bytes, a break after 4 sends 4, a break after 50 sends 10, and no break
    // sends 10.
    const std::size_t body_bytes = std::min(answer.body.size(), answer.break_after.value_or(answer.body.size()));
    connection->written = head_of(answer, again) + answer.body.substr(0, body_bytes);
    const bool breaks = answer.break_after.has_value();
    if (answer.hold_open) held.push_back(connection);
    auto done = [this, connection, breaks, again, holds = answer.hold_open](boost::system::error_code error,
                                                                            std::size_t) {
      // Comes before the keep-alive case, so a held connection stays open but reads no further
      // request, even with keep_alive on.
      if (holds && !error) return;
      // A break closes the socket under the stream, with no TLS close.
      if (!error && again) {
        // Request and parser start afresh, but the buffer is left alone, as it may already hold
        // the start of the next request.
        connection->request = {};
        connection->parser = Connection::fresh_parser();
        connection->idle = true;
        if (!std::exchange(connection->listed, true)) kept.push_back(connection);
        return read(connection);
      }
      if (error || breaks || !connection->tls) return connection->close();
      // The TLS close tells the client that the answer ended on purpose. The socket is closed
      // whatever comes of it.
      connection->tls->async_shutdown([connection](boost::system::error_code) { connection->close(); });
    };
    if (answer.paced_piece > 0) {
      // The first write carries the head and one piece of the body. With a head of 60 bytes, a
      // body of 10 and pieces of 4, the writes are 64, 4 and 2 bytes.
      const std::size_t head_bytes = connection->written.size() - body_bytes;
      return write_paced(connection, 0, head_bytes + std::min(answer.paced_piece, body_bytes), answer.paced_piece,
                         answer.pause, std::move(done));
    }
    connection->with_stream([&](auto& stream) { asio::async_write(stream, asio::buffer(connection->written), done); });
  }

  // Writes `written` from `from`: `count` bytes, then `piece` bytes at a
  // time, waiting `pause` after each; `done` follows the last piece.
  template <typename Done>
  void write_paced(const std::shared_ptr<Connection>& connection, std::size_t from, std::size_t count,
                   std::size_t piece, std::chrono::milliseconds pause, Done done) {
    // The last piece may be shorter: at 68 of 70 bytes, a piece of 4 becomes 2.
    const std::size_t size = std::min(count, connection->written.size() - from);
    connection->with_stream([&](auto& stream) {
      asio::async_write(stream, asio::buffer(connection->written.data() + from, size),
                        [this, connection, from, size, piece, pause, done = std::move(done)](
                            boost::system::error_code error, std::size_t) mutable {
                          const std::size_t next = from + size;
                          // An error ends the sequence at once, with no further pause.
                          if (error || next >= connection->written.size()) return done(error, next);
                          auto timer = std::make_shared<asio::steady_timer>(io, pause);
                          // The handler owns the timer and carries done along, so both last until
                          // the next piece is written.
                          timer->async_wait([this, connection, next, piece, pause, timer,
                                             done = std::move(done)](boost::system::error_code) mutable {
                            write_paced(connection, next, piece, piece, pause, std::move(done));
                          });
                        });
    });
  }
};

FakeHostedService::FakeHostedService(const TestAuthority& authority) : state_(std::make_shared<State>(&authority)) {
  // The accept has to be pending before the thread starts, because run() returns as soon as there
  // is no work.
  state_->accept();
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakeHostedService::FakeHostedService() : state_(std::make_shared<State>(nullptr)) {
  state_->accept();
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakeHostedService::~FakeHostedService() {
  asio::post(state_->io, [state = state_.get()] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    for (auto& connection : state->held) connection->close();
    state->held.clear();
    state->held_upgrades.clear();
    state->socket.reset();
  });
  state_->io.stop();
  // Destroying a thread that was not joined would end the program, and no handler may run once the
  // state is gone.
  state_->thread.join();
}

std::uint16_t FakeHostedService::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeHostedService::origin() const {
  // Ends in a slash, so a path is appended without its leading one.
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + "/";
}

void FakeHostedService::answer_everything(Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(answer);
}

void FakeHostedService::answer(std::string method, std::string path, Answer answer) {
  // Stored as a handler that returns the same answer each time, so answer and on share one table
  // and the later call for a method and path wins.
  on(std::move(method), std::move(path), [answer = std::move(answer)](const Request&) { return answer; });
}

void FakeHostedService::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHostedService::on_prefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->prefix_handlers[{std::move(method), std::move(prefix)}] = std::move(handler);
}

void FakeHostedService::serve_socket(std::string path) {
  std::lock_guard lock(state_->mutex);
  state_->socket_path = std::move(path);
}

void FakeHostedService::script_socket(SocketScript script) {
  std::lock_guard lock(state_->mutex);
  state_->socket_script = std::move(script);
}

// Releases the upgrades waiting now. Later ones are held again for as long as the script says so.
void FakeHostedService::release_upgrades() {
  asio::post(state_->io, [state = state_.get()] {
    auto waiting = std::move(state->held_upgrades);
    state->held_upgrades.clear();
    for (auto& accept : waiting) accept();
  });
}

std::size_t FakeHostedService::socket_pings() const {
  std::lock_guard lock(state_->mutex);
  return state_->pings;
}

void FakeHostedService::stop_socket_reading() {
  asio::post(state_->io, [state = state_.get()] {
    // Does nothing when no upgrade has been taken yet.
    if (state->socket) state->socket->stop_reading();
  });
}

void FakeHostedService::send_on_socket(SocketFrame frame) {
  asio::post(state_->io, [state = state_.get(), frame = std::move(frame)]() mutable {
    // Checked on the io thread, where open changes. A frame sent before the socket is open, or
    // after it has closed, waits in socket_queue for the next one accepted.
    if (state->socket && state->socket->open) {
      state->socket->queue.push_back(std::move(frame));
      state->socket->flush();
      return;
    }
    std::lock_guard lock(state->mutex);
    state->socket_queue.push_back(std::move(frame));
  });
}

std::vector<FakeHostedService::SocketMessage> FakeHostedService::socket_messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->socket_received;
}

std::size_t FakeHostedService::sockets_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->sockets;
}

bool FakeHostedService::wait_for_socket_messages(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts from the start of the service, so messages that came before the call count too. False
  // means the time ran out.
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->socket_received.size() >= count; });
}

// Read anew for each answer, so a connection already kept is closed after its next answer once
// this is off.
void FakeHostedService::keep_alive(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->keep_alive = on;
}

std::size_t FakeHostedService::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

// Must not be called from a handler: it waits for work posted to the io thread, which would then
// be waiting for itself.
void FakeHostedService::close_idle() {
  // The client has its answers, but the service may not have marked the
  // connections that carried them idle yet; give it a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::promise<bool> busy;
    asio::post(state_->io, [state = state_.get(), &busy] { busy.set_value(state->kept_busy()); });
    // get() blocks until the posted task has run, so its reference to the local promise stays
    // valid. Past the deadline, the connections that are idle by then are still closed.
    if (!busy.get_future().get() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::promise<void> started;
  asio::post(state_->io, [state = state_.get(), &started] {
    state->close_idle();
    started.set_value();
  });
  // The count must have been raised before the wait below, which would otherwise find 0 and return
  // at once.
  started.get_future().wait();
  std::unique_lock lock(state_->mutex);
  // Gives up after 5 seconds without reporting it.
  state_->arrived.wait_for(lock, std::chrono::seconds(5), [&] { return state_->closing == 0; });
}

std::size_t FakeHostedService::connections_ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

bool FakeHostedService::wait_for_connections_ended(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->ended >= count; });
}

std::vector<FakeHostedService::Request> FakeHostedService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool FakeHostedService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

}  // namespace vz::testing
