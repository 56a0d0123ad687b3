// The Agent briefing at its worst.
//
// ComposeFullBriefing/<memory entries>: one briefing with 512 skills, 64
// plugins, 64 teammates and 64 places, every section cut at its bound (aim:
// under 5 ms). With 10 entries of 400 characters the memory fills its
// section (and the builder notes theirs); with 600 the memory file is near
// its 256 KiB limit and is fitted newest first, its whole text still
// counted for the header.
// GraphemeCountOfBriefing: counting the clusters of the finished briefing
// once, the unit of work the composition repeats for every section and
// ledger entry; compare with ComposeFullBriefing for segmentation's share.

#include <benchmark/benchmark.h>

#include <string>

#include "agents/mind/agent_briefing.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/uuid.hpp"

namespace {

using namespace vz;

struct Inputs {
  domain::AgentProfile profile;
  agents::AgentMindSnapshot snapshot;
  agents::AgentBriefingLocations locations = agents::AgentBriefingLocations::standard(64);
  agents::AgentBriefingCapabilities capabilities;
};

std::string ledger(std::size_t entries, std::size_t each) {
  std::string text;
  for (std::size_t i = 0; i < entries; ++i) {
    if (i > 0) text += "\n\u00a7\n";
    text += "Entry " + std::to_string(i) + ": ";
    for (std::size_t k = text.size() % 7; k < each; ++k) text += (k % 11 == 0) ? ' ' : static_cast<char>('a' + k % 26);
  }
  return text;
}

Inputs full_inputs(std::size_t memory_entries) {
  Inputs in;
  const auto id = core::Uuid::v4();
  in.profile = *domain::AgentProfile::create(id, "Release Scribe", domain::AgentEngine::ClaudeCode,
                                             std::string(3'900, 'b'), 1);
  in.snapshot.agent_id = id;
  in.snapshot.memory = ledger(memory_entries, 400);
  in.snapshot.user = ledger(memory_entries < 100 ? 8 : 100, 300);
  for (int i = 0; i < 512; ++i) {
    domain::LearnedSkill skill;
    skill.id = "skill-" + std::to_string(i);
    skill.name = "Skill number " + std::to_string(i);
    skill.description = "Does the careful thing number " + std::to_string(i) + " when the work asks for it.";
    in.snapshot.skills.push_back(std::move(skill));
  }
  for (int i = 0; i < 64; ++i) {
    in.capabilities.teammates.push_back("Teammate " + std::to_string(i));
    in.capabilities.plugins.push_back({"plugin-" + std::to_string(i), "Plugin " + std::to_string(i), {"read", "write"}});
  }
  in.capabilities.memory_tools = in.capabilities.skill_tools = true;
  in.capabilities.schedule_tool = in.capabilities.teammate_tools = true;
  return in;
}

void ComposeFullBriefing(benchmark::State& state) {
  const Inputs in = full_inputs(static_cast<std::size_t>(state.range(0)));
  std::size_t clusters = 0;
  for (auto _ : state) {
    auto briefing = agents::compose_agent_briefing(in.profile, in.snapshot, in.locations, in.capabilities);
    if (!briefing) {
      state.SkipWithError("the briefing was refused");
      return;
    }
    clusters = briefing->size();
    benchmark::DoNotOptimize(briefing);
  }
  state.counters["bytes"] = static_cast<double>(clusters);
}
BENCHMARK(ComposeFullBriefing)->Arg(10)->Arg(600)->Unit(benchmark::kMillisecond);

void GraphemeCountOfBriefing(benchmark::State& state) {
  const Inputs in = full_inputs(10);
  const std::string briefing =
      *agents::compose_agent_briefing(in.profile, in.snapshot, in.locations, in.capabilities);
  for (auto _ : state) benchmark::DoNotOptimize(core::grapheme_count(briefing));
  state.counters["clusters"] = static_cast<double>(core::grapheme_count(briefing));
}
BENCHMARK(GraphemeCountOfBriefing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
