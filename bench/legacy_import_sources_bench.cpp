// Opening and reading a full profile folder: three row sources of 16 MiB
// each and a chat archive of 4,096 chats near the archive's 64 MiB payload
// bound, read twice and digested, with the archive turned into the chats
// source through its private copy. The private copy's share is measured
// alone on the same snapshot.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include "bench/bench_temp_dir.hpp"
#include "import/profile_folder/legacy_import_sources.hpp"

namespace {

namespace fs = std::filesystem;
namespace legacy = vz::import;

constexpr int kChats = 4'096;
// 4,096 payloads of 14,000 filler bytes make 57,344,000 bytes, about 54.7 MiB, which leaves room
// below the bound for the JSON around them.
constexpr std::size_t kPayloadBytes = 14'000;

// The file is one empty JSON array padded with spaces to exactly the permitted size. It costs a
// full read and digest but contains no rows.
void write_rows(const fs::path& path) {
  std::string text(legacy::kMaxLegacySourceBytes, ' ');
  text.front() = '[';
  text.back() = ']';
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    throw std::runtime_error("cannot write a row source");
  }
  std::fclose(file);
}

void write_archive(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create the archive");
  std::string sql =
      "CREATE TABLE archive_metadata(key TEXT PRIMARY KEY, value);"
      "INSERT INTO archive_metadata VALUES ('schema_version', '1');"
      "CREATE TABLE chat_threads(id TEXT PRIMARY KEY, payload BLOB); BEGIN;";
  const std::string filler(kPayloadBytes, 'x');
  for (int n = 0; n < kChats; ++n) {
    const std::string id = fmt::format("{:08x}-0000-4000-8000-000000000000", n);
    // The cast stores the JSON text's bytes as a blob. The id is written twice, as the row's key
    // and inside the payload. Neither it nor the filler contains a quote, so the SQL needs no
    // escaping.
    sql += fmt::format("INSERT INTO chat_threads VALUES ('{}', CAST('{{\"id\":\"{}\",\"text\":\"{}\"}}' AS BLOB));",
                       id, id, filler);
  }
  sql += "COMMIT;";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot fill the archive");
  }
  sqlite3_close(db);
}

// The directory is a member with an initializer, so it exists before the constructor's body writes
// into it.
struct Folder {
  vz::bench::BenchTempDir dir{"legacy-import"};
  Folder() {
    for (std::string_view name : {"agents.json", "workspaces.json", "routines.json"}) write_rows(dir.path() / name);
    write_archive(dir.path() / "chats.sqlite3");
  }
};

// Written once and kept until the program ends, so both benchmarks read the same files.
const Folder& folder() {
  static const Folder made;
  return made;
}

void PreflightAndReadFolder(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto opened = legacy::PreflightSources::open(folder().dir.path());
    if (!opened) {
      state.SkipWithError("the folder did not open");
      return;
    }
    // read() is given the opened sources by move, so each iteration has to open the folder again.
    auto owned = legacy::PreflightSources::read(std::move(*opened));
    // Two results to check: the read itself, and whether it found an archive. Without a snapshot
    // the size below could not be taken.
    if (!owned || !owned->snapshot) {
      state.SkipWithError("the folder was not read");
      return;
    }
    auto digest = owned->digest();
    benchmark::DoNotOptimize(digest);
    // Assigned, not added up: the counter shows the size of one folder, three row sources and the
    // snapshot's first file, however many iterations ran.
    bytes = 3 * legacy::kMaxLegacySourceBytes + owned->snapshot->front().bytes.size();
  }
  state.counters["folder_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
// Wall-clock time, because waiting for the disk would not show in CPU time.
BENCHMARK(PreflightAndReadFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrivateCopyOfTheArchive(benchmark::State& state) {
  // Taken once before the loop, so reading the archive from the folder is left out and only the
  // work of legacy_archive_chats is timed.
  auto snapshot = legacy::read_legacy_archive_snapshot(folder().dir.path(), 1u << 30);
  if (!snapshot || !*snapshot) {
    state.SkipWithError("no snapshot");
    return;
  }
  for (auto _ : state) {
    auto chats = legacy::legacy_archive_chats(**snapshot);
    benchmark::DoNotOptimize(chats);
  }
}
BENCHMARK(PrivateCopyOfTheArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
