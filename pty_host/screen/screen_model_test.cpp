/*
 * Feeds terminal output to a ScreenModel and checks the result in three ways: against expected
 * values, against a second model that is fed the first one's render, and against a reference built
 * on libvterm's own screen layer. The reference stores rows in the same compact form as the model,
 * so Differential can send the same bytes and sizes to both and compare rows, cursor, pen and
 * scrollback after each step. Tables of sequences, recorded fixtures and seeded random generators
 * supply the input, cut into pieces so that sequences and characters break at awkward places.
 * Saved cursors and margins carried across a shrink are tested on the model alone, because the
 * reference cannot follow them there.
 */
#include "pty_host/screen/screen_model.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <pthread.h>
#include <vterm.h>

#include "libs/core/text/unicode.hpp"
#include "pty_host/screen/snapshot.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vz::pty_host {
namespace {

// Splits the bytes into consecutive feeds of `piece` bytes, the last one shorter: 10 bytes in
// pieces of 7 go in as 7 and 3. `piece` must not be zero, or the loop would not advance. An empty
// string feeds nothing.
void feed_in_pieces(ScreenModel& model, const std::string& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::string part = bytes.substr(at, piece);
    model.feed(core::as_bytes(part));
  }
}

// Compares what a render has to carry over, apart from the scrollback, which the caller checks
// because the alternate screen keeps none. The parameters are not const because
// probe_input_answers() is not. A failed ASSERT here returns from this helper alone; the calling
// test goes on.
void expect_same_screen(ScreenModel& original, ScreenModel& replayed) {
  EXPECT_EQ(replayed.alternate_screen(), original.alternate_screen());
  const auto rows = original.visible_rows();
  const auto replayed_rows = replayed.visible_rows();
  // Has to stop here on a mismatch, since the loop below indexes both vectors with the same
  // number.
  ASSERT_EQ(replayed_rows.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(replayed_rows[i], rows[i]) << "visible row " << i;
  EXPECT_EQ(replayed.cursor(), original.cursor());
  EXPECT_EQ(replayed.pen(), original.pen());
  EXPECT_EQ(replayed.modes(), original.modes());
  // Compares the modes as the emulator itself holds them, where the line above compares what the
  // tracker recorded; a render that restores just one of the two fails here.
  EXPECT_EQ(replayed.probe_input_answers(), original.probe_input_answers());
}

struct RoundTripCase {
  // Becomes the test's suffix through the lambda given at instantiation, so it may hold only
  // letters and digits and must be unique within the suite, as GoogleTest requires.
  const char* name;
  const char* fixture;
  std::size_t piece;  // bytes per feed, so sequences split everywhere
};

class ScreenRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The render must be a full substitute for the output it was made from: replayed in one feed on a
// fresh screen of the same size, it has to give the same rows, cursor, pen, modes and scrollback.
// The size must match because rows are drawn for the width they were kept at.
TEST_P(ScreenRoundTrip, ARenderFedToAFreshScreenReproducesIt) {
  const RoundTripCase& c = GetParam();
  const std::string recorded = vz::testing::read_file(vz::testing::fixture_path(c.fixture));
  // An empty recording would leave two blank screens that compare equal, and the test would pass
  // without testing anything.
  ASSERT_FALSE(recorded.empty());
  ScreenModel original(24, 80);
  feed_in_pieces(original, recorded, c.piece);

  const std::string rendered = snapshot::render(original);
  ScreenModel replayed(24, 80);
  replayed.feed(core::as_bytes(rendered));

  expect_same_screen(original, replayed);
  if (!original.alternate_screen()) {
    // Makes sure that the recording scrolls far enough for the row comparison below to mean
    // something; with an empty scrollback the loop would have nothing to compare.
    ASSERT_GT(original.scrollback().size(), 100u);
    // Checked before the loop because at(i) is called on both rings with an index bounded by the
    // original's size.
    ASSERT_EQ(replayed.scrollback().size(), original.scrollback().size());
    for (std::size_t i = 0; i < original.scrollback().size(); ++i) {
      EXPECT_EQ(replayed.scrollback().at(i), original.scrollback().at(i)) << "scrollback row " << i;
    }
  } else {
    // On the alternate screen the render opens with another lead-in and brings no scrollback
    // along, so a replay that left rows in the ring would have printed too much.
    EXPECT_TRUE(rendered.starts_with(snapshot::kAlternateLeadIn));
    EXPECT_EQ(replayed.scrollback().size(), 0u);
  }
}

// The same recording runs in several piece sizes. With 1 << 20 (1,048,576) bytes a shorter
// recording goes in as one feed, with 1 it is cut at each byte boundary, and 7 and 3 leave cuts
// that drift through sequences of other lengths. The final screen has to survive the round trip
// whichever way the original was fed.
INSTANTIATE_TEST_SUITE_P(Fixtures, ScreenRoundTrip,
                         ::testing::Values(RoundTripCase{"SessionWhole", "pty_host/screen_session.out", 1 << 20},
                                           RoundTripCase{"SessionByteByByte", "pty_host/screen_session.out", 1},
                                           RoundTripCase{"SessionInSevens", "pty_host/screen_session.out", 7},
                                           RoundTripCase{"AlternateWhole", "pty_host/screen_alternate.out", 1 << 20},
                                           RoundTripCase{"AlternateInThrees", "pty_host/screen_alternate.out", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Guards the round-trip tests: if the recording ended with its modes at their defaults, a render
// that forgot the modes would still pass there.
TEST(ScreenModel, TheRecordedSessionSwitchesEveryTrackedMode) {
  ScreenModel model(24, 80);
  model.feed(core::as_bytes(vz::testing::read_file(vz::testing::fixture_path("pty_host/screen_session.out"))));
  // Modes in force once the whole recording has been read; fields not named here keep the defaults
  // of InputModes, and the comparison covers the complete struct.
  const InputModes expected{.application_keypad = true,
                            .application_cursor = true,
                            .bracketed_paste = true,
                            .mouse = MouseMode::Drag,
                            .mouse_encoding = MouseEncoding::Sgr};
  EXPECT_EQ(model.modes(), expected);
  EXPECT_FALSE(model.cursor().visible);
  ScreenModel fresh(24, 80);
  // Shows that the probe reacts to modes at all. If it gave the same answers for a fresh screen,
  // the equality check in expect_same_screen would prove nothing.
  EXPECT_NE(model.probe_input_answers(), fresh.probe_input_answers());
}

// The text takes 5,101 rows counting the empty one that holds the cursor, so a 10-row screen
// scrolls off 5,091 of them, rows 0 to 5090. The ring has room for 5,000, so the oldest 91, rows 0
// to 90, are dropped and index 0 holds row 91.
TEST(ScreenModel, ScrollbackKeepsTheNewestFiveThousandRows) {
  ScreenModel model(10, 40);
  std::string text;
  for (int i = 0; i < 5100; ++i) text += "row " + std::to_string(i) + "\r\n";
  model.feed(core::as_bytes(text));
  // Stops the test if the ring has another length, because the checks below index its first and
  // last rows.
  ASSERT_EQ(model.scrollback().size(), kScrollbackRows);
  // 5,100 lines and the cursor's empty line: the newest 9 are still visible.
  EXPECT_EQ(model.scrollback().at(0).text, "row 91");
  EXPECT_EQ(model.scrollback().at(kScrollbackRows - 1).text, "row 5090");
}

// Seven lines on five rows push a and b into the scrollback. Growing to seven rows takes both back
// out of the ring, newest first, so that a is on top again. Shrinking to three rows then pushes
// the upper four off.
TEST(ScreenModel, RowsComeBackFromTheScrollbackWhenTheScreenGrows) {
  ScreenModel model(5, 20);
  // No line end after g: one would add an empty eighth row and scroll c off as well.
  model.feed(core::as_bytes("a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng"));
  ASSERT_EQ(model.scrollback().size(), 2u);
  model.resize(7, 20);
  EXPECT_EQ(model.scrollback().size(), 0u);
  EXPECT_EQ(model.visible_rows()[0].text, "a");
  model.resize(3, 20);
  EXPECT_EQ(model.scrollback().size(), 4u);
}

TEST(ScreenModel, AShorterScreenKeepsTheCursorWhenTheTextBelowItScrollsOff) {
  // Text fifteen rows below the cursor: making the screen five rows high
  // scrolls fifteen rows off, more than there are above the cursor.
  ScreenModel model(24, 80);
  // Positions in the sequences count from 1, so the text lands on row 19 counting from 0 and the
  // cursor goes back to row 0, column 4.
  model.feed(core::as_bytes("\x1b[20;1Hbottom\x1b[1;5H"));
  model.resize(5, 80);
  EXPECT_EQ(model.cursor(), (CursorState{0, 4, true}));
  // Row 19 has to become row 4, the last of five, which takes 19 - 4 = 15 rows. The cursor would
  // land at row -15 if it moved along, so it is held on row 0 and keeps its column.
  EXPECT_EQ(model.scrollback().size(), 15u);
  EXPECT_EQ(model.visible_rows()[4].text, "bottom");
  // Inserting a line and writing land on the top row.
  model.feed(core::as_bytes("\x1b[Lx"));
  // The inserted line is blank and the cursor stays in column 4, so x follows four cells that were
  // never written. Those are stored as kEmptyCell, not as spaces; the blanks after x are not
  // stored at all.
  EXPECT_EQ(model.visible_rows()[0].text, std::string(4, kEmptyCell) + "x");
  EXPECT_EQ(model.cursor(), (CursorState{0, 5, true}));
}

// The emulator keeps a saved cursor and scroll margins as they were when the
// screen gets smaller; used later, they put the cursor past the new edge and
// make it write outside its own line and tab-stop tables. What a program left
// behind before the shrink, what it writes after, and where that lands.
struct ShrinkCase {
  // Shown as the test's suffix and, through PrintTo, in failure messages.
  const char* name;
  std::uint16_t rows;
  std::uint16_t cols;
  // Fed at the old size; leaves behind the saved cursor or the margins that the shrink has to deal
  // with.
  std::string before;
  std::uint16_t new_rows;
  std::uint16_t new_cols;
  std::string after;
  CursorState cursor;  // after `after`
  // May be empty, as in the margin cases where `after` has already moved the text that is checked.
  std::string more;    // then written
  // Counts from 0 on the new, smaller screen, so it must be less than new_rows.
  int row;             // the visible row that shows where it all landed
  std::string text;    // its text
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// struct with no printer is shown as a dump of its raw bytes.
void PrintTo(const ShrinkCase& c, std::ostream* out) { *out << c.name; }

class ScreenShrink : public ::testing::TestWithParam<ShrinkCase> {};

// Checks the cursor between the two feeds, since a wrong position could be hidden once `more` has
// written and moved it. The row text then shows that writing from that position landed inside the
// screen.
TEST_P(ScreenShrink, SavedCursorAndMarginsStayInside) {
  const ShrinkCase& c = GetParam();
  ScreenModel model(c.rows, c.cols);
  model.feed(core::as_bytes(c.before));
  model.resize(c.new_rows, c.new_cols);
  model.feed(core::as_bytes(c.after));
  EXPECT_EQ(model.cursor(), c.cursor);
  model.feed(core::as_bytes(c.more));
  EXPECT_EQ(model.visible_rows()[static_cast<std::size_t>(c.row)].text, c.text);
}

// The 7 and 8 after ESC stand in separate literals because a hex escape takes all the hex digits
// that follow it; "\x1b7" would be read as one number. In the first case the cursor is saved at
// row 21, column 69 counting from 0, and comes back on 5 by 20 at 4,19. In the next to last kind
// of check, margins 18 to 22 do not fit ten rows, so "end" moves from row 9 to 8 by the line feed
// and to 7 by the scroll.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenShrink,
    ::testing::Values(
        // The restored cursor comes back on the last row; erasing above it
        // and a line-width change there used to write past the line table.
        ShrinkCase{"RestoreBelowTheNewBottom", 24, 80,
                   "\x1b[22;70H\x1b"
                   "7\x1b[H",
                   5, 20,
                   "\x1b"
                   "8",
                   CursorState{4, 19, true}, "\x1b[1J\x1b#5x", 4, std::string(19, kEmptyCell) + "x"},
        // ... and on the last column, where tab stops are set and cleared.
        ShrinkCase{"RestoreRightOfTheNewEdge", 24, 80,
                   "\x1b[2;75H\x1b"
                   "7\x1b[H",
                   24, 10,
                   "\x1b"
                   "8",
                   CursorState{1, 9, true}, "\x1bH\x1b[0gy", 1, std::string(9, kEmptyCell) + "y"},
        ShrinkCase{"LeavingTheAlternateScreen", 24, 80, "\x1b[20;5Hprompt\x1b[?1049h\x1b[Hvim", 8, 40, "\x1b[?1049l",
                   CursorState{7, 10, true}, "\x1b#6$", 7, std::string(10, kEmptyCell) + "$"},
        // Margins whose top is past the new bottom are dropped: the screen
        // scrolls whole.
        ShrinkCase{"MarginsBelowTheNewBottom", 24, 80, "\x1b[18;22r", 10, 80, "\x1b[10;1Hend\n\x1b[S",
                   CursorState{9, 3, true}, "", 7, "end"},
        // Left and right margins past the new right edge are dropped, in
        // use or not: the origin is the top left corner again.
        ShrinkCase{"MarginsRightOfTheNewEdge", 24, 80, "\x1b[?69h\x1b[30;70s", 24, 20, "\x1b[?6h\x1b[1;1H",
                   CursorState{0, 0, true}, "z", 0, "z"},
        ShrinkCase{"UnusedMarginsRightOfTheNewEdge", 24, 80, "\x1b[?69h\x1b[30;70s\x1b[?69l", 24, 20,
                   "\x1b[?69h\x1b[?6h\x1b[1;1H", CursorState{0, 0, true}, "z", 0, "z"},
        // Margins that still fit stay.
        ShrinkCase{"MarginsThatStillFit", 24, 80, "\x1b[3;8r", 20, 60, "\x1b[8;1Hx\n", CursorState{7, 1, true}, "", 6,
                   "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// A shrink that leaves margins, cursor and saved cursor inside the screen must change none of
// them. Clamping means that the model writes sequences of its own to the emulator, which could
// disturb the pen, the origin mode or what was saved, so the test sets everything first and looks
// at it piece by piece afterwards.
TEST(ScreenModel, TheCursorPenAndOriginModeStayWhenTheScreenShrinks) {
  ScreenModel model(24, 80);
  model.feed(
      core::as_bytes("\x1b[2;2H\x1b[3m\x1b"
                     "7"));  // saved at 1,1 in italics
  // Every attribute at once, in two sequences: libvterm takes sixteen
  // parameters at most.
  model.feed(core::as_bytes("\x1b[5;20r\x1b[?6h\x1b[0;1;4:3;3;5;7;9;12m\x1b[38;2;1;2;3;48;2;4;5;6m\x1b[?25l\x1b[3;6H"));
  // Origin mode counts rows from the top margin. With the margin at row 5, position 3;6 is row 4 +
  // 2 = 6 and column 5 counting from 0.
  const CursorState cursor = model.cursor();
  const Pen pen = model.pen();
  ASSERT_EQ(cursor, (CursorState{6, 5, false}));
  // Bottom margin 20 still fits 22 rows, and the saved cursor at 1,1 and the current one at 6,5
  // are well inside 60 columns.
  model.resize(22, 60);
  EXPECT_EQ(model.cursor(), cursor);
  EXPECT_EQ(model.pen(), pen);
  // A probe for two things at once: home lands on row 4 if both origin mode and the top margin
  // survived, and on row 0 if either was lost.
  model.feed(core::as_bytes("\x1b[1;1H"));
  EXPECT_EQ(model.cursor(), (CursorState{4, 0, false})) << "origin mode and the margins stay";
  model.feed(
      core::as_bytes("\x1b"
                     "8"));
  // The cursor was still visible when it was saved, so restoring it shows it again although it has
  // been hidden since.
  EXPECT_EQ(model.cursor(), (CursorState{1, 1, true}));
  // A one-cell screen serves to build a pen that has italics and nothing else. Comparing whole
  // pens shows that the bold, underline, colours and other attributes set after the save are gone
  // too.
  ScreenModel italic(1, 1);
  italic.feed(core::as_bytes("\x1b[3m"));
  EXPECT_EQ(model.pen(), italic.pen()) << "the saved pen comes back";
}

// Output cut short between two pieces, with or without a shrink in between
// (whose clamping writes sequences of the model's own): the next piece
// finishes it as if it had come whole.
TEST(ScreenModel, WhatAPieceLeavesUnfinishedTheNextFinishes) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    // In the scrollback's compact form, so a wide character is preceded by its mark and skipped
    // cells show as kEmptyCell.
    std::string row;  // the top row afterwards
    bool alternate;
  };
  // The expected form of one wide character: the mark, then its three UTF-8 bytes.
  const std::string wide = std::string(1, kWideMark) + "\xe4\xb8\xad";  // U+4E2D
  // The first two cases cut a three-byte character after its second and after its first byte. The
  // third cuts the switch to the alternate screen in the middle of its number; the new screen is
  // blank and the cursor keeps column 2, so z comes after two empty cells. The last cuts a title
  // string, whose text must not reach the screen.
  const std::vector<Case> cases = {
      {"character after text", "ab\xe4\xb8", "\xadz", "ab" + wide + "z", false},
      {"character after its lead byte", "ab\xe4", "\xb8\xadz", "ab" + wide + "z", false},
      {"escape sequence", "ab\x1b[?10", "49hz", std::string(2, kEmptyCell) + "z", true},
      {"string", "ab\x1b]0;a title", "\x07z", "abz", false},
  };
  for (const Case& c : cases) {
    // The expected row is the same with and without the shrink: the text fits 40 columns, and with
    // nothing on the rows below no row scrolls off.
    for (const bool shrink : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (shrink ? ", shrink between" : ""));
      ScreenModel model(24, 80);
      // Saves a cursor at row 19, column 59 before the text begins. On the 10 by 40 screen that
      // lies past both edges, so the shrink has to clamp it while the emulator is still in the
      // middle of the unfinished character or sequence.
      model.feed(
          core::as_bytes("\x1b[20;60H\x1b"
                         "7\x1b[H" +
                         c.first));
      if (shrink) model.resize(10, 40);
      model.feed(core::as_bytes(c.second));
      EXPECT_EQ(model.alternate_screen(), c.alternate);
      EXPECT_EQ(model.visible_rows()[0].text, c.row);
    }
  }
}

// libvterm decodes a run of text into an array on the stack as long as the
// rest of the piece it was given; a large piece on a thread with a small
// stack ran off its end.
TEST(ScreenModel, ALargePieceFitsASmallStack) {
  // 1,048,576 characters fill 13,107 rows of 80 and 16 columns of one more. With 24 rows visible,
  // 13,084 scroll off, far more than the ring holds, so exactly kScrollbackRows are left.
  const std::string text(1 << 20, 'a');
  // Filled by the thread and checked after the join. A failed ASSERT inside the thread would leave
  // that function but not the test.
  std::vector<CompactRow> rows;
  std::size_t kept = 0;
  auto body = [&] {
    // Built and fed on the small stack, so the whole path from the constructor to the last row has
    // to fit in it.
    ScreenModel model(24, 80);
    model.feed(core::as_bytes(text));
    rows = model.visible_rows();
    kept = model.scrollback().size();
  };
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 256 KiB is a quarter of the text's size, so a stack array with even one byte for each
  // character of the piece would not fit.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  // pthread_create takes a plain function, and a lambda converts to one only if it captures
  // nothing. The capturing lambda `body` therefore travels through the void pointer and must stay
  // alive until the thread is joined.
  auto run = [](void* argument) -> void* {
    (*static_cast<decltype(body)*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &body), 0);
  // After the join the thread's writes to `rows` and `kept` are visible here, and `body` and the
  // variables it refers to may go out of scope.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  // Checked before rows[0] is read, because the vector would be empty if the thread had stopped
  // early.
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_EQ(rows[0].text, std::string(80, 'a'));
  EXPECT_EQ(kept, kScrollbackRows);
}

struct RenderShapeCase {
  const char* name;
  std::uint16_t rows;
  const char* output;
  // True when the output scrolls at least one row off; the render is then more than the bare
  // state.
  bool has_lead_in;
  // One fewer than the screen's height. With the cursor on a fresh line after the last scrollback
  // row, that many feeds move it to the bottom and scroll what is still visible of those rows into
  // the receiving terminal's own scrollback, before the state part clears the screen.
  std::size_t line_feeds_after_rows;
};

class RenderShape : public ::testing::TestWithParam<RenderShapeCase> {};

// A render is the scrollback part followed by the state part, and the first is left out altogether
// when no rows are kept. The state alone then has to be the render, byte for byte.
TEST_P(RenderShape, ScrollbackPartOnlyWhenRowsAreKept) {
  const RenderShapeCase& c = GetParam();
  ScreenModel model(c.rows, 20);
  model.feed(core::as_bytes(c.output));
  const std::string rendered = snapshot::render(model);
  EXPECT_EQ(rendered != model.formatted_state(), c.has_lead_in);
  if (c.has_lead_in) {
    EXPECT_TRUE(rendered.starts_with(snapshot::kScrollbackLeadIn));
    const std::string ending(snapshot::kRowEnding);
    // Row ending, line feeds, pen reset and cursor home are searched for as one string. Being
    // fixed at both ends, it matches just this number of line feeds; one more or one fewer would
    // not be found.
    const std::size_t last = rendered.rfind(ending + std::string(c.line_feeds_after_rows, '\n') + "\x1b[0m\x1b[H");
    EXPECT_NE(last, std::string::npos);
  } else {
    EXPECT_EQ(rendered, model.formatted_state());
  }
}

// Two lines on five rows scroll nothing off. Seven lines on five rows scroll off two, and three
// lines on two rows one; the line feeds expected after them, 4 and 1, follow from the height and
// not from how many rows were kept.
INSTANTIATE_TEST_SUITE_P(Cases, RenderShape,
                         ::testing::Values(RenderShapeCase{"NoScrollback", 5, "one\r\ntwo", false, 0},
                                           RenderShapeCase{"FiveRows", 5, "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7", true, 4},
                                           RenderShapeCase{"TwoRows", 2, "1\r\n2\r\n3", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SnapshotBudget, KeepsTheNewestRowsThatFit) {
  // 5,000 rows of 400 bytes (406 with the ending) against a 10,000-byte
  // state part: 3,849 rows fit the 1,562,864 bytes left.
  const std::vector<std::size_t> rows(5000, 400);
  // The second argument is what is left for rows once the state part is taken off. 3,849 rows of
  // 406 bytes take 1,562,694 bytes, which leaves 170, too little for another.
  EXPECT_EQ(snapshot::rows_within_budget(rows, snapshot::kBudgetBytes - 10'000), 3849u);
  // The last element is the newest row. It alone is over the budget with its ending, so nothing is
  // kept although the ten short rows before it would fit: rows are taken from the newest backwards
  // and none is skipped, or the replay would have a gap.
  std::vector<std::size_t> newest_too_long(10, 10);
  newest_too_long.push_back(snapshot::kBudgetBytes);
  EXPECT_EQ(snapshot::rows_within_budget(newest_too_long, snapshot::kBudgetBytes), 0u);
  // With no rows at all there is nothing to count back from, and the answer is zero rather than a
  // wrapped index.
  EXPECT_EQ(snapshot::rows_within_budget({}, snapshot::kBudgetBytes), 0u);
  // With nothing left for rows even short ones are dropped.
  EXPECT_EQ(snapshot::rows_within_budget({10, 10}, 0), 0u);
}

// Runs the budget on a real render. 5,000 rows with 399 characters each come to almost two million
// bytes before pens and endings, more than the budget, so the render has to drop the oldest ones.
TEST(SnapshotBudget, AWholeRenderStaysWithinTheBudget) {
  ScreenModel model(24, 400);
  std::string text;
  // One character short of the width, so a line does not reach the last column and no wrap is
  // pending when its line end comes.
  const std::string wide_row(399, 'z');
  for (int i = 0; i < 5000; ++i) text += "\x1b[3" + std::to_string(i % 8) + "m" + wide_row + "\x1b[0m\r\n";
  model.feed(core::as_bytes(text));
  const std::string rendered = snapshot::render(model);
  const std::size_t state = model.formatted_state().size();
  // The lead-in and the line feeds after the rows are not counted in the budget. There are 23 of
  // those feeds, one fewer than the 24 rows of the screen.
  EXPECT_LE(rendered.size() - snapshot::kScrollbackLeadIn.size() - 23, snapshot::kBudgetBytes);
  // The lower bound catches a render that throws away too much: it must come within the size of
  // the state part plus 300 bytes of the budget.
  EXPECT_GT(rendered.size(), snapshot::kBudgetBytes - state - 300);
}

// The emulator with its own screen layer, scrolled-off rows kept in the
// scrollback's form: what the host's screen model must match cell for cell.
class ReferenceScreen {
 public:
  // The order matters: the state and screen layers belong to the emulator and are obtained from
  // it, the callbacks are filled in before they are registered, and the hard reset comes last so
  // that its property changes already reach on_property. Without the alternate buffer enabled,
  // libvterm's screen refuses the switch to it.
  ReferenceScreen(int rows, int cols) {
    term_ = vterm_new(rows, cols);
    vterm_set_utf8(term_, 1);
    state_ = vterm_obtain_state(term_);
    screen_ = vterm_obtain_screen(term_);
    callbacks_.settermprop = &on_property;
    callbacks_.sb_pushline = &on_push;
    callbacks_.sb_popline = &on_pop;
    // libvterm keeps the pointers to `callbacks_` and to this object and does not copy the table,
    // so both must stay where they are for as long as the emulator lives.
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  // Frees the state and screen layers along with the emulator; they must not be freed on their
  // own.
  ~ReferenceScreen() { vterm_free(term_); }
  // A copy would share the emulator and free it twice, and the callbacks would go on pointing at
  // the first object.
  ReferenceScreen(const ReferenceScreen&) = delete;
  ReferenceScreen& operator=(const ReferenceScreen&) = delete;

  // As the model feeds its emulator: a character the piece cuts short on
  // its own, since libvterm turns one that follows other text in the same
  // write into U+FFFD.
  void feed(std::string_view bytes) {
    // Steps back over at most three trailing continuation bytes, so that bytes[lead - 1] is the
    // byte that may begin the last character. Stays at the full size when the piece ends in ASCII
    // or a lead byte, and reaches 0 when a short piece holds continuation bytes alone.
    std::size_t lead = bytes.size();
    while (lead > 0 && bytes.size() - lead < 3 && (static_cast<std::uint8_t>(bytes[lead - 1]) & 0xC0) == 0x80) --lead;
    // Where the write is split; the full size means that nothing is cut short.
    std::size_t cut = bytes.size();
    if (lead > 0) {
      const auto first = static_cast<std::uint8_t>(bytes[lead - 1]);
      // Length announced by the lead byte: 0xE4 gives 3, 0xC3 gives 2, and ASCII or a stray
      // continuation byte gives 1, which counts as complete.
      const std::size_t length = first >= 0xF0 && first < 0xF8 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
      // Compares the bytes present from the lead on with the length it announces. For "ab\xe4\xb8"
      // the lead is at index 2 and two of three bytes are there, so the cut is 2: "ab" is written
      // first, then the two bytes on their own.
      if (bytes.size() - (lead - 1) < length) cut = lead - 1;
    }
    // Nothing is written for an empty half, which happens when the piece is just the start of a
    // character or ends on a complete one.
    if (cut > 0) vterm_input_write(term_, bytes.data(), cut);
    if (cut < bytes.size()) vterm_input_write(term_, bytes.data() + cut, bytes.size() - cut);
  }
  // Rows that leave or come back during the resize pass through on_push and on_pop, which keep
  // `scrollback_` in step.
  void resize(int rows, int cols) { vterm_set_size(term_, rows, cols); }

  // Asks the emulator for its size each time, so there is no second copy of it to keep up to date
  // after a resize. The cells go through the same compact() as scrolled-off rows, which lets
  // visible and scrollback rows be compared in one form.
  std::vector<CompactRow> visible_rows() const {
    int rows = 0;
    int cols = 0;
    vterm_get_size(term_, &rows, &cols);
    std::vector<CompactRow> out;
    // One buffer for all rows; the inner loop overwrites each of its cells before it is compacted.
    std::vector<VTermScreenCell> line(static_cast<std::size_t>(cols));
    for (int row = 0; row < rows; ++row) {
      for (int col = 0; col < cols; ++col) {
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &line[static_cast<std::size_t>(col)]);
      }
      out.push_back(compact(line.data(), cols));
    }
    return out;
  }
  CursorState cursor() const {
    VTermPos position{};
    vterm_state_get_cursorpos(state_, &position);
    // The position comes from the state layer, the visibility from the last property change
    // reported to on_property.
    return CursorState{position.row, position.col, cursor_visible_};
  }
  // Follows the switches on_property reports; starts out false, the primary screen.
  bool alternate() const { return alternate_; }
  const std::deque<CompactRow>& scrollback() const { return scrollback_; }
  // The pen the next character prints in.
  Pen pen() const {
    // A VTermValue is a union that is reused for each attribute, so the member read must be the
    // one for that attribute's type: boolean, number or colour.
    VTermValue value{};
    Pen pen;
    vterm_state_get_penattr(state_, VTERM_ATTR_BOLD, &value);
    pen.bold = value.boolean != 0;
    vterm_state_get_penattr(state_, VTERM_ATTR_UNDERLINE, &value);
    // Keeps the lowest two bits, the underline styles 0 to 3, as pen_of() finds them in a cell.
    pen.underline = static_cast<std::uint8_t>(value.number & 3);
    vterm_state_get_penattr(state_, VTERM_ATTR_ITALIC, &value);
    pen.italic = value.boolean != 0;
    vterm_state_get_penattr(state_, VTERM_ATTR_BLINK, &value);
    pen.blink = value.boolean != 0;
    vterm_state_get_penattr(state_, VTERM_ATTR_REVERSE, &value);
    pen.reverse = value.boolean != 0;
    vterm_state_get_penattr(state_, VTERM_ATTR_STRIKE, &value);
    pen.strike = value.boolean != 0;
    vterm_state_get_penattr(state_, VTERM_ATTR_FONT, &value);
    pen.font = static_cast<std::uint8_t>(value.number);
    vterm_state_get_penattr(state_, VTERM_ATTR_FOREGROUND, &value);
    pen.fg = colour_of(value.color);
    vterm_state_get_penattr(state_, VTERM_ATTR_BACKGROUND, &value);
    pen.bg = colour_of(value.color);
    return pen;
  }

 private:
  // Stands in chars[0] of the second column of a wide character, as in libvterm's own screen
  // cells. It lies outside the range of Unicode, so no printed character can equal it.
  static constexpr std::uint32_t kContinuation = 0xFFFFFFFF;

  // Takes the colour's four bytes as they lie in memory, the type byte first. For an indexed
  // colour this includes bytes that carry no meaning, which without_stale_bytes() clears before
  // rows are compared.
  static Colour colour_of(const VTermColor& colour) {
    std::uint8_t raw[4];
    std::memcpy(raw, &colour, sizeof raw);
    return Colour{raw[0], raw[1], raw[2], raw[3]};
  }
  // The exact reverse of colour_of(): the same four bytes in the same order, so a colour survives
  // the way into the scrollback and back with its type flags.
  static VTermColor vterm_colour(const Colour& colour) {
    const std::uint8_t raw[4] = {colour.type, colour.a, colour.b, colour.c};
    VTermColor out;
    std::memcpy(&out, raw, sizeof out);
    return out;
  }
  // Must fill in the same fields as pen() above. A field left out here would make cells with
  // different looks share a run.
  static Pen pen_of(const VTermScreenCell& cell) {
    Pen pen;
    pen.bold = cell.attrs.bold;
    pen.underline = cell.attrs.underline;
    pen.italic = cell.attrs.italic;
    pen.blink = cell.attrs.blink;
    pen.reverse = cell.attrs.reverse;
    pen.strike = cell.attrs.strike;
    pen.font = static_cast<std::uint8_t>(cell.attrs.font);
    pen.fg = colour_of(cell.fg);
    pen.bg = colour_of(cell.bg);
    return pen;
  }
  // True for a cell that was not written and looks like the default background. A blank with a
  // coloured background or an attribute such as reverse is visible and has to be kept, so it does
  // not count.
  static bool plain_blank(const VTermScreenCell& cell) {
    const auto& a = cell.attrs;
    return cell.chars[0] == 0 && !a.bold && !a.underline && !a.italic && !a.blink && !a.reverse && !a.strike &&
           !a.font && VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
  }
  // The scrollback's text is UTF-8, so each code point of a cell is encoded as it is added.
  static void append(std::string& out, std::uint32_t code) { core::append_utf8(out, static_cast<char32_t>(code)); }

  // Cells to the scrollback's form, one cell at a time.
  static CompactRow compact(const VTermScreenCell* cells, int cols) {
    // Plain blanks at the right end are not stored, so "ab" on 80 columns becomes two characters
    // and one run of 2, and a row without content has no text and no runs. Rows can then be equal
    // whatever the width they came from.
    int used = cols;
    while (used > 0 && plain_blank(cells[used - 1])) --used;
    CompactRow row;
    for (int col = 0; col < used; ++col) {
      const VTermScreenCell& cell = cells[col];
      // The wide character before it has already counted this column.
      if (cell.chars[0] == kContinuation) continue;
      // Needs a second column on the row. A wide character that a narrower screen cut in half at
      // the last column is stored as one column without the mark, so the runs do not add up to
      // more than the width.
      const bool wide = cell.chars[0] != 0 && cell.width == 2 && col + 1 < cols;
      const auto columns = static_cast<std::uint16_t>(wide ? 2 : 1);
      const Pen pen = pen_of(cell);
      // Extends the last run while the pen stays the same, so neighbouring runs differ in their
      // pens. Equal looks therefore give equal runs, and rows can be compared with a plain ==.
      // "aab" with a red b gives a run of 2 and a run of 1.
      if (!row.runs.empty() && row.runs.back().pen == pen) {
        row.runs.back().columns = static_cast<std::uint16_t>(row.runs.back().columns + columns);
      } else {
        row.runs.push_back(PenRun{columns, pen});
      }
      // An unwritten cell keeps its column as a byte of its own, distinct from a space. Its pen
      // has been counted above, so a coloured gap is not lost.
      if (cell.chars[0] == 0) {
        row.text.push_back(kEmptyCell);
        continue;
      }
      // The mark comes before the character it belongs to, as fill() expects. A wide character
      // with an accent is stored as wide mark, character, combining mark, accent.
      if (wide) row.text.push_back(kWideMark);
      append(row.text, cell.chars[0]);
      // The cell's characters end at the first zero or at the array's end; a cell with the full
      // number has no zero after it.
      for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        row.text.push_back(kCombiningMark);
        append(row.text, cell.chars[i]);
      }
    }
    return row;
  }

  // The reverse of compact(), used when a row returns to the screen. The row may have been stored
  // at another width: all cells are blanked first, so a shorter row is padded on the right, and a
  // longer one is clipped at `cols`.
  void fill(int cols, const CompactRow& row, VTermScreenCell* cells) const {
    VTermColor fg;
    VTermColor bg;
    // Blanks take the emulator's default colours; the zero bytes of a fresh cell would be some
    // other colour.
    vterm_state_get_default_colors(state_, &fg, &bg);
    for (int col = 0; col < cols; ++col) {
      cells[col] = VTermScreenCell{};
      cells[col].width = 1;
      cells[col].fg = fg;
      cells[col].bg = bg;
    }
    // Two separate positions, a byte offset into the text and a screen column: a wide character is
    // one column mark and several bytes but two columns, and a combining character takes bytes but
    // no column.
    std::size_t at = 0;
    int column = 0;
    // Decodes the character at `at` and moves past it, so a call must not come before the mark
    // byte in front of the character has been skipped.
    auto next = [&] {
      const core::Utf8Step step = core::decode_utf8(row.text, at);
      at += step.length;
      return static_cast<std::uint32_t>(step.scalar);
    };
    for (const PenRun& run : row.runs) {
      int left = run.columns;
      // Ends at whichever comes first: the run's columns, the right edge or the end of the text.
      while (left > 0 && column < cols && at < row.text.size()) {
        VTermScreenCell& cell = cells[column];
        cell.attrs.bold = run.pen.bold;
        cell.attrs.underline = run.pen.underline;
        cell.attrs.italic = run.pen.italic;
        cell.attrs.blink = run.pen.blink;
        cell.attrs.reverse = run.pen.reverse;
        cell.attrs.strike = run.pen.strike;
        cell.attrs.font = run.pen.font;
        cell.fg = vterm_colour(run.pen.fg);
        cell.bg = vterm_colour(run.pen.bg);
        // Leaves chars[0] at zero, since an empty cell has a pen but no character. The pen has to
        // be set before this point for that reason.
        if (row.text[at] == kEmptyCell) {
          ++at;
          --left;
          ++column;
          continue;
        }
        const bool wide = row.text[at] == kWideMark;
        if (wide) ++at;
        int index = 0;
        cell.chars[index++] = next();
        while (at < row.text.size() && row.text[at] == kCombiningMark) {
          ++at;
          const std::uint32_t code = next();
          // Characters beyond what a cell can hold are decoded all the same. `at` has to move past
          // them, or their bytes would be read as the next cell's text.
          if (index < VTERM_MAX_CHARS_PER_CELL) cell.chars[index++] = code;
        }
        // At the last column there is no cell for the second half, and writing it would go past
        // the array. The character then stays one column wide.
        if (wide && column + 1 < cols) {
          cell.width = 2;
          cells[column + 1].chars[0] = kContinuation;
        }
        // Both counts go down and up by what the run counted for this character, two for a wide
        // one, so the next run starts in its right column.
        left -= wide ? 2 : 1;
        column += wide ? 2 : 1;
      }
    }
  }

  // Called for each row that scrolls off the top. The cells belong to the emulator and hold for
  // the duration of the call, so they are compacted into a row of our own at once. The oldest row
  // goes when the limit is passed, as the model's ring must do.
  static int on_push(int cols, const VTermScreenCell* cells, void* user) {
    auto& self = *static_cast<ReferenceScreen*>(user);
    self.scrollback_.push_back(compact(cells, cols));
    if (self.scrollback_.size() > kScrollbackRows) self.scrollback_.pop_front();
    return 1;
  }
  // Called when a taller screen wants rows back. Gives the newest first and removes it, so a row
  // is either on the screen or in the scrollback. Returning 0 tells libvterm that there is none,
  // and it leaves the screen without one.
  static int on_pop(int cols, VTermScreenCell* cells, void* user) {
    auto& self = *static_cast<ReferenceScreen*>(user);
    if (self.scrollback_.empty()) return 0;
    self.fill(cols, self.scrollback_.back(), cells);
    self.scrollback_.pop_back();
    return 1;
  }
  // Static, as a C callback has to be; `user` is the object registered in the constructor.
  // Returning 1 accepts the change, whereas 0 would make libvterm keep the property's former
  // value.
  static int on_property(VTermProp property, VTermValue* value, void* user) {
    auto& self = *static_cast<ReferenceScreen*>(user);
    if (property == VTERM_PROP_CURSORVISIBLE) self.cursor_visible_ = value->boolean != 0;
    if (property == VTERM_PROP_ALTSCREEN) self.alternate_ = value->boolean != 0;
    return 1;
  }

  // Owns the two layers below, which are valid until it is freed.
  VTerm* term_ = nullptr;
  VTermState* state_ = nullptr;
  VTermScreen* screen_ = nullptr;
  // Starts out zeroed, so the callbacks that are not set are null and libvterm skips them.
  VTermScreenCallbacks callbacks_{};
  // Oldest row in front, like index 0 of the model's ring.
  std::deque<CompactRow> scrollback_;
  bool cursor_visible_ = true;
  bool alternate_ = false;
};

// An indexed colour keeps beside its index whatever bytes the colour before
// it left there; a pen the model sets again after a shrink has others. Rows
// compare without them, runs of pens then equal merged.
CompactRow without_stale_bytes(const CompactRow& row) {
  // Keeps the text and builds the runs anew, since clearing bytes can make neighbours equal.
  CompactRow out{row.text, {}};
  // By value, so the clearing below changes the copy and not the row that was passed in.
  for (PenRun run : row.runs) {
    for (Colour* colour : {&run.pen.fg, &run.pen.bg}) {
      // Clears the two bytes after the index. An RGB colour uses all three and is left as it is.
      if ((colour->type & VTERM_COLOR_TYPE_MASK) == VTERM_COLOR_INDEXED) colour->b = colour->c = 0;
    }
    // Two runs of 2 and 3 columns that differed in leftover bytes alone are one run of 5 here,
    // just as they would be on a screen where those bytes were equal.
    if (!out.runs.empty() && out.runs.back().pen == run.pen) {
      out.runs.back().columns = static_cast<decltype(run.columns)>(out.runs.back().columns + run.columns);
    } else {
      out.runs.push_back(run);
    }
  }
  return out;
}

// Cleans both sides, since leftover bytes can differ in the model's row as well as in the expected
// one.
bool same_row(const CompactRow& row, const CompactRow& expected) {
  return without_stale_bytes(row) == without_stale_bytes(expected);
}

// Feeds (or resizes) the model and the reference alike and compares them
// after every step.
class Differential {
 public:
  Differential(std::uint16_t rows, std::uint16_t cols) : model_(rows, cols), reference_(rows, cols) {}

  // Both get the bytes in the same cut. Each must cope with what the piece leaves unfinished by
  // its own means.
  void feed(std::string_view bytes) {
    model_.feed(core::as_bytes(bytes));
    reference_.feed(bytes);
    // Counts feeds and resizes together, so the number in a failure tells how many steps to repeat
    // to get there; 0 is the state before any input.
    ++step_;
  }
  void resize(std::uint16_t rows, std::uint16_t cols) {
    model_.resize(rows, cols);
    reference_.resize(rows, cols);
    ++step_;
  }

  // The emulator's own screen puts the cursor above the top row when a
  // shorter screen scrolls more text than there is above the cursor; it
  // cannot be fed on from there.
  bool reference_lost_the_cursor() const { return reference_.cursor().row < 0; }

  // Fails on the first difference, naming it and the step. Where the
  // reference lost the cursor, the model's must be on the top row.
  ::testing::AssertionResult same() const {
    // Compares in an order that keeps the indexing valid: the number of rows before the rows, the
    // length of the scrollback before its entries. The whole scrollback is read each time, so the
    // cost of a step grows with the rows kept.
    const auto rows = model_.visible_rows();
    const auto expected = reference_.visible_rows();
    if (rows.size() != expected.size()) return failure() << "rows " << rows.size() << " not " << expected.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!same_row(rows[i], expected[i]))
        return failure() << "visible row " << i << ": " << describe(rows[i]) << " not " << describe(expected[i]);
    }
    CursorState expected_cursor = reference_.cursor();
    // Where the reference has moved its cursor above the screen, the expected place is row 0 in
    // the same column. For rows from 0 up this changes nothing.
    expected_cursor.row = std::max(expected_cursor.row, 0);
    if (!(model_.cursor() == expected_cursor)) {
      return failure() << "cursor " << model_.cursor().row << "," << model_.cursor().col << " not "
                       << expected_cursor.row << "," << expected_cursor.col;
    }
    if (model_.alternate_screen() != reference_.alternate()) return failure() << "alternate screen";
    // The pen matters to what prints next, and the emulator under the model
    // may be given pens later than it meets them.
    const CompactRow model_pen = without_stale_bytes(CompactRow{"x", {PenRun{1, model_.pen()}}});
    // A pen is put into a one-cell row so that the cleaning of leftover colour bytes applies to it
    // as well, and describe() can print it.
    const CompactRow expected_pen = without_stale_bytes(CompactRow{"x", {PenRun{1, reference_.pen()}}});
    if (!(model_pen == expected_pen)) {
      return failure() << "pen " << describe(model_pen) << " not " << describe(expected_pen);
    }
    const auto& scrollback = reference_.scrollback();
    // A row too many or too few is reported as such here, before each later index would show up as
    // a difference in text.
    if (model_.scrollback().size() != scrollback.size()) {
      return failure() << "scrollback " << model_.scrollback().size() << " rows not " << scrollback.size();
    }
    for (std::size_t i = 0; i < scrollback.size(); ++i) {
      const CompactRow row = model_.scrollback().at(i);
      if (!same_row(row, scrollback[i])) {
        return failure() << "scrollback row " << i << ": " << describe(row) << " not " << describe(scrollback[i]);
      }
    }
    return ::testing::AssertionSuccess();
  }

  ScreenModel& model() { return model_; }

 private:
  ::testing::AssertionResult failure() const { return ::testing::AssertionFailure() << "after step " << step_ << ": "; }

  // Writes a row on one line for a failure message, its marks as visible escapes. Each run is
  // given as columns, then bold, reverse and underline, then foreground and background as type and
  // first value, so five bold columns start with 5:100. Italic, blink, strike, font and the
  // remaining colour bytes are not shown, so two rows can differ and still print alike.
  static std::string describe(const CompactRow& row) {
    std::string out = "\"";
    for (const char c : row.text) {
      if (static_cast<unsigned char>(c) < 0x20) {
        out += "\\x0" + std::to_string(static_cast<int>(c));
      } else {
        out += c;
      }
    }
    out += "\" runs";
    for (const PenRun& run : row.runs) {
      out += " " + std::to_string(run.columns) + ":" + std::to_string(run.pen.bold) + std::to_string(run.pen.reverse) +
             std::to_string(run.pen.underline) + "/" + std::to_string(run.pen.fg.type) + "." +
             std::to_string(run.pen.fg.a) + "/" + std::to_string(run.pen.bg.type) + "." + std::to_string(run.pen.bg.a);
    }
    return out;
  }

  ScreenModel model_;
  ReferenceScreen reference_;
  int step_ = 0;
};

// Numbered lines, each in another colour, enough to fill and scroll.
std::string numbered_lines(int count, int width = 30) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    while (static_cast<int>(line.size()) < width) line += static_cast<char>('a' + (i + line.size()) % 26);
    // The pen is reset before the line end, so rows that scroll in are blank in the default
    // colours. Colours repeat after eight lines.
    out += "\x1b[3" + std::to_string(i % 8) + "m" + line + "\x1b[0m\r\n";
  }
  return out;
}

// The same in the default pen, as most output is.
std::string plain_lines(int count, int width) {
  // Without a change of pen, a line is one unbroken stretch of printable text between line ends.
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = "plain " + std::to_string(i) + " ";
    while (static_cast<int>(line.size()) < width) line += static_cast<char>('a' + (i + line.size()) % 26);
    out += line + "\r\n";
  }
  return out;
}

// A step is bytes to feed, or (with rows set) a resize.
struct Step {
  // Not used when `rows` is set.
  std::string bytes;
  // Zero marks a step that feeds bytes, so a resize has to ask for at least one row.
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// Lets a table give a resize next to plain strings in braces, which become steps that feed.
Step resize_to(std::uint16_t rows, std::uint16_t cols) { return Step{"", rows, cols}; }

struct DifferentialCase {
  const char* name;
  std::uint16_t rows;
  std::uint16_t cols;
  // Compared after each one, so a sequence worth checking by itself gets a step of its own.
  std::vector<Step> steps;
};

// Keeps the raw escape sequences of the steps out of the failure message.
void PrintTo(const DifferentialCase& c, std::ostream* out) { *out << c.name; }

class ScreenDifferential : public ::testing::TestWithParam<DifferentialCase> {};

// Runs the same steps on the model and on libvterm's screen and requires them to agree after each.
// It stops at the first difference, since those that follow are mostly consequences of it.
TEST_P(ScreenDifferential, MatchesTheEmulatorsOwnScreen) {
  const DifferentialCase& c = GetParam();
  Differential both(c.rows, c.cols);
  // The two must agree while still blank, or the steps would be blamed for a difference that was
  // there from the start.
  ASSERT_TRUE(both.same());
  for (const Step& step : c.steps) {
    if (step.rows != 0) {
      both.resize(step.rows, step.cols);
    } else {
      both.feed(step.bytes);
    }
    ASSERT_TRUE(both.same());
  }
}

// Forty lines and the cursor's empty one make 41 rows, so 17 are in the scrollback on a 24-row
// screen and 31 on a 10-row one. On screens narrower than 30 columns the lines wrap and more
// scroll off.
const std::string kFilled = numbered_lines(40);
const std::string kWide = "\xe4\xb8\xad";       // U+4E2D, two columns
const std::string kAcute = "\xcc\x81";          // U+0301, combining
const std::string kEmoji = "\xf0\x9f\x98\x80";  // U+1F600, two columns

// Covers the ways in which cells move, change or are blanked. The screens are small so that edges
// are met quickly: nine letters on ten columns leave one column, too few for a wide character,
// which has to wrap. Resizing ten columns to nine cuts one that sits in columns 8 and 9. Strings
// with NUL bytes are given a length, such as 37, because a literal would otherwise end at the
// first NUL. ESC and a following hex digit stand in separate literals.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ScreenDifferential,
    ::testing::Values(
        DifferentialCase{"FullScreenScroll", 24, 80, {{kFilled}, {numbered_lines(3000, 70)}}},
        DifferentialCase{"ScrollRegionFromTheTop", 24, 80, {{kFilled}, {"\x1b[1;10r\x1b[10;1H"}, {numbered_lines(15)}}},
        DifferentialCase{
            "ScrollRegionInTheMiddle", 24, 80, {{kFilled}, {"\x1b[5;15r\x1b[15;1H"}, {numbered_lines(15)}}},
        DifferentialCase{"ReverseIndexAtTheTop",
                         24,
                         80,
                         {{kFilled}, {"\x1b[H\x1bM\x1bMtop"}, {"\x1b[3;8r\x1b[3;1H\x1bM\x1bMx\x1b[r"}}},
        DifferentialCase{"IndexAndNextLine",
                         10,
                         40,
                         {{kFilled},
                          {"\x1b[10;5H\x1b"
                           "D\x1b"
                           "Ez\x1b"
                           "D"}}},
        DifferentialCase{
            "InsertAndDeleteLines",
            24,
            80,
            {{kFilled}, {"\x1b[5;1H\x1b[3L"}, {"\x1b[1;1H\x1b[2M"}, {"\x1b[4;12r\x1b[6;1H\x1b[2L\x1b[5M"}}},
        DifferentialCase{"InsertDeleteEraseCharacters",
                         10,
                         40,
                         {{kFilled},
                          {"\x1b[2;3H\x1b[5@"},
                          {"\x1b[3;3H\x1b[3P"},
                          {"\x1b[4;5H\x1b[41m\x1b[4X"},
                          {"\x1b[5;1H\x1b[45P"},
                          {"\x1b[6;38H\x1b[9@"}}},
        DifferentialCase{"EraseInColour",
                         10,
                         40,
                         {{kFilled},
                          {"\x1b[1;4;31;42m\x1b[2;5H\x1b[K\x1b[3;5H\x1b[1K\x1b[4;5H\x1b[2K"},
                          {"\x1b[44m\x1b[6;10H\x1b[J"},
                          {"\x1b[48;5;200m\x1b[2;10H\x1b[1J"},
                          {"\x1b[48;2;1;2;3m\x1b[10;1H\n\n\n"},
                          {"\x1b[0;7m\x1b[2J"}}},
        DifferentialCase{"WideAtTheRightMargin",
                         5,
                         10,
                         {{"abcdefghi" + kWide + kWide},
                          {"\x1b[3;10H" + kEmoji + "x"},
                          {"\x1b[?7l\x1b[4;1Habcdefghi" + kWide + kWide + "\x1b[?7h"},
                          {"\x1b[5;1H" + kWide + kWide + kWide + kWide + kWide + kWide}}},
        DifferentialCase{"OverwritingHalfAWideCharacter",
                         5,
                         20,
                         {{kWide + kWide + kWide + kWide},
                          {"\x1b[1;3Ha"},
                          {"\x1b[1;6Hb"},
                          {"\x1b[2;1H" + kWide + kWide + "\x1b[2;1H\x1b[1X"},
                          {"\x1b[3;1H" + kWide + "\x1b[3;1H\x1b[1P"},
                          {"\x1b[4;1H" + kWide + "\x1b[4;2H\x1b[K"}}},
        DifferentialCase{"CombiningCharacters",
                         5,
                         10,
                         {{"e" + kAcute + " " + kWide + kAcute},
                          {"\x1b[2;10Hx" + kAcute},
                          {"\x1b[3;1Ha" + kAcute + kAcute + kAcute + kAcute + kAcute + kAcute + kAcute},
                          {"\x1b[4;1H" + kAcute + "b"}}},
        DifferentialCase{"AlternateScreen1049",
                         10,
                         40,
                         {{kFilled}, {"\x1b[1;32m\x1b[?1049h"}, {numbered_lines(20)}, {"\x1b[?1049l"}, {"more\r\n"}}},
        DifferentialCase{"AlternateScreen1047And47",
                         10,
                         40,
                         {{kFilled}, {"\x1b[?1047hin alt\r\n"}, {"\x1b[?1047l"}, {"\x1b[?47hx\x1b[?47l"}}},
        DifferentialCase{"ResizeWithTheCursorAtTheBottom",
                         24,
                         80,
                         {{kFilled}, resize_to(10, 80), resize_to(30, 80), resize_to(5, 60), resize_to(24, 100)}},
        DifferentialCase{"ResizeWithBlankRowsBelow",
                         24,
                         80,
                         {{numbered_lines(3)}, resize_to(10, 80), resize_to(2, 80), resize_to(24, 80)}},
        DifferentialCase{"ResizeWithoutScrollback",
                         10,
                         40,
                         {{"one\r\ntwo\x1b[41m"}, resize_to(20, 50), resize_to(5, 30), resize_to(12, 40)}},
        DifferentialCase{"ResizeCutsAWideCharacter",
                         5,
                         10,
                         {{"abcdefgh" + kWide + "\r\n" + kFilled}, resize_to(5, 9), resize_to(6, 12)}},
        DifferentialCase{"ResizeOnTheAlternateScreen",
                         10,
                         40,
                         {{kFilled},
                          {"\x1b[?1049h\x1b[44mfull"},
                          resize_to(5, 20),
                          resize_to(15, 50),
                          {"\x1b[?1049l"},
                          resize_to(20, 50)}},
        DifferentialCase{"ScreenAlignment", 5, 10, {{"\x1b[41m\x1b#8"}, {"\x1b[3;3Hx"}}},
        DifferentialCase{
            "DoubleWidthLine", 5, 20, {{kFilled}, {"\x1b[2;1H\x1b#6"}, {"\x1b[3;1H\x1b#3"}, {"\x1b[2;1H\x1b#5"}}},
        DifferentialCase{"SelectiveErase",
                         5,
                         20,
                         {{"\x1b[1\"qkeep\x1b[0\"qgone\r\nplain"}, {"\x1b[?2J"}, {"\x1b[1\"qab\x1b[0\"qcd\x1b[?2K"}}},
        DifferentialCase{"ReverseScreen", 5, 20, {{"\x1b[?5h"}, {kFilled}, {"\x1b[?5l"}, {"x\r\n\n\n\n\n"}}},
        DifferentialCase{
            "ScrollUpAndDown", 10, 40, {{kFilled}, {"\x1b[3S"}, {"\x1b[2T"}, {"\x1b[30S"}, {"\x1b[1;10r\x1b[4S"}}},
        DifferentialCase{"LeftAndRightMargins",
                         10,
                         40,
                         {{kFilled},
                          {"\x1b[?69h\x1b[5;20s\x1b[10;5H\n\n"},
                          {"\x1b[3;1H\x1b[2L\x1b[1M"},
                          {"\x1b[1;10r\x1b[10;6H\n"},
                          {"\x1b[?69l\x1b[r"}}},
        DifferentialCase{"RowsOfOneLookScrollOff",
                         4,
                         20,
                         {{"\x1b[44m\x1b[2Kblue row\x1b[0m\r\n"},
                          {"\x1b[7mreversed\x1b[0m\r\n\x1b[41m\x1b[2K\x1b[3Ca\x1b[0m\r\n"},
                          {"plain then \x1b[32mgreen\x1b[0m\r\nplain\x1b[5;1H\x1b[1X\r\n"},
                          {"\x1b[?5hon a reversed screen\r\n\r\n\r\n\r\n\x1b[?5l"},
                          {"abcdefghij\x1b[1;3H\x1b[2P\x1b[43m\x1b[2@\r\n\n\n\n\n"}}},
        DifferentialCase{"ResetOnTheAlternateScreen",
                         10,
                         40,
                         {{kFilled},
                          {"\x1b[?1049h\x1b[31mx"},
                          {"\x1b"
                           "c"},
                          {"y\r\n"}}},
        // Text to the last column leaves a wrap pending, which a carriage
        // return or line feed takes back and a pen keeps.
        DifferentialCase{"TextUpToTheLastColumn",
                         5,
                         20,
                         {{std::string(20, 'a') + "b"},
                          {std::string(19, 'c') + "\r" + std::string(20, 'd') + "\rx"},
                          {std::string(19, 'e') + "\n" + std::string(12, 'f')},
                          {"\r\n" + std::string(20, 'g') + "\x1b[31m" + "h" + std::string(30, 'i')},
                          {"\r\n" + std::string(20, 'j')},
                          {"k" + std::string(7, 'l')},
                          {std::string(40, 'm') + "\x1b[0m\n\n\n\n\n" + std::string(13, 'n')}}},
        // A line feed that scrolls, or a return in the first column, leaves
        // the cursor where it was and the wrap pending.
        DifferentialCase{"AWrapStaysPendingWhereTheCursorStays",
                         5,
                         20,
                         {{"\x1b[5;1H" + std::string(20, 'a') + "\nb"},
                          {std::string(19, 'c') + "\n\n"},
                          {"d\x1b[2;4r\x1b[4;1H" + std::string(20, 'e') + "\n"},
                          {"f\x1b[r"}}},
        DifferentialCase{"OneColumn", 4, 1, {{"a\rb\r\nc\n\nd"}, {"efgh\r"}, {"i"}}},
        // Lines longer than the screen with line feeds and no carriage
        // returns, as a stream of one repeated line shows them.
        DifferentialCase{"LineFeedsWithoutReturns", 6, 30, {{[] {
                           std::string out;
                           // Each line starts in the column where the one before it ended. The
                           // first takes 26 of 30 columns, so the second has 4 left, wraps, and
                           // ends in column 22; the start keeps drifting and lines wrap at many
                           // different places.
                           for (int i = 0; i < 60; ++i) out += "a line of " + std::to_string(i) + " words wraps on\n";
                           return out;
                         }()}}},
        DifferentialCase{
            "TextInInsertMode",
            5,
            30,
            {{kFilled}, {"\x1b[2;3H\x1b[4hinserted text here\x1b[4l after"}, {"\x1b[4h\r\n" + std::string(45, 'w')}}},
        DifferentialCase{"TextInAScrollRegion",
                         8,
                         30,
                         {{kFilled},
                          {"\x1b[3;6r\x1b[6;1H" + numbered_lines(6, 40)},
                          {"\x1b[1;1H" + std::string(100, 'x') + "\n\n\n\n\n\n\n\n"},
                          {"\x1b[8;1H" + std::string(70, 'y') + "\r\n\r\n"},
                          {"\x1b[2;4r\x1b[4;25H" + std::string(50, 'z') + "\x1b[r"}}},
        DifferentialCase{"TextInOriginMode",
                         8,
                         30,
                         {{kFilled},
                          {"\x1b[3;6r\x1b[?6h\x1b[4;1H" + std::string(90, 'o') + "\r\nmore text\n\n"},
                          {"\x1b[?6l\x1b[r" + std::string(40, 'p')}}},
        DifferentialCase{"TextWithWrappingOff",
                         5,
                         20,
                         {{"\x1b[?7l" + std::string(30, 'q') + "\r\n" + std::string(25, 'r')},
                          {std::string(10, 's') + "\x1b[?7h" + std::string(10, 't')}}},
        DifferentialCase{"TextInNewLineMode",
                         5,
                         20,
                         {{"\x1b[20hnew line mode\nnext line text\n"}, {"\x1b[20lplain again\nlast text"}}},
        DifferentialCase{"PensChangingInsideText",
                         5,
                         30,
                         {{"plain text \x1b[1;31mbold red\x1b[0m plain \x1b[4:3m\x1b[38;5;100mcurly\x1b[m end\r\n"},
                          {"\x1b[44m\x1b[2Kblue\x1b[0m then plain\x1b[7m reversed words" + std::string(30, 'v')}}},
        DifferentialCase{"WideAndCombiningAfterText",
                         5,
                         20,
                         {{"some text" + kAcute + " more" + kWide + "text"},
                          {"\r\n" + std::string(20, 'a') + kAcute},
                          {"\r\nabcdefghij\x1b[32m" + kAcute + "klmnop\x1b[0m"},
                          {std::string(14, 'b') + "\x1b[33m" + kAcute},
                          {"\x1b[5;1Hlast row text\n" + kAcute + "x"},
                          {"\x1b[3;1Hmiddle text\n" + kAcute},
                          {"\x1b[4;1H" + std::string(19, 'c') + kWide + "after"}}},
        // Every piece ends inside a run of text; marks and wide characters
        // begin the next.
        DifferentialCase{"TextSplitAcrossReads",
                         5,
                         20,
                         {{"the first part of"},
                          {" a run of text"},
                          {kAcute + " goes on"},
                          {"\r\n" + std::string(20, 'x')},
                          {kAcute},
                          {"\r\nend of a line"},
                          {"\n"},
                          {kAcute},
                          {std::string(12, 'y')},
                          {kWide + "z"}}},
        DifferentialCase{
            "ControlsTheEmulatorDrops",
            5,
            20,
            {{std::string("text with\0 nul\x7f and del\0\0 inside it\r\n", 37)},
             {std::string(20, 'a') + std::string("\0\x7f", 2) + "b"},
             // Long runs of NUL: inside sequences and strings, between a
             // character and its mark, inside a character, across reads.
             {"\x1b[3" + std::string(20, '\0') + "1mred\x1b]0;ti" + std::string(9, '\0') + "tle\x07"},
             {"e" + std::string(16, '\0') + kAcute + std::string(12, 'f') + std::string(30, '\0')},
             {std::string(30, '\0') + kAcute + "\xc3" + std::string(10, '\0') + "\xa9 after"},
             {"\xe4\xb8"},
             {std::string(12, '\0') + "\xad" + std::string(40, '\0')},
             {std::string(100, '\0')},
             {"\r\n" + std::string(20, 'g') + std::string(9, '\0') + kAcute + "\x1b" + std::string(9, '\0') + "[1mh"}}},
        DifferentialCase{"ProtectedText",
                         5,
                         30,
                         {{"\x1b[1\"qguarded words here\x1b[0\"q plain words here"},
                          {"\x1b[?2K\r\n"},
                          {"\x1b[1\"q" + std::string(40, 'g') + "\x1b[0\"q\x1b[?2J"}}},
        DifferentialCase{"DoubleWidthLineThenText",
                         5,
                         30,
                         {{"\x1b[2;1H\x1b#6double width text line\r\n"}, {"\x1b[5;1H" + numbered_lines(6)}}},
        // Rows scrolled in are blank only where written: what a row held
        // before it scrolled off must not show through anywhere after.
        DifferentialCase{"RowsReusedAfterScrolls",
                         6,
                         30,
                         {{plain_lines(12, 30)},
                          {"\x1b[3;12H\x1b[Kcut\x1b[3;25Hpast\x1b[4;8H\x1b[K\x1b[4;20Hlonger text"},
                          {"\x1b[6;1Hshort\r\nrows\r\n\x1b[44m\n\n\x1b[0mon blue rows\r\n"},
                          {"\x1b[3;12H\x1b[Kcut\x1b[3;25Hpast"},
                          {"\x1b[4;5H\x1b[1K\x1b[5;3H\x1b[3@\x1b[6;2H\x1b[4P"},
                          {"\x1b[41m\x1b[2;20H\x1b[K\x1b[0m\r\n\r\n\r\n\r\n\r\n\r\n"},
                          {"\x1b[1;1H\x1b[2L\x1b[3;1H\x1b[M\x1b[6;27Hend"},
                          {"\x1b[1;10H\x1b[?2Kselective\x1b[2;1H\x1b[1\"qguard\x1b[0\"q\x1b[?2K\r\n"},
                          {"\x1b[6;1H\r\n\r\n\r\n\r\n\r\n\r\n"}}},
        DifferentialCase{"WideCharactersAtTheEndsOfReusedRows",
                         5,
                         12,
                         {{plain_lines(8, 12)},
                          {std::string(11, 'a') + kWide + "b\r\n"},
                          {std::string(10, 'c') + kWide + kWide + "\r\n\x1b[44m\n\x1b[0m"},
                          {"\x1b[5;11H" + kWide + "\x1b[5;12H" + kEmoji + "\r\n" + std::string(11, 'd') + kAcute},
                          {"\x1b[3;11H\x1b[K" + kWide + "\x1b[2;6H\x1b[Kx\x1b[2;11H" + kWide},
                          {"\x1b[5;1H\n\n\n\n\n"}}},
        DifferentialCase{"ResizeAfterRowsScrolledIn",
                         8,
                         40,
                         {{plain_lines(20, 40) + numbered_lines(3, 40)},
                          {"a\r\nb\r\n\x1b[42m\n\x1b[0mcc\r\n\x1b[2;20H\x1b[K"},
                          resize_to(8, 50),
                          {"\x1b[8;45Hx\r\nshort\r\n"},
                          resize_to(5, 30),
                          resize_to(12, 60),
                          {"\x1b[12;58Hyz"},
                          resize_to(3, 10)}}),
    [](const auto& info) { return std::string(info.param.name); });

// The modes the model reports are those a tracker reading the whole
// output at once finds, wherever the output is cut into pieces, in text the
// model writes into the cells itself as well as anywhere else.
TEST(ScreenModel, ModesAreThoseOfTheWholeOutputWhereverItIsCut) {
  // Longer than the 40 columns of the screen below, so each use of it wraps and the sequences
  // around it meet the cursor in different columns.
  const std::string text = "some words of text that the screen writes itself " + std::string(40, 'x');
  // Each output mixes mode switches with long text on both sides, so that a cut can fall in text,
  // inside a sequence, or inside a string whose contents must not switch anything.
  const std::string cases[] = {
      text + "\x1b[?2004h" + text + "\r\n" + text + "\x1b[?1;1000;1006h" + text,
      text + "\x1b[1;31mred\x1b[0m\x1b=" + text + "\x1b[?2004l\x1b>" + text + "\x1b[?1003h\r\n",
      // Modes inside strings, which the tracker passes over, and a string
      // ended with a bell.
      text + "\x1b]0;title \x1b[?1h\x07" + text + "\x1b]2;x\x1b[?1002h\x1b\\" + text + "\x1bPq\x1b[?9h\x1b\\",
      // A sequence the tracker reads as a string start, then text and a
      // pen, which ends that string for the tracker.
      text + "\x1bX" + text + "\x1b[1m" + text + "\x1b[?1h" + text + "\x1bX" + text + "\x1b\\" + text + "\x1b[?1005h" +
          text,
      // Dropped runs of NUL bytes inside sequences.
      text + "\x1b" + std::string(12, '\0') + "[?1h" + text + "\x1b[?20" + std::string(9, '\0') + "04h" + text,
      // A reset, and a sequence broken off by another.
      text +
          "\x1b[?1;2004h\x1b"
          "c" +
          text + "\x1b[?10\x1b[?1015h" + text + "\x18\x1b[?66h" + text,
  };
  for (const std::string& output : cases) {
    // The tracker alone, given the output in one go, sets the standard; the model may pass text by
    // the tracker but must come to the same modes.
    ModeTracker whole;
    whole.feed(core::as_bytes(output));
    // Runs up to and including the size, so the first and the last cut leave one of the two pieces
    // empty. Each cut needs a fresh model, because modes left from the one before would hide an
    // error.
    for (std::size_t cut = 0; cut <= output.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(output.size()));
      ScreenModel model(6, 40);
      model.feed(core::as_bytes(std::string_view(output).substr(0, cut)));
      model.feed(core::as_bytes(std::string_view(output).substr(cut)));
      ASSERT_EQ(model.modes(), whole.modes());
    }
    // One cut leaves one boundary to carry state across. Here each byte is a piece, so a sequence
    // has to be held over many feeds in a row.
    ScreenModel byte_by_byte(6, 40);
    feed_in_pieces(byte_by_byte, output, 1);
    ASSERT_EQ(byte_by_byte.modes(), whole.modes());
  }
}

struct FixtureCase {
  const char* name;
  const char* fixture;
};

void PrintTo(const FixtureCase& c, std::ostream* out) { *out << c.name; }

class ScreenDifferentialFixture : public ::testing::TestWithParam<FixtureCase> {};

// Compares after each piece and not just at the end, so a difference that later output would paint
// over is still found, close to where it arose.
TEST_P(ScreenDifferentialFixture, MatchesTheEmulatorsOwnScreenPieceByPiece) {
  const std::string recorded = vz::testing::read_file(vz::testing::fixture_path(GetParam().fixture));
  ASSERT_FALSE(recorded.empty());
  Differential both(24, 80);
  // A fixed seed, so the pieces are cut in the same places on each run and a failing step can be
  // found again.
  std::mt19937 random(7);
  for (std::size_t at = 0; at < recorded.size();) {
    // From 1 to 300 bytes. The last piece may reach past the end; substr shortens it, and `at`
    // then passes the size and ends the loop.
    const std::size_t piece = 1 + random() % 300;
    both.feed(std::string_view(recorded).substr(at, piece));
    at += piece;
    ASSERT_TRUE(both.same());
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ScreenDifferentialFixture,
                         ::testing::Values(FixtureCase{"Session", "pty_host/screen_session.out"},
                                           FixtureCase{"Alternate", "pty_host/screen_alternate.out"},
                                           FixtureCase{"ShellMarks", "fuzz/osc_scanner_fuzz/marks.bin"},
                                           FixtureCase{"PlainOutput", "fuzz/osc_scanner_fuzz/plain.bin"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Printable text, wide and combining characters, controls and escape
// sequences drawn at random. With `resizes`, no saved cursor and no scroll
// region: the emulator's state keeps both past the edge of a screen made
// smaller and then writes outside its line table, whatever screen is under it.
std::string random_output(std::mt19937& random, std::size_t length, bool resizes) {
  // Besides complete sequences the list has an invalid byte and the first two bytes of a
  // three-byte character, so whatever is drawn next meets a decoder in the middle of something.
  static const char* const kSequences[] = {"\r",
                                           "\n",
                                           "\b",
                                           "\t",
                                           "\x1b"
                                           "D",
                                           "\x1b"
                                           "E",
                                           "\x1b"
                                           "M",
                                           "\x1b#8",
                                           "\x1b#6",
                                           "\x1b#3",
                                           "\x1b#5",
                                           "\x1b[K",
                                           "\x1b[1K",
                                           "\x1b[2K",
                                           "\x1b[J",
                                           "\x1b[1J",
                                           "\x1b[2J",
                                           "\x1b[?2J",
                                           "\x1b[?2K",
                                           "\x1b[0m",
                                           "\x1b[1m",
                                           "\x1b[4m",
                                           "\x1b[7m",
                                           "\x1b[3m",
                                           "\x1b[9m",
                                           "\x1b[21m",
                                           "\x1b[4:3m",
                                           "\x1b[12m",
                                           "\x1b[31;42m",
                                           "\x1b[38;5;123m",
                                           "\x1b[48;2;10;20;30m",
                                           "\x1b[39;49m",
                                           "\x1b[1\"q",
                                           "\x1b[0\"q",
                                           "\x1b[?1047h",
                                           "\x1b[?1047l",
                                           "\x1b[?7l",
                                           "\x1b[?7h",
                                           "\x1b[?6h",
                                           "\x1b[?6l",
                                           "\x1b[4h",
                                           "\x1b[4l",
                                           "\x1b[?5h",
                                           "\x1b[?5l",
                                           "\x1b[?25l",
                                           "\x1b[?25h",
                                           "\x1b[r",
                                           "\x1b"
                                           "c",
                                           "\x1b(0",
                                           "\x1b(B",
                                           "\xe4\xb8\xad",
                                           "\xcc\x81",
                                           "\xf0\x9f\x98\x80",
                                           "\xc3\xa9",
                                           "\xff",
                                           "\xe4\xb8"};
  // Drawn from only when `resizes` is false, for the reason given above.
  static const char* const kCursorSaving[] = {
      "\x1b"
      "7",
      "\x1b"
      "8",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[?69h",
      "\x1b[?69l"};
  // Final letters of cursor moves, erasing, inserting, deleting, scrolling and margins. An s is
  // left out because it could save the cursor, which a run with resizes must not do.
  static const char kFinals[] = "ABCDEFGHLMPSTX@`adefr";
  std::string out;
  // `length` is a lower bound: the item that reaches it is kept whole, so the output can be a
  // little longer.
  while (out.size() < length) {
    // Of 100 draws, 55 give text, 30 a listed sequence and 12 a sequence with numbers. The last 3
    // save cursors or set side margins; with `resizes` they add nothing and the loop draws again.
    const unsigned pick = random() % 100;
    if (pick < 55) {
      const std::size_t run = 1 + random() % 12;
      // 0x20 plus 0 to 94 gives the printable characters from space to tilde.
      for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<char>(0x20 + random() % 95));
    } else if (pick < 85) {
      out += kSequences[random() % std::size(kSequences)];
    } else if (pick < 97) {
      // A cursor or editing sequence with one or two numbers.
      out += "\x1b[" + std::to_string(random() % 30);
      if (random() % 2 == 0) out += ";" + std::to_string(random() % 90);
      // Less one for the terminating NUL, which would otherwise be drawn as a final byte.
      const char final = kFinals[random() % (sizeof kFinals - 1)];
      // Turns a scroll region into a cursor move when the screen will be resized. The draw is made
      // either way, so the rest of the output does not depend on it.
      out.push_back(resizes && final == 'r' ? 'H' : final);
    } else if (!resizes) {
      if (random() % 2 == 0) {
        out += kCursorSaving[random() % std::size(kCursorSaving)];
      } else {
        // Side margins, left 1 to 12 and right 1 to 40. They count when a ?69h came before them,
        // and the right one can lie past the edge of a narrow screen.
        out += "\x1b[" + std::to_string(1 + random() % 12) + ";" + std::to_string(1 + random() % 40) + "s";
      }
    }
  }
  return out;
}

// Even seeds resize the screen between pieces and do without saved cursors and margins; odd seeds
// have those and keep their size. Together they cover both kinds without the mixture that the
// reference cannot follow.
TEST(ScreenDifferential, RandomOutputInRandomPieces) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const bool resizes = seed % 2 == 0;
    // 4 to 13 rows and 8 to 37 columns, small enough for the numbers in the sequences, up to 29
    // and 89, to point past the edges often.
    Differential both(static_cast<std::uint16_t>(4 + random() % 10), static_cast<std::uint16_t>(8 + random() % 30));
    // The output is generated in full before the first piece is cut, from the same engine. A
    // change to the generator's draws therefore changes the cuts and sizes of a seed too.
    const std::string output = random_output(random, 4000, resizes);
    for (std::size_t at = 0; at < output.size();) {
      // About one piece in 40 is preceded by a resize. `resizes` is tested first, so odd seeds
      // spend no draw on it.
      if (resizes && random() % 40 == 0) {
        // Not one column: the emulator's own screen writes a wide
        // character's second column past the edge there.
        both.resize(static_cast<std::uint16_t>(1 + random() % 14), static_cast<std::uint16_t>(2 + random() % 40));
        // The reference has no valid cursor row to go on from, so this seed ends after one last
        // comparison, which expects the model on the top row. The next seed starts with new
        // screens.
        if (both.reference_lost_the_cursor()) {
          ASSERT_TRUE(both.same());
          break;
        }
      }
      // Up to 64 bytes, about the size of a few sequences, so many of them are cut in two.
      const std::size_t piece = 1 + random() % 64;
      both.feed(std::string_view(output).substr(at, piece));
      at += piece;
      ASSERT_TRUE(both.same());
    }
  }
}

// Long runs of printable text between the sequences that change how such
// text prints or where it goes: character sets and shifts, insert mode,
// origin mode inside top, bottom and side margins, protected cells,
// double-width lines, wrapping on and off, and marks and wide characters
// right after a run. Origin mode, once set, keeps the text path off for
// good, so half the seeds leave it out.
std::string random_text_output(std::mt19937& random, std::size_t length, bool origin) {
  // The last three entries are sequences without an end; the text drawn after them is read as
  // their continuation until something finishes or breaks them off. The title, link and request
  // strings hold text that must not be printed.
  static const char* const kSequences[] = {"\r\n",
                                           "\n",
                                           "\r",
                                           "\b",
                                           "\t",
                                           "\x1b(0",
                                           "\x1b(B",
                                           "\x1b(A",
                                           "\x1b)0",
                                           "\x0e",
                                           "\x0f",
                                           "\x1bn",
                                           "\x1bo",
                                           "\x1b*0",
                                           "\x1b+B",
                                           "\x1bN",
                                           "\x1bO",
                                           "\x1b[4h",
                                           "\x1b[4l",
                                           "\x1b[?6h",
                                           "\x1b[?6l",
                                           "\x1b[3;9r",
                                           "\x1b[r",
                                           "\x1b[?69h",
                                           "\x1b[?69l",
                                           "\x1b[4;30s",
                                           "\x1b[1\"q",
                                           "\x1b[0\"q",
                                           "\x1b#6",
                                           "\x1b#5",
                                           "\x1b#3",
                                           "\x1b[?7l",
                                           "\x1b[?7h",
                                           "\x1b[31;1m",
                                           "\x1b[0m",
                                           "\x1b[7m",
                                           "\x1b]0;a title with words\x07",
                                           "\x1b]8;;http://example.com/a/long/link\x1b\\",
                                           "\x1bP1$qm\x1b\\",
                                           "\x1b[?1;6h",
                                           "\x1b[?1;6l",
                                           "\x1b"
                                           "7",
                                           "\x1b"
                                           "8",
                                           "\x1b[?1049h",
                                           "\x1b[?1049l",
                                           "\xcc\x81",
                                           "\xe4\xb8\xad",
                                           "\xc3\xa9",
                                           "\xe4\xb8",
                                           "\x1b[2;3H",
                                           "\x1b[12;70H",
                                           "\x1b[5@",
                                           "\x1b[3P",
                                           "\x1b[K",
                                           "\x1b[2J",
                                           "\x1b[1;1H\x1b[2L",
                                           "\x1b"
                                           "c",
                                           "\x18",
                                           "\x1b[1",
                                           "\x1b[",
                                           "\x1b"};
  std::string out;
  while (out.size() < length) {
    if (random() % 100 < 60) {
      // Up to 120 characters, more than the widest screen used here, so runs wrap, and on low
      // screens they scroll.
      const std::size_t run = 1 + random() % 120;
      for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<char>(0x20 + random() % 95));
    } else {
      const std::string_view sequence = kSequences[random() % std::size(kSequences)];
      // Two entries end in 6h, the one that sets origin mode alone and the one that sets it along
      // with another mode. Without `origin` both are left out, while those that switch it off
      // stay, since they change nothing then.
      if (origin || !sequence.ends_with("6h")) out += sequence;
    }
  }
  return out;
}

// 3 to 24 rows and 10 to 99 columns without resizes, so saved cursors and margins may be drawn
// freely. Even seeds include origin mode.
TEST(ScreenDifferential, RandomTextRunsInRandomPieces) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Differential both(static_cast<std::uint16_t>(3 + random() % 22), static_cast<std::uint16_t>(10 + random() % 90));
    const std::string output = random_text_output(random, 12000, seed % 2 == 0);
    for (std::size_t at = 0; at < output.size();) {
      // Every third seed has pieces of up to 4,000 bytes, which hold many runs and sequences; the
      // others, up to 200, often end inside a run, so it has to be taken up again by the next
      // feed.
      const std::size_t piece = 1 + random() % (seed % 3 == 0 ? 4000 : 200);
      both.feed(std::string_view(output).substr(at, piece));
      at += piece;
      ASSERT_TRUE(both.same());
    }
  }
}

