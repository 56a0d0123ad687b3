#include "remote/runtime/qr_view.hpp"

#include <memory>
#include <vector>

#include <qrencode.h>

namespace vz::remote {
namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

void append_run(std::string& out, std::uint32_t x, std::uint32_t y, std::uint32_t length) {
  const std::string column = std::to_string(x);
  out += 'M';
  out += column;
  out += ' ';
  out += std::to_string(y);
  out += 'h';
  out += std::to_string(length);
  out += "v1H";
  out += column;
  out += 'z';
}

}  // namespace

std::string module_path(std::span<const std::uint8_t> modules, std::uint32_t size) {
  std::string out;
  for (std::uint32_t y = 0; y < size; ++y) {
    const std::span<const std::uint8_t> row = modules.subspan(std::size_t{y} * size, size);
    for (std::uint32_t x = 0; x < size;) {
      if (row[x] == 0) {
        ++x;
        continue;
      }
      std::uint32_t end = x;
      while (end < size && row[end] != 0) ++end;
      append_run(out, x, y, end - x);
      x = end;
    }
  }
  return out;
}

std::expected<QrView, RemoteError> qr_view(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(RemoteError::Unverified);
  const std::string terminated(text);
  // Version 0 lets the encoder pick the smallest version; with the 8-bit
  // hint and case sensitivity it still splits the text into the numeric,
  // alphanumeric and byte segments that make the code smallest, and keeps
  // every byte as it is.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code || code->width <= 0) return std::unexpected(RemoteError::Unverified);
  const auto size = static_cast<std::uint32_t>(code->width);
  // Bit 0 of each module's byte is its colour; the others say what the
  // module is part of.
  std::vector<std::uint8_t> dark(std::size_t{size} * size);
  for (std::size_t i = 0; i < dark.size(); ++i) dark[i] = code->data[i] & 1;
  return QrView{.path = module_path(dark, size), .size = size};
}

}  // namespace vz::remote
