// The Files pane on real folders in a temporary folder (ext4 here, the
// build tree's file system):
//
// ListFolderOf2000Entries: plan, scan and commit of a folder of 2,000
//   files already listed once (the ids are kept); aim under 20 ms.
// CommitDroppingEightThousandDescendants: the fresh commit of the root
//   once a folder with 8,000 registered entries below it is gone (only the
//   commit is timed); aim under 10 ms.
// TextViewOf1MiBUtf16: decoding 1 MiB of UTF-16LE with CRLF breaks, half
//   of it outside ASCII; aim under 10 ms.
// ReplaceOf1MiB: the atomic replace of a 1 MiB file, both fsyncs included;
//   no aim, the median is reported.
// SaveOf32DraftsOf8MiB: one drafts save of 32 drafts of 256 KiB less a
//   little (the document stays under its 8 MiB cap) on the real main
//   database; aim under 100 ms.
// ResolveLinkFourFoldersDeep: a terminal's relative link four folders deep,
//   tried below the working folder (absent there) and then the root, and
//   registered in the link resource; aim under 1 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "chat/files/file_links.hpp"
#include "chat/files/files_directory_listing.hpp"
#include "chat/files/files_resource_registry.hpp"
#include "chat/files/files_text.hpp"
#include "persistence/database.hpp"
#include "persistence/files/files_drafts.hpp"
#include "platform/desktop/files_edit_current.hpp"

namespace {

namespace fs = std::filesystem;
using vz::bench::BenchTempDir;
using vz::bench::must;
using vz::core::Uuid;
using vz::files::FilesResourceRegistry;

struct BoundWorkspace {
  BenchTempDir dir{"files-pane"};
  fs::path root = fs::canonical(dir.path());
  FilesResourceRegistry registry;
  Uuid workspace = Uuid::v4();
  Uuid resource;

  BoundWorkspace() {
    auto bound = registry.ensure_checked_root(workspace, root, std::nullopt);
    must(bound.has_value(), "bind");
    resource = bound->resource_id;
  }

  vz::files::FilesListingView list(const std::optional<Uuid>& folder = std::nullopt) {
    auto listed = registry.list_directory(workspace, resource, folder);
    must(listed.has_value(), "list");
    return std::move(*listed);
  }
};

// (Built with append: g++ 12 warns falsely about "d" + std::to_string.)
std::string numbered(std::string_view prefix, int number, std::string_view suffix) {
  std::string name(prefix);
  name.append(std::to_string(number)).append(suffix);
  return name;
}

void make_files(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) std::ofstream(folder / numbered("file-", i, ".txt")) << "x";
}

