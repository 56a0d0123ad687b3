// The remote kit's wire records. Aims: reading and validating a
// resource.request command under 20 µs; a snapshot of about 260,096 bytes
// written compact, and canonically, each under 2 ms.

#include <benchmark/benchmark.h>

#include <string>

#include "libs/core/json/json.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/wire/commands.hpp"
#include "remote/kit/wire/events.hpp"

namespace {

namespace wire = vz::remote::kit::wire;

void ResourceRequestCommand(benchmark::State& state) {
  // The command is joined from raw literals and two filler strings before the loop: 2,000 bytes of
  // file text, and a digest of 64 letters that are also hex digits.
  const std::string text =
      R"({"type":"resource.request","request":{"operation":"files.write","workspaceID":"ws-0190b3a1",)"
      R"("path":"src/remote/kit/wire/commands.cpp","text":")" + std::string(2000, 'x') +
      R"(","expectedDigest":")" + std::string(64, 'a') + R"("}})";
  for (auto _ : state) {
    // Parsing is inside the loop, so a round covers all three steps: text to JSON, JSON to a typed
    // command, and validation of its request.
    auto value = vz::core::parse_json(text);
    auto command = wire::RemoteCommand::from_json(*value);
    // The order matters: the command is tested before its value is read, and std::get throws if
    // the type in the text ever selects another alternative than ResourceCommand.
    if (!command || !std::get<wire::ResourceCommand>(command->value).request->validate()) {
      state.SkipWithError("refused");
    }
  }
}
BENCHMARK(ResourceRequestCommand)->Unit(benchmark::kMicrosecond);

// Threads of chat items until the compact text reaches 260,096 bytes.
wire::Snapshot large_snapshot() {
  wire::Snapshot snapshot{.mac_name = "Workstation", .app_version = "1.4.0", .generated_at = 1'700'000'000};
  for (int a = 0; a < 8; ++a) {
    snapshot.agents.push_back({.id = "agent-" + std::to_string(a), .name = "Agent", .provider = "codex"});
  }
  int t = 0;
  // The whole snapshot is written again before each thread is added, so the final text is at least
  // 260,096 bytes and exceeds that by less than one thread. With 20 texts of 172 bytes, a thread
  // brings over 3,440 bytes, so fewer than 80 rounds are needed, all before any timing starts.
  while (wire::snapshot_text(snapshot).size() < 260'096) {
    // The thread number rises across the whole loop, so thread ids are unique; item ids start
    // again at item-0 in each thread.
    wire::RemoteThread thread{.id = "thread-" + std::to_string(t++), .provider = "claude-code", .title = "A chat"};
    for (int i = 0; i < 20; ++i) {
      thread.items.push_back({.id = "item-" + std::to_string(i),
                              .kind = wire::RemoteChatItemKind::Assistant,
                              .text = std::string(160, 'x') + "\n\"quoted\" é",
                              .created_at = 1'700'000'000 + i});
    }
    // Set by hand, so it has to follow the bound of the loop above.
    thread.item_count = 20;
    snapshot.threads.push_back(std::move(thread));
  }
  return snapshot;
}

void SnapshotCompact(benchmark::State& state) {
  const wire::Snapshot snapshot = large_snapshot();
  std::size_t size = 0;
  // The size is kept and reported after the loop, which gives the written text a use.
  for (auto _ : state) size = wire::snapshot_text(snapshot).size();
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(SnapshotCompact)->Unit(benchmark::kMicrosecond);

void SnapshotCanonical(benchmark::State& state) {
  // The canonical writer takes an event, so the snapshot is wrapped in one first, outside the
  // timed loop.
  const wire::RemoteEvent event{wire::SnapshotEvent{large_snapshot()}};
  std::size_t size = 0;
  for (auto _ : state) size = wire::canonical_json(event).value().size();
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(SnapshotCanonical)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
