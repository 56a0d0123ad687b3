/*
 * Drives the command bodies against a real drafting service with scripted hosted answers and a
 * clock moved by hand. The fixture signs in and builds the service, and small helpers build valid
 * requests and run a body to its end. The tests cover refusals before any traffic, the path from
 * draft to a repeated acceptance, the simpler commands, a sign-out during a draft, and a service
 * without sign-in. They check the state left inside the service as well as the reply.
 */
#include "agents/commands/agent_drafting_commands.hpp"

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "agents/commands/agent_drafting_test_fixture.hpp"
#include "tests/support/error_of.hpp"

namespace vz::agent_commands::testing {
namespace {

using namespace std::chrono_literals;
using account::testing::eventually;
using account::testing::wait_for;
using domain::AgentEngine;
using vz::testing::error_of;
namespace ds = domain::draft_state;

// Fixed ids let the tests compare whole JSON texts and reuse the same request across commands.
const core::Uuid kRequest = *core::Uuid::parse("0b3c2a6e-4f1d-4c3e-9a51-2f6b1c7d8e90");
const core::Uuid kKey = *core::Uuid::parse("7d1e5c2a-8b3f-4a6d-9e0c-1f2a3b4c5d6e");

// Each test starts signed in, with a fresh service and session. Requests from the helpers are
// valid by default, so a test states only what it changes.
class DraftingCommandsTest : public DraftingFixture {
 protected:
  DraftingCommandsTest() {
    sign_in();
    drafting = make_drafting();
    session = std::make_shared<account::SignedInSession>(
        account::SignedInSession{service, std::make_shared<account::AuthenticatedResources>()});
  }

  CreateAgentDraftRequest draft_request(std::string seed = "a scout for leads") const {
    return {.supported_schema_version = 1, .request_id = kRequest, .seed = std::move(seed),
            .desired_engine = AgentEngine::ClaudeCode};
  }
  // Repeated calls use the same key unless told otherwise, which makes a second plain acceptance a
  // retry.
  AcceptAgentDraftRequest accept_request(core::Uuid key = kKey, bool confirmed = true) const {
    return {.supported_schema_version = 1, .request_id = kRequest, .idempotency_key = key,
            .confirmed_by_builder = confirmed};
  }
  DraftReply<AgentDraftView> draft(CreateAgentDraftRequest request) {
    return run(draft_agent_with_ai_body(session, drafting, std::move(request)));
  }
  DraftReply<domain::AgentSummary> accept(AcceptAgentDraftRequest request) {
    return run(accept_agent_draft_body(session, drafting, std::make_shared<persistence::PersistenceService>(*persistence_),
                                       request));
  }

