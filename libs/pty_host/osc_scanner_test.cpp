#include "libs/pty_host/osc_scanner.hpp"

#include <gtest/gtest.h>

namespace vz::pty {
namespace {

std::string osc(std::string_view payload, std::string_view terminator = "\x1b\\") {
  return "\x1b]" + std::string(payload) + std::string(terminator);
}

std::vector<OscAssistEvent> scan_all(OscScanner& scanner, const std::string& text) {
  return scanner.scan(core::as_bytes(text));
}

struct PayloadCase {
  const char* name;
  std::optional<std::string> token;
  std::string payload;
  std::vector<OscAssistEvent> expected;
};

TEST(OscScanner, Payloads) {
  const std::optional<std::string> none;
  const std::optional<std::string> tok = "t0k";
  const PayloadCase cases[] = {
      // prompt marks with a token
      {"A with the token", tok, "133;A;t0k", {PromptStart{}}},
      {"bare A with a token set", tok, "133;A", {}},
      {"A with another value", tok, "133;A;other", {}},
      {"A, token and one more part", tok, "133;A;t0k;x", {}},
      {"B with the token", tok, "133;B;t0k", {CommandStart{}}},
      {"C with the token", tok, "133;C;t0k", {CommandStart{}}},
      {"D with code and token", tok, "133;D;127;t0k", {CommandFinished{127}}},
      {"D with spaced code", tok, "133;D; 127 ;t0k", {CommandFinished{127}}},
      {"D with unreadable code", tok, "133;D;x;t0k", {CommandFinished{std::nullopt}}},
      {"D with negative code", tok, "133;D;-2;t0k", {CommandFinished{-2}}},
      {"D with plus sign", tok, "133;D;+5;t0k", {CommandFinished{5}}},
      {"D with code out of range", tok, "133;D;2147483648;t0k", {CommandFinished{std::nullopt}}},
      {"D without token part", tok, "133;D;0", {}},
      // prompt marks without a token
      {"bare A", none, "133;A", {PromptStart{}}},
      {"A with anything after", none, "133;A;whatever;more", {PromptStart{}}},
      {"bare D", none, "133;D", {CommandFinished{std::nullopt}}},
      {"D with code", none, "133;D;127", {CommandFinished{127}}},
      {"D with code and more", none, "133;D;1;x", {CommandFinished{1}}},
      {"unknown mark E", none, "133;E", {}},
      {"two-letter mark", none, "133;AB", {}},
      {"lower-case mark", none, "133;a", {}},
      // 9;9 folder reports
      {"9;9 with token", tok, "9;9;t0k;/home/u", {WorkingDirectory{"/home/u"}}},
      {"9;9 without the token while one is set", tok, "9;9;/home/u", {}},
      {"9;9 folder keeps semicolons", none, "9;9;/a;b", {WorkingDirectory{"/a;b"}}},
      {"9;9 quoted folder", none, "9;9;\"/my dir\"", {WorkingDirectory{"/my dir"}}},
      {"9;9 lone quote stays", none, "9;9;\"", {WorkingDirectory{"\""}}},
      {"9;9 empty folder", none, "9;9;", {}},
      {"9;9 folder with a tab", none, "9;9;/a\tb", {}},
      {"9;9 folder with C1 control", none, "9;9;/a\xc2\x85", {}},
      // OSC 7
      {"OSC 7 percent-decoded", none, "7;file:///home/u/My%20Dir", {WorkingDirectory{"/home/u/My Dir"}}},
      {"OSC 7 localhost in any case", none, "7;file://LOCALHOST/srv", {WorkingDirectory{"/srv"}}},
      {"OSC 7 another host", none, "7;file://box/srv", {}},
      {"OSC 7 drive path", none, "7;file:///C:/Users", {WorkingDirectory{"C:/Users"}}},
      {"OSC 7 stray percent kept", none, "7;file:///a%zz%4", {WorkingDirectory{"/a%zz%4"}}},
      {"OSC 7 invalid UTF-8 after decoding replaced", none, "7;file:///a%FF", {WorkingDirectory{"/a\xef\xbf\xbd"}}},
      {"OSC 7 decoded control refused", none, "7;file:///a%0Ab", {}},
      {"OSC 7 without a path", none, "7;file://host", {}},
      {"OSC 7 ignored with a token", tok, "7;file:///home/u", {}},
      // everything else
      {"other OSC", none, "0;window title", {}},
      {"invalid UTF-8 payload", none, "133;A\xff", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OscScanner scanner(c.token);
    EXPECT_EQ(scan_all(scanner, osc(c.payload)), c.expected);
  }
}

TEST(OscScanner, EachTerminatorEndsASequence) {
  for (std::string_view terminator : {"\x07", "\x1b\\", "\x1b\x07", "\x1b\x1b\\"}) {
    OscScanner scanner;
    EXPECT_EQ(scan_all(scanner, "text" + osc("133;A", terminator) + "more"), std::vector<OscAssistEvent>{PromptStart{}})
        << ::testing::PrintToString(terminator);
  }
}

TEST(OscScanner, SequenceSplitAcrossChunks) {
  OscScanner scanner;
  EXPECT_TRUE(scan_all(scanner, "before\x1b]13").empty());
  EXPECT_EQ(scan_all(scanner, "3;A\x1b\\after"), std::vector<OscAssistEvent>{PromptStart{}});

  // Split right after the ESC of the terminator, and byte by byte.
  const std::string whole = osc("133;D;4") + osc("9;9;/x", "\x07");
  std::vector<OscAssistEvent> events;
  for (char byte : whole) {
    auto got = scanner.scan(core::as_bytes(std::string_view(&byte, 1)));
    events.insert(events.end(), got.begin(), got.end());
  }
  EXPECT_EQ(events, (std::vector<OscAssistEvent>{CommandFinished{4}, WorkingDirectory{"/x"}}));
}

TEST(OscScanner, EventsComeInTerminatorOrder) {
  OscScanner scanner("k");
  auto events = scan_all(scanner, osc("133;A;k") + "$ ls\r\n" + osc("133;B;k") + osc("133;C;k") + "out\r\n" +
                                      osc("133;D;0;k") + osc("9;9;k;/w"));
  EXPECT_EQ(events, (std::vector<OscAssistEvent>{PromptStart{}, CommandStart{}, CommandStart{}, CommandFinished{0},
                                                 WorkingDirectory{"/w"}}));
}

TEST(OscScanner, PayloadCap) {
  // "9;9;/" and a folder: 4,096 bytes is read, 4,097 is dropped whole.
  const std::string at_cap = "9;9;/" + std::string(kMaxOscPayloadBytes - 5, 'a');
  const std::string over_cap = at_cap + "a";
  OscScanner scanner;
  EXPECT_EQ(scan_all(scanner, osc(at_cap)), std::vector<OscAssistEvent>{WorkingDirectory{at_cap.substr(4)}});
  EXPECT_TRUE(scan_all(scanner, osc(over_cap)).empty());
  // Back to normal after the dropped sequence's terminator.
  EXPECT_EQ(scan_all(scanner, osc("133;A")), std::vector<OscAssistEvent>{PromptStart{}});

  // An ESC pair inside the payload counts two bytes against the cap.
  const std::string with_escape = "133;A;" + std::string(kMaxOscPayloadBytes - 8, 'a') + "\x1b" + "b";
  EXPECT_EQ(with_escape.size(), kMaxOscPayloadBytes);
  EXPECT_EQ(scan_all(scanner, osc(with_escape)), std::vector<OscAssistEvent>{PromptStart{}});
  const std::string one_over = "133;A;" + std::string(kMaxOscPayloadBytes - 7, 'a') + "\x1b" + "b";
  EXPECT_TRUE(scan_all(scanner, osc(one_over)).empty());
  EXPECT_EQ(scan_all(scanner, osc("133;B")), std::vector<OscAssistEvent>{CommandStart{}});
}

TEST(OscScanner, UnterminatedSequenceStaysWithinTheCap) {
  OscScanner scanner;
  // A megabyte without a terminator is all payload; the scanner keeps
  // swallowing it and recovers at the next terminator.
  EXPECT_TRUE(scan_all(scanner, "\x1b]" + std::string(1 << 20, 'x')).empty());
  EXPECT_TRUE(scan_all(scanner, osc("133;A")).empty());  // still inside: ESC ] is payload
  EXPECT_EQ(scan_all(scanner, osc("133;A")), std::vector<OscAssistEvent>{PromptStart{}});
}

TEST(OscScanner, EscapeHandling) {
  OscScanner scanner;
  EXPECT_EQ(scan_all(scanner, "\x1b\x1b]133;A\x07"), std::vector<OscAssistEvent>{PromptStart{}});
  EXPECT_TRUE(scan_all(scanner, "\x1b[0m]133;A\x07").empty());  // CSI, not OSC
  EXPECT_TRUE(scan_all(scanner, "\x1bx]133;A\x07").empty());
}

TEST(OscScanner, CleanPath) {
  EXPECT_TRUE(is_clean_path("/home/ü/a b"));
  EXPECT_FALSE(is_clean_path("/a\x1f"));
  EXPECT_FALSE(is_clean_path("/a\x7f"));
  EXPECT_FALSE(is_clean_path("/a\xc2\x9f"));
  EXPECT_TRUE(is_clean_path("/a\xc2\xa0"));
}

}  // namespace
}  // namespace vz::pty
