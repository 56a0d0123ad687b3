#include "remote/runtime/qr_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/runtime/qr_test_support.hpp"

namespace vz::remote {
namespace {

TEST(QrView, RunsOfDarkModulesBecomeRectanglesRowByRow) {
  // Row 3 of a 4-module code holds dark modules at columns 0, 1 and 3.
  std::vector<std::uint8_t> modules(16);
  modules[12] = modules[13] = modules[15] = 1;
  EXPECT_EQ(module_path(modules, 4), "M0 3h2v1H0zM3 3h1v1H3z");
  modules[0] = modules[1] = modules[2] = modules[3] = 1;
  EXPECT_EQ(module_path(modules, 4), "M0 0h4v1H0zM0 3h2v1H0zM3 3h1v1H3z");
  EXPECT_EQ(module_path(std::vector<std::uint8_t>(16), 4), "");
}

TEST(QrView, TheCodeCarriesTheWholeUriLowerCaseLettersIncluded) {
  vz::testing::TempDir dir;
  const std::string uri =
      "velmora://pair?p=0190b3a1-0000-7000-8000-0000000000ee&m=0190b3a1-aaaa-7000-8000-00000000abcd"
      "&k=qwertyuiopASDFGHJKLzxcvbnm_-0123456789qwertyuiopASDFGHJKLzxcvbnm_-0123456789abcdefghijk."
      "mnbvcxzLKJHGFDSApoiuytrewq_-9876543210mnbvcxzLKJHGFDSApoiuytrewq_-9876543210ABCDEFGHIJK"
      "&s=Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg&n=Studio%20Mac";
  const auto view = qr_view(uri);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(testing::decode_qr(*view, dir), uri);
  // The finder pattern's top row: seven dark modules from the corner.
  EXPECT_TRUE(view->path.starts_with("M0 0h7v1H0z"));
}

TEST(QrView, TheSmallestVersionAndModeAreChosen) {
  // 34 digits fit version 1 at level M only in numeric mode, 20 capital
  // letters and digits only in alphanumeric mode; 14 bytes in byte mode.
  const struct {
    std::string text;
    std::uint32_t size;
  } cases[] = {
      {std::string(34, '7'), 21},
      {"VELMORA PAIR 12345AB", 21},
      {"velmora-pair-x", 21},
      {"velmora-pair-xy", 25},
  };
  for (const auto& c : cases) EXPECT_EQ(qr_view(c.text).value().size, c.size) << c.text;
}

TEST(QrView, TextNoCodeHoldsIsRefused) {
  EXPECT_EQ(qr_view(std::string(3000, 'x')).error(), RemoteError::Unverified);
  EXPECT_EQ(qr_view(std::string("a\0b", 3)).error(), RemoteError::Unverified);
  EXPECT_EQ(qr_view(std::string(2300, 'x')).value().size, 177u);
}

}  // namespace
}  // namespace vz::remote
