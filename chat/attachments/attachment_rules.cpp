/*
 * Decides from plain values, without touching the disk, whether a name, a path, some content or a
 * manifest is acceptable. safe_name is the base: allowed_name adds the extension list to it, and
 * safe_relative applies it to each path component. accepted compares a declared type with what
 * detected_type finds in the bytes. Manifest::valid combines the name and path rules with limits
 * on time, count and size, while the codec records only turn manifests into JSON and back, so a
 * decoded manifest still has to go through valid.
 */
#include "chat/attachments/attachment_rules.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <set>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::chat {
namespace {

// Lower case and without the dot, because allowed_name compares them with a lowered extension.
constexpr std::array<std::string_view, 15> kBlockedExtensions = {"exe", "dll", "com", "msi", "dmg", "app", "zip", "tar",
                                                                 "rar", "key", "pem", "p12", "pfx", "gz",  "7z"};

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_device_name(std::string_view stem) {
  std::string upper;
  for (char c : stem) upper.push_back(ascii_upper(c));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // COM and LPT count only with one digit from 1 to 9: "com1" is a device name, "COM0" and "COM10"
  // are not.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// C0 and C1 controls, the bidirectional embeddings and overrides, and the
// bidirectional isolates: any of them can make a name display as another.
bool is_hidden_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// Without a slash, find gives npos and substr keeps the whole text, so a bare file name is its own
// first component.
std::string_view first_component(std::string_view relative) { return relative.substr(0, relative.find('/')); }

bool starts_with_bytes(std::string_view content, std::string_view signature) { return content.starts_with(signature); }

// The length of the leading run of ASCII bytes, read eight at a time: most
// attached text is ASCII, and the UTF-8 check need only see the rest.
std::size_t ascii_prefix(std::string_view content) {
  std::size_t i = 0;
  for (; i + 8 <= content.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, content.data() + i, 8);
    // The mask tests the top bit of eight bytes at once. A hit only stops the fast loop; the byte
    // loop then finds the exact spot. For ten letters followed by a two-byte character, i goes to
    // 8 and then to 10. Every byte of a multi-byte UTF-8 character has the top bit set, so the cut
    // never splits one.
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < content.size() && static_cast<unsigned char>(content[i]) < 0x80) ++i;
  return i;
}

namespace codec = core::codec;

constexpr auto kSnapshotFile = codec::record<SnapshotFile>(
    "struct SnapshotFile", {}, codec::field("relative", &SnapshotFile::relative),
    codec::field("bytes", &SnapshotFile::bytes), codec::field("digest", &SnapshotFile::digest));

// These keys are what stored manifests hold. As each key is required and unknown ones are refused,
// renaming, adding or dropping one makes existing manifests unreadable.
constexpr auto kManifest = codec::record<Manifest>(
    "struct Manifest", {}, codec::field("schemaVersion", &Manifest::schema_version), codec::field("id", &Manifest::id),
    codec::field("owner", &Manifest::owner), codec::field("thread", &Manifest::thread),
    codec::field("displayName", &Manifest::display_name), codec::field("isDirectory", &Manifest::is_directory),
    codec::field("created", &Manifest::created),
    codec::field("files", &Manifest::files, codec::array_of(codec::nested(kSnapshotFile))));

}  // namespace

bool safe_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || !core::is_valid_utf8(name)) return false;
  if (name.front() == '.' || name.back() == ' ' || name.back() == '.') return false;
  if (name.find_first_of("/:\\") != std::string_view::npos) return false;
  bool control = false;
  core::for_each_scalar(name, [&](char32_t c) { control = control || is_hidden_control(c); });
  if (control || name == "..") return false;
  // Cut at the first dot, so "con.tar.txt" is refused for its stem "con", while "console.txt"
  // passes.
  return !is_device_name(name.substr(0, name.find('.')));
}

bool allowed_name(std::string_view name) {
  if (!safe_name(name)) return false;
  // Only the last extension counts: "notes.zip.txt" passes and "Backup.ZIP" does not. safe_name
  // has refused a trailing dot, so the extension is never empty here.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return true;
  std::string extension;
  for (char c : name.substr(dot + 1)) extension.push_back(ascii_lower(c));
  for (std::string_view blocked : kBlockedExtensions) {
    if (extension == blocked) return false;
  }
  return true;
}

