// Build tool: turns a front-end folder into the embedded asset map of the
// desktop program. Every file becomes one Brotli-compressed entry of a blob
// that the generated C++ source pulls into the program image; the source also
// holds the perfect-hash index over the keys and the policy hashes of the
// scripts and inline blocks.
//
//   vz_asset_compiler --input <folder> --output <file.cpp> --blob <file.bin>
//                     --function <name> [--icon <32x32 png> --icon-function <name>]

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "libs/core/crypto.hpp"
#include "libs/core/text/encoding.hpp"
#include "web/asset_index.hpp"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path input;
  fs::path output;
  fs::path blob;
  std::string function;
  std::optional<fs::path> icon;
  std::string icon_function;
  int quality = 11;
};

struct Asset {
  std::string key;
  std::string compressed;
  std::size_t size = 0;
  std::size_t offset = 0;  // in the blob
};

struct PageHash {
  bool style;
  std::string source;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "vz_asset_compiler: %s\n", message.c_str());
  std::exit(1);
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--input")
      options.input = value;
    else if (name == "--output")
      options.output = value;
    else if (name == "--blob")
      options.blob = value;
    else if (name == "--function")
      options.function = value;
    else if (name == "--icon")
      options.icon = value;
    else if (name == "--icon-function")
      options.icon_function = value;
    else if (name == "--quality")
      options.quality = std::stoi(value);
    else
      return std::nullopt;
  }
  if (argc % 2 == 0 || options.input.empty() || options.output.empty() || options.blob.empty() ||
      options.function.empty() || (options.icon && options.icon_function.empty())) {
    return std::nullopt;
  }
  return options;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_whole(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) fail("cannot write " + path.string());
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_text_asset(std::string_view key) {
  for (std::string_view extension : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map"}) {
    if (ends_with(key, extension)) return true;
  }
  return false;
}

std::string compress(const std::string& data, int quality, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  const bool ok = BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                                        data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok) fail("brotli compression failed");
  out.resize(size);
  return out;
}

std::string hash_source(std::string_view content) {
  const auto digest = vz::core::sha256(content);
  return "'sha256-" + vz::core::base64_encode(vz::core::ByteView(digest.data(), digest.size())) + "'";
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Hashes of the inline <script> (without src) and <style> blocks of a page,
// so the policy admits exactly these blocks.
std::vector<PageHash> inline_block_hashes(const std::string& html) {
  std::vector<PageHash> out;
  const std::string folded = lower(html);
  for (std::string tag : {"script", "style"}) {
    std::size_t at = 0;
    while ((at = folded.find("<" + tag, at)) != std::string::npos) {
      const std::size_t open_end = folded.find('>', at);
      if (open_end == std::string::npos) break;
      const std::size_t close = folded.find("</" + tag, open_end);
      if (close == std::string::npos) break;
      const std::string attributes = folded.substr(at, open_end - at);
      const bool external = tag == "script" && attributes.find(" src") != std::string::npos;
      if (!external) {
        out.push_back({tag == "style", hash_source(std::string_view(html).substr(open_end + 1, close - open_end - 1))});
      }
      at = close;
    }
  }
  return out;
}

std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F || c == '?') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::vector<fs::path> list_files(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) fail("symbolic links are not embedded: " + entry.path().string());
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> icon_rgba(const fs::path& path) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (loaded == nullptr) fail("cannot decode icon " + path.string());
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (gdk_pixbuf_get_width(pixbuf) != 32 || gdk_pixbuf_get_height(pixbuf) != 32) fail("the icon must be 32x32");
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> out;
  for (int row = 0; row < 32; ++row) out.insert(out.end(), pixels + row * stride, pixels + row * stride + 32 * 4);
  g_object_unref(pixbuf);
  return out;
}

std::string byte_list(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += std::to_string(bytes[i]);
    out += (i + 1) % 24 == 0 ? ",\n    " : ",";
  }
  return out;
}