  std::shared_ptr<account::SignedInSession> session;
};

struct BadDraft {
  std::string name;
  CreateAgentDraftRequest request;
  domain::CommandError expected;
};

TEST_F(DraftingCommandsTest, RefusesBadDraftRequestsBeforeAnyRequestIsSent) {
  // Changes one field of an otherwise valid request, so each refusal can only come from that
  // field.
  auto with = [&](auto change) {
    CreateAgentDraftRequest request = draft_request();
    change(request);
    return request;
  };
  // The long seed has 8,193 letters between two spaces, so trimming still leaves it one over the
  // limit. In the escape case the space after \x1b ends the hex escape, which would otherwise take
  // in any hex digit that follows.
  const std::vector<BadDraft> cases = {
      {"newer_schema", with([](auto& r) { r.supported_schema_version = 2; }), kAgentStateNewer},
      {"nil_request", with([](auto& r) { r.request_id = core::Uuid(); }), kDraftRequestInvalid},
      {"terminal_engine", with([](auto& r) { r.desired_engine = AgentEngine::Terminal; }), kDraftRequestInvalid},
      {"spaces_only", with([](auto& r) { r.seed = "    "; }), kDraftRequestInvalid},
      {"over_8192_after_trim", with([](auto& r) { r.seed = " " + std::string(8'193, 'a') + " "; }),
       kDraftRequestInvalid},
      {"carriage_return", with([](auto& r) { r.seed = "a scout\r\nfor leads"; }), kDraftRequestInvalid},
      {"escape", with([](auto& r) { r.seed = "a \x1b scout"; }), kDraftRequestInvalid},
  };
  for (const BadDraft& c : cases) EXPECT_EQ(error_of(draft(c.request)).error, c.expected) << c.name;
  // Checked after all cases: a refusal that still reached the hosted service would show up here.
  EXPECT_TRUE(hosted_.requests().empty());

  // 8,190 letters with a tab and a newline make 8,192 characters before trimming. Unlike the
  // carriage return and the escape above, these two control characters are accepted.
  std::string edge(8'190, 'a');
  edge += "\t\n";
  EXPECT_TRUE(validate(draft_request(edge)).has_value());
}

TEST_F(DraftingCommandsTest, DraftsAcceptsOnceAndReplaysTheSameAgent) {
  answer_draft(draft_answer("Scout", "Finds leads.", "row-1"));
  // The spaces and the newline around the seed are there to be trimmed; the request body checked
  // below must not contain them.
  const auto view = draft(draft_request("  a scout for leads\n"));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->request_id, kRequest.to_string());
  EXPECT_EQ(view->draft.name, "Scout");
  EXPECT_EQ(view->draft.brief, "Finds leads.");
  EXPECT_EQ(hosted_.requests().back().body, R"({"prompt":"a scout for leads","commit":true})");
  // Writes the view through its registered description, which pins the field names and their order
  // on the wire.
  const auto written = describe(std::type_identity<AgentDraftView>{}).write(*view);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(core::write_json(*written), R"({"schemaVersion":1,"requestId":")" + kRequest.to_string() +
                                            R"(","draft":{"name":"Scout","brief":"Finds leads."}})");

  // Not confirmed, or without a key: refused, and the draft stays ready.
  EXPECT_EQ(error_of(accept(accept_request(kKey, false))).error, kDraftAcceptanceInvalid);
  EXPECT_EQ(error_of(accept(accept_request(core::Uuid()))).error, kDraftAcceptanceInvalid);
  EXPECT_EQ(run(drafting->inspect()).ready_request, kRequest.to_string());

  // Succeeds only because the two refusals above did not use up the draft.
  const auto summary = accept(accept_request());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->name, "Scout");
  EXPECT_EQ(summary->engine, AgentEngine::ClaudeCode);
  // The same key gives an equal summary, while a fresh key for the same request is refused. The
  // count of one Agent then shows that the repeat stored nothing new.
  EXPECT_EQ(accept(accept_request()), summary);
  EXPECT_EQ(error_of(accept(accept_request(core::Uuid::v4()))).error, kDraftNoLongerActive);
  EXPECT_EQ(agents().size(), 1u);
}

TEST_F(DraftingCommandsTest, CancelAbandonAndRetryAnswerNullOrTheirRefusals) {
  // No draft exists under this id yet, so cancelling is refused. The same request is used again at
  // the end, when a draft is ready under it.
  const AgentDraftRequest unknown{.supported_schema_version = 1, .request_id = kRequest};
  EXPECT_EQ(error_of(run(cancel_agent_draft_body(session, drafting, unknown))).error, kDraftNoLongerActive);
  EXPECT_EQ(error_of(run(abandon_agent_draft_body(session, drafting, {.supported_schema_version = 1, .request_id = core::Uuid()}))).error,
            kDraftRequestInvalid);
  EXPECT_EQ(error_of(run(retry_agent_draft_cleanup_body(session, drafting, {.supported_schema_version = 1}))).error,
            kDraftNoLongerActive);
  // Nothing waits for cleanup here either, yet the answer differs from the one above, which shows
  // that the version is checked before the service is asked.
  EXPECT_EQ(error_of(run(retry_agent_draft_cleanup_body(session, drafting, {.supported_schema_version = 3}))).error,
            kAgentStateNewer);

  answer_draft(draft_answer("Scout", "Finds leads.", "row-1"));
  ASSERT_TRUE(draft(draft_request()).has_value());
  // Success alone would not show that the hosted row is gone, so its deletion is checked
  // separately.
  EXPECT_TRUE(run(abandon_agent_draft_body(session, drafting, unknown)).has_value());
  EXPECT_TRUE(deleted("row-1"));
}

TEST_F(DraftingCommandsTest, SigningOutMidDraftAnswersCancelledOnceTheDraftSettled) {
  // Holds back the hosted answer, so the draft is certain to be still running when the session
  // ends.
  AnswerGate gate;
  hosted_.on("POST", "/agents/ai", gate.answering({.body = draft_answer("Scout", "Finds leads.", "row-1")}));
  auto drafting_now = begin(draft_agent_with_ai_body(session, drafting, draft_request()));
  ASSERT_TRUE(draft_waiting());
  // Signed out only once the request is with the service: one sent after
  // the sign-out is refused as not signed in, which is another case.
  ASSERT_TRUE(eventually([&] { return gate.reached(); }));
  ASSERT_TRUE(run(service->sign_out()).has_value());
  // The watch sleeps on this clock. One full poll interval wakes it, and it then finds the session
  // signed out and cancels the draft.
  clock.advance(kDraftSignInPoll);
  const auto reply = wait_for(drafting_now);
  EXPECT_EQ(error_of(reply).error, kDraftAccessChanged);
  // The gate is still closed here, so the draft must have settled as cancelled without waiting for
  // the hosted answer.
  const DraftingInspection settled = run(drafting->inspect());
  EXPECT_FALSE(settled.active);
  EXPECT_TRUE(std::holds_alternative<ds::Cancelled>(settled.lifecycle));
  // Lets the late answer through. Its row belongs to a draft already cancelled, so the lifecycle
  // moves from cancelled to cleanup required.
  gate.open();
  // Signed out, the late row cannot be deleted yet; it waits for the next sign-in.
  EXPECT_TRUE(eventually([&] { return std::holds_alternative<ds::CleanupRequired>(run(drafting->inspect()).lifecycle); }));
}

TEST_F(DraftingCommandsTest, WithoutASignInServiceDraftingAsksToSignIn) {
  // The fixture's service is stopped before another one takes its place.
  run(drafting->stop());
  // With sign_in null the command spawns no watch, so the answer comes from the service alone. The
  // clock pointer has an empty owner: it refers to the test's clock and never deletes it.
  drafting = AgentDraftingService::create(
      {.tokens = nullptr,
       .hosted = nullptr,
       .sign_in = nullptr,
       .sink = std::make_shared<PersistenceAgentProfileSink>(*persistence_),
       .orphans = nullptr,
       .clock = std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock)},
      runtime.executor(), dir_ / "agent-drafts");
  // The fixture's session is signed in, so this error comes from the service having no sign-in of
  // its own.
  const domain::CommandError expected{"not_signed_in", "Sign in to continue."};
  EXPECT_EQ(error_of(draft(draft_request())).error, expected);
  EXPECT_TRUE(hosted_.requests().empty());
}

}  // namespace
}  // namespace vz::agent_commands::testing
