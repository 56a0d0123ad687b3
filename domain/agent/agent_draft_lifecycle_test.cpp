#include "domain/agent/agent_draft_lifecycle.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::domain {
namespace {

namespace ds = draft_state;

constexpr std::uint64_t kNow = 1'000;
constexpr std::uint64_t kDeadline = 91'000;
constexpr std::string_view kRequest = "123e4567-e89b-12d3-a456-426614174000";

std::string answer(std::string_view agent, std::string_view success = "true",
                   std::string_view description = "Finds leads.") {
  return std::string(R"({"success":)") + std::string(success) +
         R"(,"data":{"draft":{"name":"Scout","description":")" + std::string(description) +
         R"(","systemPrompt":"You scout."},"agent":)" + std::string(agent) + "}}";
}

const std::string kRow = R"({"id":"row-1","name":"Scout","description":null,"systemPrompt":"You scout."})";
const AgentDraft kDraft{"Scout", "Finds leads."};

// A lifecycle driven into one state through the public operations.
using Setup = std::function<void(AgentDraftLifecycle&)>;

void pending(AgentDraftLifecycle& l) { ASSERT_TRUE(l.begin(kRequest, true, "a scout", kNow, kDeadline)); }
void ready_with_row(AgentDraftLifecycle& l) {
  pending(l);
  ASSERT_TRUE(l.complete_hosted(kRequest, answer(kRow), kNow + 1));
}
void ready_without_row(AgentDraftLifecycle& l) {
  pending(l);
  ASSERT_TRUE(l.complete_hosted(kRequest, answer("null"), kNow + 1));
}
void cancelled(AgentDraftLifecycle& l) {
  pending(l);
  ASSERT_TRUE(l.cancel());
}
void expired(AgentDraftLifecycle& l) {
  pending(l);
  l.expire();
}
void accepted(AgentDraftLifecycle& l) {
  ready_with_row(l);
  ASSERT_TRUE(l.accept());
}
void cleanup(AgentDraftLifecycle& l) {
  ready_with_row(l);
  ASSERT_TRUE(l.cancel());
}
void failed(AgentDraftLifecycle& l) {
  pending(l);
  l.hosted_call_failed(DraftFailure::RateLimited, kNow + 1);
}
void discarded(AgentDraftLifecycle& l) {
  ready_without_row(l);
  ASSERT_TRUE(l.cancel());
}

struct TransitionCase {
  std::string name;
  Setup from;
  std::function<std::expected<void, DraftFailure>(AgentDraftLifecycle&)> event;
  std::optional<DraftFailure> failure;
  DraftLifecycleState to;
};

std::expected<void, DraftFailure> begin_again(AgentDraftLifecycle& l) {
  return l.begin("next", false, "x", kNow, kDeadline);
}
std::function<std::expected<void, DraftFailure>(AgentDraftLifecycle&)> complete(std::string body,
                                                                               std::uint64_t now = kNow + 1,
                                                                               std::string_view id = kRequest) {
  return [body = std::move(body), now, id](AgentDraftLifecycle& l) { return l.complete_hosted(id, body, now); };
}
std::expected<void, DraftFailure> cancel(AgentDraftLifecycle& l) { return l.cancel(); }
std::expected<void, DraftFailure> accept(AgentDraftLifecycle& l) {
  auto r = l.accept();
  if (!r) return std::unexpected(r.error());
  return {};
}
std::function<std::expected<void, DraftFailure>(AgentDraftLifecycle&)> service(
    std::function<void(AgentDraftLifecycle&)> move) {
  return [move](AgentDraftLifecycle& l) -> std::expected<void, DraftFailure> {
    move(l);
    return {};
  };
}

const ds::Pending kNext{"next", false, kDeadline};
const ds::CleanupRequired kCleanupCancelled{CleanupReason::Cancelled, "row-1"};

