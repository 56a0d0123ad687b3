/*
 * Tests the way from the tool's JSON list of sources to microphone endpoints, and how captured
 * bytes and events are handled after that. The table tests for decoding build their JSON largely
 * with source() and list(), then compare what comes out or expect the whole call to fail. The
 * endpoint test passes sources to one PulseEndpoints object several times, because the ids it
 * gives depend on the calls before. The meter tests turn samples into bytes with le() and cut them
 * where a read would end. No state is shared between tests.
 */
#include "platform/voice/voice_capture.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/text/encoding.hpp"
#include "platform/voice/voice_capture_linux.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::platform {
namespace {

using core::PlatformError;
using vz::testing::error_of;
using Transport = VoiceInputTransport;

// Both texts go in unescaped. `extra` must be empty or begin with a comma, and a name may carry a
// JSON escape: "tab\\there" in C++ reaches the decoder as a tab followed by "here".
std::string source(std::string_view name, std::string_view extra = "", std::uint32_t index = 1) {
  return R"({"index":)" + std::to_string(index) + R"(,"name":")" + std::string(name) + "\"" + std::string(extra) + "}";
}

std::string list(std::initializer_list<std::string> elements) {
  std::string text = "[";
  // A size above 1 means that an element already follows the opening bracket, so the first one
  // gets no comma; no elements at all give "[]".
  for (const std::string& element : elements) text += (text.size() > 1 ? "," : "") + element;
  return text + "]";
}

// The index is left out, since source() gives 1 to the elements of these cases and nothing here
// compares it.
struct Kept {
  std::string name;
  Transport transport;
};

struct DecodeCase {
  std::string label;
  std::string json;
  std::vector<Kept> kept;  // the names and transports that come out
};

