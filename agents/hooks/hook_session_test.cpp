/*
 * Drives a HookSession through made-up hook payloads and checks which events come out and which
 * state stays behind. The scripts share one session across their steps, because an answer depends
 * on the hooks before it: a pending question, an open turn or an interruption changes what the
 * next hook yields. The other tests look at run ids and times across a turn, at the verdicts of
 * root_check, and at what continuity_observation reports for a pane. The clock is a plain number
 * passed in by hand, so nothing here waits or reads real time.
 */
#include "agents/hooks/hook_session.hpp"

#include <gtest/gtest.h>

namespace vz::agents {
namespace {

using domain::AgentRunEvent;

// The event name is written last, so it wins over a "hook_event_name" already in extra. With no
// extra the payload is an object holding just the name.
core::Json hook(const char* name, core::Json extra = core::Json::object()) {
  extra["hook_event_name"] = name;
  return extra;
}

// One line per event, so a sequence of hooks reads as a short script.
std::string describe(const AgentRunEvent& event) {
  // A settled event is told by its outcome and a question by its request kind; whatever is neither
  // reads as "resolved".
  if (auto* settled = std::get_if<AgentRunEvent::Settled>(&event.kind)) {
    return "settled:" + std::string(domain::name(settled->outcome));
  }
  if (auto* needs = std::get_if<AgentRunEvent::NeedsInput>(&event.kind)) {
    return "needs:" + std::string(domain::name(needs->request_kind));
  }
  return "resolved";
}

// An empty events list is a real expectation: that hook must stay silent. Several events are
// compared in order.
struct Step {
  core::Json payload;
  std::vector<std::string> events;
};

// The session lives outside the loop, so state carries from step to step. Time starts at 1000 and
// is raised before use: step 0 runs at 1001, step 1 at 1002.
void run_script(const char* what, const std::vector<Step>& steps) {
  HookSession session;
  session.label = kClaudeCodeLabel;
  std::int64_t now = 1000;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::vector<std::string> got;
    // The payloads go in as already accepted, so these scripts exercise the turn logic without
    // root_check.
    for (const auto& event : session.accept_root(steps[i].payload, true, ++now)) got.push_back(describe(event));
    // EXPECT rather than ASSERT, so later steps still run after a mismatch. The step number in the
    // message counts from 0.
    EXPECT_EQ(got, steps[i].events) << what << ", step " << i;
  }
}

TEST(HookSessionMachine, Scripts) {
  // A Stop that lists a background task leaves the turn open. The second Stop carries empty lists,
  // which count as nothing running, and settles it.
  run_script("a stop with a background task is no settling",
             {{hook("UserPromptSubmit"), {}},
              {hook("Stop", {{"background_tasks", {"t"}}}), {}},
              {hook("Stop", {{"background_tasks", core::Json::array()}, {"session_crons", core::Json::array()}}),
               {"settled:completed"}}});
  // The second request is reported although one is already pending, but a single PostToolBatch
  // clears both: the batch after it yields nothing.
  run_script("two permission requests, then tools finish", {{hook("PermissionRequest"), {"needs:toolApproval"}},
                                                            {hook("PermissionRequest"), {"needs:toolApproval"}},
                                                            {hook("PostToolBatch"), {"resolved"}},
                                                            {hook("PostToolBatch"), {}}});
  // The prompt's "resolved" closes the question of the old turn; the failure that follows settles
  // the new one.
  run_script("a new prompt resolves a pending question and starts a new turn",
             {{hook("PermissionRequest"), {"needs:toolApproval"}},
              {hook("UserPromptSubmit"), {"resolved"}},
              {hook("StopFailure"), {"settled:failed"}}});
  // A further question needs no "resolved" in between. The last five steps stay silent although a
  // question is pending, so an unlisted notification type, a missing one, SessionStart and
  // PostToolUse do not resolve it either.
  run_script("a permission prompt asks for approval, the dialogs and a needed choice for input",
             {{hook("Notification", {{"notification_type", "elicitation_dialog"}}), {"needs:question"}},
              {hook("Notification", {{"notification_type", "elicitation_url_dialog"}}), {"needs:question"}},
              {hook("Notification", {{"notification_type", "permission_prompt"}}), {"needs:toolApproval"}},
              {hook("Notification", {{"notification_type", "agent_needs_input"}}), {"needs:question"}},
              {hook("Notification", {{"notification_type", "idle_prompt"}}), {}},
              {hook("Notification", {{"notification_type", "auth_success"}}), {}},
              {hook("Notification"), {}},
              {hook("SessionStart"), {}},
              {hook("PostToolUse"), {}}});
  // This script asks twice in one turn and clears the question by a different hook each time. The
  // closing Stop has no task lists at all, which settles just as empty lists do.
  run_script("a permission prompt is resolved by the tools that follow, or by the next prompt",
             {{hook("UserPromptSubmit"), {}},
              {hook("Notification", {{"notification_type", "permission_prompt"}}), {"needs:toolApproval"}},
              {hook("PostToolBatch"), {"resolved"}},
              {hook("Notification", {{"notification_type", "agent_needs_input"}}), {"needs:question"}},
              {hook("UserPromptSubmit"), {"resolved"}},
              {hook("Stop"), {"settled:completed"}}});
}

// The run id ties a question to its later answer, so it has to stay the same while the turn is
// open and change once a new prompt starts another.
TEST(HookSessionMachine, TheSameTurnIdUntilTheTurnSettles) {
  HookSession session;
  auto first = session.accept_root(hook("PermissionRequest"), true, 1);
  auto second = session.accept_root(hook("PermissionRequest"), true, 2);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].run_id, second[0].run_id);
  auto resolved = session.accept_root(hook("PostToolBatch"), true, 5);
  // The start time follows the PostToolBatch at 5, not the first permission request at 1.
  EXPECT_EQ(session.started, 5);
  // The new prompt ends the old turn, so its event still carries the old run id, while
  // session.turn_id has already moved on to the new one.
  auto prompt = session.accept_root(hook("UserPromptSubmit"), true, 6);
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_EQ(describe(prompt[0]), "resolved");
  EXPECT_EQ(prompt[0].run_id, first[0].run_id);
  EXPECT_NE(session.turn_id, first[0].run_id);
}

