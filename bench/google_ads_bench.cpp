// The two pure steps of a Google Ads call on their largest inputs: putting
// the row limit on a 4,000-byte query full of quoted strings, and reading
// the spend context out of a one-row budget answer.

#include <benchmark/benchmark.h>

#include "plugins/google_ads/google_ads.hpp"
#include "plugins/google_ads/spend_guard.hpp"

namespace {

namespace ads = vz::plugins::google_ads;
using vz::core::Json;

// "SELECT campaign.id FROM campaign WHERE campaign.name IN ('limit \'1\'',
// "it's", ...) LIMIT 1000", just under 4,000 bytes.
std::string quoted_query() {
  std::string query = "SELECT campaign.id FROM campaign WHERE campaign.name IN (";
  const std::string_view items[] = {R"('limit \'1\'', )", R"("it's LIMIT 5", )", R"('a "b" c', )"};
  for (std::size_t i = 0; query.size() < ads::kQueryLimit - 40; ++i) query += items[i % 3];
  query += "'x') LIMIT 1000";
  return query;
}

void BM_LimitedQueryQuoted4000(benchmark::State& state) {
  const std::string query = quoted_query();
  for (auto _ : state) {
    auto limited = ads::limited_query(query, ads::kSearchRows);
    benchmark::DoNotOptimize(limited);
    if (!limited) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * query.size()));
}
BENCHMARK(BM_LimitedQueryQuoted4000)->Unit(benchmark::kMicrosecond);

void BM_ParseSpendContextOneRow(benchmark::State& state) {
  const std::string budget = "customers/1234567890/campaignBudgets/555";
  const Json arguments{{"customer_id", "123-456-7890"}, {"budget_resource_name", budget}, {"amount_micros", 9'000'000}};
  const Json answer = Json::parse(R"({"results":[{"customer":{"resourceName":"customers/1234567890",
    "id":"1234567890","currencyCode":"EUR"},"campaignBudget":{"resourceName":"customers/1234567890/campaignBudgets/555",
    "amountMicros":"5000000","period":"DAILY","explicitlyShared":true,"referenceCount":"3"}}],
    "fieldMask":"customer.id,customer.currencyCode,campaignBudget.resourceName,campaignBudget.amountMicros"})");
  for (auto _ : state) {
    auto context = ads::parse_spend_context("googleads_update_budget", arguments, answer);
    benchmark::DoNotOptimize(context);
    if (!context) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_ParseSpendContextOneRow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
