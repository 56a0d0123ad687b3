/*
 * Pins down the byte layout of frames and the behaviour of the code that encodes, decodes, reads
 * and writes them. Small builders make frames and raw bytes, and in-memory sources and a sink take
 * the place of a socket: they cut the bytes into chosen pieces, fail at a chosen read, or record
 * how much room a reader offered. The decoder is fed directly, while read_frame, FrameReader and
 * FrameWriter run as coroutines over those sources and sinks. The parameterised tests run once per
 * Reading value, so both ways of reading must give the same frames and the same errors from the
 * same bytes.
 */
#include "libs/pty_host/protocol/host_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/text/encoding.hpp"
#include "libs/pty_host/protocol/host_protocol.hpp"
#include "libs/pty_host/protocol/host_test_values.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::pty {
namespace {

using vz::testing::error_of;

using vz::testing::run_to_completion;

// The fixture is a list of name and hex pairs split by white space. A name without hex at the end
// is dropped, a repeated name keeps its last bytes, and hex that does not decode throws from
// value().
std::map<std::string, core::Bytes> golden_frames() {
  std::map<std::string, core::Bytes> out;
  std::istringstream lines(vz::testing::read_file(vz::testing::fixture_path("pty_host/frames.golden")));
  for (std::string name, hex; lines >> name >> hex;) out[name] = core::hex_decode(hex).value();
  return out;
}

Frame json_frame(std::string text) { return Frame{Frame::Json{std::move(text)}}; }
// The id is the same for each call, so two frames built from the same seq and bytes compare equal.
Frame data_frame(std::uint64_t seq, std::string bytes) {
  return Frame{Frame::Data{testing::sample_id(), seq, core::to_bytes(bytes)}};
}

core::Bytes concat(std::initializer_list<Frame> frames) {
  core::Bytes out;
  for (const Frame& frame : frames) {
    auto bytes = frame.encode().value();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// The length is written big-endian and is not checked against `rest`, which lets a test announce
// more than it sends: 4,194,304 becomes the bytes 0, 64, 0, 0.
core::Bytes prefix(std::uint32_t length, std::initializer_list<std::uint8_t> rest = {}) {
  core::Bytes out = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                     static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), rest);
  return out;
}

// A stream held in memory, handed out in pieces of at most `piece` bytes,
// that can fail at one chosen read.
class ScriptedSource final : public ByteSource {
 public:
  // `fail_at_read` counts from zero, so 0 fails the very first read.
  ScriptedSource(core::Bytes bytes, std::size_t piece, std::optional<std::size_t> fail_at_read = std::nullopt)
      : bytes_(std::move(bytes)), piece_(piece), fail_at_read_(fail_at_read) {}

  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> into) override {
    // A failed read is not counted, so reads_ stays at the chosen number and later reads fail too.
    if (fail_at_read_ && reads_ == *fail_at_read_) {
      co_return std::unexpected(std::make_error_code(std::errc::connection_reset));
    }
    ++reads_;
    // A count of zero is how the end of the stream is reported. With 7 bytes left, a piece of 5
    // and room for 100, three calls give 5, 2 and 0, and all three add to reads_.
    const std::size_t count = std::min({into.size(), piece_, bytes_.size() - position_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), count, into.begin());
    position_ += count;
    co_return count;
  }

  std::size_t reads() const { return reads_; }

 private:
  core::Bytes bytes_;
  std::size_t piece_;
  std::optional<std::size_t> fail_at_read_;
  std::size_t reads_ = 0;
  std::size_t position_ = 0;
};

// Every frame until the stream ends, and how it ended.
struct ReadAll {
  std::vector<Frame> frames;
  std::optional<FrameError> error;  // none: a clean close
};

// Frame by frame (read_frame), or through one FrameReader.
enum class Reading { PerFrame, Buffered };

