/*
 * Table-driven checks of the attachment rules: which names and relative paths are accepted, which
 * content fits its declared type, and which manifests decode and count as valid. The loops use
 * EXPECT with the input or the row's name as message, so one failing row does not hide the rest.
 * The manifest tests share a fixture that holds one valid manifest, and their rows change copies
 * of it or of its encoded text. Several rows sit in pairs on either side of a bound, so moving a
 * limit means updating both.
 */
#include "chat/attachments/attachment_rules.hpp"

#include <gtest/gtest.h>

namespace vz::chat {
namespace {

using namespace std::string_literals;

TEST(AttachmentNames, AllowedAndRefusedNames) {
  // Reserved device names match in any letter case and also with an extension, as con.txt shows,
  // but the digit 0 is not reserved: COM0 passes and Lpt9 does not. The length bound lies between
  // 255 and 256. The last rows cover characters that change the text direction, control characters
  // and a byte that is not UTF-8, while an accented letter passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"report.PDF", true},
      {"notes", true},
      {"a.b.c.txt", true},
      {"COM0", true},
      {"LPT0.txt", true},
      {"résumé.md", true},
      {"con.txt", false},
      {"Lpt9", false},
      {"nul", false},
      {"com1.tar.gz", false},
      {"x.tar.gz", false},
      {"key.PEM", false},
      {"setup.exe", false},
      {"archive.7z", false},
      {".env", false},
      {"trailing.", false},
      {"trailing ", false},
      {"a/b", false},
      {"a:b", false},
      {"a\\b", false},
      {"..", false},
      {"", false},
      {std::string(256, 'a'), false},
      {std::string(255, 'a'), true},
      {"evil\u202Etxt.md", false},
      {"isolate\u2066.md", false},
      {"tab\there", false},
      {"c1\u0085.txt", false},
      {"bad\xff.txt"s, false},
  };
  for (const auto& [name, allowed] : cases) EXPECT_EQ(allowed_name(name), allowed) << name;
  // Stored but never attached: a blocked extension is a safe name.
  EXPECT_TRUE(safe_name("key.pem"));
}

TEST(AttachmentNames, RelativePaths) {
  // Builds nine components: "a" plus eight times "/a". That is the deepest path a folder copy
  // produces: the display name, seven nested folders and the file. One more "/a" makes ten and is
  // refused.
  std::string nine = "a";
  for (int i = 1; i < 9; ++i) nine += "/a";
  // Each component is held to the name rules, so a leading dot, "..", "." or an empty part refuses
  // the whole path. A blocked extension such as key.pem still passes here.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"folder/file.txt", true},
      {nine, true},
      {nine + "/a", false},
      {"folder/../x", false},
      {"/folder/x", false},
      {"folder/./x", false},
      {"folder//x", false},
      {"folder/.hidden", false},
      {"", false},
      {"folder/key.pem", true},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(safe_relative(path), safe) << path;
}

TEST(AttachmentContent, SignaturesAgainstDeclaredTypes) {
  const std::string png = "\x89PNG\r\n\x1A\n rest"s;
  // The s suffix keeps the literal's full length. Without it the string would end at the first
  // zero byte, right after "RIFF\x10", and the WEBP mark would be lost.
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8 "s;
  struct Case {
    std::string content;
    std::string declared;
    bool accepted;
  };
  // With an empty type or application/octet-stream the content alone decides; a specific type must
  // also agree with it, so the same PNG bytes pass as image/png and fail as image/jpeg. The ELF
  // literal is split in two because the E would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"# Title\n", "text/markdown", true},
      {"# Title\n", "image/png", false},
      {"{}", "application/json", true},
      {"", "", true},
      {png, "image/png", true},
      {png, "", true},
      {png, "application/octet-stream", true},
      {png, "image/jpeg", false},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg", true},
      {"GIF89a..", "image/gif", true},
      {webp, "image/webp", true},
      {"RIFF\x10\0\0\0AVI "s, "", false},  // not text either: zero bytes
      {"BMxx", "image/bmp", true},
      {"%PDF-1.7", "application/pdf", true},
      {"%PDF-1.7", "text/plain", false},
      {"text\0with zero"s, "", false},
      {"PK\x03\x04 zip saved as notes"s, "text/plain", false},
      {"MZ\x90\0 executable"s, "", false},
      {"\x7F"
       "ELF binary"s,
       "", false},
      {"bad \xC3\x28 utf8"s, "", false},
      {"ok", std::string(129, 't'), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(accepted(c.content, c.declared), c.accepted) << c.content << " as " << c.declared;
  // Plain letters are acceptable text, so these two lines differ in size alone: the bound itself
  // passes and one byte more fails.
  EXPECT_TRUE(accepted(std::string(kMaxAttachmentFileBytes, 'a'), ""));
  EXPECT_FALSE(accepted(std::string(kMaxAttachmentFileBytes + 1, 'a'), ""));
}

// Supplies a manifest that passes every rule at the fixed time kNow, so results do not depend on
// the real clock. GoogleTest builds a new fixture for each test, so a change made in one does not
// reach another.
class ManifestRules : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'700'000'000;
  const core::Uuid id_ = *core::Uuid::parse("11111111-2222-4333-8444-555555555555");
  // For a single file the relative path must equal the display name, so a row that renames one has
  // to rename both unless the mismatch is what it tests.
  Manifest file_ = Manifest{.schema_version = 1,
                            .id = id_,
                            .owner = std::string(64, 'a'),
                            .thread = *core::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001"),
                            .display_name = "notes.md",
                            .is_directory = false,
                            .created = kNow,
                            .files = {{.relative = "notes.md", .bytes = 3, .digest = std::string(64, 'b')}}};
};

TEST_F(ManifestRules, EncodesInItsFixedOrderAndReadsBack) {
  const std::string encoded = encode_manifest(file_);
  // Comparing the whole text pins the key order, the key spelling and the absence of spaces. A
  // round trip alone would not notice if encoder and decoder changed together.
  EXPECT_EQ(encoded,
            R"({"schemaVersion":1,"id":"11111111-2222-4333-8444-555555555555","owner":")" + std::string(64, 'a') +
                R"(","thread":"aaaaaaaa-0000-4000-8000-000000000001","displayName":"notes.md","isDirectory":false,)"
                R"("created":1700000000,"files":[{"relative":"notes.md","bytes":3,"digest":")" +
                std::string(64, 'b') + R"("}]})");
  auto decoded = decode_manifest(encoded);
  // ASSERT ends the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, file_);
  EXPECT_TRUE(decoded->valid(id_, kNow));
}

