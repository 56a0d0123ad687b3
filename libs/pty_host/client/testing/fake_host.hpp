#pragma once

// A scripted terminal host for tests: it writes the host files of a data
// folder, listens on the folder's real Unix socket, greets clients and
// answers their requests the way a test tells it to, and sends whatever
// frames a test wants on a client's stream connection. It checks nothing
// beyond the token, so tests can make it misbehave: stay silent, answer
// late, answer with the wrong kind, send broken frames or flood a stream.
//
// Runs on the executor given to `start`; every method may be called from
// any thread. `stop` (or the destructor) ends every connection.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/text/bytes.hpp"
#include "libs/pty_host/host_files.hpp"
#include "libs/pty_host/protocol/host_frames.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"

namespace vz::pty::testing {

// How the host answers a hello.
enum class HelloAnswer : std::uint8_t {
  Normal,     // hello_ok
  Silent,     // nothing, the connection stays open
  Close,      // closes the connection
  Major2,     // a hello_ok of protocol major 2
  Minor7,     // a hello_ok of major 1 and minor 7
  Garbage,    // a JSON frame that is not a message
  DataFrame,  // a binary frame
};

// What the host does with one request.
struct Answer {
  struct Reply {
    Outcome outcome;
  };
  struct Silence {};  // answer later with `respond`, or never
  struct RawBytes {
    core::Bytes bytes;  // written as they are: a broken or foreign frame
  };
  std::variant<Reply, Silence, RawBytes> action;

  static Answer reply(Reply value) { return {std::move(value)}; }
  static Answer ok(pty::Reply reply) { return {Reply{Outcome(std::move(reply))}}; }
  static Answer error(HostError error) { return {Reply{Outcome(std::unexpected(std::move(error)))}}; }
  static Answer silence() { return {Silence{}}; }
  static Answer raw(core::Bytes bytes) { return {RawBytes{std::move(bytes)}}; }
};

// The reply a well-behaved host gives to `call` when it holds no sessions.
Answer default_answer(const Call& call, std::int32_t pid);

class FakeHost {
 public:
  struct Options {
    std::int32_t pid = 0;  // the pid announced and recorded; 0 means this process
    std::optional<std::uint16_t> hook_port{};
    std::string boot_id{};  // empty: this boot
    std::optional<std::string> launch_nonce{};
    bool write_record = true;  // host.json
    HelloAnswer control_hello = HelloAnswer::Normal;
    HelloAnswer stream_hello = HelloAnswer::Normal;
  };
  using Responder = std::function<Answer(const Request&)>;

  // Makes the folder private, writes host.token (and host.json), binds its
  // socket and starts accepting.
  static HostIoResult<std::shared_ptr<FakeHost>> start(boost::asio::any_io_executor executor,
                                                       std::filesystem::path data_dir, Options options);
  ~FakeHost();

  // Replaces how requests are answered (default: `default_answer`).
  void set_responder(Responder responder);
  // Answers request `id` of the newest control connection now.
  void respond(std::uint64_t id, Outcome outcome);
  // Frames and bytes on the newest stream connection, in call order.
  void send_stream(Frame frame);
  void send_stream_event(Event event);
  void send_stream_bytes(core::Bytes bytes);
  // Bytes on the newest control connection.
  void send_control_bytes(core::Bytes bytes);
  // Closes every connection (the host seems to have died) and stops
  // accepting; removes nothing.
  void stop();

  std::vector<Request> requests() const;
  std::size_t accepted() const;
  std::size_t stream_connections() const;
  // Bytes waiting to be written to streams (a stream reader that stopped
  // reading leaves them here).
  std::size_t unsent_stream_frames() const;
  std::int32_t pid() const;
  // False once `stop` has closed the listening socket (on the executor).
  bool listening() const;

  struct State;

 private:
  explicit FakeHost(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vz::pty::testing
