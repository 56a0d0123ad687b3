#pragma once

// The QR code of a pairing as the window draws it: the SVG path of its
// dark modules in a grid of one unit per module, the origin at the top
// left module, no quiet zone. Each maximal run of dark modules in a row
// becomes one closed rectangle one module high,
//
//   "M" x " " y "h" n "v1H" x "z"
//
// written row after row, left to right, with nothing between runs.
//
// The code has error correction level M and the smallest version and the
// encoding mode that hold every byte of the text as it is (letters keep
// their case). Rendered once per pairing; pure; any thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "remote/remote_error.hpp"

namespace vz::remote {

struct QrView {
  std::string path;
  std::uint32_t size = 0;  // modules along one side

  friend bool operator==(const QrView&, const QrView&) = default;
};

// Unverified for a text that no QR code holds (or holds a NUL byte, which
// the encoder cannot take).
std::expected<QrView, RemoteError> qr_view(std::string_view text);

// The path of a square matrix of `size` × `size` modules, row by row, a
// byte other than 0 for dark.
std::string module_path(std::span<const std::uint8_t> modules, std::uint32_t size);

}  // namespace vz::remote