// One FrameReader serves the whole loop because it may hold bytes read ahead of the current frame;
// a new one per frame would lose them. Frames read before an error stay in the result.
ReadAll read_all(ByteSource& source, Reading reading = Reading::PerFrame) {
  ReadAll out;
  FrameReader reader(source);
  for (;;) {
    auto next = run_to_completion(reading == Reading::PerFrame ? read_frame(source) : reader.next());
    if (!next) {
      out.error = next.error();
      return out;
    }
    // An empty optional inside a successful read is the clean end of the stream, as opposed to the
    // error handled above.
    if (!*next) return out;
    out.frames.push_back(std::move(**next));
  }
}

// Feeds once only: the result is empty if the bytes stop short of a frame's end, and bytes after
// the first frame are left to the caller, who can tell from `taken` where they begin.
std::optional<FrameDecoder::Result> feed_all(FrameDecoder& decoder, const core::Bytes& bytes,
                                             std::size_t* taken = nullptr) {
  std::optional<FrameDecoder::Result> out;
  const std::size_t used = decoder.feed(bytes, out);
  if (taken != nullptr) *taken = used;
  return out;
}

TEST(HostFramesGolden, EncodeAndDecodeTheFixtureBytes) {
  const auto golden = golden_frames();
  const std::pair<const char*, Frame> cases[] = {
      {"json_resync", Frame::json(HostMessage{Event{ResyncEvent{testing::sample_id()}}}).value()},
      {"json_empty", json_frame("")},
      {"data_seq1", data_frame(1, "hi")},
      {"data_empty", Frame{Frame::Data{testing::other_id(), 0x0102030405060708ull, {}}}},
  };
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    // Stops here if the fixture lacks the name, as at() below would throw.
    ASSERT_TRUE(golden.contains(name));
    EXPECT_EQ(frame.encode().value(), golden.at(name));
    FrameDecoder decoder;
    std::size_t taken = 0;
    auto decoded = feed_all(decoder, golden.at(name), &taken);
    ASSERT_TRUE(decoded && *decoded);
    EXPECT_EQ(**decoded, frame);
    EXPECT_EQ(taken, golden.at(name).size());
  }
  // seq and L are big-endian: seq 1 is 00..01 at offsets 21 to 28.
  const core::Bytes& seq1 = golden.at("data_seq1");
  // Offset 21 is 4 bytes of length, 1 of kind and 16 of id; the 8 bytes of seq then run up to the
  // first output byte at 29.
  EXPECT_EQ(core::Bytes(seq1.begin() + 21, seq1.begin() + 29), (core::Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(HostFramesLimits, EncodingStopsAtTheFrameLimit) {
  // The length counts the kind byte but not itself, so an empty JSON text has length 1 and
  // kMaxFrameBody is one less than kMaxFrameLength.
  EXPECT_EQ(json_frame("").encode().value(), prefix(1, {1}));
  auto largest_json = json_frame(std::string(kMaxFrameBody, 'x')).encode();
  ASSERT_TRUE(largest_json);
  EXPECT_EQ(largest_json->size(), kMaxFrameLength + 4);
  EXPECT_EQ(core::Bytes(largest_json->begin(), largest_json->begin() + 4), prefix(4'194'304));
  EXPECT_EQ(error_of(json_frame(std::string(kMaxFrameBody + 1, 'x')).encode()), FrameError::too_large());

  // A data frame spends 25 bytes on kind, id and seq, so the largest chunk is 4,194,304 - 25 =
  // 4,194,279 bytes.
  EXPECT_TRUE(data_frame(1, std::string(4'194'279, 'x')).encode());
  EXPECT_EQ(error_of(data_frame(1, std::string(4'194'280, 'x')).encode()), FrameError::too_large());
  EXPECT_EQ(error_of(encode_data_frame(testing::sample_id(), 1, core::Bytes(4'194'280))), FrameError::too_large());
}

TEST(HostFramesLimits, DecodingChecksTheLengthBeforeTheBody) {
  // 4,194,304 is the largest length: the whole frame is read.
  core::Bytes largest = prefix(4'194'304, {1});
  // The kind byte is already in place and counts towards the length, so the fill adds 4,194,303
  // bytes of text, which is kMaxFrameBody.
  largest.resize(4 + 4'194'304, 'x');
  FrameDecoder decoder;
  auto decoded = feed_all(decoder, largest);
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ(std::get<Frame::Json>((*decoded)->content).text.size(), kMaxFrameBody);

  // One more is refused after the prefix, before a body byte is taken.
  FrameDecoder too_large;
  std::size_t taken = 0;
  // Three bytes follow the prefix, so a `taken` of 4 shows that the length alone caused the
  // refusal.
  core::Bytes oversized = prefix(4'194'305, {1, 'x', 'x'});
  auto refused = feed_all(too_large, oversized, &taken);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), FrameError::too_large());
  EXPECT_EQ(taken, 4u);
  EXPECT_TRUE(too_large.failed());
  EXPECT_TRUE(too_large.buffer().empty());
}

