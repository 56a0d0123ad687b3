#include "updates/update_rules.hpp"

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"

#include "libs/core/text/encoding.hpp"
#include "updates/update_test_fixture.hpp"

namespace vz::updates {
namespace {

using vz::testing::error_of;

using testing::EventLog;
using testing::kBuildTimestamp;
using testing::kHost;
using testing::kTarget;

TEST(UpdateErrors, EveryCodeHasItsSentence) {
  const struct {
    UpdateError error;
    std::string_view code;
    std::string_view message;
  } cases[] = {
      {UpdateError::Unavailable, "update_unavailable", "Updates are not available in this build."},
      {UpdateError::Unsigned, "update_unsigned", "This update cannot be verified. Updates require a valid signature."},
      {UpdateError::NotReady, "update_not_ready", "No verified update is staged for install."},
      {UpdateError::Failed, "update_failed", "The update could not be completed. Try again later."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_error(c.error), (domain::CommandError{c.code, c.message}));
  }
}

TEST(UpdateRules, BoundedVersionTakesOnlyThreePlainNumbers) {
  const std::string bytes_32 = "1.2." + std::string(28, '1');
  const std::string bytes_33 = "1.2." + std::string(29, '1');
  const struct {
    std::string_view text;
    std::optional<std::string_view> answer;
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"  1.2.3\t", "1.2.3"},
      {"0.0.0", "0.0.0"},
      {"10.20.30", "10.20.30"},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.02.3", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"1.2.+3", std::nullopt},
      {"1.2.3-rc.1", std::nullopt},
      {"1.2.3+build", std::nullopt},
      {"1..3", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {bytes_33, std::nullopt},
      {bytes_32, bytes_32},
  };
  for (const auto& c : cases) {
    const auto answer = bounded_version(c.text);
    if (c.answer) {
      ASSERT_TRUE(answer.has_value()) << c.text;
      EXPECT_EQ(*answer, *c.answer);
    } else {
      EXPECT_FALSE(answer.has_value()) << c.text;
    }
  }
}

TEST(UpdateRules, TheOnlyDownloadAddressIsTheReleaseHostsFileOfThatVersion) {
  const std::string path = "/velmora-zenth/v1.4.0/linux/Velmora-Zenth-1.4.0-x86_64.AppImage";
  const struct {
    std::string url;
    bool accepted;
  } cases[] = {
      {"https://releases.test" + path, true},
      {"https://releases.test:443" + path, true},
      {"https://RELEASES.test" + path, true},
      {"http://releases.test" + path, false},
      {"https://releases.test:8443" + path, false},
      {"https://mirror.test" + path, false},
      {"https://releases.test.evil.test" + path, false},
      {"https://user@releases.test" + path, false},
      {"https://user:secret@releases.test" + path, false},
      {"https://releases.test" + path + "?x=1", false},
      {"https://releases.test" + path + "#part", false},
      {"https://releases.test/velmora-zenth/v1.3.9/linux/Velmora-Zenth-1.3.9-x86_64.AppImage", false},
      {"https://releases.test/velmora-zenth/v1.4.0/linux/velmora-zenth_1.4.0_amd64.deb", false},
      {"https://releases.test/velmora-zenth/v1.4.0/linux/../linux/Velmora-Zenth-1.4.0-x86_64.AppImage", false},
      {"https://releases.test", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EventLog log;
    const auto checked = validate_download_url(c.url, "1.4.0", kTarget, kHost);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.url;
    if (!c.accepted) {
      EXPECT_EQ(error_of(checked), UpdateError::Failed);
      EXPECT_TRUE(log.contains("event=app_update.download_url_refused")) << c.url;
    }
  }
}

// A signature file's text as the feed carries it.
std::string wrapped(std::string_view file_text) { return core::base64_encode(core::as_bytes(file_text)); }

TEST(UpdateRules, DecodeSignatureTakesPaddedBase64OfAFourLineSignatureFile) {
  const std::string line = std::string(100, 'A');
  std::string raw(74, '\0');
  raw[0] = 'E';
  raw[1] = 'D';
  const std::string signature_line = core::base64_encode(core::as_bytes(std::string_view(raw)));
  const std::string global_line = core::base64_encode(core::Bytes(64, 7));
  const std::string good = "untrusted comment: signature from minisign secret key\n" + signature_line +
                           "\ntrusted comment: timestamp:1800000000\tfile:x\n" + global_line + "\n";
  auto decoded = decode_signature(wrapped(good));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->trusted_comment, "timestamp:1800000000\tfile:x");
  EXPECT_EQ(decoded->algorithm, MinisignAlgorithm::Prehashed);

  std::string bad_padding = wrapped(good);
  if (bad_padding.ends_with('=')) {
    while (bad_padding.ends_with('=')) bad_padding.pop_back();
  } else {
    bad_padding += "==";
  }
  const std::string too_long = wrapped(good + std::string(4'096, ' ')).substr(0, 4'097);
  const std::string not_utf8 =
      wrapped(std::string("untrusted comment: \xff\n") + signature_line + "\ntrusted comment: t\n" + global_line);
  const std::string refused[] = {
      "",
      too_long,
      bad_padding,
      wrapped(good).substr(1),
      not_utf8,
      wrapped("untrusted comment: x\n" + signature_line + "\ntrusted comment: t\n"),
      wrapped("comment: x\n" + signature_line + "\ntrusted comment: t\n" + global_line),
      wrapped("untrusted comment: x\n" + line.substr(0, 40) + "\ntrusted comment: t\n" + global_line),
      wrapped(good + "extra\n"),
  };
  for (const auto& text : refused) {
    EXPECT_EQ(error_of(decode_signature(text)), UpdateError::Failed) << text.size();
  }
}

TEST(UpdateRules, TheBuiltInKeyParsesAndADamagedOneFails) {
  EXPECT_TRUE(update_public_key("RWSl6G/9bouZdlGQsHpjbKvG2BrUFNW0q4RcfSFQ0mAKM0fM3H2Sul61").has_value());
  EXPECT_FALSE(update_public_key("RWSl6G/9bouZdlGQsHpjbKvG2BrUFNW0q4RcfSFQ0mAKM0fM3H2Sul6").has_value());
  EXPECT_FALSE(update_public_key("").has_value());
}

TEST(UpdateRules, TrustedCommentTiesTheSignatureToThisFileAfterThisBuild) {
  const std::string file = "Velmora-Zenth-1.4.0-x86_64.AppImage";
  const struct {
    std::string comment;
    std::optional<std::string_view> reason;  // none: accepted
  } cases[] = {
      {"timestamp:1700000001\tfile:" + file, std::nullopt},
      {"timestamp:99999999999999999999\tfile:" + file, "malformed"},  // past 64 bits
      {"timestamp:1700000000\tfile:" + file, "not_newer_than_build"},
      {"timestamp:1600000000\tfile:" + file, "not_newer_than_build"},
      {"file:" + file + "\ttimestamp:1800000000", "malformed"},
      {"timestamp:1800000000\tfile:" + file + "\thashed", "malformed"},
      {"timestamp:1800000000\tfile:" + file + "\t", "malformed"},
      {"timestamp:\tfile:" + file, "malformed"},
      {"timestamp:" + std::string(21, '1') + "\tfile:" + file, "malformed"},
      {"timestamp:18000x0000\tfile:" + file, "malformed"},
      {"timestamp:1800000000\tfile:", "malformed"},
      {"timestamp:1800000000 file:" + file, "malformed"},
      {"timestamp:1800000000\tfile:Velmora-Zenth-1.3.9-x86_64.AppImage", "file_name"},
      {"timestamp:1800000000\tfile:velmora-zenth_1.4.0_amd64.deb", "file_name"},
  };
  for (const auto& c : cases) {
    EventLog log;
    const auto checked = validate_trusted_comment(c.comment, kBuildTimestamp, kTarget, "1.4.0");
    EXPECT_EQ(checked.has_value(), !c.reason) << c.comment;
    if (c.reason) {
      EXPECT_TRUE(log.contains("event=app_update.signature_comment_rejected reason=" + std::string(*c.reason)))
          << c.comment;
    }
  }
  EventLog log;
  EXPECT_FALSE(validate_trusted_comment("timestamp:1700000000\tfile:" + file, kBuildTimestamp, kTarget, "1.4.0"));
  EXPECT_TRUE(log.contains("signed_at=1700000000 build_unix_secs=1700000000"));
}

TEST(UpdateRules, TheBuildTimestampIsDecimalWithAnOptionalPlus) {
  const std::string comment = "timestamp:1800000000\tfile:Velmora-Zenth-1.4.0-x86_64.AppImage";
  EXPECT_TRUE(validate_trusted_comment(comment, "+1700000000", kTarget, "1.4.0").has_value());
  EventLog log;
  for (std::string_view bad : {"", "+", "-1", "17e8", "99999999999999999999"}) {
    EXPECT_FALSE(validate_trusted_comment(comment, bad, kTarget, "1.4.0").has_value()) << bad;
  }
  EXPECT_FALSE(log.contains("signature_comment_rejected"));
}

TEST(UpdateRules, AddressesOfTheFeedAndTheManualDownload) {
  EXPECT_EQ(update_target_string(kTarget), "linux-x86_64-appimage");
  EXPECT_EQ(update_target_string({"macos", "aarch64", "app"}), "darwin-aarch64-app");
  EXPECT_EQ(feed_address(kHost, kTarget), "https://releases.test/velmora-zenth/latest/linux/latest.json");
  EXPECT_EQ(manual_download_address(kHost, kTarget),
            "https://releases.test/velmora-zenth/latest/linux/VelmoraZenth-x86_64.AppImage");
  EXPECT_EQ(update_user_agent("2.0.1"), "VelmoraZenth/2.0.1");
}

}  // namespace
}  // namespace vz::updates
