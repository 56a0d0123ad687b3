#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/asset_index.hpp"

// The embedded front end: every file of the front-end folder, compressed with
// Brotli into the program image at build time, with the perfect-hash index
// over their keys and the content-security-policy hashes that travel with
// them. Nothing here is loaded or indexed at start-up; an asset is
// decompressed each time it is asked for.
namespace vz::web {

enum class CspHashKind : std::uint8_t { Script, Style };

// A policy hash source, stored with its quotes: 'sha256-<44 base64 chars>'.
struct CspHashSource {
  CspHashKind kind;
  std::string_view source;
};

struct EmbeddedAsset {
  std::string_view key;  // absolute path, "/index.html"
  const std::uint8_t* compressed;
  std::size_t compressed_size;
  std::size_t size;  // after decompression
};

struct PageCspHashes {
  std::string_view page_key;
  std::span<const CspHashSource> hashes;  // inline scripts and styles of that page
};

// What the build writes: constant data of the program image.
struct AssetMapDescriptor {
  std::span<const EmbeddedAsset> assets;  // in slot order of the index
  std::span<const Displacement> displacements;
  std::uint64_t hash_key = 0;
  std::span<const std::string_view> global_script_hashes;  // one per script asset, in key order
  std::span<const PageCspHashes> page_hashes;
};

// A read-only view over a descriptor. Cheap to copy; every method may be
// called from any thread.
class AssetMap {
 public:
  AssetMap() = default;
  explicit AssetMap(const AssetMapDescriptor& descriptor) : descriptor_(&descriptor) {}

  std::size_t size() const;
  bool contains(std::string_view key) const;
  // The asset's bytes, decompressed into a new buffer; nullopt on a miss (or
  // when the stored bytes do not decompress to their recorded size).
  std::optional<std::string> get(std::string_view key) const;
  // The global script hashes followed by the page's own hashes.
  std::vector<CspHashSource> csp_hashes(std::string_view page_key) const;
  // Every key, in slot order.
  std::vector<std::string_view> keys() const;

 private:
  const EmbeddedAsset* find(std::string_view key) const;

  const AssetMapDescriptor* descriptor_ = nullptr;
};

}  // namespace vz::web
