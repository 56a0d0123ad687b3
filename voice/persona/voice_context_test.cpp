// The workspace context's reads over real folders: the request's rules,
// "read" with its versions and bounds, document redaction, and the "list"
// and "search" walks with each of their limits reached once.

#include "voice/persona/voice_context.hpp"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/core/crypto.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::voice::voice_context {
namespace {

namespace fs = std::filesystem;
using vz::testing::error_of;

const std::string kToken = "sk-" + std::string(24, 'z');

// Every look at the monotonic clock finds it 50 ms later.
class SteppingClock final : public core::Clock {
 public:
  std::int64_t now_unix_ms() const override { return 0; }
  core::SteadyTime now_monotonic() const override { return core::SteadyTime(std::chrono::milliseconds(50 * ++looks_)); }
  boost::asio::awaitable<void> sleep_until(core::SteadyTime) const override { co_return; }

 private:
  mutable std::atomic<std::int64_t> looks_{0};
};

std::expected<VoiceContextRequest, core::JsonError> read_request(const core::Json& json) {
  return describe(std::type_identity<VoiceContextRequest>{}).read(json, "request");
}

class ContextRead : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }

  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }

  std::expected<core::Json, ContextError> ask(const core::Json& json, const core::Clock& clock) const {
    auto request = read_request(json);
    EXPECT_TRUE(request.has_value()) << json.dump();
    if (!request) return std::unexpected(ContextError::InvalidRequest);
    return retrieve(root_, *request, clock);
  }
  std::expected<core::Json, ContextError> ask(const core::Json& json) const { return ask(json, clock_); }

  static core::Json read_of(std::string path) { return {{"operation", "read"}, {"path", std::move(path)}}; }
  static core::Json search_for(std::string query) { return {{"operation", "search"}, {"query", std::move(query)}}; }

  vz::testing::TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path()) / "work";
  core::ManualClock clock_;
};