std::vector<TransitionCase> transition_cases() {
  const auto idle = [](AgentDraftLifecycle&) {};
  return {
      {"idle_begin", idle, begin_again, std::nullopt, kNext},
      {"accepted_begin", accepted, begin_again, std::nullopt, kNext},
      {"discarded_begin", discarded, begin_again, std::nullopt, kNext},
      {"cancelled_begin", cancelled, begin_again, std::nullopt, kNext},
      {"expired_begin", expired, begin_again, std::nullopt, kNext},
      {"failed_begin", failed, begin_again, std::nullopt, kNext},
      {"pending_begin_busy", pending, begin_again, DraftFailure::Busy,
       ds::Pending{std::string(kRequest), true, kDeadline}},
      {"ready_begin_busy", ready_without_row, begin_again, DraftFailure::Busy, ds::Ready{std::nullopt, kDraft}},
      {"cleanup_begin", cleanup, begin_again, DraftFailure::CleanupRequired, kCleanupCancelled},
      {"pending_answer_read", pending, complete(answer(kRow)), std::nullopt, ds::Ready{"row-1", kDraft}},
      {"pending_refused_with_row", pending, complete(answer(kRow, "false")), DraftFailure::Malformed,
       ds::CleanupRequired{CleanupReason::InvalidAnswer, "row-1"}},
      {"pending_refused_without_row", pending, complete(answer("null", "false")), DraftFailure::Malformed,
       ds::Failed{DraftFailure::Malformed}},
      {"pending_at_deadline", pending, complete(answer("null"), kDeadline), DraftFailure::DeadlineExceeded,
       ds::Expired{std::string(kRequest), true}},
      {"pending_at_deadline_with_row", pending, complete(answer(kRow), kDeadline), DraftFailure::DeadlineExceeded,
       ds::CleanupRequired{CleanupReason::Expired, "row-1"}},
      {"pending_other_request", pending, complete(answer(kRow), kNow + 1, "other"), DraftFailure::StaleRequest,
       ds::Pending{std::string(kRequest), true, kDeadline}},
      {"pending_cancel", pending, cancel, std::nullopt, ds::Cancelled{std::string(kRequest), true}},
      {"pending_time_ran_out", pending, service([](auto& l) { l.expire(); }), std::nullopt,
       ds::Expired{std::string(kRequest), true}},
      {"pending_call_failed", pending,
       service([](auto& l) { l.hosted_call_failed(DraftFailure::ServiceFailed, kNow + 1); }), std::nullopt,
       ds::Failed{DraftFailure::ServiceFailed}},
      {"pending_call_failed_late", pending,
       service([](auto& l) { l.hosted_call_failed(DraftFailure::ServiceFailed, kDeadline); }), std::nullopt,
       ds::Expired{std::string(kRequest), true}},
      {"cancelled_late_row", cancelled, complete(answer(kRow)), DraftFailure::CleanupRequired, kCleanupCancelled},
      {"cancelled_late_no_row", cancelled, complete(answer("null")), DraftFailure::StaleRequest,
       ds::Cancelled{std::string(kRequest), true}},
      {"cancelled_late_other_request", cancelled, complete(answer(kRow), kNow + 1, "other"),
       DraftFailure::StaleRequest, ds::Cancelled{std::string(kRequest), true}},
      {"expired_late_row", expired, complete(answer(kRow)), DraftFailure::CleanupRequired,
       ds::CleanupRequired{CleanupReason::Expired, "row-1"}},
      {"ready_accept", ready_with_row, accept, std::nullopt, ds::Accepted{"row-1", kDraft}},
      {"ready_cancel_no_row", ready_without_row, cancel, std::nullopt, ds::Discarded{}},
      {"ready_cancel_row", ready_with_row, cancel, std::nullopt, kCleanupCancelled},
      {"ready_abandon_no_row", ready_without_row, service([](auto& l) { l.abandon(); }), std::nullopt,
       ds::Discarded{}},
      {"ready_abandon_row", ready_with_row, service([](auto& l) { l.abandon(); }), std::nullopt,
       ds::CleanupRequired{CleanupReason::Abandoned, "row-1"}},
      {"accepted_abandon_row", accepted, service([](auto& l) { l.abandon(); }), std::nullopt,
       ds::CleanupRequired{CleanupReason::Abandoned, "row-1"}},
      {"cleanup_row_deleted", cleanup, service([](auto& l) { l.row_deleted(); }), std::nullopt, ds::Discarded{}},
      {"cleanup_accept", cleanup, accept, DraftFailure::CleanupRequired, kCleanupCancelled},
      {"idle_accept", idle, accept, DraftFailure::NotActive, ds::Idle{}},
      {"idle_cancel", idle, cancel, DraftFailure::NotActive, ds::Idle{}},
      {"accepted_answer_stale", accepted, complete(answer(kRow)), DraftFailure::StaleRequest,
       ds::Accepted{"row-1", kDraft}},
  };
}

