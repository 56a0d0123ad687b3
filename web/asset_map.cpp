/*
 * Answers lookups from constant data that the program image already holds. A key is hashed to its
 * single possible slot and compared there; get then decompresses that entry, while csp_hashes
 * walks the policy lists without touching the index. A default-constructed map has no descriptor,
 * and each method treats it as empty.
 */
#include "web/asset_map.hpp"

#include <brotli/decode.h>

namespace vz::web {

std::size_t AssetMap::size() const { return descriptor_ == nullptr ? 0 : descriptor_->assets.size(); }

const EmbeddedAsset* AssetMap::find(std::string_view key) const {
  // Covers a missing descriptor as well as an empty one, so the slot below refers to a real entry.
  if (size() == 0) return nullptr;
  const AssetKeyHash hash = hash_asset_key(key, descriptor_->hash_key);
  const EmbeddedAsset& candidate =
      descriptor_->assets[displaced_slot(hash, descriptor_->displacements, descriptor_->assets.size())];
  // A string outside the map hashes to an occupied slot too; only this comparison tells a hit from
  // a miss.
  return candidate.key == key ? &candidate : nullptr;
}

bool AssetMap::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> AssetMap::get(std::string_view key) const {
  const EmbeddedAsset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  std::string out(asset->size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written. A stream that
  // yields less would leave zero bytes at the end, hence the size check after decoding.
  std::size_t decoded = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(asset->compressed_size, asset->compressed, &decoded,
                                                             reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->size) return std::nullopt;
  return out;
}

std::vector<CspHashSource> AssetMap::csp_hashes(std::string_view page_key) const {
  std::vector<CspHashSource> out;
  if (descriptor_ == nullptr) return out;
  for (std::string_view source : descriptor_->global_script_hashes) {
    out.push_back({CspHashKind::Script, source});
  }
  // A key without its own entry adds nothing and gets the global hashes alone.
  for (const PageCspHashes& page : descriptor_->page_hashes) {
    if (page.page_key == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

std::vector<std::string_view> AssetMap::keys() const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < size(); ++i) out.push_back(descriptor_->assets[i].key);
  return out;
}

}  // namespace vz::web
