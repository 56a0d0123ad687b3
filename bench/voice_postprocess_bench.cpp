// The vocabulary applied to a finished dictation take, on transcripts of
// the largest size (32,768 bytes):
//
//   Matching           200 entries, every word replaced: the whole text is
//                      walked and stays under the work bound;
//   NoMatch/<entries>  nothing matches: every entry is tried at every
//                      position until the work bound (8,388,608, the sum of
//                      the lengths tried) ends the run and the text is given
//                      back as spoken. 10,000 entries (the most a library
//                      holds) reach the bound after about 50 positions, 1,000
//                      after about 500 and 200 after about 2,500: the bound,
//                      not the vocabulary, caps the scan. What still grows
//                      with the entries is the library's validity check and
//                      their ordering, once per run.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_checks.hpp"
#include "domain/voice/voice_library.hpp"

namespace {

using vz::domain::VoiceLibrary;

// `entries` entries "spoken phrase <i>" (15 to 18 bytes) written as
// "Spoken Phrase <i>", of the same length, so that the output never outgrows
// the transcript.
VoiceLibrary vocabulary(std::size_t entries) {
  VoiceLibrary library;
  library.vocabulary.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    library.vocabulary.push_back({.id = "vocabulary-" + std::to_string(i),
                                  .original = "spoken phrase " + std::to_string(i),
                                  .replacement = "Spoken Phrase " + std::to_string(i),
                                  .category = std::nullopt,
                                  .requires_review = false,
                                  .created_at = "2026-01-01T10:00:00Z",
                                  .updated_at = "2026-01-01T10:00:00Z"});
  }
  return library;
}

// `words` repeated, cut at a word's end to at most 32,768 bytes.
std::string transcript_of(const std::string& words) {
  std::string text;
  while (text.size() + words.size() + 1 <= vz::domain::kMaxPostprocessBytes) text += words + " ";
  return text;
}

void Matching(benchmark::State& state) {
  const VoiceLibrary library = vocabulary(200);
  // The longest originals ("spoken phrase 100" to "199") come first.
  const std::string transcript = transcript_of("spoken phrase 100");
  const std::string replaced = library.postprocess(transcript);
  vz::bench::must(replaced != transcript && replaced.ends_with("Spoken Phrase 100 "), "replaced to the end");
  for (auto _ : state) {
    std::string out = library.postprocess(transcript);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(transcript.size());
}
BENCHMARK(Matching)->Unit(benchmark::kMillisecond);

void NoMatch(benchmark::State& state) {
  const VoiceLibrary library = vocabulary(static_cast<std::size_t>(state.range(0)));
  const std::string transcript = transcript_of("nothing here is in the vocabulary");
  vz::bench::must(transcript.size() > 32'700, "a full transcript");
  vz::bench::must(library.postprocess(transcript) == transcript, "given back as spoken");
  for (auto _ : state) {
    std::string out = library.postprocess(transcript);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(NoMatch)->Arg(200)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