void ListFolderOf2000Entries(benchmark::State& state) {
  BoundWorkspace workspace;
  make_files(workspace.root, 2'000);
  workspace.list();
  for (auto _ : state) {
    auto plan = workspace.registry.plan_directory_listing(workspace.workspace, workspace.resource, std::nullopt);
    must(plan.has_value(), "plan");
    auto scanned = plan->scan();
    must(scanned.has_value(), "scan");
    auto committed = workspace.registry.commit_directory_listing(*scanned);
    must(committed && committed->entries.size() == 2'000, "commit");
  }
}

void CommitDroppingEightThousandDescendants(benchmark::State& state) {
  BoundWorkspace workspace;
  const fs::path tree = workspace.root / "tree";
  const fs::path away = workspace.dir.path().parent_path() / (workspace.dir.path().filename().string() + "-away");
  for (int folder = 0; folder < 80; ++folder) make_files(tree / numbered("d", folder, ""), 99);
  for (auto _ : state) {
    // Register the tree's 8,000 entries, then take it away.
    auto root = workspace.list();
    const Uuid tree_id = root.entries.front().entry_id;
    for (const auto& folder : workspace.list(tree_id).entries) workspace.list(folder.entry_id);
    fs::rename(tree, away);
    auto plan = workspace.registry.plan_directory_listing(workspace.workspace, workspace.resource, std::nullopt);
    must(plan.has_value(), "plan");
    auto scanned = plan->scan();
    must(scanned.has_value(), "scan");

    const auto start = std::chrono::steady_clock::now();
    auto committed = workspace.registry.commit_directory_listing(*scanned);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    must(committed.has_value() && workspace.registry.resource(workspace.resource)->entries.size() == 1, "dropped");
    fs::rename(away, tree);
  }
}

void TextViewOf1MiBUtf16(benchmark::State& state) {
  std::string bytes("\xFF\xFE", 2);
  // "a", "é", CR, LF in turn: a quarter of a MiB of each unit.
  const char units[] = {'a', '\0', '\xE9', '\0', '\r', '\0', '\n', '\0'};
  while (bytes.size() + sizeof units <= vz::files::kMaxTextFileBytes) bytes.append(units, sizeof units);
  const Uuid resource = Uuid::v4();
  const Uuid entry = Uuid::v4();
  for (auto _ : state) {
    auto view = vz::files::text_view(resource, entry, vz::core::as_bytes(bytes));
    must(view.has_value() && view->line_ending == "crlf", "decode");
    benchmark::DoNotOptimize(view);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void ReplaceOf1MiB(benchmark::State& state) {
  BenchTempDir dir("files-save");
  const fs::path folder = fs::canonical(dir.path());
  std::string current(vz::files::kMaxTextFileBytes, 'a');
  std::string next(vz::files::kMaxTextFileBytes, 'b');
  std::ofstream(folder / "doc.txt") << current;
  auto parent = vz::platform::EditParent::open(folder);
  must(parent.has_value(), "open");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto replaced =
        parent->replace("doc.txt", vz::core::as_bytes(next), vz::core::as_bytes(current), vz::files::kMaxTextFileBytes);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    must(replaced.has_value(), "replace");
    state.SetIterationTime(took.count());
    samples.push_back(took.count() * 1e3);
    std::swap(current, next);
  }
  state.counters["median_ms"] = vz::bench::percentile(samples, 0.5);
}

void ResolveLinkFourFoldersDeep(benchmark::State& state) {
  BoundWorkspace workspace;
  make_files(workspace.root / "a" / "b" / "c" / "d", 1);
  fs::create_directories(workspace.root / "work");
  const vz::files::FileLinkRoots roots{.workspace_root = workspace.root.string(),
                                       .home = std::nullopt,
                                       .working_folder = (workspace.root / "work").string(),
                                       .posix = true};
  for (auto _ : state) {
    auto link = vz::files::resolve_terminal_candidate(roots, "a/b/c/d/file-0.txt");
    must(link.has_value(), "resolve");
    auto registered = workspace.registry.register_link_file(workspace.workspace, workspace.root, link->relative_path);
    must(registered.has_value(), "register");
  }
}

void SaveOf32DraftsOf8MiB(benchmark::State& state) {
  namespace drafts = vz::persistence::files_drafts;
  BenchTempDir dir("files-drafts");
  auto database = vz::persistence::Database::open(dir.path() / "velmora-zenth.sqlite3", {});
  must(database.has_value(), "database");
  const std::string key = drafts::document_key("bench-user", Uuid::v4(), Uuid::v4()).value();
  std::vector<drafts::FilesDraftEntry> files;
  for (int i = 0; i < 32; ++i) {
    files.push_back({.path = {"src", numbered("file-", i, ".txt")},
                     .draft_text = std::string(262'144 - 256, 'x'),
                     .baseline_revision = std::string(64, 'a')});
  }
  std::uint64_t revision = 0;
  for (auto _ : state) {
    auto writer = database->lock();
    auto saved = drafts::save(**writer, key, revision, files, std::nullopt);
    must(saved.has_value(), "save");
    revision = saved->revision;
  }
}

}  // namespace

BENCHMARK(ListFolderOf2000Entries)->Unit(benchmark::kMillisecond);
BENCHMARK(CommitDroppingEightThousandDescendants)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TextViewOf1MiBUtf16)->Unit(benchmark::kMillisecond);
BENCHMARK(ReplaceOf1MiB)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SaveOf32DraftsOf8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(ResolveLinkFourFoldersDeep)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