// Mostly plain text: runs of every length, line ends of all three kinds,
// pens, dropped controls, and now and then what the emulator must handle
// itself (marks, wide characters, cursor moves, scrolling regions, insert
// and new-line mode, wrapping off, another character set).
std::string random_plain_output(std::mt19937& random, std::size_t length) {
  // Includes a line feed without a return, which keeps the column, and a return without a line
  // feed, after which the next text overwrites the row.
  static const char* const kLineEnds[] = {"\r\n", "\n", "\r", "\n\n", "\r\r\n"};
  static const char* const kPens[] = {"\x1b[0m",   "\x1b[m",         "\x1b[1;31m",
                                      "\x1b[7m",   "\x1b[38;5;200m", "\x1b[48;2;1;2;3m",
                                      "\x1b[4:3m", "\x1b[22;39;49m", "\x1b[1m\x1b[32m"};
  // Views and not C strings, because one entry is a single NUL byte, which needs an explicit
  // length to be added at all.
  static const std::string_view kOthers[] = {"\xcc\x81",
                                             "\xe4\xb8\xad",
                                             "\xc3\xa9",
                                             "\x1b[3;5r",
                                             "\x1b[r",
                                             "\x1b[2;1H",
                                             "\x1b[H\x1b[2J",
                                             "\x1b[4h",
                                             "\x1b[4l",
                                             "\x1b[20h",
                                             "\x1b[20l",
                                             "\x1b[?7l",
                                             "\x1b[?7h",
                                             "\x1b(0",
                                             "\x1b(B",
                                             "\b",
                                             "\t",
                                             "\x1b[K",
                                             "\x1b"
                                             "7",
                                             "\x1b"
                                             "8",
                                             "\x1b[5@",
                                             "\x1b[2P",
                                             "\x1bM",
                                             std::string_view("\0", 1),
                                             "\x7f",
                                             "\x1b["};
  std::string out;
  while (out.size() < length) {
    // Half the draws are text, a quarter line ends, 17 in 100 pens and 2 in 100 a dropped control.
    // The remaining 6 in 100 are kept rare so that long stretches stay plain.
    const unsigned pick = random() % 100;
    if (pick < 50) {
      // About a quarter of the runs can be up to 200 characters long, which wraps even on the
      // widest screen; the rest are at most 30.
      const std::size_t run = 1 + random() % (random() % 4 == 0 ? 200 : 30);
      for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<char>(0x20 + random() % 95));
    } else if (pick < 75) {
      out += kLineEnds[random() % std::size(kLineEnds)];
    } else if (pick < 92) {
      out += kPens[random() % std::size(kPens)];
    } else if (pick < 94) {
      out.push_back(random() % 2 == 0 ? '\0' : '\x7f');
    } else {
      out += kOthers[random() % std::size(kOthers)];
    }
  }
  return out;
}

