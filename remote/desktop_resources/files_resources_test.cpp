/*
 * Runs path_parts, fit_listing and files against real folders on disk and checks what a phone gets
 * back, refusals included. The PhoneFiles fixture supplies a temporary workspace, a save fence and
 * authorities on a hand-set clock, and call() joins them with a request built by listing(),
 * reading() or writing(). Writes take a digest from digest_of() as the revision the phone read.
 * Several tests read the file back after a refusal, since an error alone does not prove that the
 * disk was left unchanged.
 */
#include "remote/desktop_resources/files_resources.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/files/files_save.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "remote/authority/authorities.hpp"
#include "remote/kit/wire/events.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::remote::resources {
namespace {

namespace fs = std::filesystem;
namespace wire = kit::wire;
using kit::RemoteScope;
using vz::testing::error_of;
using wire::ResourceKind;

constexpr std::int64_t kFarExpiry = 4'000'000'000;

// The padding makes name order equal number order, which the paging tests rely on: 7 gives
// "f007.txt" and 42 gives "f042.txt". n must stay within 0 to 999, because a fourth digit would
// wrap 3 - name.size() round to a huge count.
std::string name_of(int n) {
  std::string name = std::to_string(n);
  return "f" + std::string(3 - name.size(), '0') + name + ".txt";
}

// A workspace folder in a temporary folder, and authorities to act under.
class PhoneFiles : public ::testing::Test {
 protected:
  // The workspace folder must exist before a request names it as root; a missing root is refused,
  // as the last test shows.
  PhoneFiles() { fs::create_directories(root_); }

  // The files switch is separate from the scopes, so a test can hold Read and still be denied
  // files. Issuing a second authority leaves the first one usable: one test reads under `reader`
  // after issuing `without_files`.
  OperationScope under(std::vector<RemoteScope> scopes, bool files_read = true) {
    return OperationScope(
        authorities_.issue_until("0190b3a1-0000-7000-8000-000000000001", std::move(scopes), kFarExpiry, files_read));
  }
  OperationScope writer() { return under({RemoteScope::Read, RemoteScope::FilesWrite}); }

  std::expected<wire::ResourceResult, RemoteError> call(const wire::ResourceRequest& request,
                                                        OperationScope scope = {}) {
    // An empty scope counts as "not given" and becomes a fresh writer, so call() cannot test a
    // scope without an authority. A revoked scope still holds its authority and goes through as it
    // is; otherwise the revocation test would see successes.
    if (!scope.current()) scope = writer();
    return files(scope, fence_, workspace_, root_, request, "cmd-7");
  }
  static wire::ResourceRequest listing(std::optional<std::string> path = std::nullopt,
                                       std::optional<std::int64_t> offset = std::nullopt) {
    return {.operation = ResourceKind::FilesList, .path = std::move(path), .offset = offset};
  }
  static wire::ResourceRequest reading(std::string path, std::optional<std::int64_t> offset = std::nullopt,
                                       std::optional<std::int64_t> limit = std::nullopt) {
    return {.operation = ResourceKind::FilesRead, .path = std::move(path), .offset = offset, .limit = limit};
  }
  // Text and digest are optional so that a test can leave either out and see how the incomplete
  // request is refused.
  static wire::ResourceRequest writing(std::string path, std::optional<std::string> text,
                                       std::optional<std::string> digest) {
    return {.operation = ResourceKind::FilesWrite,
            .path = std::move(path),
            .text = std::move(text),
            .expected_digest = std::move(digest)};
  }
  fs::path write(const std::string& name, const std::string& text) const { return dir_.write("ws/" + name, text); }
  // Hashes the raw bytes on disk, before any decoding or change of line endings, which is what the
  // digests in results are compared with.
  std::string digest_of(const std::string& name) const {
    return core::sha256_hex(std::string_view(vz::testing::read_file(root_ / name)));
  }

  // Members are initialized in the order they are declared, so dir_ must stay above root_, and
  // clock_ above authorities_, which are built from them.
  vz::testing::TempDir dir_;
  fs::path root_ = dir_ / "ws";
  core::Uuid workspace_ = *core::Uuid::parse("0190b3a1-0000-7000-8000-00000000f11e");
  files::FilesSaveFence fence_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'800'000'000'000);
  Authorities authorities_{clock_};
};