TEST(ContextRequest, TheRulesOfARequest) {
  enum Verdict { Valid, Invalid, Unreadable };
  const std::string hex63(63, 'a');
  const struct {
    std::string name;
    core::Json json;
    Verdict verdict;
  } cases[] = {
      {"list without a path", {{"operation", "list"}}, Valid},
      {"read without a path", {{"operation", "read"}}, Invalid},
      {"an unknown operation", {{"operation", "write"}, {"path", "a.rs"}}, Invalid},
      {"search without a query", {{"operation", "search"}}, Invalid},
      {"a query of three spaces", {{"operation", "search"}, {"query", "   "}}, Invalid},
      {"a query of 129 bytes", {{"operation", "search"}, {"query", std::string(129, 'q')}}, Invalid},
      {"a query of 128 bytes", {{"operation", "search"}, {"query", std::string(128, 'q')}}, Valid},
      {"a query with a control", {{"operation", "search"}, {"query", "a\x01"}}, Invalid},
      {"a path from /", {{"operation", "list"}, {"path", "/etc"}}, Invalid},
      {"a path with ..", {{"operation", "read"}, {"path", "src/../../x.rs"}}, Invalid},
      {"node_modules", {{"operation", "list"}, {"path", "node_modules"}}, Invalid},
      {".env", {{"operation", "read"}, {"path", "src/.env"}}, Invalid},
      {"server.PEM", {{"operation", "read"}, {"path", "keys/server.PEM"}}, Invalid},
      {"id_rsa", {{"operation", "read"}, {"path", "id_rsa"}}, Invalid},
      {"a path of 513 bytes", {{"operation", "list"}, {"path", std::string(513, 'p')}}, Invalid},
      {"a path of 512 bytes", {{"operation", "list"}, {"path", std::string(512, 'p')}}, Valid},
      {"offset 513", {{"operation", "list"}, {"offset", 513}}, Invalid},
      {"offset 512", {{"operation", "list"}, {"offset", 512}}, Valid},
      {"line_count 0", {{"operation", "read"}, {"path", "a.rs"}, {"line_count", 0}}, Invalid},
      {"line_count 81", {{"operation", "read"}, {"path", "a.rs"}, {"line_count", 81}}, Invalid},
      {"line_count 80", {{"operation", "read"}, {"path", "a.rs"}, {"line_count", 80}}, Valid},
      {"line_count 256", {{"operation", "read"}, {"path", "a.rs"}, {"line_count", 256}}, Unreadable},
      {"start_line 0", {{"operation", "read"}, {"path", "a.rs"}, {"start_line", 0}}, Invalid},
      {"start_line 100,001", {{"operation", "read"}, {"path", "a.rs"}, {"start_line", 100'001}}, Invalid},
      {"start_line 100,000", {{"operation", "read"}, {"path", "a.rs"}, {"start_line", 100'000}}, Valid},
      {"a version of 63 digits", {{"operation", "read"}, {"path", "a.rs"}, {"expected_version", hex63}}, Invalid},
      {"a version of 64 upper-case digits",
       {{"operation", "read"}, {"path", "a.rs"}, {"expected_version", std::string(64, 'F')}},
       Valid},
      {"a version with no hex digit",
       {{"operation", "read"}, {"path", "a.rs"}, {"expected_version", std::string(64, 'g')}},
       Invalid},
      {"a root version of 63 digits", {{"operation", "list"}, {"expected_root_version", hex63}}, Invalid},
      {"nulls for the optional members",
       {{"operation", "list"}, {"query", nullptr}, {"offset", nullptr}, {"expected_version", nullptr}},
       Valid},
      {"an unknown member", {{"operation", "list"}, {"depth", 2}}, Unreadable},
      {"the array form", core::Json::array({"read", "src/a.rs"}), Valid},
  };
  for (const auto& c : cases) {
    auto request = read_request(c.json);
    const Verdict verdict = !request ? Unreadable : request->validate() ? Valid : Invalid;
    EXPECT_EQ(verdict, c.verdict) << c.name;
  }
}

TEST_F(ContextRead, ReadAnswersTheLinesAskedForWithVersions) {
  const std::string text = "one\r\ntwo\nthree\nfour\nfive\n";
  write("src/lib.rs", text);
  auto whole = ask(read_of("src/lib.rs"));
  ASSERT_TRUE(whole.has_value());
  const std::string version = core::sha256_hex(std::string_view(text));
  const std::string root_version = (*whole)["root_version"].get<std::string>();
  EXPECT_TRUE(core::is_lower_hex(root_version, 64));
  EXPECT_EQ(whole->dump(), R"({"excerpt":"one\ntwo\nthree\nfour\nfive","partial":false,"path":"src/lib.rs",)"
                           R"("root_version":")" +
                               root_version + R"(","start_line":1,"version":")" + version + "\"}");

  core::Json middle = read_of("src/lib.rs");
  middle["start_line"] = 3;
  middle["line_count"] = 2;
  middle["expected_version"] = version;
  middle["expected_root_version"] = root_version;
  auto some = ask(middle);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ((*some)["excerpt"], "three\nfour");
  EXPECT_EQ((*some)["start_line"], 3);

  core::Json beyond = read_of("src/lib.rs");
  beyond["start_line"] = 6;
  auto nothing = ask(beyond);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ((*nothing)["excerpt"], "");
  EXPECT_EQ((*nothing)["partial"], false);
}

TEST_F(ContextRead, ALongExcerptIsCutAtACharacterBoundary) {
  // Lines of 1,201 bytes: the second line's "\xC3\xA9" takes bytes 2,399 and 2,400.
  std::string text;
  for (int i = 0; i < 3; ++i) text += std::string(1'198, 'x') + "\xC3\xA9\n";
  write("long.md", text);
  auto answer = ask(read_of("long.md"));
  ASSERT_TRUE(answer.has_value());
  const std::string excerpt = (*answer)["excerpt"].get<std::string>();
  EXPECT_EQ(excerpt.size(), 2'399u) << "2,400 would split the last character";
  EXPECT_TRUE(core::is_valid_utf8(excerpt));
  EXPECT_EQ((*answer)["partial"], true);
}

TEST_F(ContextRead, FilesThatCannotBeReadAreRefusedWithTheirReason) {
  write(".gitignore", "ignored.rs\n");
  write("fits.rs", std::string(32'000, 'f'));
  write("big.rs", std::string(32'001, 'b'));
  write("Makefile", "all:\n");
  write("doc.PDF", "pdf\n");
  write("main.RS", "fn main() {}\n");
  write("nul.rs", std::string("a\0b", 3));
  write("latin.txt", "caf\xE9\n");
  write("ignored.rs", "x\n");
  write("real.rs", "x\n");
  fs::create_symlink("real.rs", root_ / "link.rs");
  ASSERT_EQ(::mkfifo((root_ / "pipe.rs").c_str(), 0600), 0);
  EXPECT_TRUE(ask(read_of("fits.rs")).has_value()) << "exactly the bound is read";
  const struct {
    std::string path;
    ContextError error;
  } cases[] = {
      {"big.rs", ContextError::SourceUnavailable}, {"pipe.rs", ContextError::SourceUnavailable},
      {"Makefile", ContextError::SourceExcluded},  {"doc.PDF", ContextError::SourceExcluded},
      {"main.RS", ContextError::SourceExcluded},   {"nul.rs", ContextError::SourceNotText},
      {"latin.txt", ContextError::SourceNotText},  {"link.rs", ContextError::PathExcluded},
      {"ignored.rs", ContextError::PathExcluded},  {"missing.rs", ContextError::PathExcluded},
      {"src/.env", ContextError::InvalidRequest},
  };
  for (const auto& c : cases) {
    auto request = read_request(read_of(c.path));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(error_of(retrieve(root_, *request, clock_)), c.error) << c.path;
  }
}

TEST_F(ContextRead, AFileGrowingWhileReadIsRefusedOrReadWhole) {
  write("growing.txt", "");
  std::atomic<bool> stop{false};
  // Grows the file a byte at a time, starting again from empty every 2,000.
  std::thread writer([this, &stop] {
    while (!stop) {
      std::ofstream out(root_ / "growing.txt", std::ios::binary | std::ios::trunc);
      for (int i = 0; i < 2'000 && !stop; ++i) out.write("a", 1).flush();
    }
  });
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto answer = ask(read_of("growing.txt"));
    if (!answer) {
      EXPECT_EQ(answer.error(), ContextError::SourceUnavailable);
      ++refused;
      continue;
    }
    // One line of "a": the excerpt is the whole file as it was read.
    EXPECT_EQ((*answer)["version"], core::sha256_hex(std::string_view((*answer)["excerpt"].get<std::string>())));
  }
  stop = true;
  writer.join();
  RecordProperty("refused", refused);
}

TEST_F(ContextRead, StaleVersionsAskForFreshContext) {
  write("a.rs", "first\n");
  auto first = ask(read_of("a.rs"));
  ASSERT_TRUE(first.has_value());
  const std::string version = (*first)["version"].get<std::string>();
  const std::string root_version = (*first)["root_version"].get<std::string>();
  write("a.rs", "second\n");
  core::Json again = read_of("a.rs");
  again["expected_version"] = version;
  EXPECT_EQ(error_of(ask(again)), ContextError::SourceChanged);

  fs::last_write_time(root_, fs::last_write_time(root_) + std::chrono::seconds(5));
  again.erase("expected_version");
  again["expected_root_version"] = root_version;
  EXPECT_EQ(error_of(ask(again)), ContextError::WorkspaceChanged);
  EXPECT_EQ(message(ContextError::WorkspaceChanged), "The workspace changed. Request fresh context.");
}

TEST_F(ContextRead, ARootReachedThroughALinkIsCanonicalizedFirst) {
  write("a.rs", "text\n");
  const fs::path link = dir_ / "link-to-work";
  fs::create_symlink(root_, link);
  auto request = read_request(read_of("a.rs"));
  ASSERT_TRUE(request.has_value());
  auto through = retrieve(link, *request, clock_);
  auto direct = retrieve(root_, *request, clock_);
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(*through, *direct);
  EXPECT_EQ(error_of(retrieve(dir_ / "gone", *request, clock_)), ContextError::Unavailable);
  EXPECT_EQ(error_of(retrieve(root_ / "a.rs", *request, clock_)), ContextError::Unavailable);
}

TEST(ContextRedaction, ACredentialAnywhereWithholdsEveryLine) {
  const std::string pem =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----";
  const struct {
    std::string name;
    std::string text;
    std::string redacted;
  } cases[] = {
      {"plain text", "fn main() {\n    run();\n}\n", "fn main() {\n    run();\n}"},
      {"CRLF lines", "a\r\nb\r\n", "a\nb"},
      {"an empty last line", "a\n\n", "a\n"},
      {"nothing", "", ""},
      {"a token", "let a = 1;\nlet key = \"" + kToken + "\";\nlet b = 2;\n", "[redacted]\n[redacted]\n[redacted]"},
      {"a token broken across lines", "sk-zzzzzzzzzzzz\nzzzzzzzzzzzz\n", "[redacted]\n[redacted]"},
      {"an assignment", "x\npassword = \"hunter22\"\n", "[redacted]\n[redacted]"},
      {"a private key", "before\n" + pem + "\nafter\n", "[redacted]\n[redacted]\n[redacted]\n[redacted]\n[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_document(c.text), c.redacted) << c.name;
}

TEST_F(ContextRead, ASourceWithATokenIsReadAsRedactedLinesUnderItsRawVersion) {
  const std::string text = "one\nconst key = '" + kToken + "';\nthree\n";
  write("keys.ts", text);
  auto answer = ask(read_of("keys.ts"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["excerpt"], "[redacted]\n[redacted]\n[redacted]");
  EXPECT_EQ((*answer)["version"], core::sha256_hex(std::string_view(text)));
  auto searched = ask(search_for("sk-"));
  ASSERT_TRUE(searched.has_value());
  EXPECT_EQ((*searched)["matches"], core::Json::array()) << "searches see the redacted text only";
}

TEST_F(ContextRead, AListPageHoldsFortyEntriesInNameOrder) {
  for (int i = 44; i >= 0; --i) write("f" + std::to_string(100 + i) + ".txt", "x\n");
  fs::create_directories(root_ / "zdir");
  fs::create_symlink("f100.txt", root_ / "link.txt");
  write(".env", "A=1\n");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  auto first = ask({{"operation", "list"}});
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ((*first)["entries"].size(), 40u);
  EXPECT_EQ((*first)["entries"][0].dump(), R"({"kind":"file","path":"f100.txt"})");
  EXPECT_EQ((*first)["next_offset"], 40);
  EXPECT_EQ((*first)["partial"], true);
  auto second = ask({{"operation", "list"}, {"offset", 40}});
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ((*second)["entries"].size(), 6u) << "f140 to f144 and the folder: no link, no .env, no pipe";
  EXPECT_EQ((*second)["entries"][5].dump(), R"({"kind":"directory","path":"zdir"})");
  EXPECT_EQ((*second)["next_offset"], nullptr);
  EXPECT_EQ((*second)["partial"], false);
  EXPECT_EQ(second->begin().key(), "entries");
}

TEST_F(ContextRead, APageEndsBeforeTheEntryThatCrossesItsBytes) {
  // Each entry is 23 + 190 + 2 = 215 bytes of JSON (a path of 190 bytes):
  // 13 make 2,795, a fourteenth would pass 2,800.
  for (int i = 0; i < 20; ++i) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "n%02d", i);
    write("names/" + std::string(prefix) + std::string(181, 'x'), "x\n");
  }
  auto page = ask({{"operation", "list"}, {"path", "names"}});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ((*page)["entries"].size(), 13u);
  EXPECT_EQ((*page)["entries"][0].dump().size(), 215u);
  EXPECT_EQ((*page)["next_offset"], 13);
  EXPECT_EQ((*page)["partial"], true);
}

TEST_F(ContextRead, FoldersThatAreNoneOrAnotherRepositoryAreRefused) {
  write("a.rs", "x\n");
  write("nested/.git/HEAD", "ref: refs/heads/main\n");
  write("nested/b.rs", "x\n");
  write(".gitignore", "gen\n");
  write("gen/c.rs", "x\n");
  EXPECT_EQ(error_of(ask({{"operation", "list"}, {"path", "a.rs"}})), ContextError::DirectoryExcluded);
  EXPECT_EQ(error_of(ask({{"operation", "list"}, {"path", "nested"}})), ContextError::DirectoryExcluded);
  EXPECT_EQ(error_of(ask({{"operation", "list"}, {"path", "gen"}})), ContextError::PathExcluded);
  auto search = ask(search_for("x"));
  ASSERT_TRUE(search.has_value());
  ASSERT_EQ((*search)["matches"].size(), 1u) << "only a.rs: not the nested repository's nor the ignored file";
  EXPECT_EQ((*search)["partial"], true) << "the nested repository was skipped";
}

TEST_F(ContextRead, SearchFindsTheFirstMatchingLineOrTheName) {
  write("src/a.rs", "fn one() {}\nfn needle() {}\nneedle again\n");
  write("src/needle.md", "nothing here\n");
  write("src/long.txt", std::string(200, 'L') + " needle\n");
  write("src/real.rs", "needle\n");
  fs::create_symlink("real.rs", root_ / "src/link.rs");
  fs::create_symlink("src", root_ / "src-link");
  auto answer = ask(search_for("needle"));
  ASSERT_TRUE(answer.has_value());
  std::map<std::string, core::Json> found;
  for (const auto& match : (*answer)["matches"]) found[match["path"].get<std::string>()] = match;
  ASSERT_EQ(found.size(), 4u) << answer->dump();
  EXPECT_EQ(found["src/a.rs"].dump(),
            R"({"excerpt":"fn needle() {}","line":2,"path":"src/a.rs","version":")" +
                core::sha256_hex(std::string_view("fn one() {}\nfn needle() {}\nneedle again\n")) + "\"}");
  EXPECT_EQ(found["src/needle.md"]["line"], 1);
  EXPECT_EQ(found["src/needle.md"]["excerpt"], "nothing here");
  EXPECT_EQ(found["src/long.txt"]["excerpt"], std::string(160, 'L'));
  EXPECT_EQ((*answer)["partial"], false);
}

TEST_F(ContextRead, EachLimitEndsTheWalkAsPartial) {
  for (int i = 0; i < 8; ++i) write("eight/m" + std::to_string(i) + ".rs", "hit\n");
  write("nine/m9.rs", "hit\n");
  for (int i = 0; i < 9; ++i) write("nine/m" + std::to_string(i) + ".rs", "hit\n");
  write("deep/d1/d2/d3/d4/shallow.rs", "hit\n");
  write("deep/d1/d2/d3/d4/d5/deeper.rs", "hit\n");
  for (int i = 0; i < 9; ++i) write("bytes/b" + std::to_string(i) + ".txt", std::string(30'000, 'b'));
  for (int i = 0; i < 520; ++i) write("many/e" + std::to_string(i) + ".txt", "x");

  const auto search_in = [this](std::string folder, std::string query, const core::Clock& clock) {
    return ask({{"operation", "search"}, {"path", std::move(folder)}, {"query", std::move(query)}}, clock);
  };
  auto eight = search_in("eight", "hit", clock_);
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ((*eight)["matches"].size(), 8u);
  EXPECT_EQ((*eight)["partial"], true) << "the eighth match stops the walk even when nothing follows";
  auto nine = search_in("nine", "hit", clock_);
  EXPECT_EQ((*nine)["matches"].size(), 8u);

  auto deep = search_in("deep", "hit", clock_);
  ASSERT_EQ((*deep)["matches"].size(), 1u);
  EXPECT_EQ((*deep)["matches"][0]["path"], "deep/d1/d2/d3/d4/shallow.rs");
  EXPECT_EQ((*deep)["partial"], true) << "d5 lies below depth 4";

  auto bytes = search_in("bytes", "none", clock_);
  EXPECT_EQ((*bytes)["partial"], true) << "270,000 searched bytes pass 256,000";
  fs::remove(root_ / "bytes/b8.txt");
  EXPECT_EQ((*search_in("bytes", "none", clock_))["partial"], false) << "240,000 do not";

  auto many = ask({{"operation", "list"}, {"path", "many"}});
  EXPECT_EQ((*many)["partial"], true);
  auto many_search = search_in("many", "none", clock_);
  EXPECT_EQ((*many_search)["partial"], true) << "past 512 entries";

  const SteppingClock slow;
  EXPECT_EQ((*search_in("eight", "nothing", clock_))["partial"], false);
  EXPECT_EQ((*search_in("eight", "nothing", slow))["partial"], true) << "400 ms passed on the clock";
}

}  // namespace
}  // namespace vz::voice::voice_context
