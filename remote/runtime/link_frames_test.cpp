/*
 * Fixes the limits of the frame readings and the exact text of the frames written back. Many cases
 * sit on either side of a limit: 32 and 33 letters, 63 and 64 digits, 2^63 - 1 and 2^63. Only the
 * comparison of links needs a record, which it takes from a store fixture; the other tests pass
 * plain values.
 */
#include "remote/runtime/link_frames.hpp"

#include <gtest/gtest.h>

#include "remote/storage/remote_test_support.hpp"

namespace vz::remote {
namespace {

using core::Json;

TEST(LinkFrames, RelayErrorCodesAreLoggedOnlyInTheirPlainForm) {
  struct Case {
    Json frame;
    std::string logged;
  };
  // The first three codes are accepted, the empty one included. The others fail by length, by a
  // character, by type or by absence, and the last frame is not even an object.
  const std::vector<Case> cases = {
      {{{"t", "error"}, {"code", "rate_limited"}}, "rate_limited"},
      {{{"t", "error"}, {"code", ""}}, ""},
      {{{"t", "error"}, {"code", std::string(32, 'a')}}, std::string(32, 'a')},
      {{{"t", "error"}, {"code", std::string(33, 'a')}}, "other"},
      {{{"t", "error"}, {"code", "rate-limited"}}, "other"},
      {{{"t", "error"}, {"code", "Rate_limited"}}, "other"},
      {{{"t", "error"}, {"code", 42}}, "other"},
      {{{"t", "error"}}, "other"},
      {Json::array(), "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_error_code(c.frame), c.logged) << c.frame.dump();
}

TEST(LinkFrames, TheLinksTheRelayNoLongerListsSpareTheNewest) {
  testing::StoreFixture fixture;
  Record record = fixture.open().value().record();
  // The order of adding matters, since the expected lists below follow the record's order.
  for (int n = 1; n <= 3; ++n) record.links.push_back(testing::signed_link(record, testing::link_id(n)));
  const std::string one = testing::link_id(1), two = testing::link_id(2), three = testing::link_id(3);

  // Two entries name no link: one has a number as its id, the other is bare text. They must be
  // passed over without spoiling their neighbours, so only the second link is unlisted.
  const Json listed = Json::array({{{"link_id", one}}, {{"link_id", 2}}, "x", {{"link_id", three}}});
  EXPECT_EQ(unlisted_links(record, std::nullopt, listed), std::vector<std::string>{two});
  EXPECT_EQ(unlisted_links(record, std::nullopt, Json::array()), (std::vector<std::string>{one, two, three}));
  EXPECT_EQ(unlisted_links(record, three, Json::array()), (std::vector<std::string>{one, two}))
      << "the newest link's grant may not have reached the relay";
}

TEST(LinkFrames, TokenExpiriesAreSigned64BitIntegersOnly) {
  EXPECT_EQ(hello_token_expiry({{"t", "hello_ok"}, {"token_exp", 1'800'000'000}}), 1'800'000'000);
  // A negative expiry is handed on unchanged and not turned into 0.
  EXPECT_EQ(hello_token_expiry({{"t", "hello_ok"}, {"token_exp", -5}}), -5);
  EXPECT_EQ(hello_token_expiry({{"t", "hello_ok"}}), 0);
  EXPECT_EQ(hello_token_expiry({{"t", "hello_ok"}, {"token_exp", 1.5}}), 0);
  EXPECT_EQ(hello_token_expiry({{"t", "hello_ok"}, {"token_exp", "1800000000"}}), 0);
  // One above the largest signed value is refused, while the next check passes that largest value
  // as an unsigned number and expects it back.
  EXPECT_EQ(hello_token_expiry({{"t", "hello_ok"}, {"token_exp", std::uint64_t{1} << 63}}), 0);
  EXPECT_EQ(hello_token_expiry({{"t", "hello_ok"},
                                {"token_exp", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())}}),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(reauth_expiry({{"t", "reauth_ok"}, {"exp", 1'800'000'600}}), 1'800'000'600);
  // The fraction that reads as 0 in a hello reads as none here, so it cannot overwrite a known
  // expiry.
  EXPECT_EQ(reauth_expiry({{"t", "reauth_ok"}, {"exp", 1.5}}), std::nullopt);
  EXPECT_EQ(reauth_expiry({{"t", "reauth_ok"}}), std::nullopt);
}

TEST(LinkFrames, DeliveryIdsAreShortRunsOfDigitsAndHyphens) {
  EXPECT_TRUE(delivery_id_ok("1712-0004"));
  EXPECT_TRUE(delivery_id_ok(""));
  EXPECT_TRUE(delivery_id_ok(std::string(63, '7')));
  EXPECT_FALSE(delivery_id_ok(std::string(64, '7')));
  EXPECT_FALSE(delivery_id_ok("17a2"));
  EXPECT_FALSE(delivery_id_ok("17 2"));
}

TEST(LinkFrames, TheComputersFramesAreCompactWithSortedMembers) {
  // Whole texts are compared, so an added space or another member order fails.
  EXPECT_EQ(acknowledgement("1712-4"), R"({"id":"1712-4","t":"ack.up"})");
  EXPECT_EQ(reauthentication("tok.en\"x"), R"({"jwt":"tok.en\"x","t":"reauth"})");
}

}  // namespace
}  // namespace vz::remote
