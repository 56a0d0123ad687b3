#pragma once

// The pure rules every chat attachment snapshot obeys: which names may be
// stored or attached, which relative paths may name a file inside a
// snapshot, which contents may be attached under which declared type, and
// the manifest ("manifest.json") with its validity check.
//
// Pure functions over plain values; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxRelativeBytes = 4'096;
inline constexpr std::size_t kMaxRelativeComponents = 9;
inline constexpr std::uint64_t kMaxAttachmentFileBytes = 10'485'760;  // 10 MiB
inline constexpr std::uint64_t kMaxSnapshotBytes = 33'554'432;        // 32 MiB
inline constexpr std::size_t kMaxSnapshotFiles = 128;
inline constexpr std::size_t kMaxDeclaredTypeBytes = 128;
inline constexpr std::size_t kMaxManifestBytes = 262'144;
inline constexpr std::int64_t kManifestClockSkewSeconds = 300;

// Sizes add up without wrapping: a sum past the largest value stays there.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A name component that may be stored: 1 to 255 bytes of UTF-8, not
// beginning with "." nor ending in " " or ".", without "/", ":", "\", control
// or bidirectional control characters, and not a DOS device name before its
// first "." (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case).
bool safe_name(std::string_view name);

// A name that may be attached: safe_name, and an extension that is not one
// of executables, installers, archives or key files.
bool allowed_name(std::string_view name);

// A relative path naming a file inside a snapshot: 1 to 4,096 bytes, at most
// 9 "/"-separated components, each an ordinary name passing safe_name.
bool safe_relative(std::string_view path);

// The content type the bytes carry: a signature for the image formats and
// PDF, "text/plain" for UTF-8 without a zero byte; nothing otherwise, and
// nothing for executables and zip archives whatever else they hold.
std::optional<std::string_view> detected_type(std::string_view content);

// Whether `content` may be attached under the `declared` MIME type (may be
// empty): at most 10 MiB, a detected type, and a declared type that agrees.
bool accepted(std::string_view content, std::string_view declared);

// One copied file of a snapshot.
struct SnapshotFile {
  std::string relative;  // first component is the display name
  std::uint64_t bytes = 0;
  std::string digest;  // lower-case hex SHA-256 of the content

  friend bool operator==(const SnapshotFile&, const SnapshotFile&) = default;
};

// The description of one snapshot, kept in its "manifest.json".
struct Manifest {
  std::uint16_t schema_version = 1;
  core::Uuid id;
  std::string owner;  // lower-case hex SHA-256 of the owner key
  core::Uuid thread;
  std::string display_name;
  bool is_directory = false;
  std::uint64_t created = 0;  // Unix seconds
  std::vector<SnapshotFile> files;

  // Every rule of the manifest, for the snapshot found in the folder named
  // `folder_id`, at the Unix time `now_unix_seconds`.
  bool valid(const core::Uuid& folder_id, std::int64_t now_unix_seconds) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Compact JSON, keys in their fixed order.
std::string encode_manifest(const Manifest& manifest);
// Every key required, none unknown or repeated; at most 256 KiB.
std::expected<Manifest, core::JsonError> decode_manifest(std::string_view bytes);

}  // namespace vz::chat
