// Launch admission and the lane association check on the real main
// database in a temporary folder:
//
// AdmitOutsideALane: `admit_launch` of a local workspace that lies in no
//   lane (the SSH lookup, the root's resolution, the walk up): no lock is
//   taken. Aim under 50 µs plus the root lookup.
// AdmitInsideALane: the same for a workspace at `<repo>/.worktrees/<slug>`,
//   which takes the repository's lock and resolves the root again.
// AssociationsOver10000Threads: `worktree_has_associations` of a lane's
//   workspace with 10,000 stored chats, none of which name it (the whole
//   text search runs). Aim under 50 ms.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/manual_worktrees.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "terminals/worktrees/worktree_admission.hpp"

namespace {

namespace fs = std::filesystem;
using vz::bench::BenchTempDir;
using vz::bench::must;

template <typename T>
T wait(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  auto future = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

struct Fixture {
  BenchTempDir dir{"worktree-admission"};
  vz::core::BlockingPool pool{2};
  boost::asio::io_context io;
  vz::persistence::PersistenceService service = open();
  fs::path home = fs::canonical(dir.path());

  vz::persistence::PersistenceService open() {
    auto opened = vz::persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", pool);
    must(opened.has_value(), "database");
    return std::move(*opened);
  }

  vz::core::Uuid enrol(const fs::path& folder) {
    fs::create_directories(folder);
    auto added = wait(io, vz::persistence::add_workspace(service, folder, home));
    must(added.has_value(), "enrolment");
    return added->summary.id;
  }
};

void admit(benchmark::State& state, bool in_lane) {
  Fixture fixture;
  const fs::path folder =
      in_lane ? fixture.home / "repo" / ".worktrees" / "lane-a" : fixture.home / "repo";
  const vz::core::Uuid workspace = fixture.enrol(folder);
  auto locks = std::make_shared<vz::terminals::worktrees::WorktreeLocks>();
  for (auto _ : state) {
    auto admitted =
        wait(fixture.io, vz::terminals::admit_launch(fixture.service, fixture.home, locks, workspace));
    must(admitted.has_value() && admitted->has_value() == in_lane, "admission");
    benchmark::DoNotOptimize(admitted);
  }
}

void AdmitOutsideALane(benchmark::State& state) { admit(state, false); }
void AdmitInsideALane(benchmark::State& state) { admit(state, true); }

void AssociationsOver10000Threads(benchmark::State& state) {
  Fixture fixture;
  const vz::core::Uuid lane = fixture.enrol(fixture.home / "repo" / ".worktrees" / "lane-a");
  {
    auto writer = fixture.service.database().lock();
    must(writer.has_value(), "writer");
    auto begin = (*writer)->prepare("BEGIN");
    must(begin && begin->run(), "begin");
    for (int i = 0; i < 10'000; ++i) {
      const vz::core::Uuid thread = vz::core::Uuid::v4();
      const std::string payload = R"({"title":"Chat )" + std::to_string(i) + R"(","workspaceId":")" +
                                  vz::core::Uuid::v4().to_string() + R"(","items":[{"text":")" +
                                  std::string(400, 'x') + R"("}]})";
      auto insert = (*writer)->prepare(
          "INSERT INTO chat_threads (id, profile_id, updated_at_unix_ms, payload) VALUES (?1, NULL, ?2, ?3)");
      must(insert && insert->bind_all(thread, static_cast<std::int64_t>(i), vz::persistence::Blob{payload}) &&
               insert->run(),
           "insert");
    }
    auto commit = (*writer)->prepare("COMMIT");
    must(commit && commit->run(), "commit");
  }
  for (auto _ : state) {
    auto checked =
        wait(fixture.io, vz::persistence::worktrees::worktree_has_associations(fixture.service, lane, fixture.home));
    must(checked.has_value() && !*checked, "associations");
  }
}

}  // namespace

BENCHMARK(AdmitOutsideALane)->Unit(benchmark::kMicrosecond);
BENCHMARK(AdmitInsideALane)->Unit(benchmark::kMicrosecond);
BENCHMARK(AssociationsOver10000Threads)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
