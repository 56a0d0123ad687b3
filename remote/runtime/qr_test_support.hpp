#pragma once

// A pairing's QR code read back as a camera would: by zbarimg, from the
// code rasterised into an image.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "remote/runtime/qr_view.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::remote::testing {

// What zbarimg reads from the code drawn at 4 pixels a module with a
// four-module quiet zone; none when it reads nothing.
inline std::optional<std::string> decode_qr(const QrView& view, const vz::testing::TempDir& dir) {
  constexpr int kQuiet = 4;
  constexpr int kScale = 4;
  const int modules = static_cast<int>(view.size);
  const int side = (modules + 2 * kQuiet) * kScale;
  std::vector<std::vector<bool>> dark(view.size, std::vector<bool>(view.size));
  for (std::size_t at = 0; at < view.path.size();) {
    unsigned x = 0, y = 0, n = 0, back = 0;
    int used = 0;
    if (std::sscanf(view.path.c_str() + at, "M%u %uh%uv1H%uz%n", &x, &y, &n, &back, &used) != 4 || used == 0 ||
        back != x || x + n > view.size || y >= view.size) {
      return std::nullopt;
    }
    for (unsigned i = x; i < x + n; ++i) dark[y][i] = true;
    at += static_cast<std::size_t>(used);
  }
  std::string pixels(static_cast<std::size_t>(side) * side, '\xFF');
  for (int py = 0; py < side; ++py) {
    for (int px = 0; px < side; ++px) {
      const int mx = px / kScale - kQuiet, my = py / kScale - kQuiet;
      if (mx >= 0 && my >= 0 && mx < modules && my < modules && dark[my][mx]) pixels[py * side + px] = '\0';
    }
  }
  const auto image =
      dir.write("code.pgm", "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n" + pixels);
  vz::testing::ChildProcess zbar(vz::testing::ChildCommand{.program = "zbarimg",
                                                           .arguments = {"--raw", "-q", image.string()},
                                                           .errors = vz::testing::ChildCommand::Errors::Discarded});
  return zbar.read_line();
}

}  // namespace vz::remote::testing
