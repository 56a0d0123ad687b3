/*
 * Fills a folder with a large made-up task board and times work done on it. Each value in the
 * board is worked out from an index, with no clock or random source, so every run measures the
 * same text. board() builds the document, board_text() encodes it once and keeps it, and seed()
 * writes it into a folder that fresh_folder() has made, after which a store or a program can open
 * that folder. Percentiles gathers one sample per timed call and turns the samples into counters
 * at the end.
 */
#pragma once

// The task board at the size the tool surface is built for, shared by the
// tickets benchmarks: 10,000 tasks, each with its creation in the history,
// a full set of 1,000 idempotency receipts (about 9 MB of text) and one tool
// connection that may write.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "libs/tickets/private_files.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tickets::bench {

inline constexpr int kTasks = 10'000;
inline constexpr int kReceipts = 1'000;
inline constexpr const char* kConnection = "5a4d0d8e-7c1b-4f0e-9d3a-00000000000b";

// The kind fills the second group, so equal numbers of two kinds still differ: uuid_for(2, 1) is
// 00000001-0002-4000-8000-000000000001. board() uses 1 for tasks, 2 for projects, 3 for labels and
// 5 for history, and a reference must use the kind and number of its target.
inline std::string uuid_for(int kind, int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-4000-8000-%012x", n, kind, n);
  return text;
}

// The day stays within 1 to 28 so that it exists in every month: 1,501 minutes give
// 2024-01-02T01:01. Stamps rise with their argument only below 40,320 minutes, where the day
// starts again at 1; the 10,000 tasks stay under that.
inline std::string stamp(int minutes) {
  char text[32];
  std::snprintf(text, sizeof text, "2024-%02d-%02dT%02d:%02d:00.000Z", 1 + minutes / 43'200 % 12,
                1 + minutes / 1'440 % 28, minutes / 60 % 24, minutes % 60);
  return text;
}

inline Json named(int kind, int n, std::string name) {
  Json record = Json::object();
  record["id"] = uuid_for(kind, n);
  record["name"] = std::move(name);
  record["description"] = "";
  record["createdAt"] = stamp(0);
  record["updatedAt"] = stamp(0);
  record["revision"] = 1;
  return record;
}

// A board of `tasks` tasks (at least kReceipts).
inline Json board(int tasks = kTasks) {
  static const char* kStates[] = {"Backlog", "Todo", "In Progress", "In Review", "Done", "Canceled"};
  static const char* kPeople[] = {"You", "Ada", "Grace", "Linus", nullptr};
  Json document = Workspace::create().value();
  for (int p = 0; p < 5; ++p) document["projects"].push_back(named(2, p, "Project " + std::to_string(p)));
  for (int l = 0; l < 8; ++l) document["labels"].push_back(named(3, l, "Label " + std::to_string(l)));
  for (int n = 1; n <= tasks; ++n) {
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
    // Labels 0 to 7 exist, so n % 8 meets a real one: task 9 gets label 1.
    if (n % 3 == 0) task["labels"].push_back(uuid_for(3, n % 8));
    task["blocks"] = Json::array();
    task["relatedTo"] = Json::array();
    // The same n % 5 picks assignee and project, so a task of Ada's that has a project is in
    // Project 1, a pair that filters() asks for.
    task["assignee"] = kPeople[n % 5] ? Json(kPeople[n % 5]) : Json(nullptr);
    task["delegate"] = nullptr;
    task["projectId"] = n % 4 == 0 ? Json(nullptr) : Json(uuid_for(2, n % 5));
    // The parent's number ends in 9, so it has no parent itself: ZTH-20 sits under ZTH-19. The
    // tree is one level deep and free of cycles.
    task["parentId"] = n > 10 && n % 10 == 0 ? Json("ZTH-" + std::to_string(n - 1)) : Json(nullptr);
    task["duplicateOf"] = nullptr;
    task["archivedAt"] = n % 20 == 0 ? Json(stamp(n + 1)) : Json(nullptr);
    task["dueDate"] = nullptr;
    task["createdAt"] = stamp(n);
    task["updatedAt"] = stamp(n + n % 7);
    task["revision"] = 1;
    // The entry copies the task's id and title, so it is built before the task is moved into the
    // document.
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
    // A copy of the task at index r, so key-0 holds ZTH-1; hence the lower bound on `tasks`.
    receipt["result"] = document["issues"][r];
    receipt["createdAt"] = "2999-01-01T00:00:00.000Z";  // never ages out during the run
    document["receipts"].push_back(std::move(receipt));
  }
  Json connection = Json::object();
  connection["id"] = kConnection;
  connection["name"] = "Bench agent";
  connection["readOnly"] = false;
  connection["revokedAt"] = nullptr;
  connection["createdAt"] = stamp(0);
  document["connections"].push_back(std::move(connection));
  document["nextNumber"] = tasks + 1;
  return document;
}

// A fresh folder for one benchmark, which removes it when it is done.
inline std::filesystem::path fresh_folder(std::string_view name) {
  auto folder = std::filesystem::temp_directory_path() /
                ("vz-tickets-bench-" + std::to_string(::getpid()) + "-" + std::string(name));
  // Clears what an earlier process with the same id may have left behind.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

inline const std::string& board_text() {
  static const std::string text = encode(board()).value();
  return text;
}

inline void seed(const std::filesystem::path& folder) {
  if (!disk::write_file(folder, board_text(), "workspace.json")) throw std::runtime_error("seed");
}

// Times each iteration and reports the 50th and 99th percentiles.
class Percentiles {
 public:
  // The library takes seconds, and counts them only for benchmarks registered with UseManualTime;
  // the samples are kept in milliseconds. Call it once per iteration, since a second call replaces
  // the time set by the first.
  template <typename F>
  void time(benchmark::State& state, F&& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    samples_.push_back(elapsed * 1000.0);
  }
  // The percentiles and the size of the shared board.
  void report(benchmark::State& state) {
    report_times(state);
    if (!samples_.empty()) state.counters["doc_MB"] = static_cast<double>(board_text().size()) / 1e6;
  }
  void report_times(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    // The index is cut to a whole number: of 200 samples p99 is index 198, and of 100 or fewer it
    // is the slowest one.
    auto at = [&](double q) { return samples_[std::min(samples_.size() - 1, std::size_t(q * samples_.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
  }

 private:
  std::vector<double> samples_;
};

// On the full board the three values meet in tasks 26, 86, 146 and so on, 167 in all, so the limit
// of 50 cuts the result.
inline const Json& filters() {
  static const Json value = Json::parse(R"({"state":"In Progress","assignee":"Ada","project":"Project 1","limit":50})");
  return value;
}

}  // namespace vz::tickets::bench
