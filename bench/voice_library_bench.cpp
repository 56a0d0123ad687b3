// The voice library's import on a real database file: 10,000 vocabulary and
// 500 history entries, every one changed, merged into a full stored library
// (read, merge, encode, write, commit), against the JSON encoding of the
// merged library alone, the share of the import that the encoding takes.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "domain/voice/voice_library.hpp"
#include "persistence/database.hpp"
#include "persistence/voice/voice_library_store.hpp"

namespace {

using vz::domain::VoiceLibrary;

// A full library whose texts all carry `mark`, so two marks differ in every entry.
VoiceLibrary full_library(const std::string& mark) {
  VoiceLibrary library;
  for (std::size_t i = 0; i < vz::domain::kMaxVoiceVocabulary; ++i) {
    library.vocabulary.push_back({.id = "vocabulary-" + std::to_string(i),
                                  .original = "spoken phrase " + std::to_string(i),
                                  .replacement = "Written Phrase " + std::to_string(i) + mark,
                                  .category = std::string("names"),
                                  .requires_review = false,
                                  .created_at = "2026-01-01T10:00:00Z",
                                  .updated_at = "2026-01-02T10:00:00Z"});
  }
  for (std::size_t i = 0; i < vz::domain::kMaxVoiceHistory; ++i) {
    library.history.push_back({.id = "history-" + std::to_string(i),
                               .text = std::string(400, 'w') + mark,
                               .raw_text = std::string(400, 'r'),
                               .word_count = 80,
                               .duration_seconds = 30,
                               .transcription_milliseconds = 900,
                               .model = std::string("whisper-large-v3-turbo"),
                               .timestamp = "2026-01-03T10:00:00Z"});
  }
  library.history_included = true;
  return library;
}

void ImportFullLibraryChangingEveryEntry(benchmark::State& state) {
  vz::bench::BenchTempDir dir("voice-library");
  auto database = vz::persistence::Database::open(dir.path() / "velmora-zenth.sqlite3");
  vz::bench::must(database.has_value(), "open the database");
  const std::string key = vz::persistence::voice_library::owner_key("bench-user").value();
  const VoiceLibrary libraries[2] = {full_library("a"), full_library("b")};
  {
    auto writer = database->lock();
    vz::bench::must(vz::persistence::voice_library::import(**writer, key, libraries[0]).has_value(), "seed");
  }
  std::size_t turn = 1;
  for (auto _ : state) {
    auto writer = database->lock();
    auto outcome = vz::persistence::voice_library::import(**writer, key, libraries[turn++ % 2]);
    vz::bench::must(outcome && outcome->did_write && outcome->vocabulary_updated == 10'000, "import");
  }
}
BENCHMARK(ImportFullLibraryChangingEveryEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

void EncodeFullLibrary(benchmark::State& state) {
  const VoiceLibrary library = full_library("a");
  for (auto _ : state) {
    std::string text = vz::core::write_json(vz::domain::to_json(library));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(EncodeFullLibrary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