TEST(PhonePathParts, SplitsIntoAtMostThirtyTwoPlainVisibleComponents) {
  std::string deepest = "d";
  // Adds 31 components to the first one, so `deepest` has exactly 32 and `too_deep` has 33.
  for (int n = 1; n < 32; ++n) deepest += "/d";
  const std::string too_deep = deepest + "/d";
  struct Row {
    std::string path;
    // No value means the path is refused; an empty vector is a valid answer, the root itself.
    std::optional<std::vector<std::string>> parts;
  };
  // Slashes at the start, at the end or doubled leave an empty component, and "." falls under the
  // rule for names that begin with a dot.
  const Row rows[] = {
      {"", std::vector<std::string>{}},
      {"src/main.cpp", std::vector<std::string>{"src", "main.cpp"}},
      {"a b/ü€", std::vector<std::string>{"a b", "ü€"}},
      {deepest, std::vector<std::string>(32, "d")},
      {too_deep, std::nullopt},
      {"src/", std::nullopt},
      {"src//main.cpp", std::nullopt},
      {"/src", std::nullopt},
      {".git/config", std::nullopt},
      {"src/./main.cpp", std::nullopt},
      {"src/.env", std::nullopt},
      {"a\\b", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\x7f", std::nullopt},
      {"a\xc2\x85", std::nullopt},  // U+0085, a C1 control
  };
  for (const Row& row : rows) {
    auto parts = path_parts(row.path);
    if (row.parts) {
      ASSERT_TRUE(parts.has_value()) << row.path;
      EXPECT_EQ(*parts, *row.parts) << row.path;
    } else {
      EXPECT_EQ(error_of(parts), RemoteError::NotPermitted) << row.path;
    }
  }
}

TEST_F(PhoneFiles, TheRootListsBareNamesInPagesOfTwoHundredWithoutHiddenOrEscapingEntries) {
  // 249 files and the folder "sub" make 250 visible entries: a page of 200 and a rest of 50. The
  // two dot names and the link below must not count, or both page sizes and the offsets would
  // shift.
  for (int n = 0; n < 249; ++n) write(name_of(n), "x");
  write("sub/inner.txt", "twelve bytes");
  write(".hidden/notes.txt", "hidden");
  write(".env", "A=1");
  // Lies beside the workspace in the same temporary folder, so the link has a real, readable
  // target and is refused for where it leads.
  const fs::path outside = dir_.write("outside/secret.txt", "outside");
  fs::create_directory_symlink(outside.parent_path(), root_ / "escape");

  auto first = call(listing());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->cmd_id, "cmd-7");
  EXPECT_EQ(first->path, "");
  ASSERT_EQ(first->files->size(), 200u);
  EXPECT_EQ(first->files->front(), (wire::RemoteFileEntry{.path = "f000.txt", .name = "f000.txt", .size = 1}));
  EXPECT_EQ(first->has_more, true);
  EXPECT_EQ(first->next_offset, 200);

  auto rest = call(listing(std::nullopt, 200));
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->files->size(), 50u);
  EXPECT_EQ(rest->files->back(), (wire::RemoteFileEntry{.path = "sub", .name = "sub", .is_directory = true}));
  EXPECT_EQ(rest->has_more, false);
  EXPECT_FALSE(rest->next_offset.has_value());

  auto sub = call(listing("sub"));
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->path, "sub");
  EXPECT_EQ(*sub->files,
            (std::vector<wire::RemoteFileEntry>{{.path = "sub/inner.txt", .name = "inner.txt", .size = 12}}));

  // An offset past the last entry gives an empty final page, not an error; reading a file past its
  // end is an error instead.
  auto past = call(listing(std::nullopt, 400));
  ASSERT_TRUE(past.has_value());
  EXPECT_TRUE(past->files->empty());
  EXPECT_EQ(past->has_more, false);

  // A bad spelling, a hidden folder, an escaping link, a missing name and a file used as a folder
  // get the same answer, so a phone cannot tell them apart. "Sub" must fail even where the file
  // system ignores case.
  for (const char* refused : {"sub/", "sub//inner.txt", ".hidden", "escape", "missing", "sub/inner.txt", "Sub"}) {
    EXPECT_EQ(error_of(call(listing(refused))), RemoteError::NotPermitted) << refused;
  }
  EXPECT_EQ(error_of(call(reading("escape/secret.txt"))), RemoteError::NotPermitted);
  EXPECT_EQ(error_of(call(reading(".hidden/notes.txt"))), RemoteError::NotPermitted);
}