// Hooks of a cancelled turn can still arrive after the interruption. They must not open a new turn
// or raise a question.
TEST(HookSessionMachine, AfterAnInterruptOnlyANewPromptCounts) {
  HookSession session;
  session.accept_root(hook("UserPromptSubmit", {{"prompt", "Ship it"}}), true, 1);
  EXPECT_EQ(session.first_prompt, "Ship it");
  // The stop signal is fed in directly, as TerminalNotificationHooks::interrupted does, since no
  // hook payload reports it. A prompt came before, so there is a turn to cancel.
  auto interrupted = session.events(HookSignal::TurnStopped, 2, 2);
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(describe(interrupted[0]), "settled:cancelled");
  // In the scripts above an elicitation_dialog notification gives "needs:question"; here the
  // interruption alone keeps it quiet.
  for (const char* name : {"Stop", "PermissionRequest", "Notification"}) {
    EXPECT_TRUE(session.accept_root(hook(name, {{"notification_type", "elicitation_dialog"}}), true, 3).empty());
  }
  // The prompt yields no event, because no question is pending, but it lifts the interruption and
  // opens a turn.
  EXPECT_TRUE(session.accept_root(hook("UserPromptSubmit"), true, 4).empty());
  EXPECT_FALSE(session.interrupted);
  EXPECT_TRUE(session.turn_id.has_value());
  EXPECT_EQ(session.first_prompt, "Ship it");  // set once
}

TEST(HookSessionMachine, RootChecks) {
  HookSession claude;
  claude.label = kClaudeCodeLabel;
  // An agent_id with a value marks a hook from a sub-agent, which must not drive the pane's turn.
  // A null agent_id counts as absent, and a parent session id rejects as well.
  EXPECT_TRUE(std::holds_alternative<RootReject>(claude.root_check({{"agent_id", "sub"}})));
  EXPECT_TRUE(std::holds_alternative<RootAccept>(claude.root_check({{"agent_id", nullptr}})));
  EXPECT_TRUE(std::holds_alternative<RootReject>(claude.root_check({{"parent_session_id", "p"}})));
  EXPECT_TRUE(std::holds_alternative<RootAccept>(claude.root_check(core::Json::array())));

  HookSession codex;
  codex.label = kCodexLabel;
  const auto id = core::Uuid::v4();
  // Without an expected root even a well-formed conversation id is rejected, as there is no folder
  // to check it against.
  EXPECT_TRUE(std::holds_alternative<RootReject>(codex.root_check({{"session_id", id.to_string()}})));
  codex.expected_root = "/work/project";
  EXPECT_TRUE(std::holds_alternative<RootReject>(codex.root_check({{"session_id", "not-a-uuid"}})));
  // A valid but unknown id gets neither yes nor no: the verdict hands the folder to the caller,
  // which has to look and then call remember_codex_root.
  auto check = codex.root_check({{"session_id", id.to_string()}});
  ASSERT_TRUE(std::holds_alternative<RootNeedsCheck>(check));
  EXPECT_EQ(std::get<RootNeedsCheck>(check).expected_root, "/work/project");
  codex.remember_codex_root(id);
  EXPECT_TRUE(std::holds_alternative<RootAccept>(codex.root_check({{"session_id", id.to_string()}})));
  // With the first id, 17 conversations have been remembered, yet the list stays at its cap. The
  // oldest one has dropped out, so the same id needs the check again.
  for (int i = 0; i < 16; ++i) codex.remember_codex_root(core::Uuid::v4());
  EXPECT_EQ(codex.known_codex.size(), kKnownCodexConversations);
  EXPECT_TRUE(std::holds_alternative<RootNeedsCheck>(codex.root_check({{"session_id", id.to_string()}})));
}

