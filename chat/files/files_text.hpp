#pragma once

// A Files entry read as the pane shows it: decoded text with its encoding,
// line-ending style and revision, or a preview of an image or PDF document.
//
// A file is text when it decodes strictly in one of four encodings (chosen
// by its byte order mark: UTF-16LE, UTF-16BE, UTF-8 with the mark, plain
// UTF-8) to at most 1 MiB of UTF-8 holding no control character but TAB,
// LF and CR; anything else is binary. Its text reaches the window with
// every line break made LF, and is editable unless its line breaks are
// mixed. The revision, the SHA-256 of the raw bytes in lower-case hex, is
// what every later save and every stored draft is checked against.
//
// text_view and encode_edited_text are pure; the reads block on the file
// system (FilesEntryTarget in files_entry.hpp). Any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "chat/files/files_entry.hpp"
#include "chat/files/files_registry_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"

namespace vz::files {

inline constexpr std::uint64_t kMaxTextFileBytes = 1'048'576;
inline constexpr std::uint64_t kMaxDecodedTextBytes = 1'048'576;
inline constexpr std::uint64_t kMaxPreviewFileBytes = 8'388'608;
inline constexpr std::size_t kRevisionLength = 64;

struct FilesTextView {
  std::uint16_t schema_version = 1;
  core::Uuid resource_id;
  core::Uuid entry_id;
  std::string text;         // every line break a single LF
  std::string revision;     // SHA-256 of the raw bytes, lower-case hex
  std::string encoding;     // "utf8", "utf8BOM", "utf16LE", "utf16BE"
  std::string line_ending;  // "lf", "crlf", "cr", "mixed"
  bool editable = false;    // false exactly for "mixed"
};
VZ_DESCRIBED(FilesTextView);

struct FilesPreviewView {
  std::uint16_t schema_version = 1;
  core::Uuid resource_id;
  core::Uuid entry_id;
  std::string mime;
  std::string base64;  // standard alphabet, padded
};
VZ_DESCRIBED(FilesPreviewView);

// The view of `bytes` as a file's content.
FilesResult<FilesTextView> text_view(const core::Uuid& resource_id, const core::Uuid& entry_id, core::ByteView bytes);

// `text` as the bytes of a file of that encoding and line-ending style
// (a view's `encoding` and `line_ending`).
FilesResult<core::Bytes> encode_edited_text(std::string_view text, std::string_view encoding,
                                            std::string_view line_ending);

// The file's type by its first bytes, when it may be previewed.
std::string_view preview_mime(core::ByteView bytes);

}  // namespace vz::files
