/*
 * Turns the raw bytes of a workspace file into text for the pane and edited text back into bytes,
 * and reads those bytes from disk under a size cap. A read goes from entry to resolved path,
 * opened handle and capped bytes, then through decoding, the control-character check, line-break
 * classification and the LF form. Writing runs the other way: LF breaks first, then the file's
 * break style, then its encoding. The encoding and style names carried by a view link the two
 * directions, so both must use the same strings. No state is kept between calls, and failures come
 * back as a FilesRegistryError.
 */
#include "chat/files/files_text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chat/files/files_paths.hpp"
#include "chat/files/files_resource_registry.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::files {
namespace {

enum class Utf16Order : std::uint8_t { Little, Big };

// Strict UTF-16: every surrogate paired. Appends the UTF-8 form to `out`.
bool decode_utf16(core::ByteView units, Utf16Order order, std::string& out) {
  // An even length also keeps the second byte read by unit_at within bounds.
  if (units.size() % 2 != 0) return false;
  // Only an estimate: units from U+0800 up take three UTF-8 bytes for two here, so the string may
  // still grow.
  out.reserve(units.size());
  auto unit_at = [&](std::size_t i) -> char32_t {
    return order == Utf16Order::Little ? char32_t(units[i] | (units[i + 1] << 8))
                                       : char32_t((units[i] << 8) | units[i + 1]);
  };
  for (std::size_t i = 0; i < units.size(); i += 2) {
    const char32_t unit = unit_at(i);
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate in the last unit has no partner to read.
      if (i + 2 >= units.size()) return false;
      const char32_t low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The partner is then skipped, so
      // it is not judged again as a unit of its own.
      core::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // Partners of a high surrogate were skipped above, so a low one met here stands alone.
      return false;
    } else {
      core::append_utf8(out, unit);
    }
  }
  return true;
}

// The text excludes the byte order mark. The encoding views a string literal, so it stays valid
// after the struct is gone.
struct Decoded {
  std::string text;
  std::string_view encoding;
};

bool starts_with(core::ByteView bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Only the first mark is stripped; a second one stays in the text as U+FEFF and is written back
// with it. Input without a mark, empty input included, is taken as plain UTF-8.
FilesResult<Decoded> decode(core::ByteView bytes) {
  Decoded decoded;
  if (starts_with(bytes, {0xFF, 0xFE}) || starts_with(bytes, {0xFE, 0xFF})) {
    const Utf16Order order = bytes[0] == 0xFF ? Utf16Order::Little : Utf16Order::Big;
    decoded.encoding = order == Utf16Order::Little ? "utf16LE" : "utf16BE";
    if (!decode_utf16(bytes.subspan(2), order, decoded.text)) return std::unexpected(FilesRegistryError::NotText);
    return decoded;
  }
  const bool marked = starts_with(bytes, {0xEF, 0xBB, 0xBF});
  decoded.encoding = marked ? "utf8BOM" : "utf8";
  const std::string_view text = core::as_text(bytes.subspan(marked ? 3 : 0));
  if (!core::is_valid_utf8(text)) return std::unexpected(FilesRegistryError::NotText);
  decoded.text = std::string(text);
  return decoded;
}

// A control character other than TAB, LF and CR, in well-formed UTF-8: a
// byte below 0x20 or 0x7F, or U+0080 to U+009F (C2 80 to C2 9F).
bool has_refused_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Compared unsigned, since a signed char would put every byte from 0x80 up below 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return true;
    if (byte == 0x7F) return true;
    // The next byte is at least 0x80 in well-formed text, so the upper bound alone decides: C2 85
    // is refused, C2 A0 passes.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

struct LineBreaks {
  std::string_view style;
  bool editable = true;
};

// Notes which of the three kinds of break occur, not how often. Two kinds make the text mixed and
// not editable, because the LF form no longer tells which break was which.
LineBreaks classify_line_breaks(std::string_view text) {
  bool pairs = false;
  bool lone_cr = false;
  bool lone_lf = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        pairs = true;
        // Skips the LF of the pair, which would otherwise count as a lone LF and make every CR LF
        // file mixed.
        ++i;
      } else {
        lone_cr = true;
      }
    } else if (text[i] == '\n') {
      lone_lf = true;
    }
  }
  if (int(pairs) + int(lone_cr) + int(lone_lf) >= 2) return {.style = "mixed", .editable = false};
  if (pairs) return {.style = "crlf", .editable = true};
  if (lone_cr) return {.style = "cr", .editable = true};
  // Text without a break also lands here, so breaks added by an edit are written as LF.
  return {.style = "lf", .editable = true};
}