TEST_F(ManifestRules, MalformedJsonIsRefused) {
  const std::string good = encode_manifest(file_);
  // Replaces the first occurrence of `from` in a copy of the good text. `from` must occur:
  // otherwise find returns npos and replace throws std::out_of_range.
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Rows differ from text that decodes by one edit, apart from the last, which is just spaces one
  // byte over the size bound. 65536 is the first value that does not fit an unsigned 16-bit
  // number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"extra key", edited("\"files\"", "\"extra\":1,\"files\"")},
      {"missing key", edited("\"isDirectory\":false,", "")},
      {"repeated key", edited("\"isDirectory\":false,", "\"isDirectory\":false,\"isDirectory\":false,")},
      {"schemaVersion past 16 bits", edited("\"schemaVersion\":1", "\"schemaVersion\":65536")},
      {"negative created", edited("\"created\":1700000000", "\"created\":-1")},
      {"extra file key", edited("\"bytes\":3,", "\"bytes\":3,\"mode\":1,")},
      {"too large", std::string(kMaxManifestBytes + 1, ' ')},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(decode_manifest(text).has_value()) << name;
}

TEST_F(ManifestRules, ValidityRules) {
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    bool valid;
  };
  // A creation time may lie up to 300 seconds ahead of the clock, so +300 passes and +301 fails.
  // The blocked-name row changes display name and relative path together, so that the extension is
  // at fault and not a mismatch.
  const std::vector<Case> cases = {
      {"schema 2", [](Manifest& m) { m.schema_version = 2; }, false},
      {"created 0", [](Manifest& m) { m.created = 0; }, false},
      {"created 300 s ahead", [](Manifest& m) { m.created = kNow + 300; }, true},
      {"created 301 s ahead", [](Manifest& m) { m.created = kNow + 301; }, false},
      {"nil thread", [](Manifest& m) { m.thread = {}; }, false},
      {"upper-case owner", [](Manifest& m) { m.owner = std::string(64, 'A'); }, true},
      {"short owner", [](Manifest& m) { m.owner = std::string(63, 'a'); }, false},
      {"blocked display name", [](Manifest& m) { m.display_name = m.files[0].relative = "a.zip"; }, false},
      {"relative differs from the name", [](Manifest& m) { m.files[0].relative = "other.md"; }, false},
      {"no file", [](Manifest& m) { m.files.clear(); }, false},
      {"empty folder", [](Manifest& m) { m.files.clear(), m.is_directory = true; }, true},
      {"two equal relatives",
       [](Manifest& m) {
         // Both paths lie below the display name, as a folder's files must, which leaves their
         // being equal as the reason for refusal.
         m.is_directory = true;
         m.files = {{"notes.md/a", 1, std::string(64, 'b')}, {"notes.md/a", 1, std::string(64, 'b')}};
       },
       false},
      {"file over 10 MiB", [](Manifest& m) { m.files[0].bytes = kMaxAttachmentFileBytes + 1; }, false},
      {"folder over 32 MiB",
       [](Manifest& m) {
         m.is_directory = true;
         m.files.clear();
         // Four files of 8,388,608 bytes add up to 33,554,432, exactly 32 MiB, with each below the
         // bound for one file. The one-byte file added after them takes the total over.
         for (int i = 0; i < 4; ++i)
           m.files.push_back({"notes.md/" + std::to_string(i), 8'388'608, std::string(64, 'b')});
         m.files.push_back({"notes.md/x", 1, std::string(64, 'b')});
       },
       false},
      {"folder file outside the name", [](Manifest& m) { m.is_directory = true, m.files[0].relative = "x/a"; }, false},
  };
  for (const Case& c : cases) {
    // A new copy for each row, so that changes do not pile up.
    Manifest manifest = file_;
    c.change(manifest);
    EXPECT_EQ(manifest.valid(id_, kNow), c.valid) << c.name;
  }
  EXPECT_FALSE(file_.valid(*core::Uuid::parse("11111111-2222-4333-8444-555555555556"), kNow)) << "another folder";
  EXPECT_FALSE(file_.valid(core::Uuid{}, kNow)) << "nil folder id";
  // With the clock at -5, adding 300 would give a bound of 295 and refuse 300. The rule counts a
  // negative clock as 0, so 300 passes and 301 does not.
  Manifest early = file_;
  early.created = 300;
  EXPECT_TRUE(early.valid(id_, -5)) << "before the epoch the bound is 300";
  early.created = 301;
  EXPECT_FALSE(early.valid(id_, -5));
}

}  // namespace
}  // namespace vz::chat
