/*
 * Checks the text conversions on bytes in memory and the entry reads on real files in a temporary
 * workspace. The conversion tests run tables of bytes through text_view and compare text, names
 * and errors, then send edited text through encode_edited_text. The file tests take an entry from
 * the registry first and then rename, replace or enlarge what lies on disk, so they show what a
 * target does once its file has changed.
 */
#include "chat/files/files_text.hpp"

#include <fstream>

#include <sys/stat.h>

#include "chat/files/files_test_support.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/encoding.hpp"

namespace vz::files {
namespace {

using vz::testing::error_of;
using namespace std::string_literals;

// Takes ints, since a value such as 0xFF in braces would not fit a signed char. Zero bytes are
// kept, as the string is built by length.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

// UTF-16 of ASCII `text`, after its mark.
std::string utf16(std::string_view mark, std::string_view text, bool little) {
  std::string out(mark);
  for (char c : text) {
    // An ASCII character is its own byte and a zero byte, the zero coming last in little-endian
    // order.
    out.push_back(little ? c : '\0');
    out.push_back(little ? '\0' : c);
  }
  return out;
}

const std::string kLittleMark = bytes_of({0xFF, 0xFE});
const std::string kBigMark = bytes_of({0xFE, 0xFF});
const std::string kUtf8Mark = bytes_of({0xEF, 0xBB, 0xBF});

// Fresh ids serve here, because these tests look only at what comes from the bytes.
FilesResult<FilesTextView> view_of(std::string_view bytes) {
  return text_view(core::Uuid::v4(), core::Uuid::v4(), core::as_bytes(bytes));
}

TEST(FilesTextViews, EncodingsAndLineBreaksAreRecognisedAndBreaksBecomeLf) {
  struct Case {
    std::string bytes;
    std::string text, encoding, line_ending;
  };
  // CR CR LF counts as a lone CR and a pair, hence mixed with two breaks. A mark alone is an empty
  // text that keeps its encoding. The bytes 3D D8 00 DE are the surrogates D83D DE00, U+1F600.
  const Case cases[] = {
      {"", "", "utf8", "lf"},
      {"no break", "no break", "utf8", "lf"},
      {"a\r\nb\nc", "a\nb\nc", "utf8", "mixed"},
      {"a\rb", "a\nb", "utf8", "cr"},
      {"a\r\nb", "a\nb", "utf8", "crlf"},
      {"\r\r\n", "\n\n", "utf8", "mixed"},
      {"tab\there\n", "tab\there\n", "utf8", "lf"},
      {kLittleMark, "", "utf16LE", "lf"},
      {kBigMark, "", "utf16BE", "lf"},
      {utf16(kLittleMark, "a\r\nb", true), "a\nb", "utf16LE", "crlf"},
      {utf16(kBigMark, "A", false), "A", "utf16BE", "lf"},
      {kLittleMark + bytes_of({0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80", "utf16LE", "lf"},
      {kUtf8Mark + "x\n", "x\n", "utf8BOM", "lf"},
  };
  for (const Case& c : cases) {
    auto view = view_of(c.bytes);
    ASSERT_TRUE(view.has_value()) << c.encoding << " " << c.line_ending;
    EXPECT_EQ(view->text, c.text);
    EXPECT_EQ(view->encoding, c.encoding);
    EXPECT_EQ(view->line_ending, c.line_ending);
    EXPECT_EQ(view->editable, c.line_ending != "mixed");
    EXPECT_EQ(view->revision, core::sha256_hex(c.bytes)) << "the raw bytes, mark included";
  }
  EXPECT_EQ(view_of("")->revision, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Both files show the same text, "a" and one LF, yet their revisions differ, so a change of line
  // breaks alone is noticed.
  EXPECT_NE(view_of("a\n")->revision, view_of("a\r\n")->revision);
  EXPECT_NE(view_of("a")->revision, view_of(kUtf8Mark + "a")->revision);
}

TEST(FilesTextViews, BinaryAndOversizedContentIsRefused) {
  // U+0800 is two bytes in UTF-16 and three in UTF-8.
  std::string wide = kLittleMark;
  // Makes 800,002 raw bytes, under the 1,048,576 cap, but 1,200,000 bytes of UTF-8, so it is the
  // decoded size that is refused.
  for (int i = 0; i < 400'000; ++i) wide += bytes_of({0x00, 0x08});
  struct Case {
    std::string bytes;
    FilesRegistryError error;
  };
  // The UTF-16 cases are an odd byte, a high surrogate at the end and a low one with nothing
  // before it. The NUL case passes its length, or the string would end before the NUL. C2 85 is
  // U+0085, a control character of two bytes.
  const Case cases[] = {
      {kLittleMark + "x", FilesRegistryError::NotText},
      {kLittleMark + bytes_of({0x00, 0xD8}), FilesRegistryError::NotText},
      {kBigMark + bytes_of({0xDC, 0x00, 0x00, 0x41}), FilesRegistryError::NotText},
      {"bad\xff", FilesRegistryError::NotText},
      {kUtf8Mark + "\xc3", FilesRegistryError::NotText},
      {std::string("nul\0", 4), FilesRegistryError::NotText},
      {"esc\x1b", FilesRegistryError::NotText},
      {"del\x7f", FilesRegistryError::NotText},
      {"next\xC2\x85line", FilesRegistryError::NotText},
      {utf16(kLittleMark, "\x01", true), FilesRegistryError::NotText},
      {wide, FilesRegistryError::TextTooLarge},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(view_of(c.bytes)), c.error) << c.bytes.size();
}

TEST(FilesEditedText, TextGoesBackInTheFilesEncodingAndLineEndings) {
  // A refusal becomes the word "error", so it shows up in the comparison instead of being
  // dereferenced.
  auto bytes = [](std::string_view text, std::string_view encoding, std::string_view line_ending) {
    auto encoded = encode_edited_text(text, encoding, line_ending);
    return encoded ? core::to_string(*encoded) : "error";
  };
  // The input mixes all three kinds of break, and each comes out as CR LF.
  EXPECT_EQ(bytes("a\nb\r\nc\rd", "utf16LE", "crlf"), utf16(kLittleMark, "a\r\nb\r\nc\r\nd", true));
  EXPECT_EQ(bytes("a\nb", "utf16BE", "cr"), utf16(kBigMark, "a\rb", false));
  EXPECT_EQ(bytes("\xF0\x9F\x98\x80", "utf16LE", "lf"), kLittleMark + bytes_of({0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(bytes("a\r\nb", "utf8BOM", "lf"), kUtf8Mark + "a\nb");
  EXPECT_EQ(bytes("a\nb", "utf8", "lf"), "a\nb");

  // Exactly at the cap as plain UTF-8; the three bytes of the mark then push the same text over
  // it.
  const std::string full(kMaxTextFileBytes, 'x');
  EXPECT_TRUE(encode_edited_text(full, "utf8", "lf").has_value());
  EXPECT_EQ(error_of(encode_edited_text(full, "utf8BOM", "lf")), FilesRegistryError::TextTooLarge);
  // A view can report "mixed", but it is no style to write in.
  EXPECT_EQ(error_of(encode_edited_text("a", "utf8", "mixed")), FilesRegistryError::EditUnsupported);
  EXPECT_EQ(error_of(encode_edited_text("a", "latin1", "lf")), FilesRegistryError::EditUnsupported);
  EXPECT_EQ(error_of(encode_edited_text(std::string("a\0", 2), "utf8", "lf")), FilesRegistryError::NotText);
  EXPECT_EQ(error_of(encode_edited_text("esc\x1b", "utf8", "mixed")), FilesRegistryError::NotText)
      << "the text is checked first";
}

using FileReads = files::testing::FilesWorkspace;

TEST_F(FileReads, AFileIsReadUpToItsCapAndStaysWhereItWas) {
  // The two sizes lie on either side of the cap, one byte apart.
  write("exact.txt", std::string(kMaxTextFileBytes, 'a'));
  write("over.txt", std::string(kMaxTextFileBytes + 1, 'a'));
  write("dir/inside.txt", "x");
  auto exact = registry_.read_text(workspace_, resource_, file("exact.txt").entry_id);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->text.size(), kMaxTextFileBytes);
  EXPECT_EQ(error_of(file("over.txt").read_bytes(kMaxTextFileBytes)), FilesRegistryError::TextTooLarge);
  // A folder has an entry id as well, so asking for its text must fail by kind.
  EXPECT_EQ(error_of(registry_.read_text(workspace_, resource_, folder_entry("dir"))),
            FilesRegistryError::NotRegularFile);

  // The target is taken before the rename and still holds the old place, so the read has to
  // resolve it again to notice.
  const FilesEntryTarget moved = file("dir/inside.txt");
  std::filesystem::rename(root_ / "dir", root_ / "elsewhere");
  EXPECT_EQ(error_of(moved.read_bytes(kMaxTextFileBytes)), FilesRegistryError::PathMissing);
}

TEST_F(FileReads, AFileSwappedForAPipeIsRefusedWithoutWaitingForAWriter) {
  write("swapped", "x");
  const FilesEntryTarget target = file("swapped");
  std::filesystem::remove(root_ / "swapped");
  // No writer ever opens this pipe, so a blocking open would hang the test.
  ASSERT_EQ(::mkfifo((root_ / "swapped").c_str(), 0600), 0);
  // The pipe is there before the read starts, so the stat of the path already refuses it; the
  // check on the handle is for a swap after that.
  EXPECT_EQ(error_of(target.read_bytes(kMaxTextFileBytes)), FilesRegistryError::NotRegularFile);
  EXPECT_EQ(error_of(target.read_preview()), FilesRegistryError::NotRegularFile);
}

TEST_F(FileReads, ImagesAndPdfDocumentsArePreviewedByTheirFirstBytes) {
  const std::string png = bytes_of({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}) + "rest";
  struct Case {
    std::string name, bytes, mime;
  };
  // The WebP bytes use the s suffix, because a plain literal would be cut at the first zero of the
  // length field.
  const Case cases[] = {
      {"a.png", png, "image/png"},
      {"a.jpg", bytes_of({0xFF, 0xD8, 0xFF, 0xE0}), "image/jpeg"},
      {"a.gif", "GIF89a....", "image/gif"},
      {"a.webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"a.pdf", "%PDF-1.7\n", "application/pdf"},
  };
  for (const Case& c : cases) {
    write(c.name, c.bytes);
    auto preview = file(c.name).read_preview();
    ASSERT_TRUE(preview.has_value()) << c.name;
    EXPECT_EQ(preview->mime, c.mime);
    EXPECT_EQ(preview->base64, core::base64_encode(core::as_bytes(c.bytes)));
  }
  // The WAV file shares RIFF with WebP and differs at offset 8; "two" is a JPEG signature one byte
  // short.
  write("riff.wav", "RIFF\x10\0\0\0WAVEfmt "s);
  write("two", "\xFF\xD8");
  write("text.txt", "plain text");
  for (const char* name : {"riff.wav", "two", "text.txt"}) {
    EXPECT_EQ(error_of(file(name).read_preview()), FilesRegistryError::NotText) << name;
  }
  // Starts as a PNG and ends one byte past the cap, so only its size can refuse it. The unnamed
  // stream closes at the end of the statement, so the bytes are on disk before the read.
  std::ofstream(root_ / "big.png") << png << std::string(kMaxPreviewFileBytes + 1 - png.size(), '\0');
  EXPECT_EQ(error_of(file("big.png").read_preview()), FilesRegistryError::TextTooLarge);
  // The same file that gave a preview is no text: 0x89 cannot start a UTF-8 character.
  EXPECT_EQ(error_of(registry_.read_text(workspace_, resource_, file("a.png").entry_id)), FilesRegistryError::NotText);
}

}  // namespace
}  // namespace vz::files
