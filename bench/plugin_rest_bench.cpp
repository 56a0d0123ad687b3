// The checks of the built-in plugin adapters on their largest inputs:
// validating an argument object of 256 KiB at the 4,096-value bound (the
// size count, the bounded walk and the schema check), and building the
// Shopify draft-order variables.

#include <benchmark/benchmark.h>

#include "plugins/rest/rest_tools.hpp"
#include "plugins/rest/shopify.hpp"
#include "plugins/rest/tool_arguments.hpp"

namespace {

namespace rest = vz::plugins::rest;
using vz::core::Json;

// 4,095 members (4,096 values with the top object) whose compact text is
// just under 256 KiB.
Json largest_arguments() {
  Json arguments = Json::object();
  for (std::size_t i = 0; i < rest::kArgumentValueBudget - 1; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%04zu", i);
    arguments[key] = std::string(53, 'v');
  }
  return arguments;
}

void BM_ValidateArguments256KiB(benchmark::State& state) {
  const Json arguments = largest_arguments();
  const std::size_t size = vz::core::write_json(arguments).size();
  if (size > rest::kArgumentsTextLimit || size + 2'000 < rest::kArgumentsTextLimit) {
    state.SkipWithError("the arguments are not at the size bound");
    return;
  }
  // A schema that reads every member: properties for none of them, extras allowed.
  const vz::plugins::Tool tool{.name = "bench",
                               .description = "",
                               .input_schema = Json{{"type", "object"},
                                                    {"properties", {{"title", {{"type", "string"}}}}},
                                                    {"required", Json::array()}}};
  for (auto _ : state) {
    auto valid = rest::validate_arguments(tool, arguments);
    benchmark::DoNotOptimize(valid);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ValidateArguments256KiB)->Unit(benchmark::kMicrosecond);

void BM_ShopVariablesDraftOrder(benchmark::State& state) {
  const Json arguments{{"variantId", "gid://shopify/ProductVariant/44812345678901"}, {"quantity", 3}};
  for (auto _ : state) {
    auto variables = rest::shop_variables("shopify_create_draft_order", arguments, 1'767'225'600'250);
    benchmark::DoNotOptimize(variables);
  }
}
BENCHMARK(BM_ShopVariablesDraftOrder)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
