#include "domain/usage/codex_usage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/json_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::domain {
namespace {

using vz::testing::json;

std::string codex_usage_fixture(std::string_view name) {
  std::string text = vz::testing::read_file(vz::testing::fixture_path(std::string("codex_usage/") + std::string(name)));
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

UsageWindow window(UsageWindowKind kind, std::optional<double> used, std::optional<std::int64_t> resets,
                   std::uint32_t minutes, bool exhausted = false) {
  return UsageWindow{kind, used, resets, minutes, exhausted};
}

TEST(CodexLimits, WindowsFromTheRateLimitObject) {
  constexpr std::int64_t now = 1'758'362'421'377;
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::vector<UsageWindow>> windows;
  };
  const Case cases[] = {
      {"both windows", R"({"primary":{"used_percent":42.5,"window_minutes":300},"secondary":{"used_percent":10}})",
       std::vector{window(UsageWindowKind::FiveHour, 42.5, std::nullopt, 300),
                   window(UsageWindowKind::Weekly, 10.0, std::nullopt, 10'080)}},
      {"301 minutes", R"({"primary":{"used_percent":1,"window_minutes":301}})",
       std::vector{window(UsageWindowKind::FiveHour, 1.0, std::nullopt, 301)}},
      {"302 minutes", R"({"primary":{"used_percent":1,"window_minutes":302}})",
       std::vector{window(UsageWindowKind::Other, 1.0, std::nullopt, 302)}},
      {"10081 minutes", R"({"secondary":{"used_percent":1,"windowMinutes":10081}})",
       std::vector{window(UsageWindowKind::Weekly, 1.0, std::nullopt, 10'081)}},
      {"0 minutes falls back", R"({"primary":{"used_percent":1,"window_minutes":0}})",
       std::vector{window(UsageWindowKind::FiveHour, 1.0, std::nullopt, 300)}},
      {"too many minutes falls back", R"({"secondary":{"used_percent":1,"windowDurationMins":1000001}})",
       std::vector{window(UsageWindowKind::Weekly, 1.0, std::nullopt, 10'080)}},
      {"snake spelling wins even when wrong",
       R"({"primary":{"used_percent":"7","usedPercent":7,"resets_at":1758366021}})",
       std::vector{window(UsageWindowKind::FiveHour, std::nullopt, 1'758'366'021'000, 300)}},
      {"used above 100", R"({"primary":{"used_percent":130}})",
       std::vector{window(UsageWindowKind::FiveHour, 100.0, std::nullopt, 300, true)}},
      {"used below 0", R"({"primary":{"used_percent":-5}})",
       std::vector{window(UsageWindowKind::FiveHour, 0.0, std::nullopt, 300)}},
      {"used as text", R"({"primary":{"used_percent":"50"}})", std::nullopt},
      {"relative reset", R"({"primary":{"resets_in_seconds":3600}})",
       std::vector{window(UsageWindowKind::FiveHour, std::nullopt, now + 3'600'000, 300)}},
      {"fractional minutes cut", R"({"primary":{"used_percent":2,"window_minutes":300.9}})",
       std::vector{window(UsageWindowKind::FiveHour, 2.0, std::nullopt, 300)}},
      {"empty window object", R"({"primary":{},"secondary":{"used_percent":3}})",
       std::vector{window(UsageWindowKind::Weekly, 3.0, std::nullopt, 10'080)}},
      {"other names ignored", R"({"tertiary":{"used_percent":3}})", std::nullopt},
      {"only plan and credits", R"({"plan_type":"pro","credits":{"has_credits":true}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto limits = codex_limits(json(c.text), now);
    EXPECT_EQ(limits ? std::optional(limits->windows) : std::nullopt, c.windows) << c.name;
  }
  // A relative reset without a time now says nothing; with no used share the
  // window is dropped.
  EXPECT_FALSE(codex_limits(json(R"({"primary":{"resets_in_seconds":3600}})"), std::nullopt).has_value());
}

TEST(CodexLimits, ReachedMarkerPicksTheFullestWindow) {
  struct Case {
    const char* marker;
    const char* primary_used;
    const char* secondary_used;
    bool primary_exhausted;
    bool secondary_exhausted;
  };
  const Case cases[] = {
      {"null", "80", "20", false, false}, {"\"primary\"", "80", "20", true, false},
      {"false", "20", "80", false, true}, {"\"\"", "50", "50", false, true},  // a tie goes to the later window
      {"1", "100", "99", true, false},                                        // already exhausted: nothing more
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"primary":{"used_percent":)") + c.primary_used +
                             R"(},"secondary":{"used_percent":)" + c.secondary_used +
                             R"(},"rate_limit_reached_type":)" + c.marker + "}";
    auto limits = codex_limits(json(text), std::nullopt);
    ASSERT_TRUE(limits.has_value()) << text;
    EXPECT_EQ(limits->windows[0].exhausted, c.primary_exhausted) << text;
    EXPECT_EQ(limits->windows[1].exhausted, c.secondary_exhausted) << text;
  }
  auto single = codex_limits(json(R"({"secondary":{"resets_at":1758366021},"rateLimitReachedType":"x"})"), 0);
  ASSERT_TRUE(single.has_value());
  EXPECT_TRUE(single->windows[0].exhausted);
}

TEST(CodexLimits, PlanAndCredits) {
  struct Case {
    const char* credits;
    std::optional<UsageCredits> expected;
  };
  const Case cases[] = {
      {R"({"balance":12.5,"has_credits":true})", UsageCredits{true, false, "12.5"}},
      {R"({"balance":100.0,"hasCredits":false,"unlimited":true})", UsageCredits{false, true, "100.0"}},
      {R"({"balance":40,"has_credits":true,"unlimited":"yes"})", UsageCredits{true, false, "40"}},
      {R"({"balance":"  $5.00 ","has_credits":true})", UsageCredits{true, false, "$5.00"}},
      {R"({"balance":[1],"has_credits":true})", UsageCredits{true, false, std::nullopt}},
      {R"({"balance":12.5,"has_credits":"true"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(7)", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string(R"({"primary":{"used_percent":1},"planType":" Pro\u0007 ","credits":)") + c.credits + "}";
    auto limits = codex_limits(json(text), std::nullopt);
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->plan, "Pro");
    EXPECT_EQ(limits->credits, c.expected) << c.credits;
  }
}

TEST(CodexAppServer, RateLimitUpdateBecomesEvidence) {
  constexpr std::int64_t now = 1'700'000'000'000;
  auto limits = parse_codex_app_server_limits(
      json(R"({"rateLimits":{"primary":{"usedPercent":12,"windowDurationMins":300,"resetsAt":1700003600},)"
           R"("secondary":null,"planType":"pro"}})"),
      now);
  ASSERT_TRUE(limits.has_value());
  ASSERT_TRUE(std::holds_alternative<UsageLimits>(limits->value));
  const auto& read = std::get<UsageLimits>(limits->value);
  EXPECT_EQ(read.windows, std::vector{window(UsageWindowKind::FiveHour, 12.0, 1'700'003'600'000, 300)});
  EXPECT_EQ(read.plan, "pro");

  auto none =
      parse_codex_app_server_limits(json(R"({"rateLimits":{"planType":"pro","credits":{"hasCredits":true}}})"), now);
  EXPECT_EQ(none, LimitEvidence{LimitEvidence::NoPlanLimits{}});
  EXPECT_FALSE(parse_codex_app_server_limits(json(R"({"rateLimits":null})"), now).has_value());
  EXPECT_FALSE(parse_codex_app_server_limits(json(R"({"other":1})"), now).has_value());
  EXPECT_FALSE(parse_codex_app_server_limits(json(R"({})"), now).has_value());
  EXPECT_FALSE(parse_codex_app_server_limits(json(R"([])"), now).has_value());
}

TEST(CodexRolloutTail, NewestModelAndOlderTokenCount) {
  auto reading = parse_codex_rollout_tail(codex_usage_fixture("rollout-model-after-count.jsonl"), false);
  ASSERT_TRUE(reading.has_value());
  constexpr std::int64_t at = 1'758'362'421'377;
  EXPECT_EQ(reading->observed_at, at);
  EXPECT_EQ(reading->context, (UsageContext{50.0, 142'000, 272'000}));
  EXPECT_EQ(reading->session, (UsageSession{156'550, std::nullopt, false, "gpt-5.1-codex"}));
  EXPECT_FALSE(reading->provider_session_id.has_value());
  EXPECT_FALSE(reading->token_info_null);
  ASSERT_TRUE(std::holds_alternative<UsageLimits>(reading->limits.value));
  // Relative resets count from the event's own time stamp.
  EXPECT_EQ(std::get<UsageLimits>(reading->limits.value).windows,
            (std::vector{window(UsageWindowKind::FiveHour, 42.5, at + 3'600'000, 300),
                         window(UsageWindowKind::Weekly, 10.0, at + 86'400'000, 10'080)}));
}

TEST(CodexRolloutTail, NullTokenInformation) {
  auto reading = parse_codex_rollout_tail(codex_usage_fixture("rollout-info-null.jsonl"), false);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->observed_at, 1'758'442'502'002);
  EXPECT_FALSE(reading->context.has_value());
  EXPECT_TRUE(reading->token_info_null);
  EXPECT_EQ(reading->limits, LimitEvidence{LimitEvidence::Unknown{}});
  EXPECT_EQ(reading->session, (UsageSession{std::nullopt, std::nullopt, false, "gpt-5"}));
}

TEST(CodexRolloutTail, ReachedLimitSmallWindowAndCrlfLines) {
  auto reading = parse_codex_rollout_tail(codex_usage_fixture("rollout-reached-crlf.jsonl"), false);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->observed_at, 1'758'739'530'000);
  EXPECT_EQ(reading->context, (UsageContext{100.0, 8'000, 10'000}));
  EXPECT_EQ(reading->session, (UsageSession{10'000, std::nullopt, false, "gpt-5-codex"}));
  ASSERT_TRUE(std::holds_alternative<UsageLimits>(reading->limits.value));
  EXPECT_EQ(std::get<UsageLimits>(reading->limits.value),
            (UsageLimits{"plus",
                         {window(UsageWindowKind::FiveHour, 97.5, std::nullopt, 300),
                          window(UsageWindowKind::Weekly, 97.5, 1'759'190'400'000, 10'080, true)},
                         UsageCredits{true, false, "100.0"}}));
}

TEST(CodexRolloutTail, CutFirstLineAndEmptyTails) {
  const std::string cut = codex_usage_fixture("rollout-cut-mid-line.jsonl");
  auto whole = parse_codex_rollout_tail(cut, false);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->observed_at, 1'758'542'400'000);
  EXPECT_FALSE(parse_codex_rollout_tail(cut, true).has_value());
  EXPECT_FALSE(parse_codex_rollout_tail(codex_usage_fixture("rollout-no-token-count.jsonl"), false).has_value());
  EXPECT_FALSE(parse_codex_rollout_tail("", false).has_value());
  EXPECT_FALSE(parse_codex_rollout_tail("", true).has_value());
  EXPECT_FALSE(parse_codex_rollout_tail("{\"type\":\"event_msg\"", true).has_value());
}

TEST(CodexRolloutTail, TokenCountEdgeCases) {
  auto line = [](std::string info, std::string extra = "") {
    return R"({"timestamp":1758362421,"type":"event_msg","payload":{"type":"token_count","info":)" + info + extra +
           "}}\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<UsageContext> context;
    LimitEvidence limits;
  };
  const Case cases[] = {
      {"empty info", line("{}"), std::nullopt, LimitEvidence{LimitEvidence::NoPlanLimits{}}},
      {"last below baseline", line(R"({"last_token_usage":{"total_tokens":12000},"model_context_window":272000})"),
       UsageContext{0.0, 12'000, 272'000}, LimitEvidence{LimitEvidence::NoPlanLimits{}}},
      {"window zero", line(R"({"last_token_usage":{"total_tokens":500},"model_context_window":0})"),
       UsageContext{std::nullopt, 500, std::nullopt}, LimitEvidence{LimitEvidence::NoPlanLimits{}}},
      {"negative count", line(R"({"last_token_usage":{"total_tokens":-1},"model_context_window":9})"), std::nullopt,
       LimitEvidence{LimitEvidence::NoPlanLimits{}}},
      {"count as text", line(R"({"last_token_usage":{"total_tokens":"12"}})"), std::nullopt,
       LimitEvidence{LimitEvidence::NoPlanLimits{}}},
      {"info as text, empty rate limits", line(R"("none")", R"(,"rate_limits":{})"), std::nullopt,
       LimitEvidence{LimitEvidence::NoPlanLimits{}}},
      {"no info", line("null", R"(,"rate_limits":"soon")"), std::nullopt, LimitEvidence{LimitEvidence::Unknown{}}},
  };
  for (const auto& c : cases) {
    auto reading = parse_codex_rollout_tail(c.text, false);
    ASSERT_TRUE(reading.has_value()) << c.name;
    EXPECT_EQ(reading->context, c.context) << c.name;
    EXPECT_EQ(reading->limits, c.limits) << c.name;
    EXPECT_EQ(reading->observed_at, 1'758'362'421'000) << c.name;
  }
}

TEST(CodexInfo, TypedTokenInformation) {
  auto info = read_codex_info(json(R"({"total_token_usage":{"input_tokens":10,"cached_input_tokens":4,)"
                                   R"("output_tokens":3,"reasoning_output_tokens":1,"total_tokens":13},)"
                                   R"("last_token_usage":null,"model_context_window":272000})"));
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->total_token_usage, (CodexUsage{10, 4, std::nullopt, 3, 1}));
  EXPECT_FALSE((*info)->last_token_usage.has_value());

  auto null_info = read_codex_info(json("null"));
  ASSERT_TRUE(null_info.has_value());
  EXPECT_FALSE(null_info->has_value());
  EXPECT_TRUE(read_codex_info(json(R"([null,{"output_tokens":2}])")).has_value());
  EXPECT_FALSE(read_codex_info(json(R"([null])")).has_value());
  EXPECT_FALSE(read_codex_info(json(R"({"total_token_usage":{"input_tokens":-1}})")).has_value());
  EXPECT_FALSE(core::parse_json(R"({"total_token_usage":{},"total_token_usage":{}})").has_value());
}

}  // namespace
}  // namespace vz::domain
