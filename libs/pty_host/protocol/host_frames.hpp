#pragma once

// Frames of the terminal host protocol (layout and ordering rules in
// host_protocol.hpp): the frame value, its encoder, a sans-I/O decoder fed
// bytes, and the asynchronous read and locked write over a byte stream.
//
// The codec keeps no state between frames. After any FrameError the stream
// is out of step and its user closes the connection.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/protocol/host_protocol.hpp"

namespace vz::pty {

struct ClientMessage;
struct HostMessage;

enum class FrameErrorKind : std::uint8_t {
  Io,         // the stream failed, or ended inside a frame
  TooLarge,   // a length above the limit was read, or a frame to write would pass it
  Malformed,  // zero length, unknown kind, short data frame, or a message with no JSON text
};

struct FrameError {
  FrameErrorKind kind = FrameErrorKind::Io;
  std::error_code io;  // the operating system's error, for Io only

  static FrameError io_error(std::error_code error) { return {FrameErrorKind::Io, error}; }
  static FrameError too_large() { return {FrameErrorKind::TooLarge, {}}; }
  static FrameError malformed() { return {FrameErrorKind::Malformed, {}}; }

  std::string_view code() const;
  std::string_view message() const;
  bool operator==(const FrameError&) const = default;
};

// The error of a stream that ended inside a frame.
std::error_code unexpected_end_of_stream();

struct Frame {
  // Kind 1: the text of one message. Empty text is a valid frame (the
  // message reader refuses it).
  struct Json {
    std::string text;
    bool operator==(const Json&) const = default;
  };
  // Kind 2: one chunk of a session's output.
  struct Data {
    core::Uuid session;
    std::uint64_t seq = 0;
    core::Bytes bytes;
    bool operator==(const Data&) const = default;
  };

  std::variant<Json, Data> content;

  // Compact JSON text of a message ({"type","body"}, members in declaration
  // order); Malformed when the message has no JSON form (a path or text that
  // is not valid UTF-8). Checks no size. Defined with the messages.
  static std::expected<Frame, FrameError> json(const ClientMessage& message);
  static std::expected<Frame, FrameError> json(const HostMessage& message);

  // The complete wire image, length prefix included, in one buffer of
  // exactly L + 4 bytes; TooLarge (and nothing produced) past the limit.
  std::expected<core::Bytes, FrameError> encode() const;

  bool operator==(const Frame&) const = default;
};

// Encoders that take views, for callers that hold the bytes elsewhere (the
// host's output pump): the same wire image as Frame::encode.
std::expected<core::Bytes, FrameError> encode_json_frame(std::string_view text);
std::expected<core::Bytes, FrameError> encode_data_frame(const core::Uuid& session, std::uint64_t seq,
                                                         core::ByteView bytes);

// Sans-I/O frame reader. The driver asks where the next bytes go
// (`buffer`), fills some of them and says how many (`commit`); the decoder
// never asks for a byte past the end of the current frame, so a driver that
// reads exactly into `buffer` leaves the stream at a frame boundary.
// Output bytes land in their final buffer directly; the length is checked
// before anything is reserved, and the buffer grows with the bytes that
// arrive, never ahead of them to the announced length. After an error the
// decoder stays failed. One decoder per stream; not shared between threads.
class FrameDecoder {
 public:
  using Result = std::expected<Frame, FrameError>;

  // Frames longer than `max_length` (never more than the protocol's limit)
  // are refused as TooLarge when their length prefix is read.
  explicit FrameDecoder(std::size_t max_length = kMaxFrameLength);

  // Room for the next bytes of the stream: never empty until a frame is
  // complete or the decoder has failed. Valid until the next call.
  std::span<std::uint8_t> buffer();
  // `count` bytes of `buffer()` were filled. A frame when one is complete,
  // an error when the stream is broken, nothing while more is needed.
  std::optional<Result> commit(std::size_t count);
  // Copies from `input` up to the end of one frame; returns how many bytes
  // it took. `out` receives the frame or error when one is complete.
  std::size_t feed(core::ByteView input, std::optional<Result>& out);
  // The stream has ended: nothing when that happened between frames (a
  // clean close), else Io with `unexpected_end_of_stream()`.
  std::optional<FrameError> end_of_stream() const;

