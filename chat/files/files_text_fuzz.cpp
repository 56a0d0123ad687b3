// libFuzzer target for the Files pane's text decoding (cmake --preset fuzz;
// scripts/fuzz runs it). The input is read as a file's bytes, and from its
// second byte on, as an edited text that the first byte's encoding and
// line-ending style write. Besides not crashing, the promises checked are:
// a text view holds well-formed UTF-8 without a CR, its revision is the
// digest of the bytes, and an editable view written back in its own
// encoding and style gives the very bytes it was read from; an edited text
// that is written reads back as that text with LF breaks, unless it is then
// too large.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chat/files/files_text.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace core = vz::core;
namespace files = vz::files;

namespace {

const core::Uuid kResource = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
const core::Uuid kEntry = *core::Uuid::parse("00000000-0000-4000-8000-000000000002");

// Every CR LF and every other CR as one LF.
std::string lf_breaks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i] == '\r' ? '\n' : text[i]);
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

void read_file(core::ByteView bytes) {
  auto view = files::text_view(kResource, kEntry, bytes);
  if (!view) return;
  fuzz_check(core::is_valid_utf8(view->text) && view->text.find('\r') == std::string::npos);
  fuzz_check(view->revision == core::sha256_hex(bytes));
  fuzz_check(view->editable == (view->line_ending != "mixed"));
  (void)files::preview_mime(bytes);
  if (!view->editable) return;
  auto written = files::encode_edited_text(view->text, view->encoding, view->line_ending);
  fuzz_check(written.has_value() && std::ranges::equal(*written, bytes));
}

void write_text(std::uint8_t choice, std::string_view text) {
  static constexpr std::string_view kEncodings[] = {"utf8", "utf8BOM", "utf16LE", "utf16BE", "latin1"};
  static constexpr std::string_view kStyles[] = {"lf", "crlf", "cr", "mixed"};
  const std::string_view encoding = kEncodings[(choice & 0x0F) % std::size(kEncodings)];
  const std::string_view style = kStyles[(choice >> 4) % std::size(kStyles)];
  auto written = files::encode_edited_text(text, encoding, style);
  if (!written) return;
  auto view = files::text_view(kResource, kEntry, *written);
  if (!view && view.error() == files::FilesRegistryError::TextTooLarge) return;
  fuzz_check(view.has_value());
  std::string expected = lf_breaks(text);
  // A UTF-8 text that starts with U+FEFF is read back as marked UTF-8.
  if (encoding == "utf8" && expected.starts_with("\xEF\xBB\xBF")) expected.erase(0, 3);
  fuzz_check(view->text == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_file(core::ByteView(data, size));
  if (size > 0) write_text(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
