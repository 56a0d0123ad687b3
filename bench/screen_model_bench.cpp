// The host's screen model fed terminal output in 64 KiB pieces: a `yes`
// stream of one 64-character line (as the daemon benchmark relays it, line
// feeds without carriage returns), 80-column text of varied words with some
// colour, and NUL bytes. In the same run, libvterm on the same bytes with its
// own screen layer, with its state layer alone (no screen under it: the floor
// of parsing and a glyph callback per character) and with its parser alone; and
// the snapshot render of a full 5,000-row scrollback. The model once more on
// the text while the screen shrinks and grows back between pieces.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <vterm.h>

#include "libs/core/text/bytes.hpp"
#include "pty_host/screen/screen_model.hpp"
#include "pty_host/screen/snapshot.hpp"

namespace {

using namespace vz;

constexpr std::size_t kStreamBytes = 64 * 1024 * 1024;
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr int kRows = 24;
constexpr int kColumns = 80;

const std::string& yes_stream() {
  static const std::string bytes = [] {
    const std::string line = "The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ\n";
    std::string out;
    out.reserve(kStreamBytes + line.size());
    while (out.size() < kStreamBytes) out += line;
    out.resize(kStreamBytes);
    return out;
  }();
  return bytes;
}

const std::string& text_stream() {
  static const std::string bytes = [] {
    static const char* const kWords[] = {"the",     "terminal",          "prints", "a",       "line",   "of",
                                         "words",   "scrolling",         "past",   "quickly", "build",  "error:",
                                         "warning", "src/main.cpp:42:7", "linked", "passed",  "0.013s", "checking",
                                         "for",     "compiler",          "done",   "ok"};
    constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
    std::string out;
    out.reserve(kStreamBytes + 256);
    std::uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1664525 + 1013904223;
      return seed >> 8;
    };
    while (out.size() < kStreamBytes) {
      int column = 0;
      const int width = 40 + static_cast<int>(next() % 41);  // 40..80 columns
      for (;;) {
        const std::string word = kWords[next() % kWordCount];
        if (column + static_cast<int>(word.size()) + 1 > width) break;
        if (column > 0) {
          out += ' ';
          ++column;
        }
        if (next() % 8 == 0) {
          out += "\x1b[1;3" + std::to_string(1 + next() % 6) + "m" + word + "\x1b[0m";
        } else {
          out += word;
        }
        column += static_cast<int>(word.size());
      }
      out += "\r\n";
    }
    out.resize(kStreamBytes);
    return out;
  }();
  return bytes;
}

// NUL bytes, which terminals drop: what the model pays per byte of output
// that changes nothing.
const std::string& nul_stream() {
  static const std::string bytes(kStreamBytes, '\0');
  return bytes;
}

template <typename Feed>
void feed_in_pieces(const std::string& bytes, Feed&& feed) {
  for (std::size_t at = 0; at < bytes.size(); at += kPieceBytes) {
    const std::size_t length = std::min(kPieceBytes, bytes.size() - at);
    feed(bytes.data() + at, length);
  }
}

