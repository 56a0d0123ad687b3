// Chat attachments on their two heavy paths: staging a folder of 128 files
// (32 MiB) into a snapshot, against a plain read and write of the same
// files, and the start-up sweep of 128 snapshots against a real main
// database whose chats still name every one of them.
//
// StageFolderOf128Files: each iteration stages the folder and then copies
// the same files plainly (read whole, written to new files, without the
// checks, digests and flushes of staging), so both rates come from the same
// moments of the run; the reported time is the staging's. Counters:
// stage_MBps and plain_MBps (medians) and ratio, the median of the
// per-iteration ratios of staging's rate to the plain copy's (aim: 0.5).
// DurableCopyOf128Files: the plain copy made durable as staging makes its
// copy durable (each file's write-back started when it is written, then
// every file and the folder synced, several at once): about what the disk
// allows staging at best. No aim; staging's rate against it shows what the
// checks, digests and bookkeeping cost.
// StartupSweepOf128Snapshots: aim under 100 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench/bench_checks.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/text/encoding.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"

namespace {

using vz::bench::must;

namespace fs = std::filesystem;
using vz::chat::ChatAttachmentStore;
using vz::core::Uuid;

constexpr std::size_t kFiles = 128;
constexpr std::size_t kFileBytes = 262'144;  // 128 x 256 KiB = 32 MiB
constexpr std::string_view kOwner = "bench-user";

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "vz-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path make_folder(const fs::path& under) {
  const fs::path folder = under / "project";
  fs::create_directories(folder);
  std::string content(kFileBytes, 'x');
  for (std::size_t i = 0; i < kFiles; ++i) {
    for (std::size_t j = 0; j < content.size(); j += 64) content[j] = static_cast<char>('a' + (i + j) % 26);
    std::ofstream(folder / ("file" + std::to_string(i) + ".txt"), std::ios::binary) << content;
  }
  return folder;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same files read whole and written to new files in `copy`.
void plain_copy(const fs::path& folder, const fs::path& copy) {
  fs::create_directories(copy);
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto bytes = vz::core::read_bounded(entry.path(), kFileBytes);
    must(bytes.has_value(), "read failed");
    vz::core::UniqueFd out(::open((copy / entry.path().filename()).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    must(out.valid() && vz::core::write_all(out.get(), *bytes), "write failed");
  }
}

// The plain copy with each file's write-back started at once, then every
// file and the folder synced on eight threads.
void durable_copy(const fs::path& folder, const fs::path& copy) {
  fs::create_directories(copy);
  std::vector<vz::core::UniqueFd> written;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto bytes = vz::core::read_bounded(entry.path(), kFileBytes);
    must(bytes.has_value(), "read failed");
    vz::core::UniqueFd out(::open((copy / entry.path().filename()).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    must(out.valid() && vz::core::write_all(out.get(), *bytes), "write failed");
    (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    written.push_back(std::move(out));
  }
  written.emplace_back(::open(copy.c_str(), O_RDONLY | O_DIRECTORY));
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> failed = false;
  auto sync_some = [&] {
    for (std::size_t i = next++; i < written.size(); i = next++) {
      if (::fsync(written[i].get()) != 0) failed = true;
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int i = 1; i < 8; ++i) threads.emplace_back(sync_some);
    sync_some();
  }
  must(!failed, "sync failed");
}

void DurableCopyOf128Files(benchmark::State& state) {
  ScratchDir dir;
  const fs::path folder = make_folder(dir.path());
  const fs::path copy = dir.path() / "copy";
  std::vector<double> rates;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    durable_copy(folder, copy);
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    rates.push_back(static_cast<double>(kFiles * kFileBytes) / seconds / 1e6);
    fs::remove_all(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
  state.counters["durable_MBps"] = median(rates);
}

void StageFolderOf128Files(benchmark::State& state) {
  ScratchDir dir;
  const fs::path folder = make_folder(dir.path());
  fs::create_directories(dir.path() / "data");
  ChatAttachmentStore store(
      {.app_data = dir.path() / "data", .clock = std::make_shared<vz::core::SystemClock>(), .dropped = nullptr});
  const Uuid thread = Uuid::v4();
  const std::vector<fs::path> paths{folder};
  const fs::path copy = dir.path() / "copy";
  constexpr double kBytes = static_cast<double>(kFiles * kFileBytes);
  std::vector<double> stage_rates;
  std::vector<double> plain_rates;
  std::vector<double> ratios;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto views = store.stage_paths(kOwner, thread, paths, vz::chat::FolderMode::Folder);
    const double stage_seconds = seconds_since(start);
    must(views.has_value(), "staging failed");
    start = std::chrono::steady_clock::now();
    plain_copy(folder, copy);
    const double plain_seconds = seconds_since(start);
    state.SetIterationTime(stage_seconds);
    stage_rates.push_back(kBytes / stage_seconds / 1e6);
    plain_rates.push_back(kBytes / plain_seconds / 1e6);
    ratios.push_back(plain_seconds / stage_seconds);
    store.clear_pending_now();
    fs::remove_all(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
  state.counters["stage_MBps"] = median(stage_rates);
  state.counters["plain_MBps"] = median(plain_rates);
  state.counters["ratio"] = median(ratios);
}

// 128 sent snapshots, each named by its own stored chat, and an hour past:
// every start-up sweep scans them all and asks the database about each.
void StartupSweepOf128Snapshots(benchmark::State& state) {
  ScratchDir dir;
  auto clock = std::make_shared<vz::core::ManualClock>();
  auto opened = vz::persistence::Database::open(dir.path() / "main.sqlite3");
  must(opened.has_value(), "database open failed");
  vz::persistence::Database database = std::move(*opened);
  {
    ChatAttachmentStore store({.app_data = dir.path(), .clock = clock, .dropped = nullptr});
    auto guard = database.lock();
    must(guard.has_value(), "writer");
    for (std::size_t i = 0; i < kFiles; ++i) {
      const Uuid thread = Uuid::v4();
      auto view = store.stage_blob(kOwner, thread, "notes.md", "", vz::core::base64_encode(vz::core::as_bytes("n")));
      must(view.has_value(), "staging failed");
      auto insert = (*guard)->prepare(
          "INSERT INTO chat_threads (id, profile_id, updated_at_unix_ms, payload) VALUES (?1, NULL, 1, ?2)");
      const std::string payload = R"({"items":[{"path":")" + store.resource_root(view->resource_id).string() + "\"}]}";
      must(insert && insert->bind_all(thread, vz::persistence::Blob{payload}) && insert->run(), "insert failed");
    }
  }
  clock->advance(std::chrono::hours(2));
  const vz::chat::AttachmentReferenceQuery referenced = [&](Uuid thread, Uuid id) -> std::optional<bool> {
    auto guard = database.read_lock();
    if (!guard) return std::nullopt;
    auto statement = (*guard)->prepare(
        "SELECT EXISTS(SELECT 1 FROM chat_threads WHERE id=?1 AND instr(CAST(payload AS TEXT),?2)>0) OR "
        "EXISTS(SELECT 1 FROM archived_chat_threads WHERE id=?1 AND instr(CAST(payload AS TEXT),?2)>0)");
    if (!statement || !statement->bind_all(thread, id)) return std::nullopt;
    auto found = statement->single_int64();
    if (!found) return std::nullopt;
    return *found != 0;
  };
  for (auto _ : state) {
    ChatAttachmentStore store({.app_data = dir.path(), .clock = clock, .dropped = nullptr});
    store.sweep_now(referenced, std::nullopt);
    must(store.counts().entries == kFiles, "a named snapshot was swept");
  }
}

BENCHMARK(StageFolderOf128Files)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DurableCopyOf128Files)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StartupSweepOf128Snapshots)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
