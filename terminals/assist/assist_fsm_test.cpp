#include "terminals/assist/assist_fsm.hpp"

#include <gtest/gtest.h>

namespace vz::terminals {
namespace {

using Event = AssistEvent;
using Osc = pty::OscAssistEvent;

Event started(std::string text) { return {Event::CommandStarted{std::move(text)}}; }
Event finished(std::optional<std::int32_t> code) { return {Event::CommandFinished{code}}; }
Event changed() { return {Event::InputChanged{}}; }
Event dismissed(std::string command) { return {Event::GhostDismissed{std::move(command)}}; }
Event cleared() { return {Event::GhostCleared{}}; }

// One step of a script: typed text or a shell report, and what it yields.
struct Step {
  std::variant<std::string, Osc> input;
  std::vector<Event> events;
  AssistState state;
};

struct Script {
  std::string_view name;
  std::vector<Step> steps;
  std::optional<Ghost> ghost_after_first = std::nullopt;  // installed after the first step
};

const Ghost kGhost{.prefix = "git", .tail = " push", .command = "git push", .source = GhostSource::Cwd};

void play(const Script& script) {
  AssistFsm fsm;
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const Step& step = script.steps[i];
    std::vector<Event> events = std::holds_alternative<std::string>(step.input)
                                    ? fsm.ingest_user_input(std::get<std::string>(step.input))
                                    : fsm.ingest_osc(std::get<Osc>(step.input));
    EXPECT_EQ(events, step.events) << script.name << ", step " << i;
    EXPECT_EQ(fsm.state(), step.state) << script.name << ", step " << i;
    if (i == 1 && script.ghost_after_first) {
      EXPECT_TRUE(fsm.set_ghost(*script.ghost_after_first)) << script.name;
    }
  }
}

TEST(AssistFsm, EventTables) {
  const Osc prompt = pty::PromptStart{};
  const Osc start = pty::CommandStart{};
  const auto AtPrompt = AssistState::AtPrompt;
  const auto Running = AssistState::Running;
  const auto Untracked = AssistState::Untracked;
  const Script scripts[] = {
      {"input before the first prompt is ignored", {{"ls", {}, Untracked}, {prompt, {}, AtPrompt}}},
      {"a line, Enter, then B and C give one start",
       {{prompt, {}, AtPrompt},
        {"ls -la", {changed()}, AtPrompt},
        {"\r", {}, Running},
        {start, {started("ls -la")}, Running},
        {start, {}, Running},
        {Osc{pty::CommandFinished{2}}, {finished(2)}, Running},
        {prompt, {}, AtPrompt}}},
      {"B and C without typed input report nothing",
       {{prompt, {}, AtPrompt},
        {start, {}, Running},
        {Osc{pty::CommandFinished{}}, {finished(std::nullopt)}, Running}}},
      {"backspace on an empty line does nothing", {{prompt, {}, AtPrompt}, {"\x7f", {}, AtPrompt}}},
      {"backspace removes a whole character",
       {{prompt, {}, AtPrompt}, {"ä\x7f\x08", {changed()}, AtPrompt}, {"\r", {}, AtPrompt}}},
      {"Ctrl-C clears the line",
       {{prompt, {}, AtPrompt}, {"make", {changed()}, AtPrompt}, {"\x03", {changed()}, AtPrompt}}},
      {"an arrow key loses track until the next prompt",
       {{prompt, {}, AtPrompt},
        {"ab", {changed()}, AtPrompt},
        {"\x1b[A", {}, Untracked},
        {"cd", {}, Untracked},
        {start, {}, Running},
        {prompt, {}, AtPrompt}}},
      {"Tab loses track", {{prompt, {}, AtPrompt}, {"gi\t", {}, Untracked}}},
      {"a 2,049th byte loses track",
       {{prompt, {}, AtPrompt}, {std::string(2048, 'x'), {changed()}, AtPrompt}, {"y", {}, Untracked}}},
      {"typing along the ghost keeps it; typing it out clears it",
       {{prompt, {}, AtPrompt},
        {"git", {changed()}, AtPrompt},
        {" ", {changed()}, AtPrompt},
        {"push", {cleared(), changed()}, AtPrompt}},
       kGhost},
      {"typing away from the ghost dismisses it",
       {{prompt, {}, AtPrompt}, {"git", {changed()}, AtPrompt}, {"x", {dismissed("git push"), changed()}, AtPrompt}},
       kGhost},
      {"backspace below the prefix clears the ghost",
       {{prompt, {}, AtPrompt}, {"git", {changed()}, AtPrompt}, {"\x7f", {cleared(), changed()}, AtPrompt}},
       kGhost},
      {"Enter drops the ghost and what follows waits for the prompt",
       {{prompt, {}, AtPrompt},
        {"git", {changed()}, AtPrompt},
        {"\rls", {cleared()}, Running},
        {start, {started("git")}, Running}},
       kGhost},
  };
  for (const Script& script : scripts) play(script);
}

TEST(AssistFsm, GhostsFitOnlyTheLineBeingTyped) {
  AssistFsm fsm;
  EXPECT_FALSE(fsm.set_ghost(kGhost));  // not at a prompt
  fsm.ingest_osc(pty::PromptStart{});
  fsm.ingest_user_input("gi");
  EXPECT_FALSE(fsm.set_ghost(kGhost));  // the line does not start with its prefix
  fsm.ingest_user_input("t");
  EXPECT_FALSE(fsm.set_ghost(Ghost{.prefix = "git", .tail = "", .command = "git"}));
  EXPECT_TRUE(fsm.set_ghost(kGhost));
  fsm.ingest_user_input("x\x03");
  EXPECT_EQ(fsm.abandoned(), 1u);
}

TEST(AssistFsm, GhostTailsAreSanitized) {
  struct Case {
    std::string tail;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {std::string(513, 'a'), std::nullopt},
      {std::string(512, 'a'), std::string(512, 'a')},
      {"  ", std::nullopt},
      {"ab\x1b[31mc", "ab[31mc"},
      {" --all", " --all"},
      {"\u0085x\x7f", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_ghost_tail(c.tail), c.kept) << c.tail;
}

}  // namespace
}  // namespace vz::terminals
