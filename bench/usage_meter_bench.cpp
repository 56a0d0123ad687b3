// The plan-usage meter hub with 512 agent panes registered.
//
// ApplyRepeated: a pane's status line that says what the last one said,
// within the minute: the de-duplicated path (aim: under 5 µs).
// ApplyChanged: a status line whose five-hour window moved, for a pane
// among 512, updating its account (aim: under 20 µs).
// PollerWakes: 100 readings a second, each a change, for 60 s on a manual
// clock; the counter `wakes_per_second` is how often a poller is woken
// (aim: at most 1).
// StreamLimitsOrdinary / StreamLimitsMatching: one chat output line through
// the plan-limit reader: an ordinary Claude Code assistant line (the
// substring pre-filter, aim: under 100 ns) and a rate_limit_event line
// (aim: under 10 µs).
// IngestOrdinaryLines: 10,000 ordinary output lines through the hub's chat
// feed, as a chat producing 10,000 lines a second hands them; the time per
// iteration over one second is the share of one core (aim: under 1 %).

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

#include "agents/usage/meter/stream_limits.hpp"
#include "agents/usage/meter/usage_meter_hub.hpp"
#include "libs/core/async/blocking_pool.hpp"

namespace {

using namespace std::chrono_literals;
using vz::agents::meter::UsageMeterHub;
namespace domain = vz::domain;

struct Meter {
  boost::asio::io_context io;
  vz::core::BlockingPool blocking{1};
  std::shared_ptr<vz::core::ManualClock> clock = std::make_shared<vz::core::ManualClock>(1'760'000'000'000);
  std::shared_ptr<UsageMeterHub> hub;
  std::vector<vz::core::Uuid> panes;

  Meter() {
    hub = UsageMeterHub::create({.executor = io.get_executor(),
                                 .clock = clock,
                                 .blocking = blocking,
                                 .persistence = std::nullopt,
                                 .claude_home = "/nonexistent/claude",
                                 .codex_home = "/nonexistent/codex",
                                 .codex_pull = {},
                                 .claude_accounts = nullptr,
                                 .display = nullptr});
    for (std::size_t i = 0; i < vz::agents::meter::kMaxMeterPanes; ++i) {
      panes.push_back(vz::core::Uuid::v4());
      hub->register_pane(panes.back(), domain::AgentEngine::ClaudeCode, vz::core::Uuid::v4(), std::nullopt);
    }
  }
  // Runs the delayed publications that are due.
  void pass(std::chrono::milliseconds by) {
    clock->advance(by);
    io.poll();
    io.restart();
  }
};

domain::ProviderReading reading(double used) {
  domain::UsageWindow window;
  window.kind = domain::UsageWindowKind::FiveHour;
  window.used_percent = used;
  window.resets_at = 1'760'010'000'000;
  window.window_minutes = 300;
  domain::UsageLimits limits;
  limits.windows = {window, window};
  limits.windows[1].kind = domain::UsageWindowKind::Weekly;
  domain::ProviderReading out;
  out.limits = domain::LimitEvidence{limits};
  domain::UsageContext context;
  context.used_percent = 21;
  context.window_tokens = 200'000;
  out.context = context;
  domain::UsageSession session;
  session.cost_usd = 0.42;
  session.model = "Opus 4.1";
  out.session = session;
  return out;
}

void ApplyRepeated(benchmark::State& state) {
  Meter meter;
  const domain::ProviderReading same = reading(40);
  meter.hub->apply(same, meter.panes[100], domain::UsageSource::StatusLine);
  for (auto _ : state) meter.hub->apply(same, meter.panes[100], domain::UsageSource::StatusLine);
}
BENCHMARK(ApplyRepeated);

void ApplyChanged(benchmark::State& state) {
  Meter meter;
  std::vector<domain::ProviderReading> readings;
  for (int i = 0; i < 64; ++i) readings.push_back(reading(i));
  std::size_t n = 0;
  for (auto _ : state) {
    // Each pane's next reading differs from its last one.
    const std::size_t visit = n / meter.panes.size();
    meter.hub->apply(readings[(n + visit) % readings.size()], meter.panes[n % meter.panes.size()],
                     domain::UsageSource::StatusLine);
    ++n;
  }
}
BENCHMARK(ApplyChanged);

void PollerWakes(benchmark::State& state) {
  double wakes = 0;
  for (auto _ : state) {
    Meter meter;
    const std::uint64_t start = meter.hub->snapshot().revision;
    for (int i = 0; i < 6'000; ++i) {
      meter.hub->apply(reading(i % 100), meter.panes[i % meter.panes.size()], domain::UsageSource::StatusLine);
      meter.pass(10ms);
    }
    wakes = static_cast<double>(meter.hub->snapshot().revision - start) / 60.0;
  }
  state.counters["wakes_per_second"] = wakes;
}
BENCHMARK(PollerWakes)->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr std::string_view kOrdinaryLine =
    R"({"type":"assistant","message":{"id":"msg_01XyZ","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
    R"("content":[{"type":"text","text":"I will read the parser, then change the loop so that it stops at the cap and )"
    R"(reports what it skipped."}],"stop_reason":null,"usage":{"input_tokens":4,"output_tokens":120}},)"
    R"("session_id":"0f5d7a8e-2b0c-4a57-9c8e-6d4f1b2a3c4d"})";
constexpr std::string_view kLimitLine =
    R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":1760018400,)"
    R"("rateLimitType":"five_hour"},"uuid":"3a1f0c2e-9d8b-4e7a-8c6d-5b4a3f2e1d0c",)"
    R"("session_id":"0f5d7a8e-2b0c-4a57-9c8e-6d4f1b2a3c4d"})";

void StreamLimitsOrdinary(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vz::agents::meter::conversations::stream_limits(domain::AgentEngine::ClaudeCode, kOrdinaryLine, 0));
  }
}
BENCHMARK(StreamLimitsOrdinary);

void StreamLimitsMatching(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vz::agents::meter::conversations::stream_limits(domain::AgentEngine::ClaudeCode, kLimitLine, 0));
  }
}
BENCHMARK(StreamLimitsMatching);

void IngestOrdinaryLines(benchmark::State& state) {
  Meter meter;
  vz::agents::meter::UsageSubject subject;
  subject.account = domain::UsageAccountKey::managed(domain::AgentEngine::ClaudeCode, vz::core::Uuid::v4());
  for (auto _ : state) {
    for (int i = 0; i < 10'000; ++i) meter.hub->ingest_stream_frame(subject, kOrdinaryLine);
  }
}
BENCHMARK(IngestOrdinaryLines)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
