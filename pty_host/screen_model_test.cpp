/*
 * Feeds terminal output into ScreenModel and checks the screen, modes and scrollback that result,
 * along with the byte string snapshot::render makes of them. The central check is a round trip: a
 * recording goes into one model, its render into a fresh model of the same size, and the two must
 * agree. Other cases pin how rows move between screen and scrollback, when a render has a
 * scrollback part, and how a byte budget cuts the oldest rows.
 */
#include "pty_host/screen_model.hpp"

#include <string>

#include "pty_host/snapshot.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vz::pty_host {
namespace {

// The last piece is shorter when the bytes do not divide evenly: 20 bytes in sevens go in as 7, 7
// and 6. The piece must not be 0, or the loop would not advance.
void feed_in_pieces(ScreenModel& model, const std::string& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::string part = bytes.substr(at, piece);
    model.feed(core::as_bytes(part));
  }
}

void expect_same_screen(ScreenModel& original, ScreenModel& replayed) {
  EXPECT_EQ(replayed.alternate_screen(), original.alternate_screen());
  const auto rows = original.visible_rows();
  const auto replayed_rows = replayed.visible_rows();
  // A failed ASSERT leaves this helper, not the test that called it. It keeps the loop below from
  // indexing past the end of a shorter list.
  ASSERT_EQ(replayed_rows.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(replayed_rows[i], rows[i]) << "visible row " << i;
  EXPECT_EQ(replayed.cursor(), original.cursor());
  EXPECT_EQ(replayed.pen(), original.pen());
  EXPECT_EQ(replayed.modes(), original.modes());
  EXPECT_EQ(replayed.probe_input_answers(), original.probe_input_answers());
}

struct RoundTripCase {
  const char* name;
  const char* fixture;
  std::size_t piece;  // bytes per feed, so sequences split everywhere
};

class ScreenRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ScreenRoundTrip, ARenderFedToAFreshScreenReproducesIt) {
  const RoundTripCase& c = GetParam();
  const std::string recorded = vz::testing::read_file(vz::testing::fixture_path(c.fixture));
  ASSERT_FALSE(recorded.empty());
  ScreenModel original(24, 80);
  feed_in_pieces(original, recorded, c.piece);

  const std::string rendered = snapshot::render(original);
  ScreenModel replayed(24, 80);
  replayed.feed(core::as_bytes(rendered));

  expect_same_screen(original, replayed);
  if (!original.alternate_screen()) {
    // Two empty scrollbacks would compare equal and show nothing, so the recording must have
    // pushed out more than 100 rows.
    ASSERT_GT(original.scrollback().size(), 100u);
    ASSERT_EQ(replayed.scrollback().size(), original.scrollback().size());
    for (std::size_t i = 0; i < original.scrollback().size(); ++i) {
      EXPECT_EQ(replayed.scrollback().at(i), original.scrollback().at(i)) << "scrollback row " << i;
    }
  } else {
    EXPECT_TRUE(rendered.starts_with(snapshot::kAlternateLeadIn));
    EXPECT_EQ(replayed.scrollback().size(), 0u);
  }
}

