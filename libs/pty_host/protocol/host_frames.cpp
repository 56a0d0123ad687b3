/*
 * Turns messages and output chunks into length-prefixed frames and back, and moves those frames
 * over asynchronous byte streams. The encoders build a whole frame in one buffer. FrameDecoder is
 * a state machine without I/O, advanced through buffer and commit or through feed; read_frame and
 * FrameReader drive it from a ByteSource. FrameWriter puts whole frames on a ByteSink one at a
 * time and remembers a failed write. A decoder error or failed write is final, because nothing in
 * the stream marks where another frame starts.
 */
#include "libs/pty_host/protocol/host_frames.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "libs/core/async/async_mutex.hpp"
#include "libs/pty_host/protocol/host_protocol.hpp"

namespace vz::pty {
namespace {

class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vz.pty.stream"; }
  std::string message(int) const override { return "unexpected end of stream"; }
};

// Each byte is widened before its shift, since a uint8_t would promote to signed int and a high
// first byte would not fit. Bytes 0, 0, 1, 2 give 258.
std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint64_t read_be64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
  return value;
}

void append_be32(core::Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The wire image: prefix, kind byte, then the parts of the body in order.
core::Bytes wire_image(std::uint8_t kind, std::size_t body_size, std::initializer_list<core::ByteView> parts) {
  core::Bytes out;
  out.reserve(kFramePrefixBytes + 1 + body_size);
  // The length counts the kind byte and the body but not itself: a 5-byte body announces 6.
  // body_size must equal the summed parts, or the reader loses the frame boundary.
  append_be32(out, static_cast<std::uint32_t>(body_size + 1));
  out.push_back(kind);
  for (core::ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The least a frame body grows by; bodies up to this size are sized once.
constexpr std::size_t kBodyStep = 65'536;

}  // namespace

std::string_view FrameError::code() const {
  switch (kind) {
    case FrameErrorKind::Io:
      return "frame_io";
    case FrameErrorKind::TooLarge:
      return "frame_too_large";
    case FrameErrorKind::Malformed:
      return "frame_malformed";
  }
  // Reached only by a value outside the enumerators, which is reported as an I/O failure.
  return "frame_io";
}

std::string_view FrameError::message() const {
  switch (kind) {
    case FrameErrorKind::Io:
      return "The connection to the terminal host failed.";
    case FrameErrorKind::TooLarge:
      return "A terminal host message was larger than allowed.";
    case FrameErrorKind::Malformed:
      return "A terminal host message was malformed.";
  }
  return "The connection to the terminal host failed.";
}

std::error_code unexpected_end_of_stream() {
  static const StreamCategory category;
  // Categories compare by address, hence the single static instance. The value is 1 because an
  // error_code of 0 tests as success.
  return {1, category};
}

// -- Encoding -------------------------------------------------------------------

std::expected<core::Bytes, FrameError> encode_json_frame(std::string_view text) {
  if (text.size() > kMaxFrameBody) return std::unexpected(FrameError::too_large());
  return wire_image(kFrameKindJson, text.size(), {core::as_bytes(text)});
}

std::expected<core::Bytes, FrameError> encode_data_frame(const core::Uuid& session, std::uint64_t seq,
                                                         core::ByteView bytes) {
  if (bytes.size() > kMaxDataChunk) return std::unexpected(FrameError::too_large());
  std::uint8_t seq_bytes[8];
  // Most significant byte first, as read_be64 expects: a seq of 258 ends in the bytes 1 and 2.
  for (int i = 0; i < 8; ++i) seq_bytes[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  return wire_image(kFrameKindData, kDataFrameHeader + bytes.size(),
                    {core::ByteView(session.bytes()), core::ByteView(seq_bytes), bytes});
}

std::expected<core::Bytes, FrameError> Frame::encode() const {
  if (const auto* json = std::get_if<Json>(&content)) return encode_json_frame(json->text);
  const auto& data = std::get<Data>(content);
  return encode_data_frame(data.session, data.seq, data.bytes);
}

// -- Decoding -------------------------------------------------------------------

FrameDecoder::FrameDecoder(std::size_t max_length) : max_length_(std::min(max_length, kMaxFrameLength)) {
  wanted_ = kFramePrefixBytes;
}

// Returns the unfilled tail of body and grows it only when it is full. A 200,000-byte data body
// read this way is sized 65,536, then 131,072, then 200,000. Growth stops at wanted_, so a
// finished body has no tail to trim.
template <typename Body>
std::span<std::uint8_t> FrameDecoder::body_room(Body& body) {
  if (body.size() == filled_) {
    // Doubles what arrived so far (at least kBodyStep), up to the frame's
    // end: a peer that announces much and sends little costs little.
    const std::size_t step = std::max(kBodyStep, filled_);
    body.resize(filled_ + std::min(step, wanted_ - filled_));
  }
  return {reinterpret_cast<std::uint8_t*>(body.data()) + filled_, body.size() - filled_};
}

std::span<std::uint8_t> FrameDecoder::buffer() {
  switch (stage_) {
    case Stage::Prefix:
      return {prefix_ + filled_, wanted_ - filled_};
    case Stage::Head:
      return {head_ + filled_, wanted_ - filled_};
    case Stage::JsonBody:
      return body_room(text_);
    case Stage::DataBody:
      return body_room(bytes_);
    case Stage::Discard:
      // Each piece of a refused frame overwrites the last, so its length costs no memory.
      return {discard_, std::min(sizeof discard_, wanted_ - filled_)};
    case Stage::Failed:
      return {};
  }
  return {};
}

std::optional<FrameDecoder::Result> FrameDecoder::commit(std::size_t count) {
  if (stage_ == Stage::Failed) return std::unexpected(FrameError::malformed());
  // The clamp keeps filled_ from passing wanted_; the unsigned subtractions of the two rely on
  // that.
  filled_ += std::min(count, wanted_ - filled_);
  if (filled_ < wanted_) return std::nullopt;
  switch (stage_) {
    case Stage::Prefix:
      return after_prefix();
    case Stage::Head:
      return after_head();
    case Stage::JsonBody:
    case Stage::DataBody:
      return finish_frame();
    case Stage::Discard:
      return fail(FrameError::malformed());
    case Stage::Failed:
      break;
  }
  return std::nullopt;
}

std::size_t FrameDecoder::feed(core::ByteView input, std::optional<Result>& out) {
  std::size_t taken = 0;
  out.reset();
  while (taken < input.size() && !out) {
    // A body not yet sized for a reader is appended to: one copy, no fill.
    if ((stage_ == Stage::DataBody && bytes_.size() == filled_) ||
        (stage_ == Stage::JsonBody && text_.size() == filled_)) {
      // Equal sizes mean body_room has left no unfilled room. If it had, appending would put the
      // bytes behind the gap, so that case goes through buffer below.
      const std::size_t count = std::min(wanted_ - filled_, input.size() - taken);
      const std::uint8_t* from = input.data() + taken;
      if (stage_ == Stage::DataBody) {
        bytes_.insert(bytes_.end(), from, from + count);
      } else {
        text_.append(reinterpret_cast<const char*>(from), count);
      }
      taken += count;
      out = commit(count);
      continue;
    }
    std::span<std::uint8_t> room = buffer();
    // Only a failed decoder has no room here; without the break the loop would spin.
    if (room.empty()) break;
    const std::size_t count = std::min(room.size(), input.size() - taken);
    std::memcpy(room.data(), input.data() + taken, count);
    taken += count;
    out = commit(count);
  }
  return taken;
}

std::optional<FrameError> FrameDecoder::end_of_stream() const {
  // Even one byte of a length prefix counts as being inside a frame.
  if (at_frame_start()) return std::nullopt;
  return FrameError::io_error(unexpected_end_of_stream());
}

bool FrameDecoder::at_frame_start() const { return stage_ == Stage::Prefix && filled_ == 0; }

bool FrameDecoder::failed() const { return stage_ == Stage::Failed; }

std::optional<FrameDecoder::Result> FrameDecoder::fail(FrameError error) {
  stage_ = Stage::Failed;
  text_ = {};
  bytes_ = {};
  return std::unexpected(error);
}

std::optional<FrameDecoder::Result> FrameDecoder::after_prefix() {
  length_ = read_be32(prefix_);
  // A frame holds at least its kind byte, and a zero would make length_ - 1 wrap later.
  if (length_ == 0) return fail(FrameError::malformed());
  if (length_ > max_length_) return fail(FrameError::too_large());
  stage_ = Stage::Head;
  filled_ = 0;
  // The head is up to 25 bytes: the kind, plus session id and seq in a data frame. A frame of
  // length 10 asks for 10, so the next frame is not touched.
  wanted_ = std::min<std::size_t>(length_, sizeof head_);
  return std::nullopt;
}

std::optional<FrameDecoder::Result> FrameDecoder::after_head() {
  const std::size_t head = wanted_;
  const std::uint8_t kind = head_[0];
  if (kind == kFrameKindJson) {
    // The head already holds the first bytes of the text; the rest is read
    // straight behind them.
    text_.clear();
    text_.reserve(std::min<std::size_t>(length_ - 1, kBodyStep));
    text_.append(reinterpret_cast<const char*>(head_ + 1), head - 1);
    stage_ = Stage::JsonBody;
    // At length 100 the head brings 24 text bytes and 75 of the 99 remain. At length 10 all 9 are
    // already here.
    filled_ = head - 1;
    wanted_ = length_ - 1;
  } else if (kind == kFrameKindData) {
    // Must precede the subtractions below, which are unsigned and would wrap for a shorter frame.
    if (length_ < kMinDataFrameLength) return fail(FrameError::malformed());
    bytes_.clear();
    bytes_.reserve(std::min<std::size_t>(length_ - kMinDataFrameLength, kBodyStep));
    stage_ = Stage::DataBody;
    filled_ = 0;
    wanted_ = length_ - kMinDataFrameLength;
  } else {
    // Read the frame to its end before refusing it, like any other frame.
    stage_ = Stage::Discard;
    filled_ = 0;
    wanted_ = length_ - head;
  }
  // A frame can end with its head, such as empty JSON text or a data chunk without bytes. No
  // further commit would come for it, so it is finished here.
  if (filled_ < wanted_) return std::nullopt;
  return stage_ == Stage::Discard ? fail(FrameError::malformed()) : finish_frame();
}

std::optional<FrameDecoder::Result> FrameDecoder::finish_frame() {
  Frame frame;
  if (stage_ == Stage::JsonBody) {
    frame.content = Frame::Json{std::move(text_)};
  } else {
    Frame::Data data;
    core::Uuid::ByteArray id{};
    std::memcpy(id.data(), head_ + 1, id.size());
    data.session = core::Uuid(id);
    // head_ holds the kind byte, 16 id bytes, then seq from offset 17.
    data.seq = read_be64(head_ + 1 + id.size());
    data.bytes = std::move(bytes_);
    frame.content = std::move(data);
  }
  // A moved-from string has an unspecified value, so both bodies are reset before the next frame.
  text_ = {};
  bytes_ = {};
  stage_ = Stage::Prefix;
  filled_ = 0;
  wanted_ = kFramePrefixBytes;
  return Result(std::move(frame));
}

// -- Stream I/O -------------------------------------------------------------------

boost::asio::awaitable<std::expected<std::optional<Frame>, FrameError>> read_frame(ByteSource& source,
                                                                                   std::size_t max_length) {
  // A decoder per call is enough: its buffer stops at the frame's end, so no byte of the next
  // frame is read and lost.
  FrameDecoder decoder(max_length);
  for (;;) {
    auto read = co_await source.read_some(decoder.buffer());
    if (!read) co_return std::unexpected(FrameError::io_error(read.error()));
    if (*read == 0) {
      if (auto broken = decoder.end_of_stream()) co_return std::unexpected(*broken);
      co_return std::optional<Frame>();
    }
    if (auto result = decoder.commit(*read)) {
      if (!*result) co_return std::unexpected(result->error());
      co_return std::optional<Frame>(std::move(**result));
    }
  }
}

namespace {

// What one read asks for when nothing is read ahead; a body with at least
// this much still to come is read straight into its frame instead.
constexpr std::size_t kReadAheadBytes = 65'536;
constexpr std::size_t kDirectBodyBytes = 4'096;

}  // namespace

// Keeps a reference to source, which must outlive the reader.
FrameReader::FrameReader(ByteSource& source, std::size_t max_length) : source_(source), decoder_(max_length) {}

boost::asio::awaitable<std::expected<std::optional<Frame>, FrameError>> FrameReader::next() {
  // feed takes nothing once the decoder has failed, so bytes left in ahead_ would keep the loop
  // below running forever. Later calls get Malformed, whatever the first error was.
  if (decoder_.failed()) co_return std::unexpected(FrameError::malformed());
  for (;;) {
    // Kept bytes are used up before another read, which preserves stream order.
    if (start_ < end_) {
      std::optional<FrameDecoder::Result> out;
      start_ += decoder_.feed(core::ByteView(ahead_.data() + start_, end_ - start_), out);
      if (out) {
        if (!*out) co_return std::unexpected(out->error());
        co_return std::optional<Frame>(std::move(**out));
      }
      continue;
    }
    start_ = end_ = 0;
    // This call may already enlarge the body even if the read then goes to ahead_; feed copies
    // into that room afterwards. Prefix and head ask for at most 25 bytes, so they always go
    // through ahead_.
    std::span<std::uint8_t> room = decoder_.buffer();
    const bool into_frame = room.size() >= kDirectBodyBytes;
    if (!into_frame) {
      if (ahead_.size() < kReadAheadBytes) ahead_.resize(kReadAheadBytes);
      room = std::span<std::uint8_t>(ahead_);
    }
    auto read = co_await source_.read_some(room);
    if (!read) co_return std::unexpected(FrameError::io_error(read.error()));
    if (*read == 0) {
      if (auto broken = decoder_.end_of_stream()) co_return std::unexpected(*broken);
      co_return std::optional<Frame>();
    }
    if (!into_frame) {
      end_ = *read;
      continue;
    }
    if (auto result = decoder_.commit(*read)) {
      if (!*result) co_return std::unexpected(result->error());
      co_return std::optional<Frame>(std::move(**result));
    }
  }
}

// lock is held across a whole asynchronous write. failure_mutex guards only brief access to
// failure, so failed can answer while a write is under way.
struct FrameWriter::Impl {
  std::shared_ptr<ByteSink> sink;
  core::AsyncMutex lock;
  mutable std::mutex failure_mutex;
  std::optional<FrameError> failure;  // the first failed write's error

  std::optional<FrameError> failed() const {
    std::lock_guard guard(failure_mutex);
    return failure;
  }

  // With the write lock held.
  boost::asio::awaitable<std::expected<void, FrameError>> write_held(core::ByteView encoded) {
    auto written = co_await sink->write_all(encoded);
    if (written) co_return std::expected<void, FrameError>();
    const FrameError error = FrameError::io_error(written.error());
    {
      // Recorded before the shutdown and under the write lock, so the next writer to get the lock
      // sees it. Writers recheck under that lock, so the first error is not replaced.
      std::lock_guard failure_guard(failure_mutex);
      failure = error;
    }
    sink->shutdown();
    co_return std::unexpected(error);
  }
};

FrameWriter::FrameWriter(std::shared_ptr<ByteSink> sink) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
FrameWriter::~FrameWriter() = default;

bool FrameWriter::failed() const { return impl_->failed().has_value(); }

boost::asio::awaitable<std::expected<void, FrameError>> FrameWriter::write(Frame frame) {
  // Encoding before taking the lock keeps other writers from waiting on it, and a TooLarge frame
  // never reaches the sink.
  auto encoded = frame.encode();
  if (!encoded) co_return std::unexpected(encoded.error());
  std::expected<void, FrameError> written = co_await write_encoded(std::move(*encoded));
  co_return written;
}

boost::asio::awaitable<std::expected<void, FrameError>> FrameWriter::write_encoded(core::Bytes encoded) {
  if (auto failure = impl_->failed()) co_return std::unexpected(*failure);
  auto guard = co_await impl_->lock.lock();
  // The writers queued behind a failed write pass the lock on without
  // writing: after a failure the socket may never report readiness again.
  if (auto failure = impl_->failed()) co_return std::unexpected(*failure);
  // write_held gets only a view; encoded and guard both live in this coroutine until the write
  // ends.
  auto written = co_await impl_->write_held(encoded);
  co_return written;
}

boost::asio::awaitable<bool> FrameWriter::write_encoded_if_free(core::Bytes encoded) {
  // True tells the caller not to retry, not that the bytes were sent; false is kept for a busy
  // lock.
  if (impl_->failed()) co_return true;
  auto guard = impl_->lock.try_lock();
  if (!guard) co_return false;
  // A write may have failed between the first check and try_lock.
  if (impl_->failed()) co_return true;
  auto written = co_await impl_->write_held(encoded);
  (void)written;  // a failure is kept for every later write
  co_return true;
}

}  // namespace vz::pty