TEST_F(PhoneFiles, AListingOverItsBudgetGivesFewerEntriesAndWhereTheNextPageStarts) {
  std::string folder;
  // Twelve components of 200 letters and eleven slashes make a folder path of 2,411 bytes, well
  // within the limit of 32 components.
  for (int n = 0; n < 12; ++n) folder += (n == 0 ? "" : "/") + std::string(200, static_cast<char>('a' + n));
  // A file name is 236 + 8 = 244 bytes and its path 2,411 + 1 + 244 = 2,656. An entry carries
  // both, so 200 of them come to well over 500,000 bytes, about twice the budget.
  for (int n = 0; n < 200; ++n) write(folder + "/" + std::string(236, 'z') + name_of(n), "");

  auto first = call(listing(folder));
  ASSERT_TRUE(first.has_value());
  const std::size_t kept = first->files->size();
  EXPECT_GT(kept, 1u);
  EXPECT_LT(kept, 200u);
  EXPECT_EQ(first->has_more, true);
  // The next page starts after the entries that were kept, not after the 200 that were asked for;
  // otherwise the trimmed ones would never be listed.
  EXPECT_EQ(first->next_offset, static_cast<std::int64_t>(kept));
  const auto written = wire::canonical_json(wire::RemoteEvent{wire::ResourceResultEvent{*first}});
  ASSERT_TRUE(written.has_value());
  EXPECT_LE(written->size(), kListingBudgetBytes);
  // The lower bound catches trimming that goes too far: with more than one entry's room left over,
  // another entry would have fitted.
  EXPECT_GT(written->size(), kListingBudgetBytes - 4'000);  // one entry is about 3 KB

  // Starting at the offset just returned must give the first trimmed entry, so nothing is skipped
  // or repeated between pages.
  auto next = call(listing(folder, static_cast<std::int64_t>(kept)));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->files->front().name, std::string(236, 'z') + name_of(static_cast<int>(kept)));
}

