/*
 * Drives the plan operations of a chat thread and checks the state they leave behind. Most tests
 * build a thread in plan mode, add a prompt and a reply, then call capture_plan, or
 * prepare_plan_action followed by apply_plan_action, and look at the plan list, the active id and
 * the statuses. Refusals are recognised by their message, and the tables print the row's name or
 * text on failure. The last test covers the JSON form of actions and the exact wording of the
 * planning prompt.
 */
#include "domain/chat/chat_plan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/chat/chat_test_support.hpp"
#include "domain/chat/chat_thread.hpp"

namespace vz::domain {
namespace {

using chat_testing::item;
using chat_testing::outcome;

const core::Uuid kTurn1 = chat_testing::id_from("7c9e6679-7425-40de-944b-e07fc1f90ae7");
const core::Uuid kTurn2 = chat_testing::id_from("7c9e6679-7425-40de-944b-e07fc1f90ae8");

ChatThread plan_chat() {
  ChatThread thread = chat_testing::general_chat();
  thread.plan = true;
  return thread;
}

// A completed turn: the user's prompt and the engine's reply.
void add_turn(ChatThread& thread, const std::string& reply) {
  // Taken before the pushes, the count gives both items one number and keeps ids distinct between
  // turns: u0 and a0, then u2 and a2.
  const std::string n = std::to_string(thread.items.size());
  thread.items.push_back(item("u" + n, ChatItemKind::User, "plan it"));
  thread.items.push_back(item("a" + n, ChatItemKind::Assistant, reply));
}

// A random id is drawn per call, so a loop can fill a list with these without duplicates.
ChatPlan saved(std::uint32_t revision, ChatPlanStatus status) {
  return ChatPlan{core::Uuid::v4(), revision, kTurn1, "Step one.", status};
}

TEST(ChatPlan, CaptureNeedsExactlyOneWellFormedBlock) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> markdown;
  };
  // The two large blocks stay inside the reply limit: 65,537 bytes plus 31 for the tags is 65,568,
  // under 69,632, so that refusal comes from the block's own size. In the last row the block is
  // fine, and the spaces after it bring the reply to 32 + 69,632 = 69,664 bytes. The first row
  // shows that white space around the plan goes while the line break inside stays.
  const Case cases[] = {
      {"one block", "Here:\n<proposed_plan>\n  # Plan\n1. Do it.\n</proposed_plan>\nDone.", "# Plan\n1. Do it."},
      {"two blocks", "<proposed_plan>a</proposed_plan><proposed_plan>b</proposed_plan>", std::nullopt},
      {"closing first", "</proposed_plan>a<proposed_plan>", std::nullopt},
      {"only white space", "<proposed_plan> \n\t </proposed_plan>", std::nullopt},
      {"no closing tag", "<proposed_plan>a", std::nullopt},
      {"a block of 65,536 bytes", "<proposed_plan>" + std::string(65536, 'p') + "</proposed_plan>",
       std::string(65536, 'p')},
      {"a block of 65,537 bytes", "<proposed_plan>" + std::string(65537, 'p') + "</proposed_plan>", std::nullopt},
      {"a reply over 69,632 bytes", "<proposed_plan>p</proposed_plan>" + std::string(69632, ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    ChatThread thread = plan_chat();
    add_turn(thread, c.reply);
    thread.capture_plan(kTurn1);
    if (!c.markdown) {
      EXPECT_TRUE(thread.plans.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(thread.plans.size(), 1u) << c.name;
    const ChatPlan& plan = thread.plans[0];
    EXPECT_EQ(plan.markdown, *c.markdown) << c.name;
    EXPECT_EQ(plan.revision, 1u);
    EXPECT_EQ(plan.source_turn_id, kTurn1);
    EXPECT_EQ(plan.status, ChatPlanStatus::Ready);
    EXPECT_EQ(plan.id.version(), 4);
    EXPECT_EQ(thread.active_plan_id, plan.id);
    EXPECT_TRUE(thread.validate_scoped()) << c.name;
  }
}

TEST(ChatPlan, CaptureReadsOnlyTheLastReplyOfThePlanTurn) {
  ChatThread off = chat_testing::general_chat();
  add_turn(off, "<proposed_plan>x</proposed_plan>");
  off.capture_plan(kTurn1);
  EXPECT_TRUE(off.plans.empty()) << "plan mode off";

  ChatThread thread = plan_chat();
  add_turn(thread, "<proposed_plan>from an older turn</proposed_plan>");
  // This prompt closes off the older turn: its reply now lies before the newest user item, outside
  // the range capture_plan searches.
  thread.items.push_back(item("u-last", ChatItemKind::User, "again"));
  thread.capture_plan(kTurn2);
  EXPECT_TRUE(thread.plans.empty()) << "no reply after the last prompt";

  thread.items.push_back(item("a-1", ChatItemKind::Assistant, "<proposed_plan>first</proposed_plan>"));
  thread.items.push_back(item("t-1", ChatItemKind::Tool, "<proposed_plan>tool</proposed_plan>"));
  // Going back from the end, the search stops at this item and does not continue to a-1 when it
  // finds no tags here. The tool item doesn't count because of its kind.
  thread.items.push_back(item("a-2", ChatItemKind::Assistant, "no plan in the final words"));
  thread.capture_plan(kTurn2);
  EXPECT_TRUE(thread.plans.empty()) << "only the last assistant message counts";
}

// One thread goes through the steps in order, each relying on the state the last one left:
// capture, revise, second capture, implement, then a capture that starts another plan.
TEST(ChatPlan, LifecycleFromCaptureToImplementation) {
  ChatThread thread = plan_chat();
  add_turn(thread, "<proposed_plan>Version 1</proposed_plan>");
  thread.capture_plan(kTurn1);
  ASSERT_EQ(thread.plans.size(), 1u);
  const core::Uuid plan_id = thread.plans[0].id;

  // Revise: the plan is worked on, and the next block is its revision 2.
  auto prompt = thread.prepare_plan_action(ChatPlanAction::revise(plan_id, 1), "Make it shorter");
  ASSERT_EQ(outcome(prompt), "ok");
  EXPECT_EQ(*prompt, "Make it shorter");
  EXPECT_EQ(thread.pending_plan_action, ChatPlanAction::revise(plan_id, 1));
  thread.apply_plan_action();
  EXPECT_FALSE(thread.pending_plan_action);
  EXPECT_EQ(thread.plans[0].status, ChatPlanStatus::Revising);
  EXPECT_EQ(thread.builder_plan_override, std::nullopt) << "a general chat keeps no override";

  // The plan is Revising at this point, so the right id and revision are not enough.
  EXPECT_EQ(outcome(thread.prepare_plan_action(ChatPlanAction::implement(plan_id, 1), "go")),
            "This plan is not ready for implementation.");

  add_turn(thread, "<proposed_plan>Version 2</proposed_plan>");
  thread.capture_plan(kTurn2);
  // Still one plan: the capture replaced the text and raised the revision in place.
  ASSERT_EQ(thread.plans.size(), 1u);
  EXPECT_EQ(thread.plans[0].revision, 2u);
  EXPECT_EQ(thread.plans[0].markdown, "Version 2");
  EXPECT_EQ(thread.plans[0].source_turn_id, kTurn2);
  EXPECT_EQ(thread.plans[0].status, ChatPlanStatus::Ready);

  EXPECT_EQ(outcome(thread.prepare_plan_action(ChatPlanAction::revise(plan_id, 1), "again")),
            "This plan changed. Review its current revision.");
  // Set by hand so the prompt below can be seen to take its number from the plan, and its text
  // from the saved markdown instead of the caller.
  thread.plans[0].revision = 3;
  auto implement = thread.prepare_plan_action(ChatPlanAction::implement(plan_id, 3), "ignored text");
  ASSERT_EQ(outcome(implement), "ok");
  EXPECT_EQ(*implement, "Implement this reviewed plan (revision 3) under the current permissions.\n\nVersion 2");
  thread.apply_plan_action();
  EXPECT_FALSE(thread.plan);
  EXPECT_EQ(thread.plans[0].status, ChatPlanStatus::Implementing);

  // A block in a later plan-mode reply starts a new plan instead of revising.
  thread.plan = true;
  // The active plan is Implementing, which capture_plan doesn't revise, so this block gets its own
  // entry and becomes active.
  add_turn(thread, "<proposed_plan>Something else</proposed_plan>");
  thread.capture_plan(kTurn1);
  ASSERT_EQ(thread.plans.size(), 2u);
  EXPECT_EQ(thread.plans[0].markdown, "Version 2");
  EXPECT_EQ(thread.active_plan_id, thread.plans[1].id);
}

TEST(ChatPlan, ActionsAreRefusedDuringATurnAndOnStalePlans) {
  ChatThread thread = plan_chat();
  thread.plans = {saved(2, ChatPlanStatus::Ready)};
  const core::Uuid id = thread.plans[0].id;
  thread.active_plan_id = id;
  struct Case {
    const char* name;
    ChatThreadStatus status;
    ChatPlanAction action;
    const char* expected;
  };
  // The second row is wrong in two ways, a turn in progress and an old revision; its message shows
  // that the turn is checked first. The Error status doesn't count as an active turn, so that row
  // succeeds.
  const Case cases[] = {
      {"new while running", ChatThreadStatus::Running, ChatPlanAction::new_plan(),
       "Stop the current turn before changing modes."},
      {"stale revise while waiting", ChatThreadStatus::Waiting, ChatPlanAction::revise(id, 1),
       "Stop the current turn before changing modes."},
      {"revise an older revision", ChatThreadStatus::Idle, ChatPlanAction::revise(id, 1),
       "This plan changed. Review its current revision."},
      {"revise another plan", ChatThreadStatus::Idle, ChatPlanAction::revise(core::Uuid::v4(), 2),
       "This plan changed. Review its current revision."},
      {"revise the current revision", ChatThreadStatus::Error, ChatPlanAction::revise(id, 2), "ok"},
      {"new", ChatThreadStatus::Idle, ChatPlanAction::new_plan(), "ok"},
  };
  for (const auto& c : cases) {
    ChatThread subject = thread;
    subject.status = c.status;
    auto result = subject.prepare_plan_action(c.action, "p");
    EXPECT_EQ(outcome(result), c.expected) << c.name;
    if (!result) {
      // Differs from the starting thread just in the status this row set, so comparing whole
      // threads also shows that no pending action was left.
      ChatThread expected = thread;
      expected.status = c.status;
      EXPECT_EQ(subject, expected) << c.name << ": unchanged on failure";
    }
  }
  // The plan is in the list, ready and at the right revision, but an action has to name the active
  // plan.
  ChatThread detached = thread;
  detached.active_plan_id.reset();
  EXPECT_EQ(outcome(detached.prepare_plan_action(ChatPlanAction::implement(id, 2), "p")),
            "This plan changed. Review its current revision.");
}

TEST(ChatPlan, ApplyingActionsInAnAgentChatRecordsThePlanChoice) {
  ChatThread agent = plan_chat();
  // Having a profile makes this an agent chat, the kind for which apply_plan_action records an
  // override.
  agent.profile_id = chat_testing::agent_profile().id;
  agent.plans = {saved(1, ChatPlanStatus::Ready)};
  agent.active_plan_id = agent.plans[0].id;

  ChatThread fresh = agent;
  ASSERT_TRUE(fresh.prepare_plan_action(ChatPlanAction::new_plan(), "p"));
  fresh.apply_plan_action();
  EXPECT_EQ(fresh.builder_plan_override, true);
  EXPECT_TRUE(fresh.plan);
  EXPECT_EQ(fresh.active_plan_id, std::nullopt);
  EXPECT_EQ(fresh.plans[0].status, ChatPlanStatus::Ready) << "a detached plan is left as it was";

  ChatThread implement = agent;
  ASSERT_TRUE(implement.prepare_plan_action(ChatPlanAction::implement(agent.plans[0].id, 1), "p"));
  implement.apply_plan_action();
  // The override is an optional, so false is a recorded choice and differs from having no value.
  EXPECT_EQ(implement.builder_plan_override, false);

  ChatThread routine = agent;
  // With a routine id the thread no longer counts as an agent chat, even though the profile is
  // still set.
  routine.routine_id = core::Uuid::v4();
  ASSERT_TRUE(routine.prepare_plan_action(ChatPlanAction::new_plan(), "p"));
  routine.apply_plan_action();
  EXPECT_EQ(routine.builder_plan_override, std::nullopt) << "routine chats keep no override";

  // Without an action, a plan-mode turn starts revising the ready active plan.
  ChatThread plain = agent;
  plain.apply_plan_action();
  EXPECT_EQ(plain.plans[0].status, ChatPlanStatus::Revising);
  plain.plan = false;
  plain.plans[0].status = ChatPlanStatus::Ready;
  plain.apply_plan_action();
  EXPECT_EQ(plain.plans[0].status, ChatPlanStatus::Ready);
}

TEST(ChatPlan, ThePlanListKeepsTheNewest32) {
  ChatThread thread = plan_chat();
  // Fills the list to its limit, which is still valid; the next capture has to make room.
  for (int i = 0; i < 32; ++i) thread.plans.push_back(saved(1, ChatPlanStatus::Completed));
  const core::Uuid second = thread.plans[1].id;
  thread.active_plan_id = thread.plans[31].id;  // finished, so not revised
  EXPECT_TRUE(thread.validate_plans());
  add_turn(thread, "<proposed_plan>Number 33</proposed_plan>");
  thread.capture_plan(kTurn1);
  ASSERT_EQ(thread.plans.size(), 32u);
  EXPECT_EQ(thread.plans.front().id, second);
  EXPECT_EQ(thread.plans.back().markdown, "Number 33");
  EXPECT_EQ(thread.active_plan_id, thread.plans.back().id);

  // The largest 32-bit value, in a state that is revised in place: adding 1 would wrap to 0, so
  // the capture has to be turned down.
  thread.plans.back().revision = 4294967295u;
  thread.plans.back().status = ChatPlanStatus::Revising;
  add_turn(thread, "<proposed_plan>Overflow</proposed_plan>");
  thread.capture_plan(kTurn2);
  EXPECT_EQ(thread.plans.back().markdown, "Number 33") << "a revision past u32 is not captured";
}

TEST(ChatPlan, ValidatePlans) {
  constexpr const char* kInvalid = "The saved plan is invalid.";
  struct Case {
    const char* name;
    std::function<void(ChatThread&)> change;
    const char* expected;
  };
  // U+3000 is white space outside ASCII, so trimming has to know Unicode for that row to be
  // refused. Where a row uses a comma, the list is assigned before its first plan is changed. The
  // last row names an active plan while the list is empty.
  const Case cases[] = {
      {"32 plans, no active plan",
       [](ChatThread& t) {
         for (int i = 0; i < 32; ++i) t.plans.push_back(saved(1, ChatPlanStatus::Ready));
       },
       "ok"},
      {"33 plans",
       [](ChatThread& t) {
         for (int i = 0; i < 33; ++i) t.plans.push_back(saved(1, ChatPlanStatus::Ready));
       },
       kInvalid},
      {"revision 0", [](ChatThread& t) { t.plans = {saved(0, ChatPlanStatus::Ready)}; }, kInvalid},
      {"white-space markdown",
       [](ChatThread& t) { t.plans = {saved(1, ChatPlanStatus::Ready)}, t.plans[0].markdown = " \n\u3000"; }, kInvalid},
      {"65,537-byte markdown",
       [](ChatThread& t) { t.plans = {saved(1, ChatPlanStatus::Ready)}, t.plans[0].markdown.assign(65537, 'm'); },
       kInvalid},
      {"nil id", [](ChatThread& t) { t.plans = {saved(1, ChatPlanStatus::Ready)}, t.plans[0].id = {}; }, kInvalid},
      {"nil source turn",
       [](ChatThread& t) { t.plans = {saved(1, ChatPlanStatus::Ready)}, t.plans[0].source_turn_id = {}; }, kInvalid},
      {"two plans with one id",
       [](ChatThread& t) {
         // Different revisions and statuses don't help: the id alone has to be unique.
         t.plans = {saved(1, ChatPlanStatus::Ready), saved(2, ChatPlanStatus::Failed)};
         t.plans[1].id = t.plans[0].id;
       },
       kInvalid},
      {"active plan missing", [](ChatThread& t) { t.active_plan_id = core::Uuid::v4(); }, kInvalid},
  };
  for (const auto& c : cases) {
    ChatThread thread = plan_chat();
    c.change(thread);
    EXPECT_EQ(outcome(thread.validate_plans()), c.expected) << c.name;
  }
}

TEST(ChatPlan, ActionJsonAndPlanningPrompt) {
  const core::Uuid id = chat_testing::id_from("2a7e4c1f-9b3d-4e5a-8f60-1c2d3e4f5a01");
  EXPECT_EQ(core::write_json(to_json(ChatPlanAction::revise(id, 4))),
            R"({"kind":"revise","planId":"2a7e4c1f-9b3d-4e5a-8f60-1c2d3e4f5a01","revision":4})");
  EXPECT_EQ(core::write_json(to_json(ChatPlanAction::new_plan())), R"({"kind":"new"})");

  struct Case {
    const char* text;
    // Two levels keep three outcomes apart: outer empty is a refusal, inner empty is an accepted
    // null, and a full value is the action read.
    std::optional<std::optional<ChatPlanAction>> expected;  // outer: accepted
  };
  // The accepted implement row puts kind last, so the reader can't depend on member order. A
  // planId beside "new" is refused as an unknown member, and the bare string "new" fails because
  // it is not an object.
  const Case cases[] = {
      {"null", std::optional<ChatPlanAction>()},
      {R"({"kind":"new"})", std::optional(ChatPlanAction::new_plan())},
      {R"({"revision":4,"planId":"2a7e4c1f-9b3d-4e5a-8f60-1c2d3e4f5a01","kind":"implement"})",
       std::optional(ChatPlanAction::implement(id, 4))},
      {R"({"kind":"revise","planId":"2a7e4c1f-9b3d-4e5a-8f60-1c2d3e4f5a01"})", std::nullopt},
      {R"({"kind":"revise","planId":"2a7e4c1f-9b3d-4e5a-8f60-1c2d3e4f5a01","revision":1,"x":0})", std::nullopt},
      {R"({"kind":"revise","planId":"2a7e4c1f-9b3d-4e5a-8f60-1c2d3e4f5a01","revision":-1})", std::nullopt},
      {R"({"kind":"new","planId":"2a7e4c1f-9b3d-4e5a-8f60-1c2d3e4f5a01"})", std::nullopt},
      {R"({"kind":"discard"})", std::nullopt},
      {R"({"planId":"2a7e4c1f-9b3d-4e5a-8f60-1c2d3e4f5a01","revision":1})", std::nullopt},
      {R"("new")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_optional_chat_plan_action(*core::parse_json(c.text));
    EXPECT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (read && c.expected) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }

  // With plan mode off, the previous plan is dropped along with the instruction.
  EXPECT_EQ(planning_prompt("Do it", false, "old"), "Do it");
  const std::string on = planning_prompt("Do it", true, std::nullopt);
  EXPECT_TRUE(on.starts_with("Plan mode. Investigate and discuss;"));
  EXPECT_TRUE(on.ends_with("Never exit Plan mode yourself.\n\nBuilder request:\nDo it"));
  // The instruction, the request header and "Do it", with nothing else between them: 499 bytes.
  EXPECT_EQ(on.size(), 475u + 19u + 5u);
  // The quote and the line break in the plan have to come out as escapes, which keeps the quoted
  // plan on one line.
  const std::string revising = planning_prompt("Do it", true, std::string("Say \"hi\"\nthen go"));
  EXPECT_NE(revising.find("Never exit Plan mode yourself.\nPrevious plan to revise (quoted data): "
                          "\"Say \\\"hi\\\"\\nthen go\"\n\nBuilder request:\nDo it"),
            std::string::npos)
      << revising;
}

}  // namespace
}  // namespace vz::domain
