// The strict reader against plain nlohmann parsing of the same documents:
// the price of the duplicate, depth and size checks while reading, and of
// reading a record through JsonObjectReader.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "libs/core/json/json.hpp"

namespace {

using vz::core::Json;

// A document shaped like the stored ones: records with a few scalar members,
// nested arrays and text.
std::string make_document(int records) {
  std::string text = "{\"schemaVersion\":1,\"items\":[";
  for (int i = 0; i < records; ++i) {
    if (i > 0) text += ',';
    text += "{\"id\":\"0190c4f2-5a3b-7c1d-8e9f-" + std::to_string(100000000000 + i) +
            "\",\"kind\":\"message\",\"createdAtUnixMs\":1718000000000,\"text\":\"Refactor the parser so that "
            "unknown events are skipped \\u00e9\\n\",\"tokens\":[1,2,3,4,5],\"usage\":{\"input\":1200,\"output\":"
            "345,\"cached\":false}}";
  }
  text += "]}";
  return text;
}

const std::string& document() {
  static const std::string text = make_document(2000);
  return text;
}

void PlainNlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = Json::parse(document());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(PlainNlohmannParse);

void StrictParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = vz::core::parse_json(document());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(StrictParse);

// Parse plus reading every record with the checked reader.
void StrictParseAndRead(benchmark::State& state) {
  for (auto _ : state) {
    auto value = vz::core::parse_json(document());
    std::int64_t sum = 0;
    for (const Json& item : (*value)["items"]) {
      vz::core::JsonObjectReader r(item);
      sum += static_cast<std::int64_t>(r.string("id").size());
      sum += static_cast<std::int64_t>(r.string("kind").size());
      sum += r.integer("createdAtUnixMs");
      sum += static_cast<std::int64_t>(r.string("text").size());
      r.array("tokens");
      r.object("usage");
      if (!r.finish(vz::core::UnknownMembers::Refuse)) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(StrictParseAndRead);

}  // namespace

BENCHMARK_MAIN();
