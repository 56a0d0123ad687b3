// A phone's files and git operations on real folders and repositories.
//
//   FilesReadOneMiBIn32Pages: `files.read` of a 1 MiB text file, page after
//     page, each page a whole request (its own registry, the walk, the read
//     and the secret test of the whole text); aim: < 15 ms per page.
//   SecretTestOfOneMiB: `should_redact` of that text alone, which every
//     page runs over the whole file, for scale.
//   WholeWorkspaceDiffOf64Files: `git.diff` without a path over a real
//     repository of 64 changed files, the changes read included; git's
//     time dominates.
//   WholeWorkspaceDiffOwnTime: the same diff's own part alone, from the 64
//     file diffs read once: visibility, rendering, the secret tests, the
//     digest and the first page.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "bench/bench_checks.hpp"
#include "bench/bench_git_repository.hpp"
#include "bench/bench_temp_dir.hpp"
#include "chat/files/files_save.hpp"
#include "domain/terminal_assist/command_redaction.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "libs/process/child_reaper.hpp"
#include "remote/authority/authorities.hpp"
#include "remote/desktop_resources/changes_resources.hpp"
#include "remote/desktop_resources/files_resources.hpp"
#include "remote/desktop_resources/resource_checks.hpp"
#include "tests/support/async_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace wire = vz::remote::kit::wire;
namespace changes = vz::terminals::changes;
namespace resources = vz::remote::resources;
using vz::bench::must;
using vz::remote::kit::RemoteScope;

const vz::core::Uuid kWorkspace = *vz::core::Uuid::parse("0190b3a1-0000-7000-8000-00000000be9c");

// A scope that may read files, as a phone with file rights has.
struct PhoneScope {
  std::shared_ptr<vz::core::ManualClock> clock = std::make_shared<vz::core::ManualClock>(1'800'000'000'000);
  vz::remote::Authorities authorities{clock};
  vz::remote::OperationScope scope{
      authorities.issue_until("0190b3a1-0000-7000-8000-000000000001", {RemoteScope::Read}, 4'000'000'000, true)};
};

// Just under 1 MiB of source-like text.
std::string one_mib_text() {
  std::string text;
  for (int n = 0; text.size() < 1'048'576 - 64; ++n) text += "    const auto value_" + std::to_string(n) + " = é;\n";
  return text;
}

void FilesReadOneMiBIn32Pages(benchmark::State& state) {
  vz::bench::BenchTempDir dir("remote-files-bench");
  fs::create_directories(dir.path() / "src");
  std::ofstream(dir.path() / "src" / "big.txt") << one_mib_text();
  PhoneScope phone;
  vz::files::FilesSaveFence fence;
  for (auto _ : state) {
    std::int64_t offset = 0;
    for (int page = 0; page < 32; ++page) {
      const wire::ResourceRequest request{
          .operation = wire::ResourceKind::FilesRead, .path = "src/big.txt", .offset = offset};
      auto read = resources::files(phone.scope, fence, kWorkspace, dir.path(), request, "cmd");
      must(read.has_value(), "a page is read");
      offset = read->next_offset.value_or(offset);
      benchmark::DoNotOptimize(read);
    }
  }
  state.counters["per_page"] = benchmark::Counter(32.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(FilesReadOneMiBIn32Pages)->Unit(benchmark::kMillisecond);

void SecretTestOfOneMiB(benchmark::State& state) {
  const std::string text = one_mib_text();
  for (auto _ : state) benchmark::DoNotOptimize(vz::domain::should_redact(text));
}
BENCHMARK(SecretTestOfOneMiB)->Unit(benchmark::kMillisecond);

// A repository whose 64 files of 200 lines were committed and then changed
// on every fourth line.
class ChangedRepository : public vz::bench::RepositoryBench {
 public:
  ChangedRepository() : RepositoryBench(0) {
    write_files(false);
    shell("git add . && git commit -q -m files");
    write_files(true);
  }

 private:
  void write_files(bool changed) const {
    for (int file = 0; file < 64; ++file) {
      std::ofstream out(repo() / ("module_" + std::to_string(file) + ".cpp"));
      for (int line = 0; line < 200; ++line) {
        out << (changed && line % 4 == 0 ? "  changed(" : "  call(") << file << ", " << line << ");\n";
      }
    }
  }
};

void WholeWorkspaceDiffOf64Files(benchmark::State& state) {
  ChangedRepository repository;
  PhoneScope phone;
  const wire::ResourceRequest request{.operation = wire::ResourceKind::GitDiff};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto view = repository.run(repository.service().read_changes(kWorkspace, repository.repo().string()));
    must(view.has_value() && view->files.size() == 64, "the changes are read");
    auto diff = repository.run(resources::git_diff(phone.scope, repository.service(), kWorkspace,
                                                   repository.repo().string(), std::move(*view), request, "cmd"));
    must(diff.has_value(), "the diff is made");
    bytes = diff->content->size();
  }
  state.counters["first_page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(WholeWorkspaceDiffOf64Files)->Unit(benchmark::kMillisecond);

void WholeWorkspaceDiffOwnTime(benchmark::State& state) {
  ChangedRepository repository;
  auto view = repository.run(repository.service().read_changes(kWorkspace, repository.repo().string()));
  must(view.has_value() && view->files.size() == 64, "the changes are read");
  std::vector<changes::FileDiffView> diffs;
  for (const changes::ChangedFileView& file : view->files) {
    auto diff =
        repository.run(repository.service().read_file_diff(kWorkspace, repository.repo().string(), file.path, false));
    must(diff.has_value(), "a file's diff is read");
    diffs.push_back(std::move(*diff));
  }
  for (auto _ : state) {
    const std::vector<resources::ChangedFileRef> shown = resources::visible(*view);
    resources::WorkspaceDiff whole(shown.size());
    for (std::size_t at = 0; at < shown.size() && whole.wants_more(); ++at) whole.add(shown[at].get().path, diffs[at]);
    const std::string text = std::move(whole).finish();
    must(!vz::domain::should_redact(text), "the diff looks harmless");
    benchmark::DoNotOptimize(vz::core::sha256_hex(std::string_view(text)));
    auto page = resources::utf8_page(text, 0, 32'768);
    must(page.has_value(), "the first page is cut");
    benchmark::DoNotOptimize(std::string(page->text));
  }
}
BENCHMARK(WholeWorkspaceDiffOwnTime)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