TEST(HookSessionContinuity, ObservesOnlyWhatThePaneOwns) {
  // The known id is in upper case and one case puts a space in front of it; the observation must
  // carry it trimmed and in lower case.
  const std::string known = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const std::string stranger = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // In seen, nullopt means that no observation may come out. A folder of 4,097 characters and a
  // session id that is a number are both dropped, which leaves nothing to observe.
  const struct {
    const char* name;
    domain::AgentEngine engine;
    core::Json payload;
    bool accepted;
    std::optional<ContinuityObservation> seen;
  } cases[] = {
      {"claude session and folder", domain::AgentEngine::ClaudeCode,
       {{"session_id", " " + known}, {"cwd", "/work/app"}}, true,
       ContinuityObservation{"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "/work/app", "Ship it"}},
      {"not accepted", domain::AgentEngine::ClaudeCode, {{"session_id", known}}, false, std::nullopt},
      {"a claude id that is no uuid", domain::AgentEngine::ClaudeCode, {{"session_id", "abc"}}, true, std::nullopt},
      {"a folder alone", domain::AgentEngine::ClaudeCode, {{"cwd", "/work"}}, true,
       ContinuityObservation{std::nullopt, "/work", "Ship it"}},
      {"an empty or oversized folder", domain::AgentEngine::ClaudeCode,
       {{"cwd", std::string(4'097, 'a')}, {"session_id", 5}}, true, std::nullopt},
      {"a codex conversation of this pane", domain::AgentEngine::Codex, {{"session_id", known}}, true,
       ContinuityObservation{"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", std::nullopt, "Ship it"}},
      {"a codex conversation of another pane", domain::AgentEngine::Codex, {{"session_id", stranger}}, true,
       std::nullopt},
      {"an opencode id without ses_", domain::AgentEngine::OpenCode, {{"session_id", "abc"}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    HookSession session;
    // The prompt is set in each case, including those that expect nothing, so a prompt by itself
    // does not make an observation.
    session.first_prompt = "Ship it";
    // The known conversation is remembered and the stranger is not. That is why a Codex hook from
    // the stranger gives nothing even when it comes in as accepted.
    session.remember_codex_root(*core::Uuid::parse(known));
    EXPECT_FALSE(session.continuity_observation(c.payload, c.accepted)) << c.name << ": no context, nothing";
    // The root differs from the folders in the payloads on purpose: the context must come back
    // unchanged beside the observation, not updated from it.
    session.continuity = ContinuityContext{.root = "/work",
                                           .directory = std::nullopt,
                                           .pane = core::Uuid::v4(),
                                           .workspace = core::Uuid::v4(),
                                           .account = persistence::AgentPaneAccount::external(),
                                           .origin = persistence::AgentPaneOrigin::Native,
                                           .engine = c.engine};
    const auto observed = session.continuity_observation(c.payload, c.accepted);
    EXPECT_EQ(observed.has_value(), c.seen.has_value()) << c.name;
    // A mismatch in presence has already failed above; this condition keeps the comparison from
    // reading an empty optional.
    if (observed && c.seen) {
      EXPECT_EQ(observed->second, *c.seen) << c.name;
      EXPECT_EQ(observed->first, *session.continuity) << c.name;
    }
  }
}

}  // namespace
}  // namespace vz::agents