// A source that remembers the most room a reader asked it to fill.
class MeasuringSource final : public ByteSource {
 public:
  explicit MeasuringSource(core::Bytes bytes) : bytes_(std::move(bytes)) {}

  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> into) override {
    // Noted before the copy, so room offered for bytes that never come counts as well.
    largest_room_ = std::max(largest_room_, into.size());
    const std::size_t count = std::min(into.size(), bytes_.size() - position_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), count, into.begin());
    position_ += count;
    co_return count;
  }
  std::size_t largest_room() const { return largest_room_; }

 private:
  core::Bytes bytes_;
  std::size_t position_ = 0;
  std::size_t largest_room_ = 0;
};

// A frame's buffer grows with what arrives: a peer that announces the
// largest frame and sends a few bytes gets no 4 MiB buffer, while frames
// that do arrive whole still decode, whatever their size.
TEST(HostFramesLimits, BuffersGrowWithTheBytesThatArriveNotWithTheAnnouncedLength) {
  // Both kinds are tried because JSON text is held in a string and a data chunk in a byte vector.
  for (std::uint8_t kind : {kFrameKindJson, kFrameKindData}) {
    SCOPED_TRACE(static_cast<int>(kind));
    core::Bytes announced = prefix(4'194'304, {kind});
    // Only 105 bytes exist in all, against the 4,194,308 that the prefix promises.
    announced.resize(announced.size() + 100, 'x');
    MeasuringSource source(announced);
    auto read = run_to_completion(read_frame(source));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), FrameError::io_error(unexpected_end_of_stream()));
    EXPECT_LE(source.largest_room(), 65'536u);
  }
  // The sizes sit on both sides of 65,536, the most room allowed before more bytes have arrived,
  // and end at the largest data chunk.
  for (std::size_t size : {0u, 1u, 65'535u, 65'536u, 65'537u, 1'000'000u, 4'194'279u}) {
    SCOPED_TRACE(size);
    std::string text(size, 'a');
    // Marks every 997th byte with a letter from 'b' to 'u', never the filler 'a', so that a block
    // copied to the wrong place while a buffer grows would break the comparison.
    for (std::size_t i = 0; i < size; i += 997) text[i] = static_cast<char>('b' + i % 20);
    const Frame frames[] = {json_frame(text), data_frame(7, text)};
    for (const Frame& frame : frames) {
      MeasuringSource source(frame.encode().value());
      auto read = run_to_completion(read_frame(source));
      ASSERT_TRUE(read && *read);
      EXPECT_EQ(**read, frame);
      // Never more than double what already arrived.
      EXPECT_LE(source.largest_room(), std::max<std::size_t>(65'536, size));
    }
  }
}

// Below the protocol's limit a reader may set its own, checked at the
// length prefix as the protocol's is.
TEST(HostFramesLimits, AReaderMayBoundFramesBelowTheProtocolLimit) {
  // The reader's own limit counts the kind byte too: 8191 bytes of text make a length of exactly
  // 8192, and one byte more is refused.
  core::Bytes fits = json_frame(std::string(8191, 'h')).encode().value();
  ScriptedSource small(fits, 1000);
  auto read = run_to_completion(read_frame(small, 8192));
  ASSERT_TRUE(read && *read);

  core::Bytes over = json_frame(std::string(8192, 'h')).encode().value();
  MeasuringSource large(over);
  auto refused = run_to_completion(read_frame(large, 8192));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError::too_large());
  // Room for the prefix at most was offered, so no body byte was asked for.
  EXPECT_LE(large.largest_room(), kFramePrefixBytes);
}

TEST(HostFramesDecoder, FrameEdgesDecodeOrFailAsTheyShould) {
  struct Case {
    const char* what;
    core::Bytes bytes;
    std::optional<Frame> frame;  // none: Malformed
  };
  core::Bytes chunk_25 = prefix(25, {2});
  // 25 is the shortest valid data frame: kind, 16 bytes of id and 8 of seq, all zero after the
  // kind. A length of 24 cuts off the last byte of seq.
  chunk_25.resize(4 + 25, 0);
  core::Bytes chunk_24 = prefix(24, {2});
  chunk_24.resize(4 + 24, 0);
  core::Bytes kind_3 = prefix(40, {3});
  kind_3.resize(4 + 40, 0);
  const Case cases[] = {
      {"zero length", prefix(0), std::nullopt},
      {"empty JSON text", prefix(1, {1}), json_frame("")},
      {"data chunk without bytes", chunk_25, Frame{Frame::Data{core::Uuid(), 0, {}}}},
      {"data frame one byte short", chunk_24, std::nullopt},
      {"kind 0", prefix(1, {0}), std::nullopt},
      {"kind 3 with a body", kind_3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameDecoder decoder;
    std::size_t taken = 0;
    auto result = feed_all(decoder, c.bytes, &taken);
    ASSERT_TRUE(result);
    // A refused frame is taken to its end here as well; for kind 3 that is all 44 bytes.
    EXPECT_EQ(taken, c.bytes.size());
    if (c.frame) {
      ASSERT_TRUE(*result);
      EXPECT_EQ(**result, *c.frame);
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error(), FrameError::malformed());
    }
  }
}

TEST(HostFramesDecoder, NeverTakesABytePastTheFrame) {
  const core::Bytes stream = concat({data_frame(7, "abc"), json_frame("{}")});
  FrameDecoder decoder;
  std::size_t taken = 0;
  auto first = feed_all(decoder, stream, &taken);
  ASSERT_TRUE(first && *first);
  // The 7-byte JSON frame behind the first frame was offered in the same call and must stay
  // untaken.
  EXPECT_EQ(taken, 4u + 25 + 3);
  EXPECT_TRUE(decoder.at_frame_start());
}

class HostFramesRead : public ::testing::TestWithParam<Reading> {};

TEST_P(HostFramesRead, AnyPieceSizeGivesTheSameFrames) {
  const std::vector<Frame> frames = {json_frame(R"({"type":"hello"})"), data_frame(1, "output"), json_frame(""),
                                     data_frame(2, "")};
  const core::Bytes stream = concat({frames[0], frames[1], frames[2], frames[3]});
  // Runs from single bytes, where even the length prefix arrives in four reads, to the whole
  // stream in one read.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    ScriptedSource source(stream, piece);
    ReadAll result = read_all(source, GetParam());
    EXPECT_EQ(result.frames, frames);
    EXPECT_FALSE(result.error);
  }
  // A body larger than what one read asks for, between small frames.
  const std::vector<Frame> mixed = {data_frame(1, "a"), data_frame(2, std::string(100'000, 'z')), json_frame("{}")};
  const core::Bytes long_stream = concat({mixed[0], mixed[1], mixed[2]});
  // Pieces of 7 and 4095 do not line up with the frame edges, and the 100,000-byte body needs at
  // least two reads at 65,536.
  for (std::size_t piece : {std::size_t{7}, std::size_t{4095}, std::size_t{65'536}, long_stream.size()}) {
    SCOPED_TRACE(piece);
    ScriptedSource source(long_stream, piece);
    ReadAll result = read_all(source, GetParam());
    EXPECT_EQ(result.frames, mixed);
    EXPECT_FALSE(result.error);
  }
}

TEST_P(HostFramesRead, EndOfStreamIsCleanOnlyBeforeALengthPrefix) {
  const Frame first = data_frame(1, "ab");
  const Frame second = json_frame("{}");
  const core::Bytes stream = concat({first, second});
  const std::size_t boundary = first.encode()->size();
  // The frames are 31 and 7 bytes long, so only cuts at 0, 31 and 38 end cleanly. Cuts at 32 to 34
  // fall inside the second prefix, and later ones inside or just before its body.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    ScriptedSource source(core::Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)), 64);
    ReadAll result = read_all(source, GetParam());
    // Whole frames ahead of the cut are still delivered: none up to 30, one from 31 to 37, two at
    // 38.
    EXPECT_EQ(result.frames.size(), cut >= stream.size() ? 2u : cut >= boundary ? 1u : 0u);
    if (cut == 0 || cut == boundary || cut == stream.size()) {
      EXPECT_FALSE(result.error);
    } else {
      // Inside a prefix (1 to 3 bytes) as much as inside a body: broken.
      ASSERT_TRUE(result.error);
      EXPECT_EQ(*result.error, FrameError::io_error(unexpected_end_of_stream()));
    }
  }
}

TEST_P(HostFramesRead, AReadErrorAtAnyStepIsAnIoError) {
  const core::Bytes stream = concat({data_frame(3, "a longer chunk of output")});
  ScriptedSource clean(stream, 5);
  // The clean run counts how many reads the stream takes, including the one that finds the end;
  // the loop then fails each of them in turn. The last step shows that an error between two frames
  // is not mistaken for a clean close.
  ASSERT_EQ(read_all(clean, GetParam()).frames.size(), 1u);
  ASSERT_GT(clean.reads(), 3u);
  for (std::size_t step = 0; step < clean.reads(); ++step) {
    SCOPED_TRACE(step);
    ScriptedSource source(stream, 5, step);
    ReadAll result = read_all(source, GetParam());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, FrameError::io_error(std::make_error_code(std::errc::connection_reset)));
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, HostFramesRead, ::testing::Values(Reading::PerFrame, Reading::Buffered),
                         [](const auto& info) { return info.param == Reading::PerFrame ? "PerFrame" : "Buffered"; });

// What the reader is for: a burst of small frames costs one read, and a large
// body is read straight into its frame rather than through the read-ahead.
TEST(HostFramesReader, ReadsABurstAtOnceAndALargeBodyInFewReads) {
  std::vector<Frame> burst;
  for (std::uint64_t seq = 1; seq <= 40; ++seq) burst.push_back(data_frame(seq, "x"));
  core::Bytes stream;
  for (const Frame& frame : burst) {
    const auto bytes = frame.encode().value();
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  // The source would hand over everything in one read, so the count depends on the reader alone.
  // The burst is 40 frames of 30 bytes, 1200 in all.
  ScriptedSource small(stream, stream.size());
  ReadAll buffered = read_all(small, Reading::Buffered);
  EXPECT_EQ(buffered.frames, burst);
  EXPECT_EQ(small.reads(), 2u);  // the burst, then the end

  const Frame large = data_frame(7, std::string(1'000'000, 'q'));
  ScriptedSource big(concat({large}), 1 << 20);
  ReadAll whole = read_all(big, Reading::Buffered);
  ASSERT_EQ(whole.frames.size(), 1u);
  EXPECT_EQ(whole.frames[0], large);
  // The source allows 1,048,576 bytes per read, more than the whole frame, so the reader's own
  // room sets the count. Going through a fixed 64 KiB buffer would take 16 reads.
  EXPECT_LE(big.reads(), 8u);
}

TEST(HostFramesReader, AFailedReaderStaysFailed) {
  core::Bytes stream = prefix(0);
  const auto after = concat({json_frame("{}")});
  // A good frame directly follows the broken one, and both can arrive in one read; the second
  // next() must repeat the error rather than return that frame.
  stream.insert(stream.end(), after.begin(), after.end());
  ScriptedSource source(stream, stream.size());
  FrameReader reader(source);
  auto first = run_to_completion(reader.next());
  ASSERT_FALSE(first);
  auto second = run_to_completion(reader.next());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), FrameError::malformed());
}

TEST(HostFramesRead, ABrokenDecoderStaysBroken) {
  FrameDecoder decoder;
  auto broken = feed_all(decoder, prefix(0));
  ASSERT_TRUE(broken && !*broken);
  auto again = feed_all(decoder, concat({json_frame("{}")}));
  // Either no result or an error will do; only a decoded frame is wrong.
  EXPECT_FALSE(again && *again);
  EXPECT_TRUE(decoder.failed());
}

// Writes in small pieces and yields between them, as a slow socket would.
class SlowSink final : public ByteSink {
 public:
  // The view is read again after each suspension, so its bytes must outlive the whole write.
  boost::asio::awaitable<std::expected<void, std::error_code>> write_all(core::ByteView bytes) override {
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
      const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
      written.insert(written.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
      // Lets the other tasks run in the middle of a frame. Without this a write would finish in
      // one go, and writers could never get in each other's way.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    co_return std::expected<void, std::error_code>();
  }
  void shutdown() override {}
  core::Bytes written;
};

// The writer and the counter are passed as pointers and must outlive the coroutine; the test keeps
// both on its stack until io.run() returns.
boost::asio::awaitable<void> write_frames(FrameWriter* writer, std::uint64_t first_seq, int* done) {
  for (std::uint64_t seq = first_seq; seq < first_seq + 5; ++seq) {
    // The fill letter follows from seq, so a reader can check each body against its own header:
    // seq 100 gives 100 % 26 = 22, the letter 'w'.
    auto written = co_await writer->write(data_frame(seq, std::string(10, static_cast<char>('a' + seq % 26))));
    EXPECT_TRUE(written);
  }
  ++*done;
}

TEST(HostFramesWrite, ConcurrentWritersNeverInterleaveFrames) {
  auto sink = std::make_shared<SlowSink>();
  FrameWriter writer(sink);
  boost::asio::io_context io;
  int done = 0;
  // Each task has its own range of seq, 0 to 4, 100 to 104 and so on, and its 39-byte frames reach
  // the sink in 13 pieces.
  for (std::uint64_t task = 0; task < 4; ++task) {
    boost::asio::co_spawn(io, write_frames(&writer, task * 100, &done), boost::asio::detached);
  }
  io.run();
  // run() also returns when a task is stuck with nothing left to wake it, so the count proves that
  // all four got to their end.
  ASSERT_EQ(done, 4);

  ScriptedSource source(sink->written, 1000);
  ReadAll result = read_all(source);
  EXPECT_FALSE(result.error);
  // Four tasks with five frames each; the order between tasks is left open.
  ASSERT_EQ(result.frames.size(), 20u);
  for (const Frame& frame : result.frames) {
    const auto& data = std::get<Frame::Data>(frame.content);
    EXPECT_EQ(data.bytes, core::to_bytes(std::string(10, static_cast<char>('a' + data.seq % 26))));
  }
}

TEST(HostFramesWrite, AFrameOverTheLimitWritesNothing) {
  auto sink = std::make_shared<SlowSink>();
  FrameWriter writer(sink);
  auto result = run_to_completion(writer.write(json_frame(std::string(kMaxFrameBody + 1, ' '))));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), FrameError::too_large());
  // Not even a prefix may go out, since the peer would then wait for a body that never follows.
  EXPECT_TRUE(sink->written.empty());
}

}  // namespace
}  // namespace vz::pty