// 1 << 20 is 1,048,576 bytes, so a recording up to that length goes in as a single feed. Pieces of
// 1, 3 and 7 bytes can end inside an escape sequence or a UTF-8 character, which the model must
// carry over to the next feed.
INSTANTIATE_TEST_SUITE_P(Fixtures, ScreenRoundTrip,
                         ::testing::Values(RoundTripCase{"SessionWhole", "pty_host/screen_session.out", 1 << 20},
                                           RoundTripCase{"SessionByteByByte", "pty_host/screen_session.out", 1},
                                           RoundTripCase{"SessionInSevens", "pty_host/screen_session.out", 7},
                                           RoundTripCase{"AlternateWhole", "pty_host/screen_alternate.out", 1 << 20},
                                           RoundTripCase{"AlternateInThrees", "pty_host/screen_alternate.out", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenModel, TheRecordedSessionSwitchesEveryTrackedMode) {
  ScreenModel model(24, 80);
  model.feed(core::as_bytes(vz::testing::read_file(vz::testing::fixture_path("pty_host/screen_session.out"))));
  const InputModes expected{.application_keypad = true,
                            .application_cursor = true,
                            .bracketed_paste = true,
                            .mouse = MouseMode::Drag,
                            .mouse_encoding = MouseEncoding::Sgr};
  EXPECT_EQ(model.modes(), expected);
  EXPECT_FALSE(model.cursor().visible);
  ScreenModel fresh(24, 80);
  // Differing from a fresh model shows that the round trip compares more than default answers.
  EXPECT_NE(model.probe_input_answers(), fresh.probe_input_answers());
}

TEST(ScreenModel, ScrollbackKeepsTheNewestFiveThousandRows) {
  ScreenModel model(10, 40);
  std::string text;
  for (int i = 0; i < 5100; ++i) text += "row " + std::to_string(i) + "\r\n";
  model.feed(core::as_bytes(text));
  ASSERT_EQ(model.scrollback().size(), kScrollbackRows);
  // 5,100 lines and the cursor's empty line: the newest 9 are still visible.
  EXPECT_EQ(model.scrollback().at(0).text, "row 91");
  // Of 5,101 rows, 10 are on the screen, so rows 0 to 5090 have scrolled out. That is 5,091 rows,
  // 91 more than the ring holds, which makes row 91 the oldest left.
  EXPECT_EQ(model.scrollback().at(kScrollbackRows - 1).text, "row 5090");
}

TEST(ScreenModel, RowsComeBackFromTheScrollbackWhenTheScreenGrows) {
  ScreenModel model(5, 20);
  model.feed(core::as_bytes("a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng"));
  ASSERT_EQ(model.scrollback().size(), 2u);
  // Two more rows of screen take both scrolled-out rows, a and b, back in at the top. Shrinking
  // from 7 to 3 then pushes four out again.
  model.resize(7, 20);
  EXPECT_EQ(model.scrollback().size(), 0u);
  EXPECT_EQ(model.visible_rows()[0].text, "a");
  model.resize(3, 20);
  EXPECT_EQ(model.scrollback().size(), 4u);
}

struct RenderShapeCase {
  const char* name;
  std::uint16_t rows;
  const char* output;
  bool has_lead_in;
  std::size_t line_feeds_after_rows;
};

class RenderShape : public ::testing::TestWithParam<RenderShapeCase> {};

TEST_P(RenderShape, ScrollbackPartOnlyWhenRowsAreKept) {
  const RenderShapeCase& c = GetParam();
  ScreenModel model(c.rows, 20);
  model.feed(core::as_bytes(c.output));
  const std::string rendered = snapshot::render(model);
  EXPECT_EQ(rendered != model.formatted_state(), c.has_lead_in);
  if (c.has_lead_in) {
    EXPECT_TRUE(rendered.starts_with(snapshot::kScrollbackLeadIn));
    const std::string ending(snapshot::kRowEnding);
    // The line feeds are pinned between the last row's ending and the pen reset and cursor home,
    // so one too many or too few finds no match. The expected count is one less than the screen's
    // rows, 4 for 5 and 1 for 2.
    const std::size_t last = rendered.rfind(ending + std::string(c.line_feeds_after_rows, '\n') + "\x1b[0m\x1b[H");
    EXPECT_NE(last, std::string::npos);
  } else {
    EXPECT_EQ(rendered, model.formatted_state());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderShape,
                         ::testing::Values(RenderShapeCase{"NoScrollback", 5, "one\r\ntwo", false, 0},
                                           RenderShapeCase{"FiveRows", 5, "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7", true, 4},
                                           RenderShapeCase{"TwoRows", 2, "1\r\n2\r\n3", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SnapshotBudget, KeepsTheNewestRowsThatFit) {
  // 5,000 rows of 400 bytes (406 with the ending) against a 10,000-byte
  // state part: 3,849 rows fit the 1,562,864 bytes left.
  const std::vector<std::size_t> rows(5000, 400);
  EXPECT_EQ(snapshot::rows_within_budget(rows, snapshot::kBudgetBytes - 10'000), 3849u);
  // The newest row is last. It does not fit with its ending, and the ten short rows before it are
  // not kept in its place: counting stops at the first row that is too long, so the kept rows have
  // no gap.
  std::vector<std::size_t> newest_too_long(10, 10);
  newest_too_long.push_back(snapshot::kBudgetBytes);
  EXPECT_EQ(snapshot::rows_within_budget(newest_too_long, snapshot::kBudgetBytes), 0u);
  EXPECT_EQ(snapshot::rows_within_budget({}, snapshot::kBudgetBytes), 0u);
  EXPECT_EQ(snapshot::rows_within_budget({10, 10}, 0), 0u);
}

TEST(SnapshotBudget, AWholeRenderStaysWithinTheBudget) {
  ScreenModel model(24, 400);
  std::string text;
  // One column short of the width, so no row wraps. Of 5,001 rows, 4,977 scroll out, and their
  // 1,985,823 bytes of text alone exceed the budget of 1,572,864, so the render has to drop some.
  const std::string wide_row(399, 'z');
  for (int i = 0; i < 5000; ++i) text += "\x1b[3" + std::to_string(i % 8) + "m" + wide_row + "\x1b[0m\r\n";
  model.feed(core::as_bytes(text));
  const std::string rendered = snapshot::render(model);
  const std::size_t state = model.formatted_state().size();
  EXPECT_LE(rendered.size() - snapshot::kScrollbackLeadIn.size() - 23, snapshot::kBudgetBytes);
  // The lower bound catches a render that drops far more rows than the budget asks for.
  EXPECT_GT(rendered.size(), snapshot::kBudgetBytes - state - 300);
}

}  // namespace
}  // namespace vz::pty_host