void PrintTo(const TransitionCase& c, std::ostream* out) { *out << c.name; }

class LifecycleTransitionTest : public testing::TestWithParam<TransitionCase> {};

bool operator==(const ds::Pending& a, const ds::Pending& b) {
  return a.request_id == b.request_id && a.hosted == b.hosted && a.deadline_ms == b.deadline_ms;
}
bool operator==(const ds::Ready& a, const ds::Ready& b) { return a.row_id == b.row_id && a.draft == b.draft; }
bool operator==(const ds::Accepted& a, const ds::Accepted& b) { return a.row_id == b.row_id && a.draft == b.draft; }
bool operator==(const ds::CleanupRequired& a, const ds::CleanupRequired& b) {
  return a.reason == b.reason && a.row_id == b.row_id;
}
bool operator==(const ds::Cancelled& a, const ds::Cancelled& b) {
  return a.request_id == b.request_id && a.hosted == b.hosted;
}
bool operator==(const ds::Expired& a, const ds::Expired& b) {
  return a.request_id == b.request_id && a.hosted == b.hosted;
}
bool operator==(const ds::Failed& a, const ds::Failed& b) { return a.failure == b.failure; }
bool operator==(ds::Idle, ds::Idle) { return true; }
bool operator==(ds::Discarded, ds::Discarded) { return true; }

bool same_state(const DraftLifecycleState& a, const DraftLifecycleState& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& left) { return left == std::get<std::decay_t<decltype(left)>>(b); }, a);
}

TEST_P(LifecycleTransitionTest, MovesAsTheTableSays) {
  const TransitionCase& c = GetParam();
  AgentDraftLifecycle lifecycle;
  c.from(lifecycle);
  const auto result = c.event(lifecycle);
  if (c.failure) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *c.failure);
  } else {
    EXPECT_TRUE(result.has_value()) << static_cast<int>(result.error());
  }
  EXPECT_TRUE(same_state(lifecycle.state(), c.to)) << "state index " << lifecycle.state().index();
}

