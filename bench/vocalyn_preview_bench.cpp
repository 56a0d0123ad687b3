// A Vocalyn preview's reading of the largest files it accepts: a
// "vocabulary.json" just under 16 MiB and a "history.json" just under
// 64 MiB, read, fingerprinted and parsed into a library (10,000 entries and
// 500 records taken, the rest skipped), against the verifying reading of
// the same files (read and fingerprinted only), the share of the preview
// that the fingerprint and the reads take.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "voice/vocalyn/vocalyn_bundle.hpp"

namespace {

namespace fs = std::filesystem;
namespace vocalyn = vz::voice::vocalyn;

// A JSON object with one array of rows, as many as fit under `bound`.
template <typename Row>
std::string filled(std::string_view key, std::size_t bound, Row row) {
  std::string text = "{\"version\":1,\"" + std::string(key) + "\":[";
  for (std::size_t i = 0;; ++i) {
    const std::string next = (i == 0 ? "" : ",") + row(i);
    if (text.size() + next.size() + 2 > bound) break;
    text += next;
  }
  return text + "]}";
}

std::string vocabulary_row(std::size_t i) {
  return R"({"id":"entry-)" + std::to_string(i) + R"(","original":"spoken phrase )" + std::to_string(i) +
         R"(","replacement":")" + std::string(700, 'r') +
         R"(","category":"names","createdAt":"2026-01-01T10:00:00Z","updatedAt":"2026-01-02T10:00:00Z"})";
}

std::string history_row(std::size_t i) {
  return R"({"id":"record-)" + std::to_string(i) + R"(","text":")" + std::string(3'000, 'w') + R"(","rawText":")" +
         std::string(3'000, 'r') +
         R"(","wordCount":500,"durationSeconds":180,"transcriptionMilliseconds":900,"model":"whisper-large-v3-turbo",)"
         R"("timestamp":"2026-01-03T10:00:00Z"})";
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  vz::bench::must(out.good(), "write a Vocalyn file");
}

// The Vocalyn data folder with both files, for the whole program.
const fs::path& data_folder() {
  static vz::bench::BenchTempDir dir("vocalyn");
  static const fs::path folder = [] {
    const fs::path data = dir.path() / "vocalyn";
    write_file(data / "vocabulary.json", filled("entries", vocalyn::kVocabularyBound, vocabulary_row));
    write_file(data / "history.json", filled("records", vocalyn::kHistoryBound, history_row));
    return data;
  }();
  return folder;
}

void read_largest(benchmark::State& state, vocalyn::ReadMode mode) {
  const fs::path& data = data_folder();
  for (auto _ : state) {
    auto bundle = vocalyn::read_bundle(std::nullopt, data, vocalyn::HistoryWanted::Yes, mode);
    vz::bench::must(bundle.has_value(), "read the Vocalyn files");
    if (mode == vocalyn::ReadMode::Parse) {
      vz::bench::must(bundle->library.vocabulary.size() == 10'000 && bundle->library.history.size() == 500,
                      "take the capped rows");
    }
    benchmark::DoNotOptimize(bundle->fingerprint.data());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations()) *
      static_cast<std::int64_t>(fs::file_size(data / "vocabulary.json") + fs::file_size(data / "history.json")));
}

void PreviewLargestVocalynFiles(benchmark::State& state) { read_largest(state, vocalyn::ReadMode::Parse); }
BENCHMARK(PreviewLargestVocalynFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void FingerprintLargestVocalynFiles(benchmark::State& state) { read_largest(state, vocalyn::ReadMode::Verify); }
BENCHMARK(FingerprintLargestVocalynFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
