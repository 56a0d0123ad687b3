#pragma once

// What the terminal read benchmarks share: a 64 MiB text file that `cat`
// prints into a terminal, the rate of a run, the machine's limit (the same
// `cat` read directly from its pseudo-terminal) and a `read_terminal_output`
// reply read back as the page reads it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench/direct_pty_read.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::bench {

inline constexpr std::size_t kBulkTextBytes = 67'108'864;  // 64 MiB

// Fills `file` with 79 printable characters and a line feed, over and over;
// answers `file`.
inline std::filesystem::path write_bulk_text(std::filesystem::path file) {
  std::string line(79, 'x');
  line += '\n';
  std::ofstream out(file, std::ios::binary);
  for (std::size_t written = 0; written < kBulkTextBytes; written += line.size()) out << line;
  return file;
}

// `cat` of `file` on an 80x24 terminal.
inline pty::TerminalLaunch cat_launch(const std::filesystem::path& file) {
  return pty::TerminalLaunch{.executable = "/bin/cat",
                             .arguments = {file.string()},
                             .working_directory = "/",
                             .environment = {},
                             .columns = 80,
                             .rows = 24};
}

struct Rate {
  std::size_t bytes = 0;
  std::chrono::steady_clock::duration took{};
  double mb_per_s() const {
    return took.count() > 0 ? static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count() : 0;
  }
};

// How every benchmark of a 64 MiB read runs: three runs, each timed by the
// benchmark itself (`SetIterationTime`), shown in milliseconds.
inline void three_timed_runs(benchmark::internal::Benchmark* runs) {
  runs->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// The direct-read benchmark's loop: `launch` read straight from its
// pseudo-terminal once an iteration, its time the iteration's. Answers the
// rate in MB/s, also set as the "MB/s" counter.
inline double time_direct_reads(benchmark::State& state, const pty::TerminalLaunch& launch) {
  Rate rate;
  for (auto _ : state) {
    auto direct = read_directly(launch);
    if (!direct) state.SkipWithError("start failed");
    const auto took = direct ? direct->took : std::chrono::steady_clock::duration{};
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    rate.bytes += direct ? direct->bytes : 0;
    rate.took += took;
  }
  state.counters["MB/s"] = rate.mb_per_s();
  return rate.mb_per_s();
}

// One `read_terminal_output` reply written as the JSON text the core sends
// and read back as the page reads it: the output bytes it carried (0 for an
// answer without output), or nothing once the terminal has exited or the
// text does not read.
inline std::optional<std::size_t> page_read_bytes(const core::Json& reply) {
  const std::string text = core::write_json(reply);
  auto page = core::parse_json(text);
  if (!page || (*page)["kind"] == "exited") return std::nullopt;
  if ((*page)["kind"] != "output") return 0;
  auto bytes = core::base64_decode((*page)["bytesBase64"].get<std::string>());
  return bytes ? bytes->size() : 0;
}

}  // namespace vz::bench
