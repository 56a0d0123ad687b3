#pragma once

// A stand-in of a hosted service for tests: HTTP/1.1 on 127.0.0.1 at an
// ephemeral port, over TLS with a certificate of a throw-away test
// authority (test_authority.hpp), so clients reach it with their real TLS
// checks on and the authority added to their trust, or in the clear for
// clients that allow plain HTTP to this machine (the telemetry ingest).
//
// Each test scripts the answers it needs, per method and path: the status,
// header lines written exactly as given (repeats and all), the body, a body
// that breaks off after some bytes, or an answer that never comes. Every
// request is recorded. A path nobody scripted gets the answer for every
// other path (`answer_everything`), by default 404 with a JSON body.
// Later tests add their own endpoints the same way.
//
// One path may also take websocket upgrades (`serve_socket`): the socket
// is served over the same TLS, is sent the frames and closes queued for
// it, and keeps what the client sends. A script (`script_socket`) refuses
// upgrades with a status, picks the protocol the answer selects, or has
// the socket stop reading, so that it answers no ping and takes nothing
// more.
//
// The service runs its own thread; the constructor returns once it
// listens, the destructor closes every connection and joins the thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_authority.hpp"

namespace vz::testing {

class FakeHostedService {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  struct Answer {
    unsigned status = 200;
    // Written as given, in order, after the status line.
    std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
    std::string body = "{}";
    // Adds "content-length" with the body's size.
    bool declare_length = true;
    // Closes the connection, without TLS close, after this many body bytes.
    std::optional<std::size_t> break_after = std::nullopt;
    // Never answers; the connection stays open until the service stops.
    bool hang = false;
    // Reads the request, then closes the connection without a word (no
    // answer and no TLS close), as a service that went away under it.
    bool drop = false;
    // Writes the answer, then keeps the connection open until the service
    // stops (a stream the server holds).
    bool hold_open = false;
    // A slow stream: the body goes out this many bytes at a time, with
    // `pause` after each piece (0: all at once).
    std::size_t paced_piece = 0;
    std::chrono::milliseconds pause{0};
  };
  using Handler = std::function<Answer(const Request&)>;

  // Over TLS with the authority's server certificate.
  explicit FakeHostedService(const TestAuthority& authority);
  // In the clear.
  FakeHostedService();
  ~FakeHostedService();
  FakeHostedService(const FakeHostedService&) = delete;
  FakeHostedService& operator=(const FakeHostedService&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>/" ("http://" in the clear): the service's origin.
  std::string origin() const;

  // Scripts the answer of `method` on `path` (the target without query).
  void answer(std::string method, std::string path, Answer answer);
  void on(std::string method, std::string path, Handler handler);
  // Handles `method` on every path that starts with `prefix` and that no
  // exact script names; the longest prefix wins.
  void on_prefix(std::string method, std::string prefix, Handler handler);
  // The answer of every request no script names.
  void answer_everything(Answer answer);
  // Keeps connections open for the next request (off: each answer closes
  // its connection); answers that break off still close.
  void keep_alive(bool on);
  // How many connections were accepted.
  std::size_t connections() const;
  // Closes, with a TLS close, every kept connection now waiting for its
  // next request, as a service ending idle connections.
  void close_idle();
  // How many connections their clients ended (closed while the service
  // waited for a request), and a wait until `count` are.
  std::size_t connections_ended() const;
  bool wait_for_connections_ended(std::size_t count, std::chrono::milliseconds timeout) const;

  // A frame for the socket: a text or binary message, a ping carrying
  // `data`, or a close with its code.
  struct SocketFrame {
    // CloseWithoutCode: a Close frame with no status at all.
    enum class Kind : std::uint8_t { Text, Binary, Close, CloseWithoutCode, Ping };
    Kind kind = Kind::Text;
    std::string data = {};
    std::uint16_t close_code = 1000;
  };
  struct SocketMessage {
    bool binary = false;
    std::string data;
  };
  // Takes websocket upgrades on `path` (the target without query); the
  // upgrade request is recorded like any other.
  void serve_socket(std::string path);
  struct SocketScript {
    // Answers upgrades with this status instead of switching protocols.
    std::optional<unsigned> refuse_status = std::nullopt;
    // The protocol the accepting answer selects; none: no protocol header.
    std::optional<std::string> protocol = std::nullopt;
    // The next socket reads nothing at all (silent, pongs included).
    bool silent = false;
    // Upgrades wait, unanswered, until `release_upgrades`.
    bool hold_upgrades = false;
  };
  void script_socket(SocketScript script);
  // Answers the upgrades held so far, as the script said when they came.
  void release_upgrades();
  // The open socket reads no more after the message it is reading now.
  void stop_socket_reading();
  // Pings that sockets read from their clients.
  std::size_t socket_pings() const;
  // Sends `frame` on the open socket, or on the next one to open.
  void send_on_socket(SocketFrame frame);
  // What clients sent on sockets, in order; how many were accepted.
  std::vector<SocketMessage> socket_messages() const;
  std::size_t sockets_accepted() const;
  bool wait_for_socket_messages(std::size_t count, std::chrono::milliseconds timeout) const;

  std::vector<Request> requests() const;
  // Waits until `count` requests arrived, at most `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vz::testing