// Every CR LF and every other CR made LF.
std::string with_lf_breaks(std::string text) {
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // In CR CR LF the first CR gives one LF, and the second CR swallows the LF after it, so two
    // breaks remain two.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// LF breaks written in the file's style.
FilesResult<std::string> with_style(std::string text, std::string_view line_ending) {
  if (line_ending == "lf") return text;
  if (line_ending == "cr") {
    std::ranges::replace(text, '\n', '\r');
    return text;
  }
  // "mixed" is refused here along with unknown names, as there is no single break to write.
  if (line_ending != "crlf") return std::unexpected(FilesRegistryError::EditUnsupported);
  std::string out;
  out.reserve(text.size() + static_cast<std::size_t>(std::ranges::count(text, '\n')));
  for (char c : text) {
    // Relies on the text holding no CR already; an existing CR LF would become CR CR LF.
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Writes the low 16 bits only, so callers must split scalars from 0x10000 up into surrogates
// first.
void append_unit(core::Bytes& out, char32_t unit, Utf16Order order) {
  const auto high = static_cast<std::uint8_t>(unit >> 8);
  const auto low = static_cast<std::uint8_t>(unit & 0xFF);
  if (order == Utf16Order::Little) {
    out.push_back(low);
    out.push_back(high);
  } else {
    out.push_back(high);
    out.push_back(low);
  }
}

core::Bytes utf16_bytes(std::string_view text, Utf16Order order) {
  core::Bytes out;
  // The upper bound is ASCII, where one byte becomes two; the other 2 is for the mark.
  out.reserve(2 + text.size() * 2);
  // U+FEFF in the chosen order gives FF FE or FE FF, the marks decode looks for.
  append_unit(out, 0xFEFF, order);
  core::for_each_scalar(text, [&](char32_t scalar) {
    if (scalar < 0x10000) {
      append_unit(out, scalar, order);
    } else {
      // The reverse of decode_utf16: 0x1F600 leaves 0xF600, whose upper bits give D83D and lower
      // ten bits DE00.
      const char32_t offset = scalar - 0x10000;
      append_unit(out, 0xD800 + (offset >> 10), order);
      append_unit(out, 0xDC00 + (offset & 0x3FF), order);
    }
  });
  return out;
}

FilesResult<core::Bytes> encoded(std::string_view text, std::string_view encoding) {
  if (encoding == "utf8") return core::to_bytes(text);
  if (encoding == "utf8BOM") {
    core::Bytes out{0xEF, 0xBB, 0xBF};
    out.insert(out.end(), text.begin(), text.end());
    return out;
  }
  if (encoding == "utf16LE") return utf16_bytes(text, Utf16Order::Little);
  if (encoding == "utf16BE") return utf16_bytes(text, Utf16Order::Big);
  return std::unexpected(FilesRegistryError::EditUnsupported);
}

// The path opened for reading, when it is still a regular file. Opened
// non-blocking and checked on the handle, so that a file swapped for a
// FIFO after its metadata was read is refused at once instead of holding a
// blocking thread until some writer opens the pipe.
FilesResult<core::UniqueFd> open_regular(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(FilesRegistryError::Io);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(FilesRegistryError::Io);
  if (!S_ISREG(info.st_mode)) return std::unexpected(FilesRegistryError::NotRegularFile);
  return fd;
}

// The reported size is only a first guess, since the file may grow or shrink while it is read.
// What counts against the cap is the number of bytes that arrive.
FilesResult<core::Bytes> read_capped(int fd, std::uint64_t reported, std::uint64_t max_bytes) {
  // The extra byte lets the read that finds the end run without growing the buffer: 10 reported
  // bytes get 11. It also keeps an empty file from asking for zero bytes.
  core::Bytes bytes(static_cast<std::size_t>(std::min(reported, max_bytes) + 1));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // One byte past the cap proves the file too large, so the rest is left unread.
      if (filled > max_bytes) break;
      // Below the cap this always grows the buffer, by doubling up to one byte past the cap, so
      // the next read has room.
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, static_cast<std::size_t>(max_bytes + 1)));
    }
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(FilesRegistryError::Io);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > max_bytes) return std::unexpected(FilesRegistryError::TextTooLarge);
  // Cuts off the unread zero bytes, which would otherwise become content and change the digest.
  bytes.resize(filled);
  return bytes;
}

// The entry resolved again: the same path as before, or Escaped.
FilesResult<void> still_at(const FilesEntryTarget& target, const std::filesystem::path& path) {
  auto again = VZ_TRY(resolve_registered_entry(target.root, target.entry));
  if (again != path) return std::unexpected(FilesRegistryError::Escaped);
  return {};
}

}  // namespace