TEST(PhoneListingFit, OneEntryThatCannotFitIsRefused) {
  wire::ResourceResult result = wire::ResourceResult::make("cmd", ResourceKind::FilesList);
  result.files.emplace();
  // One path of 300,000 bytes passes the budget of 262,080 by itself. Trimming stops at one entry,
  // so the listing can only be refused.
  result.files->push_back({.path = std::string(300'000, 'a'), .name = "a"});
  EXPECT_EQ(error_of(fit_listing(result, 0)), RemoteError::Unverified);
  result.files->push_back({.path = "b", .name = "b"});
  result.files->front().path = "a";
  // The offset of 10 matters only when entries are trimmed, since it is the base for the next
  // page's start; here nothing is.
  auto small = fit_listing(result, 10);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->files->size(), 2u);
  EXPECT_FALSE(small->has_more.has_value());  // untouched when it fits
}

TEST_F(PhoneFiles, ALargeTextIsReadPageByPageOnCharacterBoundariesAndReassembled) {
  std::string text;
  // The pattern repeats every 11 bytes: "é" takes 2, "€ " takes 4 and "line\n" takes 5. Characters
  // of one, two and three bytes are thus spread over the whole text.
  for (int n = 0; text.size() < 100'000; ++n) text += n % 3 == 0 ? "é" : n % 3 == 1 ? "€ " : "line\n";
  text.resize(100'000);
  // resize() may cut a character in half. The loop drops continuation bytes (0x80 to 0xBF) and
  // lead bytes (0xC0 and up) until the text ends in ASCII, so the file is valid UTF-8.
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(text.back()) >= 0xC0) {
    text.pop_back();
  }
  write("big.txt", text);

  std::string joined;
  std::int64_t offset = 0;
  // Four pages are enough, as three full ones hold 98,304 of at most 100,000 bytes. The bound of
  // ten ends the test if an offset stops advancing.
  for (int page = 0; page < 10; ++page) {
    auto read = call(reading("big.txt", offset));
    ASSERT_TRUE(read.has_value()) << offset;
    EXPECT_EQ(read->path, "big.txt");
    // The digest covers the whole file on every page, so a phone can notice a change between pages
    // and can save after reading the last one.
    EXPECT_EQ(read->digest, digest_of("big.txt"));
    EXPECT_LE(read->content->size(), 32'768u);
    joined += *read->content;
    if (!*read->has_more) {
      EXPECT_FALSE(read->next_offset.has_value());
      break;
    }
    EXPECT_GE(read->content->size(), 32'766u);  // cut before a character of up to three bytes
    EXPECT_EQ(read->next_offset, offset + static_cast<std::int64_t>(read->content->size()));
    offset = *read->next_offset;
  }
  EXPECT_EQ(joined, text);

  // The text begins with "é" at 0, so `inside` is 1, the second byte of that character. Such an
  // offset is refused, not rounded to a boundary.
  const std::int64_t inside = static_cast<std::int64_t>(text.find("é")) + 1;
  EXPECT_EQ(error_of(call(reading("big.txt", inside))), RemoteError::Unverified);
  EXPECT_EQ(error_of(call(reading("big.txt", static_cast<std::int64_t>(text.size()) + 1))), RemoteError::Unverified);
  EXPECT_EQ(error_of(call(reading("big.txt", inside - 1, 1))), RemoteError::Unverified);  // smaller than "é"
  // An offset equal to the size is still valid and gives an empty last page; one byte further was
  // refused above.
  auto tail = call(reading("big.txt", static_cast<std::int64_t>(text.size())));
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->content, "");
  EXPECT_EQ(tail->has_more, false);
}

TEST_F(PhoneFiles, TextIsDecodedAsThePaneDecodesItAndOtherFilesAreRefused) {
  // The lengths are given because the bytes contain zeros, which would end a plain C string early.
  const std::string utf16le = std::string("\xff\xfe", 2) + std::string("h\0\xe9\0!\0\n\0", 8);
  write("notes16.txt", utf16le);
  write("image.bin", std::string("\x00\x01\x02\x03", 4));
  write("folder/a.txt", "a");
  auto decoded = call(reading("notes16.txt"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->content, "hé!\n");
  // The digest belongs to the 10 bytes on disk, not to the 5 bytes of decoded UTF-8 in the
  // content.
  EXPECT_EQ(decoded->digest, digest_of("notes16.txt"));
  for (const char* refused : {"image.bin", "folder", "missing.txt", "notes16.txt/"}) {
    EXPECT_EQ(error_of(call(reading(refused))), RemoteError::NotPermitted) << refused;
  }
}

TEST_F(PhoneFiles, SecretLookingFilesAreNeitherShownNorChanged) {
  const std::string secret = "host = example.org\nAPI_TOKEN=abcd1234efgh5678\n";
  write("config.ini", secret);
  EXPECT_EQ(error_of(call(reading("config.ini"))), RemoteError::NotPermitted);
  // The file's current text decides here: harmless new text with the right digest must not replace
  // a file that is flagged.
  EXPECT_EQ(error_of(call(writing("config.ini", "harmless\n", digest_of("config.ini")))), RemoteError::NotPermitted);
  // A missing digest is Unverified for an ordinary file, as the next test shows. NotPermitted here
  // means the flagged text is answered before the missing member.
  EXPECT_EQ(error_of(call(writing("config.ini", "harmless\n", std::nullopt))), RemoteError::NotPermitted);
  EXPECT_EQ(vz::testing::read_file(root_ / "config.ini"), secret);

  write("plain.txt", "plain\n");
  // The new text is tested as well, even though the file it would replace is harmless and the
  // digest matches.
  EXPECT_EQ(error_of(call(writing("plain.txt", "PASSWORD=hunter2hunter2\n", digest_of("plain.txt")))),
            RemoteError::NotPermitted);
  EXPECT_EQ(vz::testing::read_file(root_ / "plain.txt"), "plain\n");
}

TEST_F(PhoneFiles, AWriteSavesOverTheRevisionThePhoneReadAndNothingElse) {
  write("notes.txt", "first\r\nsecond\r\n");
  const std::string old = digest_of("notes.txt");
  // These three refusals must leave the file alone, since `old` still has to match in the save
  // below. The last text is one byte over the limit of 131,072.
  EXPECT_EQ(error_of(call(writing("notes.txt", "changed\n", std::nullopt))), RemoteError::Unverified);
  EXPECT_EQ(error_of(call(writing("notes.txt", std::nullopt, old))), RemoteError::Unverified);
  EXPECT_EQ(error_of(call(writing("notes.txt", std::string(131'073, 'a'), old))), RemoteError::Unverified);

  auto saved = call(writing("notes.txt", "changed\nagain\n", old));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(vz::testing::read_file(root_ / "notes.txt"), "changed\r\nagain\r\n");  // its own line endings
  // The new digest covers the bytes as saved, with CRLF, so the phone can use it for its next save
  // without reading again.
  EXPECT_EQ(saved->digest, digest_of("notes.txt"));
  EXPECT_EQ(saved->path, "notes.txt");
  EXPECT_EQ(saved->has_more, false);
  EXPECT_FALSE(saved->content.has_value());

  // `old` now names a replaced revision, so the save is refused and the newer text stays.
  EXPECT_EQ(error_of(call(writing("notes.txt", "stale\n", old))), RemoteError::NotPermitted);
  EXPECT_EQ(vz::testing::read_file(root_ / "notes.txt"), "changed\r\nagain\r\n");
  // A write changes an existing file; it does not create one.
  EXPECT_EQ(error_of(call(writing("new.txt", "x", old))), RemoteError::NotPermitted);
}

TEST_F(PhoneFiles, EveryOperationAsksTheAuthorityItRunsUnder) {
  write("notes.txt", "notes\n");
  const std::string digest = digest_of("notes.txt");
  const OperationScope reader = under({RemoteScope::Read});
  // Holds both scopes but not the files switch, so the refusals below come from the switch alone.
  const OperationScope without_files = under({RemoteScope::Read, RemoteScope::FilesWrite}, false);
  EXPECT_TRUE(call(reading("notes.txt"), reader).has_value());
  EXPECT_EQ(error_of(call(writing("notes.txt", "x\n", digest), reader)), RemoteError::NotPermitted);
  EXPECT_EQ(error_of(call(listing(), without_files)), RemoteError::NotPermitted);
  EXPECT_EQ(error_of(call(reading("notes.txt"), without_files)), RemoteError::NotPermitted);

  // Revoked while the request waited for the blocking pool.
  const OperationScope revoked = writer();
  // The scope was taken before this call, so the requests below must ask the authority again and
  // not rely on how it stood when the scope was made.
  authorities_.revoke();
  EXPECT_EQ(error_of(call(listing(), revoked)), RemoteError::NotPermitted);
  EXPECT_EQ(error_of(call(reading("notes.txt"), revoked)), RemoteError::NotPermitted);
  EXPECT_EQ(error_of(call(writing("notes.txt", "x\n", digest), revoked)), RemoteError::NotPermitted);
  EXPECT_EQ(vz::testing::read_file(root_ / "notes.txt"), "notes\n");
}

TEST_F(PhoneFiles, TheWorkspaceMustBeARealFolderUnderARealId) {
  write("notes.txt", "notes\n");
  const OperationScope scope = writer();
  // Calls files() directly, because call() always passes the fixture's own id and root.
  EXPECT_EQ(error_of(files(scope, fence_, core::Uuid(), root_, listing(), "c")), RemoteError::NotPermitted);
  EXPECT_EQ(error_of(files(scope, fence_, workspace_, dir_ / "gone", listing(), "c")), RemoteError::NotPermitted);
  EXPECT_EQ(error_of(files(scope, fence_, workspace_, root_ / "notes.txt", listing(), "c")), RemoteError::NotPermitted);
  // A valid kind of request that is not a files operation is refused here, not ignored.
  const wire::ResourceRequest status{.operation = ResourceKind::GitStatus};
  EXPECT_EQ(error_of(files(scope, fence_, workspace_, root_, status, "c")), RemoteError::NotPermitted);
  // files.read takes no name, so the extra member makes the request malformed: Unverified,
  // although the file itself is readable.
  const wire::ResourceRequest named{.operation = ResourceKind::FilesRead, .path = "notes.txt", .name = "Notes"};
  EXPECT_EQ(error_of(files(scope, fence_, workspace_, root_, named, "c")), RemoteError::Unverified);
}

}  // namespace
}  // namespace vz::remote::resources