  bool at_frame_start() const;
  bool failed() const;

 private:
  enum class Stage : std::uint8_t { Prefix, Head, JsonBody, DataBody, Discard, Failed };

  std::optional<Result> fail(FrameError error);
  std::optional<Result> after_prefix();
  std::optional<Result> after_head();
  std::optional<Result> finish_frame();

  // Room for the body of the current frame: more of it only once what was
  // handed out is filled.
  template <typename Body>
  std::span<std::uint8_t> body_room(Body& body);

  std::size_t max_length_;
  Stage stage_ = Stage::Prefix;
  std::uint8_t prefix_[4] = {};
  std::uint8_t head_[1 + 24] = {};
  std::uint8_t discard_[4096] = {};
  std::size_t filled_ = 0;  // bytes of the current stage
  std::size_t wanted_ = 0;  // size of the current stage
  std::uint32_t length_ = 0;
  std::string text_;
  core::Bytes bytes_;
};

// The read half of a connection.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte into `into` (not empty); 0 means end of stream.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> into) = 0;
};

// The write half of a connection.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes every byte, repeating partial writes, and flushes.
  virtual boost::asio::awaitable<std::expected<void, std::error_code>> write_all(core::ByteView bytes) = 0;
  // Ends the connection in both directions; pending reads and writes end.
  virtual void shutdown() = 0;
};

// Reads exactly one frame: nullopt when the peer closed the connection
// before the first byte of a length prefix; TooLarge for a frame longer than
// `max_length`. One reading task per source; the caller may race it with a
// deadline and then must close the stream.
boost::asio::awaitable<std::expected<std::optional<Frame>, FrameError>> read_frame(
    ByteSource& source, std::size_t max_length = kMaxFrameLength);

// Frames read one after another from one source, for a connection's one
// reading task. What a read brings past the current frame is kept for the
// next, so a burst of small frames costs one read instead of three a
// frame; the rest of a large body is read straight into the frame. The
// results are read_frame's. After a failure (or a cancelled read) the
// stream is out of step: the caller must close it.
class FrameReader {
 public:
  explicit FrameReader(ByteSource& source, std::size_t max_length = kMaxFrameLength);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  boost::asio::awaitable<std::expected<std::optional<Frame>, FrameError>> next();

  // Bytes read and not yet part of a frame.
  std::size_t read_ahead() const { return end_ - start_; }

 private:
  ByteSource& source_;
  FrameDecoder decoder_;
  core::Bytes ahead_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// The write side of one connection, shared by every task that answers on
// it: each frame is written whole and flushed under the connection's write
// lock, so frames never interleave. Thread-safe; the destructor ends
// writers still waiting for the lock (they see operation_aborted).
//
// A failed write leaves the stream out of step: the writer shuts the
// connection down, and every writer queued behind it and every later one
// fails with the same error without touching the stream again.
class FrameWriter {
 public:
  explicit FrameWriter(std::shared_ptr<ByteSink> sink);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Encodes and writes one frame; TooLarge leaves the connection untouched.
  boost::asio::awaitable<std::expected<void, FrameError>> write(Frame frame);
  // Writes the bytes of one already encoded frame.
  boost::asio::awaitable<std::expected<void, FrameError>> write_encoded(core::Bytes encoded);
  // The same, only when no other frame holds the connection: false, with
  // `encoded` left as it was, while another write is under way. Otherwise
  // true once the frame is written (or the connection has failed); it
  // waits only for a socket that does not take the frame at once.
  boost::asio::awaitable<bool> write_encoded_if_free(core::Bytes encoded);
  // Whether a write failed (the connection is then shut down).
  bool failed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::pty