FilesResult<FilesTextView> text_view(const core::Uuid& resource_id, const core::Uuid& entry_id, core::ByteView bytes) {
  auto decoded = VZ_TRY(decode(bytes));
  // Checked apart from the raw size, because UTF-16 can grow by half when it becomes UTF-8.
  if (decoded.text.size() > kMaxDecodedTextBytes) return std::unexpected(FilesRegistryError::TextTooLarge);
  if (has_refused_control(decoded.text)) return std::unexpected(FilesRegistryError::NotText);
  // Must come before the breaks are made LF, after which each file would look like "lf".
  const LineBreaks breaks = classify_line_breaks(decoded.text);
  return FilesTextView{.schema_version = 1,
                       .resource_id = resource_id,
                       .entry_id = entry_id,
                       .text = with_lf_breaks(std::move(decoded.text)),
                       .revision = core::sha256_hex(bytes),
                       .encoding = std::string(decoded.encoding),
                       .line_ending = std::string(breaks.style),
                       .editable = breaks.editable};
}

FilesResult<core::Bytes> encode_edited_text(std::string_view text, std::string_view encoding,
                                            std::string_view line_ending) {
  // Text from a JSON request is well-formed; text from elsewhere that is not
  // could not be written in UTF-16 at all.
  if (!core::is_valid_utf8(text) || has_refused_control(text)) return std::unexpected(FilesRegistryError::NotText);
  // Breaks are made LF first, so pasted text with other breaks still ends up in one style.
  auto styled = VZ_TRY(with_style(with_lf_breaks(std::string(text)), line_ending));
  auto bytes = VZ_TRY(encoded(styled, encoding));
  // Measured on the final bytes: "a\nb" as CR LF in UTF-16 takes 10, mark included.
  if (bytes.size() > kMaxTextFileBytes) return std::unexpected(FilesRegistryError::TextTooLarge);
  return bytes;
}

// Looks at the leading signature only, not at whether the rest is well formed. An empty result
// means no preview.
std::string_view preview_mime(core::ByteView bytes) {
  if (starts_with(bytes, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts_with(bytes, {'G', 'I', 'F', '8', '7', 'a'}) || starts_with(bytes, {'G', 'I', 'F', '8', '9', 'a'})) {
    return "image/gif";
  }
  // RIFF also holds other formats, such as WAV, so the name at offset 8 decides. The length check
  // keeps subspan within the bytes.
  if (bytes.size() >= 12 && starts_with(bytes, {'R', 'I', 'F', 'F'}) &&
      starts_with(bytes.subspan(8), {'W', 'E', 'B', 'P'})) {
    return "image/webp";
  }
  if (starts_with(bytes, {'%', 'P', 'D', 'F', '-'})) return "application/pdf";
  return {};
}

FilesResult<core::Bytes> FilesEntryTarget::read_bytes(std::uint64_t max_bytes) const {
  if (entry.kind != FilesEntryKind::File) return std::unexpected(FilesRegistryError::NotRegularFile);
  auto path = VZ_TRY(resolve_registered_entry(root, entry));
  struct stat info {};
  // Refuses a pipe or an oversized file before anything is opened.
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(FilesRegistryError::Io);
  if (!S_ISREG(info.st_mode)) return std::unexpected(FilesRegistryError::NotRegularFile);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_bytes) return std::unexpected(FilesRegistryError::TextTooLarge);
  auto fd = VZ_TRY(open_regular(path));
  // The path may have changed between resolving and opening, so it is resolved again while the
  // handle is held.
  VZ_TRY(still_at(*this, path));
  auto bytes = VZ_TRY(read_capped(fd.get(), size, max_bytes));
  // Repeated after the read, so bytes are dropped when the entry came to lead elsewhere meanwhile.
  VZ_TRY(still_at(*this, path));
  return bytes;
}

FilesResult<FilesPreviewView> FilesEntryTarget::read_preview() const {
  auto bytes = VZ_TRY(read_bytes(kMaxPreviewFileBytes));
  const std::string_view mime = preview_mime(bytes);
  // NotText here means that no previewable type was recognised; a plain text file gets it too.
  if (mime.empty()) return std::unexpected(FilesRegistryError::NotText);
  return FilesPreviewView{.schema_version = 1,
                          .resource_id = resource_id,
                          .entry_id = entry_id,
                          .mime = std::string(mime),
                          .base64 = core::base64_encode(bytes)};
}

FilesResult<FilesTextView> FilesResourceRegistry::read_text(const core::Uuid& workspace_id,
                                                            const core::Uuid& resource_id,
                                                            const core::Uuid& entry_id) const {
  auto target = VZ_TRY(file_target(workspace_id, resource_id, entry_id));
  auto bytes = VZ_TRY(target.read_bytes(kMaxTextFileBytes));
  return text_view(resource_id, entry_id, bytes);
}

}  // namespace vz::files