INSTANTIATE_TEST_SUITE_P(Table, LifecycleTransitionTest, testing::ValuesIn(transition_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(LifecycleBegin, RefusesOutOfBoundsArgumentsWithoutStarting) {
  struct Case {
    std::string request_id;
    std::string seed;
    std::uint64_t now;
  };
  // Ids with "." or ":" are refused like any id the opaque-id rule refuses:
  // a draft started under one could never be accepted or abandoned.
  const std::vector<Case> cases{
      {"a.b", "seed", kNow},        {"a:b", "seed", kNow},       {"a/b", "seed", kNow},
      {"", "seed", kNow},           {std::string(129, 'a'), "seed", kNow},
      {"id", "   \t\n ", kNow},     {"id", std::string(8'193, 's'), kNow},
      {"id", "seed", kDeadline},
  };
  for (const Case& c : cases) {
    AgentDraftLifecycle lifecycle;
    EXPECT_EQ(lifecycle.begin(c.request_id, true, c.seed, c.now, kDeadline).error(), DraftFailure::InvalidRequest)
        << c.request_id << " / " << c.seed.size();
    EXPECT_TRUE(std::holds_alternative<ds::Idle>(lifecycle.state()));
  }
  AgentDraftLifecycle lifecycle;
  EXPECT_TRUE(lifecycle.begin("id", true, "  " + std::string(8'192, 's') + "\r\n", kNow, kDeadline));
}

TEST(LifecycleAnswer, ReadsTheBriefAndRefusesBadShapes) {
  struct Case {
    std::string name;
    std::string body;
    std::expected<AgentDraft, DraftFailure> result;
    bool records_row = false;  // the refused answer still names a valid row
  };
  const std::string draft_only = R"({"name":"Scout","description":"d","systemPrompt":"p"})";
  const std::vector<Case> cases{
      {"blank_description", answer("null", "true", " "), AgentDraft{"Scout", "You scout."}},
      {"third_top_key", R"({"success":true,"data":{"draft":)" + draft_only + R"(,"agent":null},"x":1})",
       std::unexpected(DraftFailure::UnexpectedShape)},
      {"success_string", answer("null", "\"true\""), std::unexpected(DraftFailure::Malformed)},
      {"agent_id_dot", answer(R"({"id":"row.1","name":"n","description":"d","systemPrompt":"p"})"),
       std::unexpected(DraftFailure::UnexpectedShape)},
      {"agent_missing_key", answer(R"({"id":"row-1","name":"n","systemPrompt":"p"})"),
       std::unexpected(DraftFailure::UnexpectedShape), true},
      {"agent_description_number", answer(R"({"id":"row-1","name":"n","description":1,"systemPrompt":"p"})"),
       std::unexpected(DraftFailure::UnexpectedShape), true},
      {"draft_extra_key", R"({"success":true,"data":{"draft":{"name":"n","description":"d","systemPrompt":"p","x":"y"},"agent":null}})",
       std::unexpected(DraftFailure::UnexpectedShape)},
      {"data_not_object", R"({"success":true,"data":[]})", std::unexpected(DraftFailure::UnexpectedShape)},
      {"prose_around", "Sure! " + answer("null") + " Done.", kDraft},
  };
  for (const Case& c : cases) {
    AgentDraftLifecycle lifecycle;
    pending(lifecycle);
    const auto read = lifecycle.complete_hosted(kRequest, c.body, kNow + 1);
    if (c.result) {
      ASSERT_TRUE(read.has_value()) << c.name;
      EXPECT_EQ(std::get<ds::Ready>(lifecycle.state()).draft, *c.result) << c.name;
    } else {
      EXPECT_EQ(read.error(), c.result.error()) << c.name;
      if (c.records_row) {
        EXPECT_TRUE(same_state(lifecycle.state(), ds::CleanupRequired{CleanupReason::InvalidAnswer, "row-1"}))
            << c.name;
      } else {
        // A refused answer that names no valid row leaves nothing to delete.
        EXPECT_TRUE(std::holds_alternative<ds::Failed>(lifecycle.state())) << c.name;
      }
    }
  }
}

TEST(LifecycleAnswer, BothBlankIsMalformed) {
  AgentDraftLifecycle lifecycle;
  pending(lifecycle);
  const std::string body =
      R"({"success":true,"data":{"draft":{"name":"n","description":"  ","systemPrompt":"\n"},"agent":null}})";
  EXPECT_EQ(lifecycle.complete_hosted(kRequest, body, kNow + 1).error(), DraftFailure::Malformed);
}

TEST(LifecycleAnswer, AnUnhostedRequestTakesNoHostedAnswer) {
  AgentDraftLifecycle lifecycle;
  ASSERT_TRUE(lifecycle.begin("local", false, "seed", kNow, kDeadline));
  EXPECT_EQ(lifecycle.complete_hosted("local", answer(kRow), kNow + 1).error(), DraftFailure::StaleRequest);
  EXPECT_TRUE(std::holds_alternative<ds::Pending>(lifecycle.state()));
}

TEST(LifecycleAccept, HandsBackTheDraftAndKeepsTheRow) {
  AgentDraftLifecycle lifecycle;
  ready_with_row(lifecycle);
  const auto accepted = lifecycle.accept();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->draft, kDraft);
  EXPECT_EQ(accepted->row_id, "row-1");
  EXPECT_EQ(lifecycle.accept().error(), DraftFailure::NotActive);
}

}  // namespace
}  // namespace vz::domain
