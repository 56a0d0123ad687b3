#pragma once

#include <cstdint>
#include <span>

#include "web/asset_map.hpp"

// The front end compiled into this program (the Vite build of web/app) and the
// default window icon (web/icons/32x32.png), both written by the build.
namespace vz::web {

const AssetMapDescriptor& embedded_frontend();
// 32 x 32 RGBA pixels, row by row: 4096 bytes.
std::span<const std::uint8_t> embedded_window_icon();

}  // namespace vz::web
