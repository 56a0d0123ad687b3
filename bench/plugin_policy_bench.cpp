// Classifying plugin tools: every tool name of the policy document's name
// lists under its own plugin with empty arguments (what a search does for
// each tool it lists), and a Stripe call whose arguments object has a
// hundred members. The document is parsed once, before the first timing;
// parsing it is shown on its own for comparison.

#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "plugins/policy/policy.hpp"
#include "plugins/policy/policy_document.hpp"

namespace {

namespace policy = vz::plugins::policy;
using vz::core::Json;
using vz::plugins::PluginId;

// The lists that hold whole tool names rather than terms or verbs.
constexpr std::string_view kNameLists[] = {"blockedExact", "accountDestroy", "zoneDelete",  "writeExact",
                                           "trashExact",   "externalWriteExact", "catalogExact", "safeExact",
                                           "safeReadExact", "safeReadTools", "reads",   "mutations", "deletes"};

std::vector<std::pair<PluginId, std::string>> table_names() {
  std::vector<std::pair<PluginId, std::string>> names;
  for (PluginId plugin : PluginId::ALL) {
    for (std::string_view key : kNameLists) {
      for (const std::string& name : policy::Rules::embedded().list(plugin, key)) names.emplace_back(plugin, name);
    }
  }
  return names;
}

void ClassifyEveryTableName(benchmark::State& state) {
  const auto names = table_names();
  const Json none = Json::object();
  for (auto _ : state) {
    for (const auto& [plugin, name] : names) benchmark::DoNotOptimize(policy::classify(plugin, name, none));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
  state.counters["names"] = static_cast<double>(names.size());
}
BENCHMARK(ClassifyEveryTableName)->Unit(benchmark::kMicrosecond);

void ClassifyStripeWithAHundredMembers(benchmark::State& state) {
  Json arguments = Json::object();
  arguments["method"] = "POST";
  arguments["path"] = "/v1/products";
  for (int i = 0; i < 98; ++i) {
    arguments["field_" + std::to_string(i)] = i % 3 == 0 ? Json("value " + std::to_string(i)) : Json(i);
  }
  policy::classify(PluginId::Stripe, "stripe_api_write", arguments);
  for (auto _ : state) benchmark::DoNotOptimize(policy::classify(PluginId::Stripe, "stripe_api_write", arguments));
}
BENCHMARK(ClassifyStripeWithAHundredMembers)->Unit(benchmark::kMicrosecond);

void ParsePolicyDocument(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(policy::data::parse(policy::data::text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * policy::data::text().size()));
}
BENCHMARK(ParsePolicyDocument)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
