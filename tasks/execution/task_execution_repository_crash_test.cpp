// A process killed with SIGKILL while it inserts attempts into a large
// executions file: what a reader finds afterwards as the document and as
// its previous copy.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "tasks/execution/task_execution_repository.hpp"
#include "tasks/execution/task_execution_test_support.hpp"
#include "tests/support/killed_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::tasks::execution {
namespace {

namespace fs = std::filesystem;
using testing::attempt_of;

constexpr const char* kCrashFolderVariable = "VZ_EXECUTIONS_CRASH_FOLDER";
// About 2.5 MB, so that the kill often lands inside a write.
constexpr std::uint64_t kSeeded = 1'000;
constexpr std::uint32_t kMostInserts = 1'000;

TaskExecution seeded_run(std::uint64_t number) {
  TaskExecution run = attempt_of(number, TaskRunState::Succeeded);
  run.request = run.title + "\n\n" + std::string(2'000, 'w');
  return run;
}

std::string document_of(const Runs& runs) {
  std::string text = R"({"schemaVersion":1,"runs":[)";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) text += ',';
    text += to_text(runs[i]);
  }
  return text + "]}";
}

void write_private(const fs::path& folder, std::string_view name, const std::string& bytes) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod((folder / name).c_str(), 0600);
}

// The runs that a repository of its own reads from the file at `path`
// taken as the whole executions document.
Runs read_as_document(const fs::path& path, const fs::path& scratch) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  write_private(scratch, kExecutionsFile, std::string(std::istreambuf_iterator<char>(in), {}));
  core::BlockingPool pool(1);
  const TaskExecutionRepository reader(scratch, pool);
  auto runs = reader.load_blocking();
  EXPECT_TRUE(runs.has_value()) << path << " is not a readable document";
  return runs ? Runs(*runs) : Runs{};
}

bool starts_with(const Runs& runs, const Runs& prefix) {
  return prefix.size() <= runs.size() && std::equal(prefix.begin(), prefix.end(), runs.begin());
}

struct Kill {
  std::uint32_t after;  // acknowledged inserts
  double into_next;     // how far into the next insert, as a share of one
};

// Kills the writer `kill.into_next` of an insert's usual time after its
// `kill.after`th acknowledgement; answers the last insert it acknowledged.
std::uint32_t kill_writer(vz::testing::KillableWriter& writer, const Kill& kill) {
  using Clock = std::chrono::steady_clock;
  std::uint32_t acknowledged = 0;
  std::uint32_t received = 0;
  Clock::time_point first;
  while (writer.read_ack(received)) {
    acknowledged = received;
    if (acknowledged == 1) first = Clock::now();
    if (acknowledged == kill.after) {
      const auto each = (Clock::now() - first) / std::max<std::uint32_t>(kill.after - 1, 1);
      std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(each * kill.into_next));
      writer.kill();
    }
  }
  return acknowledged;
}

TEST(TaskExecutionRepositoryCrash, AKilledWriterLeavesTheOldOrTheNewDocumentAndAnOlderPreviousCopy) {
  for (const Kill kill : {Kill{1, 0.0}, Kill{4, 0.3}, Kill{7, 0.6}, Kill{10, 0.85}}) {
    SCOPED_TRACE("killed " + std::to_string(kill.into_next) + " into the insert after " + std::to_string(kill.after));
    vz::testing::TempDir dir;
    const fs::path folder = dir / "Tickets";
    Runs seeded;
    for (std::uint64_t number = 1; number <= kSeeded; ++number) seeded.push_back(seeded_run(number));
    write_private(folder, kExecutionsFile, document_of(seeded));

    vz::testing::KillableWriter writer("TaskExecutionRepositoryCrashChild.InsertsUntilKilled", kCrashFolderVariable,
                                       folder);
    ASSERT_TRUE(writer.started());
    const std::uint32_t acknowledged = kill_writer(writer, kill);
    ASSERT_TRUE(writer.kill_and_reap()) << "the writer ended before it was killed";

    // The next process reads the document it finds and carries on, whatever
    // the crash left beside it.
    const std::string found = vz::testing::read_file(folder / kExecutionsFile);
    core::BlockingPool pool(1);
    const TaskExecutionRepository next(folder, pool);
    auto loaded = next.load_blocking();
    ASSERT_TRUE(loaded.has_value()) << "the document is not readable";
    const Runs current = *loaded;
    ASSERT_TRUE(starts_with(current, seeded));
    ASSERT_GE(current.size(), kSeeded + acknowledged) << "an acknowledged insert is lost";
    ASSERT_LE(current.size(), kSeeded + acknowledged + 1);
    for (std::size_t at = kSeeded; at < current.size(); ++at) {
      EXPECT_EQ(current[at].task_id, "ZTH-" + std::to_string(at + 1));
    }
    const Runs previous = read_as_document(folder / kPreviousExecutionsFile, dir / "previous");
    EXPECT_TRUE(starts_with(current, previous)) << "the previous copy is an older state";
    EXPECT_TRUE(previous.size() + 1 == current.size() || previous.size() + 2 == current.size())
        << previous.size() << " runs before " << current.size();

    auto inserted = next.insert_blocking(attempt_of(kSeeded + kMostInserts + 1, TaskRunState::Succeeded));
    ASSERT_TRUE(inserted.has_value());
    EXPECT_EQ(inserted->size(), current.size() + 1);
    EXPECT_TRUE(vz::testing::read_file(folder / kPreviousExecutionsFile) == found);
  }
}

// The writer: inserts one attempt after another into the folder it is
// given and acknowledges each. Runs only when the test above starts it.
TEST(TaskExecutionRepositoryCrashChild, InsertsUntilKilled) {
  const char* folder = std::getenv(kCrashFolderVariable);
  if (folder == nullptr) GTEST_SKIP() << "started only by TaskExecutionRepositoryCrash";
  core::BlockingPool pool(1);
  const TaskExecutionRepository repository(folder, pool);
  ASSERT_TRUE(repository.load_blocking().has_value());
  for (std::uint32_t inserted = 1; inserted <= kMostInserts; ++inserted) {
    ASSERT_TRUE(repository.insert_blocking(attempt_of(kSeeded + inserted, TaskRunState::Succeeded)).has_value());
    if (!vz::testing::write_all(vz::testing::kAckDescriptor, &inserted, sizeof inserted)) return;
  }
}

}  // namespace
}  // namespace vz::tasks::execution