// 2 to 21 rows and 2 to 101 columns: on the narrowest a wide character fills a whole row, and on
// the lowest nearly each line end scrolls.
TEST(ScreenDifferential, RandomPlainTextInRandomPieces) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Differential both(static_cast<std::uint16_t>(2 + random() % 20), static_cast<std::uint16_t>(2 + random() % 100));
    const std::string output = random_plain_output(random, 16000);
    for (std::size_t at = 0; at < output.size();) {
      // Even seeds use pieces of up to 3,000 bytes with many whole lines in each, odd seeds at
      // most 100, where a line is often spread over two or more.
      const std::size_t piece = 1 + random() % (seed % 2 == 0 ? 3000 : 100);
      both.feed(std::string_view(output).substr(at, piece));
      at += piece;
      ASSERT_TRUE(both.same());
    }
  }
}

// The emulator's own screen cannot follow a saved cursor or margins across a
// shrink, so the model runs alone here: the cursor never leaves the screen,
// and a sanitizer or valgrind run sees every write stay inside.
TEST(ScreenModel, RandomOutputWithSavedCursorsMarginsAndResizes) {
  // The seed is named in a failure through the trace above the body, and a run can be repeated
  // with it alone.
  for (unsigned seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    ScreenModel model(static_cast<std::uint16_t>(4 + random() % 20), static_cast<std::uint16_t>(8 + random() % 60));
    // Passes false although the screen is resized below: that is what brings saved cursors and
    // margins into the output, and the point of this test is to have them in force when the screen
    // shrinks.
    const std::string output = random_output(random, 6000, false);
    for (std::size_t at = 0; at < output.size();) {
      if (random() % 30 == 0) {
        // 1 to 24 rows and 2 to 61 columns, so the size can go either way. Clamping has to hold
        // after several changes in a row, not just after one.
        model.resize(static_cast<std::uint16_t>(1 + random() % 24), static_cast<std::uint16_t>(2 + random() % 60));
      }
      const std::size_t piece = 1 + random() % 64;
      model.feed(core::as_bytes(std::string_view(output).substr(at, piece)));
      at += piece;
      // Read after the piece that follows a resize, when a restored cursor or a margin has had its
      // chance to move it.
      const CursorState cursor = model.cursor();
      // The column has to be less than the width even after text that fills a row: a pending wrap
      // leaves the cursor on the last column, not one past it.
      ASSERT_TRUE(cursor.row >= 0 && cursor.row < model.rows() && cursor.col >= 0 && cursor.col < model.cols())
          << "cursor " << cursor.row << "," << cursor.col << " on " << model.rows() << "x" << model.cols();
    }
  }
}

}  // namespace
}  // namespace vz::pty_host
