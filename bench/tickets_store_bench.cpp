// The task board at the size the tool surface is built for: 10,000 tasks,
// each with its creation in the history, and a full set of 1,000 idempotency
// receipts. Measured: `list_issues` with filters, as the query alone and as a
// whole tool call (writer lock, read, decode, checks, query), and `save_issue`
// as a whole tool call including its two flushed file writes, with the share
// that flushing takes. Each benchmark reports p50 and p99 in milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "libs/core/files.hpp"
#include "libs/tickets/private_files.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "libs/tickets/workspace.hpp"

namespace {

using vz::tickets::Json;
using vz::tickets::TicketActor;
using vz::tickets::TicketStore;
using vz::tickets::Workspace;

constexpr int kTasks = 10'000;
constexpr int kReceipts = 1'000;

std::string uuid_for(int kind, int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-4000-8000-%012x", n, kind, n);
  return text;
}

std::string stamp(int minutes) {
  char text[32];
  std::snprintf(text, sizeof text, "2024-%02d-%02dT%02d:%02d:00.000Z", 1 + minutes / 43'200 % 12,
                1 + minutes / 1'440 % 28, minutes / 60 % 24, minutes % 60);
  return text;
}

Json named(int kind, int n, std::string name) {
  Json record = Json::object();
  record["id"] = uuid_for(kind, n);
  record["name"] = std::move(name);
  record["description"] = "";
  record["createdAt"] = stamp(0);
  record["updatedAt"] = stamp(0);
  record["revision"] = 1;
  return record;
}

Json board() {
  static const char* kStates[] = {"Backlog", "Todo", "In Progress", "In Review", "Done", "Canceled"};
  static const char* kPeople[] = {"You", "Ada", "Grace", "Linus", nullptr};
  Json document = Workspace::create().value();
  for (int p = 0; p < 5; ++p) document["projects"].push_back(named(2, p, "Project " + std::to_string(p)));
  for (int l = 0; l < 8; ++l) document["labels"].push_back(named(3, l, "Label " + std::to_string(l)));
  for (int n = 1; n <= kTasks; ++n) {
    Json task = Json::object();
    task["id"] = "ZTH-" + std::to_string(n);
    task["uuid"] = uuid_for(1, n);
    task["title"] = "Fix the sign-in flow on screen " + std::to_string(n);
    task["description"] =
        "Open the app, sign in with a long password and wait. The spinner never stops; expected the "
        "board to appear within a second. Seen on build " +
        std::to_string(n % 97) + ".";
    task["state"] = kStates[n % 6];
    task["priority"] = n % 5;
    task["labels"] = Json::array();
    if (n % 3 == 0) task["labels"].push_back(uuid_for(3, n % 8));
    task["blocks"] = Json::array();
    task["relatedTo"] = Json::array();
    task["assignee"] = kPeople[n % 5] ? Json(kPeople[n % 5]) : Json(nullptr);
    task["delegate"] = nullptr;
    task["projectId"] = n % 4 == 0 ? Json(nullptr) : Json(uuid_for(2, n % 5));
    task["parentId"] = n > 10 && n % 10 == 0 ? Json("ZTH-" + std::to_string(n - 1)) : Json(nullptr);
    task["duplicateOf"] = nullptr;
    task["archivedAt"] = n % 20 == 0 ? Json(stamp(n + 1)) : Json(nullptr);
    task["dueDate"] = nullptr;
    task["createdAt"] = stamp(n);
    task["updatedAt"] = stamp(n + n % 7);
    task["revision"] = 1;
    Json entry = Json::object();
    entry["id"] = uuid_for(5, n);
    entry["issueId"] = task["id"];
    entry["recordId"] = task["id"];
    entry["collection"] = "issues";
    entry["actor"] = "You";
    entry["action"] = "created";
    entry["createdAt"] = stamp(n);
    entry["changes"] = Json::object({{"title", Json::object({{"before", nullptr}, {"after", task["title"]}})}});
    document["history"].push_back(std::move(entry));
    document["issues"].push_back(std::move(task));
  }
  for (int r = 0; r < kReceipts; ++r) {
    Json receipt = Json::object();
    receipt["key"] = "key-" + std::to_string(r);
    receipt["client"] = "builder";
    receipt["hash"] = std::string(64, 'a');
    receipt["result"] = document["issues"][r];
    receipt["createdAt"] = "2999-01-01T00:00:00.000Z";  // never ages out during the run
    document["receipts"].push_back(std::move(receipt));
  }
  document["nextNumber"] = kTasks + 1;
  return document;
}

// A fresh folder for one benchmark, which removes it when it is done.
std::filesystem::path fresh_folder(std::string_view name) {
  auto folder = std::filesystem::temp_directory_path() /
                ("vz-tickets-bench-" + std::to_string(::getpid()) + "-" + std::string(name));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

const std::string& board_text() {
  static const std::string text = vz::tickets::encode(board()).value();
  return text;
}

void seed(const std::filesystem::path& folder) {
  if (!vz::tickets::disk::write_file(folder, board_text(), "workspace.json")) throw std::runtime_error("seed");
}

// Times each iteration and reports the 50th and 99th percentiles.
class Percentiles {
 public:
  template <typename F>
  void time(benchmark::State& state, F&& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    samples_.push_back(elapsed * 1000.0);
  }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) { return samples_[std::min(samples_.size() - 1, std::size_t(q * samples_.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["doc_MB"] = static_cast<double>(board_text().size()) / 1e6;
  }

 private:
  std::vector<double> samples_;
};

const Json& filters() {
  static const Json value = Json::parse(R"({"state":"In Progress","assignee":"Ada","project":"Project 1","limit":50})");
  return value;
}

void ListIssuesQuery(benchmark::State& state) {
  auto workspace = Workspace::from_value(board());
  if (!workspace) throw std::runtime_error("board");
  Percentiles percentiles;
  for (auto _ : state) {
    percentiles.time(state, [&] { benchmark::DoNotOptimize(workspace->query("list_issues", filters())); });
  }
  percentiles.report(state);
}

// The two steps every transaction starts with, measured apart: reading the
// document's text into a value, and checking it (records and relations).
// Freeing the value, which a call also pays for, is left out of both.
void DecodeDocument(benchmark::State& state) {
  Percentiles percentiles;
  for (auto _ : state) {
    vz::tickets::Result<Json> decoded;
    percentiles.time(state, [&] { decoded = vz::tickets::schema::decode(board_text(), vz::tickets::kFileLimit); });
    benchmark::DoNotOptimize(decoded);
  }
  percentiles.report(state);
}

void CheckDocument(benchmark::State& state) {
  const Json value = vz::tickets::schema::decode(board_text(), vz::tickets::kFileLimit).value();
  Percentiles percentiles;
  for (auto _ : state) {
    Json copy = value;
    vz::tickets::Result<Workspace> checked = std::unexpected(vz::tickets::Error::NotFound);
    percentiles.time(state, [&] { checked = Workspace::from_value(std::move(copy)); });
    benchmark::DoNotOptimize(checked);
  }
  percentiles.report(state);
}

void ListIssuesToolCall(benchmark::State& state) {
  auto folder = fresh_folder("list");
  seed(folder);
  TicketStore store(folder);
  Percentiles percentiles;
  for (auto _ : state) {
    percentiles.time(state, [&] {
      auto page = store.call("list_issues", filters(), TicketActor::local());
      if (!page) throw std::runtime_error("list_issues");
      benchmark::DoNotOptimize(page);
    });
  }
  percentiles.report(state);
  std::filesystem::remove_all(folder);
}

void SaveIssueToolCall(benchmark::State& state) {
  auto folder = fresh_folder("save");
  seed(folder);
  TicketStore store(folder);
  Percentiles percentiles;
  std::uint64_t revision = 1;
  int round = 0;
  for (auto _ : state) {
    Json arguments = Json::object();
    arguments["idempotencyKey"] = "bench-" + std::to_string(round);
    arguments["id"] = "ZTH-5000";
    arguments["expectedRevision"] = revision;
    arguments["title"] = "Fix the sign-in flow, take " + std::to_string(round++);
    percentiles.time(state, [&] {
      auto saved = store.call("save_issue", arguments, TicketActor::local());
      if (!saved) throw std::runtime_error("save_issue");
      revision = (*saved)["revision"].get<std::uint64_t>();
    });
  }
  percentiles.report(state);
  std::filesystem::remove_all(folder);
}

// One document-sized file replaced as a save does it twice (the previous copy
// and the new document), with and without flushing: the difference is what
// the flushes cost.
void ReplaceDocumentFile(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  auto folder = fresh_folder("replace");
  Percentiles percentiles;
  for (auto _ : state) {
    percentiles.time(state, [&] {
      if (flush) {
        if (!vz::tickets::disk::write_file(folder, board_text(), "workspace.json")) throw std::runtime_error("write");
        return;
      }
      auto temporary = folder / ".tmpbench";
      int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || !vz::core::write_all(fd, board_text())) throw std::runtime_error("write");
      ::close(fd);
      std::filesystem::rename(temporary, folder / "workspace.json");
    });
  }
  percentiles.report(state);
  std::filesystem::remove_all(folder);
}

BENCHMARK(DecodeDocument)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(CheckDocument)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(ListIssuesQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(ListIssuesToolCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(SaveIssueToolCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(ReplaceDocumentFile)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