TEST(VoiceSourceDecoding, KeepsMicrophonesWithTheirTransports) {
  const std::string usb = R"(,"properties":{"device.bus":"usb"})";
  // Unsuitable elements drop out one by one while their neighbours stay. Two limits are met
  // exactly: "alsa_input." has 11 characters, so the padding makes one name of 1,025, which is
  // skipped, and one of 1,024, which is kept; 262,142 spaces and two brackets make 262,144 bytes,
  // which still pass. Sink 0 is a real sink, whereas 4294967295, the highest 32-bit number, stands
  // for none.
  const std::vector<DecodeCase> cases = {
      {"a monitor of sink 0 is skipped, a pci input is built-in",
       list({source("alsa_input.monitor_like", R"(,"monitor_of_sink":0)"),
             source("alsa_input.pci-0000", R"(,"properties":{"device.bus":"pci"})")}),
       {{"alsa_input.pci-0000", Transport::BuiltIn}}},
      {"n/a, 4294967295 and null name no sink",
       list({source("alsa_input.a", R"(,"monitor_of_sink":"n/a")" + usb),
             source("alsa_input.b", R"(,"monitor_of_sink":4294967295)" + usb),
             source("alsa_input.c", R"(,"monitor_of_sink":null)" + usb)}),
       {{"alsa_input.a", Transport::Usb}, {"alsa_input.b", Transport::Usb}, {"alsa_input.c", Transport::Usb}}},
      {"a sink given by name, a negative or fractional number or a boolean marks a monitor",
       list({source("alsa_input.a", R"(,"monitor_of_sink":"vz_null")"),
             source("alsa_input.b", R"(,"monitor_of_sink":-1)"),
             source("alsa_input.c", R"(,"monitor_of_sink":2.5)"),
             source("alsa_input.d", R"(,"monitor_of_sink":true)")}),
       {}},
      {"pactl 16.1 names a monitor's sink in monitor_source",
       list({source("alsa_input.a", R"(,"monitor_source":"vz_null")"),
             source("alsa_input.b", R"(,"monitor_source":"")")}),
       {{"alsa_input.b", Transport::Unknown}}},
      {"a Bluetooth name is Bluetooth whatever its bus",
       list({source("bluez_input.headset", usb), source("alsa_input.bt", R"(,"properties":{"device.bus":"bluetooth"})")}),
       {{"bluez_input.headset", Transport::Bluetooth}, {"alsa_input.bt", Transport::Bluetooth}}},
      {"a bus that is no string, another word or missing is unknown",
       list({source("alsa_input.a", R"(,"properties":{"device.bus":1})"),
             source("alsa_input.b", R"(,"properties":{"device.bus":"firewire"})"), source("alsa_input.c")}),
       {{"alsa_input.a", Transport::Unknown}, {"alsa_input.b", Transport::Unknown}, {"alsa_input.c", Transport::Unknown}}},
      {"other prefixes, control characters and long names are skipped",
       list({source("vz_null.monitor"), source("alsa_output.speakers"), source("alsa_input.tab\\there"),
             source("alsa_input.del\\u007f"), source("alsa_input.c1\\u0085"),
             source("alsa_input." + std::string(1'025 - 11, 'x')), source("alsa_input." + std::string(1'024 - 11, 'y'))}),
       {{"alsa_input." + std::string(1'024 - 11, 'y'), Transport::Unknown}}},
      {"members other than the four are ignored",
       list({source("alsa_input.a", R"(,"state":"IDLE","volume":{"mono":{"value":65536}})")}),
       {{"alsa_input.a", Transport::Unknown}}},
      {"an empty list", "  []\n", {}},
      {"a list of exactly 262,144 bytes", "[" + std::string(262'142, ' ') + "]", {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto decoded = decode_sources(c.json);
    // An ASSERT leaves the test at the first failure, so later cases don't run; it must come
    // before the result is dereferenced.
    ASSERT_TRUE(decoded.has_value());
    // Equal sizes keep the loop below within both vectors, and comparing by position also checks
    // that the order of the input is kept.
    ASSERT_EQ(decoded->size(), c.kept.size());
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ((*decoded)[i].name, c.kept[i].name);
      EXPECT_EQ((*decoded)[i].transport, c.kept[i].transport);
    }
  }
}

TEST(VoiceSourceDecoding, RefusesTheWholeListForOneBadElement) {
  // One space more than the longest accepted list: 262,143 and two brackets make 262,145 bytes.
  // Without the size limit this would be a valid empty array.
  const std::string large = "[" + std::string(262'143, ' ') + "]";
  // Unlike a foreign name or a monitor, which only drops its own element, a broken structure loses
  // the entire list, even when a good element comes first, as in the case with "3". The index must
  // fit 32 bits: 4294967296 is the first number that doesn't.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a key given twice", list({source("alsa_input.a", R"(,"name":"alsa_input.b")")})},
      {"a key given twice in an ignored member", list({source("alsa_input.a", R"(,"volume":{"x":1,"x":2})")})},
      {"262,145 bytes", large},
      {"not an array", source("alsa_input.a")},
      {"an element that is no object", list({source("alsa_input.a"), "3"})},
      {"index missing", R"([{"name":"alsa_input.a"}])"},
      {"index above 32 bits", R"([{"index":4294967296,"name":"alsa_input.a"}])"},
      {"index fractional", R"([{"index":1.5,"name":"alsa_input.a"}])"},
      {"name missing", R"([{"index":1}])"},
      {"name not a string", R"([{"index":1,"name":5}])"},
      {"properties not an object", list({source("alsa_input.a", R"(,"properties":[])")})},
      {"garbage", "not json at all"},
      {"two documents", "[] []"},
  };
  for (const auto& [label, json] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(error_of(decode_sources(json)), PlatformError::Unavailable);
  }
}

TEST(VoiceSourceDecoding, ReadsTheRealToolsOutput) {
  // What pactl 16.1 printed for a pipe source with device.bus=usb and the
  // monitor of a null sink.
  const std::string text = vz::testing::read_file(vz::testing::fixture_path("voice/pactl-16.1-list-sources.json"));
  auto decoded = decode_sources(text);
  ASSERT_TRUE(decoded.has_value());
  // Comparing the complete vector shows three things at once: the monitor is gone, an index of 0
  // is valid and the bus became the transport.
  EXPECT_EQ(*decoded, (std::vector<PulseSource>{{"alsa_input.test", 0, Transport::Usb}}));
}

TEST(VoiceDefaultSource, IsTrimmedUtf8) {
  // value_or turns an error into a text that can't match, so a failure is reported by the
  // comparison.
  EXPECT_EQ(decode_default_source("alsa_input.test\n").value_or(""), "alsa_input.test");
  // U+00A0, the no-break space, takes two bytes in UTF-8, so trimming has to go by characters and
  // not by single ASCII bytes.
  EXPECT_EQ(decode_default_source("\u00a0 alsa_input.test \t\r\n").value_or(""), "alsa_input.test");
  // The fallback "x" tells an empty success from an error; with "" both would pass.
  EXPECT_EQ(decode_default_source("").value_or("x"), "");
  // The byte 0xFF occurs nowhere in valid UTF-8, so this output is refused and not repaired.
  EXPECT_EQ(error_of(decode_default_source("alsa_input.\xff\n")), PlatformError::Unavailable);
}

TEST(VoiceInputIdentity, IsTheDigestOfKindAndNativeId) {
  // Pins the exact digest. A change in how the kind and the native id are combined gives every
  // microphone another identity, and this line then fails.
  EXPECT_EQ(core::hex_encode(NativeVoiceInput::persistent_identity("pulse", "alsa_input.test")),
            "0ddf416045ef88588813401f8f6748d3174de76ea51ab154617a277e15a15977");
  // The kind is part of the digest, so equal native ids from two systems stay apart.
  EXPECT_NE(NativeVoiceInput::persistent_identity("pulse", "a"), NativeVoiceInput::persistent_identity("coreaudio", "a"));
}

TEST(VoiceEndpoints, KeepIdsOfUnchangedSourcesAcrossRefreshes) {
  // One object serves all the calls below; the later expectations hold only in this order.
  PulseEndpoints endpoints;
  const PulseSource builtin{"alsa_input.pci", 3, Transport::BuiltIn};
  const PulseSource usb{"alsa_input.usb", 4, Transport::Usb};
  auto first = endpoints.register_endpoints({builtin, usb}, "alsa_input.usb");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_FALSE((*first)[0].is_default);
  EXPECT_TRUE((*first)[1].is_default);
  EXPECT_EQ((*first)[1].transport, Transport::Usb);
  EXPECT_EQ((*first)[1].identity, NativeVoiceInput::persistent_identity("pulse", "alsa_input.usb"));
  // 0 is not given out as an id, which lets the last check use it as one that is unknown.
  EXPECT_NE((*first)[0].id, 0u);
  EXPECT_NE((*first)[0].id, (*first)[1].id);

  // The newline is deliberate: names are compared as they come, so the caller has to pass the text
  // already trimmed, as decode_default_source returns it.
  auto again = endpoints.register_endpoints({builtin, usb}, "alsa_input.usb\n");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[0].id, (*first)[0].id);
  EXPECT_EQ((*again)[1].id, (*first)[1].id);
  EXPECT_FALSE((*again)[1].is_default) << "the default name matches byte for byte";

  // The USB microphone goes: its entry goes with it.
  auto without = endpoints.register_endpoints({builtin}, "");
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->size(), 1u);
  // An id from an earlier refresh fails once its source has left the list; it doesn't lead to
  // another microphone.
  EXPECT_EQ(error_of(endpoints.endpoint((*first)[1].id)), PlatformError::Unavailable);

  // It comes back under a new index: a new id, the same identity.
  const PulseSource recreated{"alsa_input.usb", 9, Transport::Usb};
  // The order is reversed as well, so position 0 now belongs to the USB source. That shows that
  // ids follow the source and not its place in the list.
  auto back = endpoints.register_endpoints({recreated, builtin}, "alsa_input.usb");
  ASSERT_TRUE(back.has_value());
  EXPECT_NE((*back)[0].id, (*first)[1].id);
  // The identity comes from the name alone, so the change of index from 4 to 9 leaves it as it
  // was.
  EXPECT_EQ((*back)[0].identity, (*first)[1].identity);
  EXPECT_EQ((*back)[1].id, (*first)[0].id);
  EXPECT_EQ(endpoints.endpoint((*back)[0].id).value_or(PulseSource{}), recreated);
  EXPECT_EQ(error_of(endpoints.endpoint(0)), PlatformError::Unavailable);
}

// Spells out samples as 16-bit little-endian bytes, whatever the byte order of the machine. The
// cast to unsigned comes before the split, so -2 is 0xFFFE and gives FE FF, and 0x0102 gives 02
// 01.
std::vector<std::uint8_t> le(std::initializer_list<std::int16_t> samples) {
  std::vector<std::uint8_t> bytes;
  for (std::int16_t sample : samples) {
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
  }
  return bytes;
}

TEST(VoiceCaptureMeter, CarriesAnOddByteIntoTheNextRead) {
  CaptureMeter meter(100);
  const std::vector<std::uint8_t> bytes = le({0x0102, -2});
  // Three bytes, 02 01 FE: the first two make a sample and FE has to wait.
  auto first = meter.take(std::span(bytes).first(3));
  EXPECT_EQ(meter.samples(), std::vector<std::int16_t>{0x0102});
  EXPECT_EQ(first.peak, 0x0102u);
  // The last byte, FF, completes the waiting FE to 0xFFFE, which is -2. The peak is 2 and not 258,
  // since it covers one read, while samples() keeps growing.
  auto second = meter.take(std::span(bytes).subspan(3));
  EXPECT_EQ(meter.samples(), (std::vector<std::int16_t>{0x0102, -2}));
  EXPECT_EQ(second.peak, 2u);
  // A read of one byte alone makes no sample yet.
  EXPECT_EQ(meter.take(le({7})).peak, 7u);
  const std::vector<std::uint8_t> one = le({300});
  // 300 is 2C 01 in bytes and only 2C arrives, so there is nothing to measure and the count stays
  // at the three samples from before.
  EXPECT_EQ(meter.take(std::span(one).first(1)).peak, 0u);
  EXPECT_EQ(meter.samples().size(), 3u);
}

TEST(VoiceCaptureMeter, LevelsAndSpeechFollowEachReadsPeak) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t peak;
    std::uint16_t level;
    bool speech;
  };
  // The levels agree with peak * 1,000 / 32,768 rounded down: 1,966 gives 59.998 and so 59, 1,967
  // gives 60.03 and so 60. Speech starts between these two peaks. The size of -32,768 is 32,768,
  // which a signed 16-bit number can't hold, so the peak needs a wider type.
  const std::vector<Case> cases = {
      {le({0, 1'966, -1'000}), 1'966, 59, false},
      {le({-1'967, 3}), 1'967, 60, true},
      {le({32'767}), 32'767, 999, true},
      {le({5, -32'768}), 32'768, 1'000, true},
      {le({0, 0}), 0, 0, false},
  };
  for (const Case& c : cases) {
    // A new meter for each case, so that no byte or sample is left from the one before.
    CaptureMeter meter(10);
    auto reading = meter.take(c.bytes);
    EXPECT_EQ(reading.peak, c.peak);
    EXPECT_EQ(reading.level, c.level);
    EXPECT_EQ(reading.speech, c.speech);
  }
  // By the same sum 100,000 would give 3,051; the level is capped at 1,000.
  EXPECT_EQ(capture_level(100'000), 1'000);
}

TEST(VoiceCaptureMeter, KeepsNoMoreThanItsLimitButStillMeasures) {
  // The limit counts samples, not bytes: of four samples the first two are kept, yet the peak
  // comes from the fourth.
  CaptureMeter meter(2);
  auto reading = meter.take(le({1, 2, 3, -20'000}));
  EXPECT_EQ(meter.samples(), (std::vector<std::int16_t>{1, 2}));
  EXPECT_EQ(reading.peak, 20'000u);
}

TEST(VoiceCaptureContract, LabelsAndGuidance) {
  // Unknown is shown as "Available", so a microphone of unknown transport doesn't look broken to
  // the user.
  const std::vector<std::pair<Transport, std::string_view>> labels = {
      {Transport::BuiltIn, "Built-in"}, {Transport::Usb, "USB"},         {Transport::Wired, "Wired"},
      {Transport::Wireless, "Wireless"}, {Transport::Bluetooth, "Bluetooth"}, {Transport::Aggregate, "Aggregate"},
      {Transport::Virtual, "Virtual"},  {Transport::Unknown, "Available"},
  };
  for (const auto& [transport, text] : labels) EXPECT_EQ(label(transport), text);
  EXPECT_EQ(NativeVoiceCaptureBackend(pty::ReaperHandle()).unavailable_guidance(),
            "Native microphone capture needs PulseAudio or PipeWire-Pulse running, the pactl and parec tools "
            "(pulseaudio-utils, or libpulse on Arch), and a connected microphone.");
}

TEST(VoiceCaptureContract, ReleasingTheSenderClosesTheChannel) {
  // Room for one event, so the second send meets a full channel. The test holds its own reference
  // and can look at the channel after the sender is gone.
  auto channel = std::make_shared<VoiceCaptureEvents>(1);
  {
    VoiceCaptureEventSender sender(channel);
    sender.send({.kind = VoiceCaptureEvent::Kind::Started});
    sender.send({.kind = VoiceCaptureEvent::Kind::Level, .level = 5});  // full: dropped, not waited for
  }
  EXPECT_TRUE(channel->is_closed());
  // Closing keeps what was already queued: the first event can still be received, and after it the
  // channel is empty because the second was dropped.
  EXPECT_EQ(channel->try_recv(), VoiceCaptureEvent{.kind = VoiceCaptureEvent::Kind::Started});
  EXPECT_FALSE(channel->try_recv().has_value());
}

}  // namespace
}  // namespace vz::platform
