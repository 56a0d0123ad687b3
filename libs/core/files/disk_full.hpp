#pragma once

// A write that met a full disk. Every store of the data folder answers it
// with the same sentence, which says what happened and what to do, instead
// of its own sentence about failing storage.

#include <cerrno>
#include <string_view>

namespace vz::core {

// The code and sentence of a failed write into the data folder whose disk is full.
inline constexpr std::string_view kDiskFullCode = "disk_full";
inline constexpr std::string_view kDataDiskFullSentence =
    "The disk that holds Velmora's data is full. Free some space on it and try again.";

// Whether a write's `error` (an errno) means that the disk, or the user's
// share of it, has no room left.
constexpr bool disk_full_errno(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace vz::core
