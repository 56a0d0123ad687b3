/*
 * Holds the keystroke path's own encoders and readers to the general codec's form. One test
 * encodes each request and acknowledgement, compares the bytes with what the general codec writes,
 * then strips the frame header and reads the text back. The other hands the readers hand-written
 * JSON that departs from that form and expects them to decline it.
 */
#include "libs/pty_host/protocol/keystroke_messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/pty_host/protocol/host_contract.hpp"

namespace vz::pty {
namespace {

// Also spelled out in the JSON texts below, so a refusal there comes from the altered part and not
// from an unknown id.
const core::Uuid kSession = *core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

std::string frame_text(const core::Bytes& frame) {
  // The frame must hold at least these five bytes, or the start iterator would pass the end.
  return std::string(frame.begin() + 5, frame.end());  // past the length and the kind
}

// What the general codec writes for the same request.
core::Bytes general_request(std::uint64_t id, WriteArgs args) {
  return Frame::json(ClientMessage{Request{id, Call{WriteCall{std::move(args)}}}})->encode().value();
}

TEST(KeystrokeMessages, WriteTheGeneralCodecsBytesAndReadThemBack) {
  // The sizes cover the base64 endings: one byte gives "eA==", none gives an empty string, three
  // bytes need no padding. 70,000 bytes of 0xff grow to 93,336 characters.
  const std::vector<WriteArgs> writes = {
      {kSession, {'x'}, false},
      {kSession, {}, false},
      {kSession, {0x1b, '[', 'A'}, true},
      {core::Uuid::v4(), core::Bytes(70'000, 0xff), false},
  };
  // The ids run from one digit to the twenty of 18446744073709551615, the largest 64-bit value.
  for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, ~std::uint64_t{0}}) {
    for (const WriteArgs& args : writes) {
      const auto frame = encode_write_request(id, args);
      ASSERT_TRUE(frame);
      EXPECT_EQ(*frame, general_request(id, args));
      const auto read = read_write_request(frame_text(*frame));
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, (Request{id, Call{WriteCall{args}}}));
    }
    const core::Bytes ack = encode_ack_response(id);
    EXPECT_EQ(ack, encode_response(id, Outcome{Reply{AckReply{}}}).value());
    const auto answer = read_ack_response(frame_text(ack));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, id);
    EXPECT_EQ(*answer, (Response{id, Outcome{Reply{AckReply{}}}}));
  }
  // The data alone fills the body limit, so base64 and the surrounding JSON must push it over.
  EXPECT_EQ(encode_write_request(1, WriteArgs{kSession, core::Bytes(kMaxFrameBody, 0), false}).error(),
            FrameError::too_large());
}

// Texts in any other form are left to the general reader, whatever it then
// makes of them.
TEST(KeystrokeMessages, AnyOtherFormIsLeftToTheGeneralReader) {
  // Stops right after "id": so that each case supplies its own number. With 1, "eA==" and false
  // the text would have the written form.
  const std::string head = R"({"type":"request","body":{"id":)";
  const std::string args = R"(,"call":{"op":"write","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8",)";
  const std::vector<std::string> requests = {
      head + "01" + args + R"("data":"eA==","startup":false}}}})",
      head + "-1" + args + R"("data":"eA==","startup":false}}}})",
      head + "1e2" + args + R"("data":"eA==","startup":false}}}})",
      head + "18446744073709551616" + args + R"("data":"eA==","startup":false}}}})",
      head + "1" + args + R"("data":"eA==","startup":false}}}} )",
      head + "1" + args + R"("data":"eA==","startup":null}}}})",
      head + "1" + args + R"("data":"eA==","startup":false,"startup":true}}}})",
      head + "1" + args + R"("data":"e\u0041==","startup":false}}}})",
      head + "1" + args + R"("data":"eB==","startup":false}}}})",
      head + "1" + args + R"("data":"eA","startup":false}}}})",
      head + "1" + args + R"("data":"eA=="}}}})",
      head + "1" +
          R"(,"call":{"op":"write","args":{"sessionId":"67E55044-10B1-426F-9247-BB680E5FE0C8","data":"eA==","startup":false}}}})",
      head + "1" +
          R"(,"call":{"op":"write","args":{"sessionId":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","data":"eA==","startup":false}}}})",
      R"({"body":{"id":1,"call":{"op":"write","args":{"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"eA==","startup":false}}},"type":"request"})",
  };
  for (const std::string& text : requests) EXPECT_FALSE(read_write_request(text)) << text;
  // An extra null member, an error outcome and an id with a leading zero: the acknowledgement
  // reader takes none of them.
  for (
      const std::string& text :
      {std::string(R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"ack","data":null}}}})"),
       std::string(
           R"({"type":"response","body":{"id":1,"outcome":{"err":{"code":"not_found","message":"no such session"}}}})"),
       std::string(R"({"type":"response","body":{"id":01,"outcome":{"ok":{"kind":"ack"}}}})")}) {
    EXPECT_FALSE(read_ack_response(text)) << text;
  }
}

}  // namespace
}  // namespace vz::pty