bool safe_relative(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelativeBytes || path.front() == '/') return false;
  std::size_t components = 0;
  // The bound includes path.size() so that a trailing slash yields one last empty component, which
  // safe_name refuses: "a/" gives "a" and then "". For plain "a", start moves to 2, past the size
  // of 1, and the loop ends.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (++components > kMaxRelativeComponents) return false;
    if (component == "." || component == ".." || !safe_name(component)) return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string_view> detected_type(std::string_view content) {
  using namespace std::string_view_literals;
  // Checked before all else, so these never reach the text test. The ELF literal is split because
  // the hex escape would otherwise take the E as another digit.
  if (starts_with_bytes(content, "MZ"sv) ||
      starts_with_bytes(content,
                        "\x7F"
                        "ELF"sv) ||
      starts_with_bytes(content, "PK\x03\x04"sv)) {
    return std::nullopt;
  }
  if (starts_with_bytes(content, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts_with_bytes(content, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(content, "GIF87a"sv) || starts_with_bytes(content, "GIF89a"sv)) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length and are skipped. Other RIFF formats lack the mark at byte 8
  // and go on to the later tests.
  if (content.size() >= 12 && starts_with_bytes(content, "RIFF"sv) && content.substr(8, 4) == "WEBP"sv) {
    return "image/webp";
  }
  if (starts_with_bytes(content, "BM"sv)) return "image/bmp";
  if (starts_with_bytes(content, "%PDF-"sv)) return "application/pdf";
  // A zero byte is valid UTF-8, so it needs its own search over the whole content; the UTF-8 check
  // starts after the ASCII run.
  if (content.find('\0') != std::string_view::npos || !core::is_valid_utf8(content.substr(ascii_prefix(content)))) {
    return std::nullopt;
  }
  return "text/plain";
}

bool accepted(std::string_view content, std::string_view declared) {
  if (content.size() > kMaxAttachmentFileBytes || declared.size() > kMaxDeclaredTypeBytes) return false;
  const auto detected = detected_type(content);
  if (!detected) return false;
  if (declared.empty() || declared == "application/octet-stream" || declared == *detected) return true;
  // A signature must match the declared type exactly, so PNG bytes declared as image/jpeg are
  // refused. Plain text is looser: JSON source is detected as text/plain and accepted as
  // application/json.
  if (*detected != "text/plain") return false;
  return declared.starts_with("text/") || declared == "application/xml" || declared == "application/json" ||
         declared == "application/javascript";
}

bool Manifest::valid(const core::Uuid& folder_id, std::int64_t now_unix_seconds) const {
  if (schema_version != 1 || folder_id.is_nil() || folder_id != id || thread.is_nil() || created == 0) return false;
  // A clock before 1970 counts as zero, which keeps the bound positive for the unsigned
  // comparison. At time 1000 a creation time of 1300 still passes and 1301 does not.
  const std::int64_t bound = (now_unix_seconds < 0 ? 0 : now_unix_seconds) + kManifestClockSkewSeconds;
  if (created > static_cast<std::uint64_t>(bound)) return false;
  if (!is_hex64(owner) || !allowed_name(display_name)) return false;
  if (files.size() > kMaxSnapshotFiles || (files.empty() && !is_directory)) return false;
  std::uint64_t total = 0;
  std::set<std::string_view> seen;
  for (const SnapshotFile& file : files) {
    // Each path must start with the display name: under "src", "src/lib/a.cpp" passes and
    // "lib/a.cpp" does not.
    if (!safe_relative(file.relative) || file.bytes > kMaxAttachmentFileBytes || !is_hex64(file.digest) ||
        first_component(file.relative) != display_name) {
      return false;
    }
    total = saturating_add(total, file.bytes);
    // The set holds views into files, which stays unchanged during the loop. insert reports false
    // for a path seen before.
    if (!seen.insert(file.relative).second) return false;
  }
  if (total > kMaxSnapshotBytes) return false;
  // An attachment that is not a folder has exactly one file, stored under the display name itself;
  // check_one builds its path on that.
  return is_directory || (files.size() == 1 && files.front().relative == display_name);
}

std::string encode_manifest(const Manifest& manifest) { return core::write_json(kManifest.write(manifest)); }

std::expected<Manifest, core::JsonError> decode_manifest(std::string_view bytes) {
  // The size and depth limits apply while parsing, before any field is read. A manifest nests only
  // three levels: object, files array, file object.
  const core::Json json = VZ_TRY(core::parse_json(bytes, {.max_bytes = kMaxManifestBytes, .max_depth = 8}));
  return kManifest.read(json, "$");
}

}  // namespace vz::chat