std::string generate(const Options& options, const std::vector<Asset>& slots, const vz::web::PerfectHashIndex& index,
                     const std::vector<std::string>& script_hashes,
                     const std::map<std::string, std::vector<PageHash>>& pages, const std::string& blob_digest) {
  const std::string blob_symbol = "vz_" + options.function + "_blob";
  std::ostringstream out;
  out << "// Written by the build from " << options.input.filename().string() << "/; do not edit.\n"
      << "#include <array>\n#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
      << "#include \"web/asset_map.hpp\"\n\n"
      << "__asm__(\".pushsection .rodata." << blob_symbol << ",\\\"a\\\",@progbits\\n\"\n"
      << "        \".balign 16\\n.globl " << blob_symbol << "\\n.hidden " << blob_symbol << "\\n\"\n"
      << "        \"" << blob_symbol << ":\\n\"\n"
      << "        \".incbin \\\"" << fs::absolute(options.blob).string() << "\\\"\\n\"\n"
      << "        \".byte 0\\n.popsection\\n\");\n\n"
      << "extern \"C\" const unsigned char " << blob_symbol << "[];\n\n"
      << "namespace vz::web {\nnamespace {\n\n"
      << "// Changes whenever the blob does, so no stale object survives a cache.\n"
      << "[[maybe_unused]] constexpr std::string_view kBlobDigest = \"" << blob_digest << "\";\n\n";
  out << "const std::array<EmbeddedAsset, " << slots.size() << "> kAssets = {{\n";
  for (const Asset& asset : slots) {
    out << "    {" << cpp_literal(asset.key) << ", " << blob_symbol << " + " << asset.offset << ", "
        << asset.compressed.size() << ", " << asset.size << "},\n";
  }
  out << "}};\n\nconst std::array<Displacement, " << index.displacements.size() << "> kDisplacements = {{\n";
  for (const auto& d : index.displacements) out << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  out << "}};\n\nconst std::array<std::string_view, " << script_hashes.size() << "> kScriptHashes = {{\n";
  for (const auto& hash : script_hashes) out << "    " << cpp_literal(hash) << ",\n";
  out << "}};\n\n";
  std::size_t page_number = 0;
  for (const auto& [key, hashes] : pages) {
    out << "const std::array<CspHashSource, " << hashes.size() << "> kPage" << page_number++ << " = {{\n";
    for (const auto& hash : hashes) {
      out << "    {CspHashKind::" << (hash.style ? "Style" : "Script") << ", " << cpp_literal(hash.source) << "},\n";
    }
    out << "}};\n";
  }
  out << "\nconst std::array<PageCspHashes, " << pages.size() << "> kPageHashes = {{\n";
  page_number = 0;
  for (const auto& entry : pages) out << "    {" << cpp_literal(entry.first) << ", kPage" << page_number++ << "},\n";
  out << "}};\n\n}  // namespace\n\n"
      << "const AssetMapDescriptor& " << options.function << "() {\n"
      << "  static const AssetMapDescriptor descriptor{kAssets, kDisplacements, " << index.hash_key
      << "ull, kScriptHashes, kPageHashes};\n  return descriptor;\n}\n";
  if (options.icon) {
    out << "\nstd::span<const std::uint8_t> " << options.icon_function << "() {\n"
        << "  static const std::array<std::uint8_t, 4096> icon = {\n    " << byte_list(icon_rgba(*options.icon))
        << "};\n  return icon;\n}\n";
  }
  out << "\n}  // namespace vz::web\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options)
    fail("usage: --input DIR --output FILE.cpp --blob FILE.bin --function NAME [--icon PNG --icon-function NAME]");

  std::vector<Asset> assets;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<PageHash>> pages;
  for (const fs::path& file : list_files(options->input)) {
    Asset asset;
    asset.key = "/";
    asset.key.append(fs::relative(file, options->input).generic_string());
    const std::string data = read_whole(file);
    asset.size = data.size();
    asset.compressed = compress(data, options->quality, is_text_asset(asset.key));
    if (ends_with(asset.key, ".js") || ends_with(asset.key, ".mjs")) script_hashes.push_back(hash_source(data));
    if (ends_with(asset.key, ".html")) pages[asset.key] = inline_block_hashes(data);
    assets.push_back(std::move(asset));
  }

  std::vector<std::string_view> keys;
  for (const Asset& asset : assets) keys.push_back(asset.key);
  const auto index = vz::web::build_perfect_hash_index(keys);
  if (!index) fail("no perfect hash separates the asset keys");

  std::vector<Asset> slots(assets.size());
  std::string blob;
  for (std::size_t slot = 0; slot < assets.size(); ++slot) {
    slots[slot] = assets[index->slot_keys[slot]];
    slots[slot].offset = blob.size();
    blob += slots[slot].compressed;
  }
  write_whole(options->blob, blob);
  write_whole(options->output, generate(*options, slots, *index, script_hashes, pages, vz::core::sha256_hex(blob)));
  return 0;
}