void model_feed(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    pty_host::ScreenModel model(kRows, kColumns);
    feed_in_pieces(bytes, [&](const char* data, std::size_t length) {
      model.feed(core::ByteView(reinterpret_cast<const std::uint8_t*>(data), length));
    });
    benchmark::DoNotOptimize(model.cursor());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

int discard_row(int, const VTermScreenCell*, void*) { return 1; }

// libvterm with its own screen, scrolled-off rows handed to a callback that
// drops them.
void libvterm_screen_feed(benchmark::State& state, const std::string& bytes) {
  VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = &discard_row;
  for (auto _ : state) {
    VTerm* term = vterm_new(kRows, kColumns);
    vterm_set_utf8(term, 1);
    VTermScreen* screen = vterm_obtain_screen(term);
    vterm_screen_set_callbacks(screen, &callbacks, nullptr);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    feed_in_pieces(bytes, [&](const char* data, std::size_t length) { vterm_input_write(term, data, length); });
    vterm_free(term);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

int count_glyph(VTermGlyphInfo*, VTermPos, void* user) {
  ++*static_cast<std::size_t*>(user);
  return 1;
}

int ignore_scroll(VTermRect, int, int, void*) { return 1; }
int ignore_erase(VTermRect, int, void*) { return 1; }

// libvterm's parser and state with a glyph callback that only counts (and
// scrolls and erases that do nothing): what any screen built under the state
// layer pays before storing a cell.
void libvterm_state_feed(benchmark::State& state, const std::string& bytes) {
  VTermStateCallbacks callbacks{};
  callbacks.putglyph = &count_glyph;
  callbacks.scrollrect = &ignore_scroll;
  callbacks.erase = &ignore_erase;
  std::size_t glyphs = 0;
  for (auto _ : state) {
    VTerm* term = vterm_new(kRows, kColumns);
    vterm_set_utf8(term, 1);
    VTermState* vstate = vterm_obtain_state(term);
    vterm_state_set_callbacks(vstate, &callbacks, &glyphs);
    vterm_state_reset(vstate, 1);
    feed_in_pieces(bytes, [&](const char* data, std::size_t length) { vterm_input_write(term, data, length); });
    vterm_free(term);
  }
  benchmark::DoNotOptimize(glyphs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Text runs to the next control byte; the parser goes on from there.
int take_text(const char* bytes, std::size_t length, void* user) {
  std::size_t taken = 0;
  while (taken < length && static_cast<unsigned char>(bytes[taken]) >= 0x20 && bytes[taken] != 0x7f) ++taken;
  *static_cast<std::size_t*>(user) += taken;
  return static_cast<int>(taken);
}
int take_control(unsigned char, void*) { return 1; }
int take_csi(const char*, const long[], int, const char*, char, void*) { return 1; }

// libvterm's parser alone, every piece taken and dropped: what is left of
// the state layer's cost once its per-character work is gone.
void libvterm_parser_feed(benchmark::State& state, const std::string& bytes) {
  VTermParserCallbacks callbacks{};
  callbacks.text = &take_text;
  callbacks.control = &take_control;
  callbacks.csi = &take_csi;
  std::size_t taken = 0;
  for (auto _ : state) {
    VTerm* term = vterm_new(kRows, kColumns);
    vterm_set_utf8(term, 1);
    vterm_parser_set_callbacks(term, &callbacks, &taken);
    feed_in_pieces(bytes, [&](const char* data, std::size_t length) { vterm_input_write(term, data, length); });
    vterm_free(term);
  }
  state.counters["text_bytes"] = static_cast<double>(taken) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The model fed as above while the screen is made narrower and shorter and
// back between every two pieces, as dragging a window's edge does: each
// shrink checks the saved cursor and the margins before the next piece.
void model_feed_resizing(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    pty_host::ScreenModel model(kRows, kColumns);
    bool smaller = false;
    feed_in_pieces(bytes, [&](const char* data, std::size_t length) {
      smaller = !smaller;
      model.resize(smaller ? kRows - 4 : kRows, smaller ? kColumns - 10 : kColumns);
      model.feed(core::ByteView(reinterpret_cast<const std::uint8_t*>(data), length));
    });
    benchmark::DoNotOptimize(model.cursor());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void ScreenModelFeedYes(benchmark::State& state) { model_feed(state, yes_stream()); }
void LibvtermScreenFeedYes(benchmark::State& state) { libvterm_screen_feed(state, yes_stream()); }
void LibvtermStateFeedYes(benchmark::State& state) { libvterm_state_feed(state, yes_stream()); }
void LibvtermParserFeedYes(benchmark::State& state) { libvterm_parser_feed(state, yes_stream()); }
void ScreenModelFeedText(benchmark::State& state) { model_feed(state, text_stream()); }
void ScreenModelFeedNul(benchmark::State& state) { model_feed(state, nul_stream()); }
void LibvtermStateFeedNul(benchmark::State& state) { libvterm_state_feed(state, nul_stream()); }
void ScreenModelFeedTextResizing(benchmark::State& state) { model_feed_resizing(state, text_stream()); }
void LibvtermScreenFeedText(benchmark::State& state) { libvterm_screen_feed(state, text_stream()); }
void LibvtermStateFeedText(benchmark::State& state) { libvterm_state_feed(state, text_stream()); }
void LibvtermParserFeedText(benchmark::State& state) { libvterm_parser_feed(state, text_stream()); }

BENCHMARK(ScreenModelFeedYes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(LibvtermScreenFeedYes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(LibvtermStateFeedYes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(LibvtermParserFeedYes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ScreenModelFeedText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ScreenModelFeedTextResizing)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(LibvtermScreenFeedText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(LibvtermStateFeedText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(LibvtermParserFeedText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ScreenModelFeedNul)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(LibvtermStateFeedNul)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 5,100 lines of 120 columns, every ten columns another colour pair: the
// scrollback holds its full 5,000 rows.
void SnapshotRenderFullScrollback(benchmark::State& state) {
  constexpr int kWide = 120;
  std::string text;
  for (int i = 0; i < 5100; ++i) {
    for (int cell = 0; cell < kWide; cell += 10) {
      text += "\x1b[3" + std::to_string((i + cell) % 8) + ";4" + std::to_string(cell % 8) + "m" +
              std::string(10, static_cast<char>('a' + (i + cell) % 26));
    }
    text += "\x1b[0m\r\n";
  }
  pty_host::ScreenModel model(kRows, kWide);
  model.feed(core::as_bytes(text));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string rendered = pty_host::snapshot::render(model);
    size = rendered.size();
    benchmark::DoNotOptimize(rendered);
  }
  state.counters["scrollback_rows"] = static_cast<double>(model.scrollback().size());
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(SnapshotRenderFullScrollback)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
