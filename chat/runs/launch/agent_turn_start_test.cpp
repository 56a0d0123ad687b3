// Turns in a standing Agent's chats, started through the real provider
// process backend with a fake Claude Code that keeps its arguments, its
// folder and its input, over a real main database and real Agent homes.

#include "chat/runs/launch/agent_turn_start.hpp"
#include "chat/service/agent_tool_server.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_spawn.hpp"
#include "chat/service/chat_service_test_support.hpp"
#include "chat/service/chat_turn_follow_ups.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/recorded_arguments.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;

// A fixed id, so that the stored profile, the drafts and the home all belong to the same Agent.
// The result of parse is dereferenced unchecked, so the text must stay a valid UUID.
const core::Uuid kTurnAgent = *core::Uuid::parse("a2000000-0000-4000-8000-000000000001");
constexpr std::int64_t kTurnAgentCreated = 1'600'000'000'000;

// The finished turns, as the chat module's follow-ups are handed them.
struct FinishedTurns final : ChatTurnFollowUps {
  // Grows in the order the turns finish and is never cleared, so a test with several turns
  // compares against the size it noted before each one.
  std::vector<FinishedChatTurn> finished;
  asio::awaitable<void> turn_finished(FinishedChatTurn turn) override {
    finished.push_back(std::move(turn));
    co_return;
  }
  // Pauses are ignored; the tests here look only at finished turns.
  void pause_changed(ChatPauseTransition) override {}
};

// Holds one stored Agent with two granted places, a database and Agent homes, all below a
// temporary directory. A test first calls make_service with the engine behaviour it wants, then
// makes a draft, starts a turn and pumps io_ until the run is over. SetUp leaves the service out
// because the scenario differs from test to test.
class AgentTurnStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data" / "agents");
    // fs::permissions replaces the mode, so group and others lose whatever access the umask left
    // them on the folders above the Agent homes.
    fs::permissions(dir_ / "data", fs::perms::owner_all);
    fs::permissions(dir_ / "data" / "agents", fs::perms::owner_all);
    fs::create_directories(dir_ / "project");
    fs::create_directories(dir_ / "notes");
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", runtime_.blocking());
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    persistence_.emplace(std::move(*opened));
    auto profile = domain::AgentProfile::create(kTurnAgent, "Ada", AgentEngine::ClaudeCode, "Keeps the inbox tidy.",
                                                kTurnAgentCreated);
    ASSERT_TRUE(profile.has_value());
    // Canonical, because the temporary directory may be reached through a symbolic link and the
    // tests compare these texts with the engine's arguments. The order counts as well: notes comes
    // second and is therefore "Place 2" in the briefing.
    profile->places = {fs::canonical(dir_ / "project").string(), fs::canonical(dir_ / "notes").string()};
    ASSERT_TRUE(persistence::create_agent_profile(persistence_->database(), *profile).has_value());
    auto minds = agents::AgentMindService::open(dir_ / "data" / "agents", runtime_.blocking());
    ASSERT_TRUE(minds.has_value()) << static_cast<int>(minds.error().kind);
    minds_ = *minds;
  }
  void TearDown() override {
    // The service is null when SetUp failed or the test made none. Its tasks are stopped here,
    // while io_ and the other members they may use still exist.
    if (service_) vz::testing::run_to_completion(io_, service_->stop_tasks());
  }

  // The real backend running a Claude Code stand-in that keeps its folder,
  // arguments and input, then plays `scenario` of the replay engine.
  void make_service(const std::string& scenario) {
    // Each argument is written with a NUL after it, so one that holds line breaks, as a briefing
    // may, can still be split exactly. The exec makes the replay engine take over the shell's
    // process, so the process the backend started is the one that plays the scenario. The original
    // arguments follow the "--".
    const std::string script = "#!/bin/sh\npwd > '" + (dir_ / "cwd.txt").string() +
                               "'\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + (dir_ / "args.bin").string() +
                               "'\nexec /usr/bin/python3 '" +
                               vz::testing::fixture_path("fake_engines/replay_engine.py").string() + "' '" +
                               (dir_ / "input.txt").string() + "' " + scenario + " -- \"$@\"\n";
    const fs::path program = dir_.write("bin/claude", script);
    fs::permissions(program, fs::perms::owner_all);
    const agents::ProviderExecutable executable{.engine = AgentEngine::ClaudeCode,
                                                .canonical_path = fs::canonical(program),
                                                .launch_path = std::nullopt,
                                                .search_path = std::nullopt};
    auto backend = std::make_shared<agents::NativeProviderProcessBackend>(
        [executable](
            AgentEngine) -> asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          co_return executable;
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
    service_ = std::make_shared<ChatService>(ChatService::Options{.persistence = *persistence_,
                                                                  .clock = clock_,
                                                                  .provider_backend = std::move(backend),
                                                                  .follow_ups = follow_ups_});
    // Needed for a start to succeed: agent_turn_briefing refuses a service without a mind service,
    // and the turn would end as chat_provider_unavailable.
    service_->with_agent_minds(minds_);
  }
  // The text is pasted into the shell script, hence the single quotes around the fixture path.
  std::string finished_replay() {
    return "replay '" + vz::testing::fixture_path("claude_stream/whole_messages.jsonl").string() + "' 0";
  }

  // Gives the Agent's current draft, so two calls with no started turn between them return the
  // same chat. A failure is recorded with EXPECT and an empty view returned, since ASSERT cannot
  // be used in a function that returns a value.
  ChatThreadView new_draft() {
    auto made = vz::testing::run_to_completion(io_, service_->create_agent_chat(kTurnAgent));
    EXPECT_TRUE(made.has_value()) << testing::outcome(made);
    return made.value_or(ChatThreadView{});
  }
  // Returns once the start has been answered, not when the turn ends; a test that needs the
  // outcome pumps until run_finished. No plan action, attachments or remote authority are passed.
  std::expected<ChatTurnStart, domain::ChatApplicationError> start(core::Uuid agent, core::Uuid thread,
                                                                   std::string revision,
                                                                   std::string prompt = "Tidy the inbox.") {
    return vz::testing::run_to_completion(
        io_, start_agent_turn_with_attachments(service_, agent, thread, std::move(revision), std::move(prompt),
                                               std::nullopt, std::nullopt));
  }
  // Runs the service's tasks until `done`, within a minute.
  template <typename Done>
  bool pump_until(Done done) {
    return vz::testing::pump_until(io_, done);
  }
  bool run_finished(core::Uuid thread, core::Uuid run) {
    auto found = vz::testing::run_to_completion(io_, service_->run_for_pair(thread, run));
    // A run the service no longer finds counts as finished, so polling ends even if the run was
    // dropped between two looks.
    if (!found) return true;
    // The captures live in the lambda object, not in the coroutine's frame. That temporary lasts
    // until the end of the full expression, and run_to_completion has returned by then.
    return vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<bool> {
      auto state = co_await (*found)->state.lock();
      co_return state->finished;
    }());
  }
  // Empty both when the chat is not stored and when loading fails.
  std::optional<domain::ChatThread> stored(core::Uuid thread) {
    auto loaded = vz::testing::run_to_completion(io_, persistence::load_chat_thread(*persistence_, thread));
    return loaded ? *loaded : std::nullopt;
  }

  // The order of the members matters. They are destroyed in reverse, so the fixture lets go of the
  // service before the database, the runtime and io_, and the directory goes last. The reaper
  // takes the clock by reference and must come after it.
  vz::testing::TempDir dir_;
  std::shared_ptr<core::SystemClock> clock_ = std::make_shared<core::SystemClock>();
  pty::ChildReaper reaper_{*clock_};
  asio::io_context io_;
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<agents::AgentMindService> minds_;
  std::shared_ptr<FinishedTurns> follow_ups_ = std::make_shared<FinishedTurns>();
  std::shared_ptr<ChatService> service_;
};

TEST_F(AgentTurnStartTest, TheEngineRunsInTheHomeWithThePlacesAndTheAgentsBriefing) {
  make_service(finished_replay());
  const ChatThreadView draft = new_draft();
  auto started = start(kTurnAgent, draft.id, draft.revision);
  ASSERT_TRUE(started.has_value()) << testing::outcome(started);
  ASSERT_TRUE(pump_until([&] { return run_finished(draft.id, started->run_id); }));

  const std::vector<std::string> args = vz::testing::split_nul(vz::testing::read_file(dir_ / "args.bin"));
  // Guards the three indexed reads below, which would otherwise run past the end of a short list.
  ASSERT_GE(args.size(), 3u);
  // The places come first, as folders the engine may read.
  EXPECT_EQ(args[0], "--add-dir");
  EXPECT_EQ(args[1], fs::canonical(dir_ / "project").string());
  EXPECT_EQ(args[2], fs::canonical(dir_ / "notes").string());
  // The briefing is the engine's system prompt and names folders by label.
  const std::string briefing = vz::testing::argument_after(args, "--append-system-prompt");
  // The name and the labels must be in the text while the real paths, checked further down, must
  // not: the engine gets the paths only through its arguments and its working directory.
  EXPECT_NE(briefing.find("Ada"), std::string::npos) << briefing;
  EXPECT_NE(briefing.find("Agent home"), std::string::npos);
  EXPECT_NE(briefing.find("Place 2"), std::string::npos);
  EXPECT_EQ(briefing.find(fs::canonical(dir_ / "notes").string()), std::string::npos);
  EXPECT_EQ(briefing.find(fs::canonical(dir_ / "data").string()), std::string::npos);
  auto home = vz::testing::run_to_completion(io_, minds_->resolve_home_for_process(kTurnAgent));
  ASSERT_TRUE(home.has_value());
  // pwd ends its output with a line break, so one is added to the expected path.
  EXPECT_EQ(vz::testing::read_file(dir_ / "cwd.txt"), fs::canonical(*home).string() + "\n");
  // The prompt reaches the engine through its input, unchanged and without a line break added.
  EXPECT_EQ(vz::testing::read_file(dir_ / "input.txt"), "Tidy the inbox.");

  // The draft became a stored chat holding the prompt; the Agent has no
  // draft any more, so a new one is a different chat.
  auto saved = stored(draft.id);
  ASSERT_TRUE(saved.has_value());
  ASSERT_FALSE(saved->items.empty());
  EXPECT_EQ(saved->items.front().text, "Tidy the inbox.");
  EXPECT_NE(new_draft().id, draft.id);
}

// A paired phone's turn carries its authority: a read-only one plans only,
// and revoking it ends the turn as failed.
TEST_F(AgentTurnStartTest, APhonesReadOnlyAuthorityPlansOnlyAndItsRevocationEndsTheTurn) {
  // This scenario leaves the run open, so the test decides when it ends.
  make_service("silent");
  const ChatThreadView draft = new_draft();
  // The flag makes the authority read-only. The test keeps its own share of the pointer so that it
  // can revoke it while the run is live.
  const auto authority = std::make_shared<RemoteAuthority>(true);
  auto started = vz::testing::run_to_completion(
      io_, start_agent_turn_with_attachments(service_, kTurnAgent, draft.id, draft.revision, "Tidy the inbox.",
                                             std::nullopt, std::nullopt, {}, authority));
  ASSERT_TRUE(started.has_value()) << testing::outcome(started);
  // The shell creates args.bin as soon as its loop starts, so the file may still be incomplete
  // when it appears. input.txt comes from the replay engine, which starts after the loop, so once
  // both exist the arguments are complete.
  ASSERT_TRUE(pump_until([&] { return fs::exists(dir_ / "args.bin") && fs::exists(dir_ / "input.txt"); }));
  const std::vector<std::string> args = vz::testing::split_nul(vz::testing::read_file(dir_ / "args.bin"));
  EXPECT_EQ(vz::testing::argument_after(args, "--permission-mode"), "plan");
  auto view = vz::testing::run_to_completion(io_, started_thread_view(*started));
  ASSERT_TRUE(view.has_value()) << testing::outcome(view);
  EXPECT_EQ(view->mode, domain::ChatRunMode::AcceptEdits) << "the chat itself keeps its mode";
  // Shows that the run was still live before the revocation; otherwise the Error status below
  // could come from a turn that had failed by itself.
  EXPECT_FALSE(run_finished(draft.id, started->run_id));

  authority->revoke();
  ASSERT_TRUE(pump_until([&] { return run_finished(draft.id, started->run_id); }));
  auto saved = stored(draft.id);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->status, domain::ChatThreadStatus::Error);
}

// A turn a paired phone asked for, even with full authority, is followed by
// no memory reflection; the same turn asked for in the window is.
TEST_F(AgentTurnStartTest, APhonesSuccessfulTurnIsNotReflectedOn) {
  make_service(finished_replay());
  // Both rounds share one service. Each needs a fresh draft, because the turn before it turned the
  // last one into a stored chat.
  for (const bool phone : {false, true}) {
    SCOPED_TRACE(phone ? "from the phone" : "from the window");
    const ChatThreadView draft = new_draft();
    std::shared_ptr<RemoteAuthority> authority;
    // In the window's round the pointer stays null, which is how a turn without a remote authority
    // is passed.
    if (phone) authority = std::make_shared<RemoteAuthority>(false);
    const std::size_t before = follow_ups_->finished.size();
    auto started = vz::testing::run_to_completion(
        io_, start_agent_turn_with_attachments(service_, kTurnAgent, draft.id, draft.revision, "Tidy the inbox.",
                                               std::nullopt, std::nullopt, {}, authority));
    ASSERT_TRUE(started.has_value()) << testing::outcome(started);
    // The list is shared between the rounds: before is 0 in the first, which waits for 1 entry,
    // and 1 in the second, which waits for 2. Waiting here also means the first turn is over
    // before the next one starts.
    ASSERT_TRUE(pump_until([&] { return follow_ups_->finished.size() == before + 1; }));
    // Success is checked first, so that a missing reflection in the phone's round cannot be put
    // down to a failed turn.
    EXPECT_TRUE(follow_ups_->finished.back().succeeded);
    EXPECT_EQ(follow_ups_->finished.back().reflection_wanted, !phone);
  }
}

TEST_F(AgentTurnStartTest, AnAgentRunsOneTurnAtATimeAcrossItsChats) {
  // The engine must not finish by itself, or the first turn could be over before the second is
  // tried.
  make_service("silent");
  const ChatThreadView first = new_draft();
  auto started = start(kTurnAgent, first.id, first.revision);
  ASSERT_TRUE(started.has_value()) << testing::outcome(started);
  // The first draft was stored when its turn started, so the Agent gets a new one even while that
  // turn runs.
  const ChatThreadView second = new_draft();
  ASSERT_NE(second.id, first.id);

  // The second chat has no run of its own and its revision is current, so what stands in the way
  // is the Agent's turn in the first chat.
  EXPECT_EQ(testing::outcome(start(kTurnAgent, second.id, second.revision)), "chat_already_running");
  auto view = vz::testing::run_to_completion(io_, started_thread_view(*started));
  ASSERT_TRUE(view.has_value()) << testing::outcome(view);
  // The revision is read again from the started chat, so the request is up to date and only the
  // live run speaks against it.
  EXPECT_EQ(testing::outcome(start(kTurnAgent, first.id, view->revision)), "chat_already_running");
  // The refused chat is still the Agent's draft, unchanged.
  auto again = vz::testing::run_to_completion(io_, service_->create_agent_chat(kTurnAgent));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, second.id);
}

TEST_F(AgentTurnStartTest, RefusedStartsStartNothing) {
  make_service(finished_replay());
  const ChatThreadView draft = new_draft();
  // Used once as an Agent and once as a chat, and known to the database as neither.
  const core::Uuid unknown = core::Uuid::v4();
  struct Case {
    std::string name;
    core::Uuid agent;
    core::Uuid thread;
    std::string revision;
    std::string prompt;
    std::string expected;
  };
  // Each case spoils one value of an otherwise valid request. The two bad revisions fail at
  // different points: 64 times 'A' is refused by its form, while 64 times 'a' is well formed and
  // fails only when compared with the draft, giving chat_conflict. The unknown Agent holds no
  // draft, so the lookup goes to the store, where this unsent draft is not found either.
  const std::vector<Case> cases = {
      {"nil Agent", core::Uuid{}, draft.id, draft.revision, "Go.",
       "invalid_request: The Agent chat identifier is invalid."},
      {"nil chat", kTurnAgent, core::Uuid{}, draft.revision, "Go.",
       "invalid_request: The Agent chat identifier is invalid."},
      {"upper-case revision", kTurnAgent, draft.id, std::string(64, 'A'), "Go.",
       "invalid_request: The chat revision is invalid."},
      {"blank prompt", kTurnAgent, draft.id, draft.revision, " \n", "invalid_request: The chat prompt is invalid."},
      {"unknown Agent", unknown, draft.id, draft.revision, "Go.", "chat_not_found"},
      {"unknown chat", kTurnAgent, unknown, draft.revision, "Go.", "chat_not_found"},
      {"stale revision", kTurnAgent, draft.id, std::string(64, 'a'), "Go.", "chat_conflict"},
  };
  // All cases use the same draft, which works only because a refused start leaves it as it was;
  // the checks after the loop confirm that.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::outcome(start(c.agent, c.thread, c.revision, c.prompt)), c.expected);
  }
  EXPECT_FALSE(fs::exists(dir_ / "args.bin")) << "no engine was started";
  EXPECT_FALSE(stored(draft.id).has_value());
  auto again = vz::testing::run_to_completion(io_, service_->create_agent_chat(kTurnAgent));
  ASSERT_TRUE(again.has_value());
  // Getting the same id back shows that the draft is still the Agent's unsent one.
  EXPECT_EQ(again->id, draft.id);
}

// The first turn stores the chat with both places. Only a stored chat can be refused this way,
// since a draft would take over the new grants.
TEST_F(AgentTurnStartTest, AStoredChatNamingARevokedPlaceIsRefused) {
  make_service(finished_replay());
  const ChatThreadView draft = new_draft();
  auto started = start(kTurnAgent, draft.id, draft.revision);
  ASSERT_TRUE(started.has_value()) << testing::outcome(started);
  ASSERT_TRUE(pump_until([&] { return run_finished(draft.id, started->run_id); }));
  // The chat is loaded again after its run, so that the next start carries the current revision
  // and does not fail as a conflict.
  auto view = vz::testing::run_to_completion(io_, service_->load_agent_thread(kTurnAgent, draft.id));
  ASSERT_TRUE(view.has_value()) << testing::outcome(view);

  // The second place is no longer granted.
  auto profile = persistence::load_agent_profile(persistence_->database(), kTurnAgent);
  ASSERT_TRUE(profile.has_value() && profile->has_value());
  // Changing the stored profile is enough, with no new service, because each start loads the
  // profile and resolves its places again.
  domain::AgentProfile changed = **profile;
  changed.places = {fs::canonical(dir_ / "project").string()};
  auto updated = persistence::update_agent_profile(persistence_->database(), changed);
  ASSERT_TRUE(updated.has_value() && *updated);
  // Left by the first turn; if it stayed, the last check could not tell whether a second engine
  // had been started.
  fs::remove(dir_ / "args.bin");

  // The chat still names project and notes while only project is granted, so
  // names_only_granted_places returns false and the start ends before any launch is built.
  EXPECT_EQ(testing::outcome(start(kTurnAgent, draft.id, view->revision, "Again.")), "chat_provider_unavailable");
  EXPECT_FALSE(fs::exists(dir_ / "args.bin"));
}

// Calls the capability function directly with a hand-made thread; no turn is started, so the
// engine scenario plays no part.
TEST_F(AgentTurnStartTest, ToolsAreOfferedOnlyWhileServedAndNeitherPlanningNorReadOnly) {
  make_service("silent");
  domain::ChatThread thread;
  thread.id = core::Uuid::v4();
  thread.profile_id = kTurnAgent;
  thread.provider = AgentEngine::ClaudeCode;
  // Checks that the four flags agree and that the lists stay empty, then returns one flag to stand
  // for them all.
  const auto offered = [&](const domain::ChatThread& t, bool read_only_authority = false) {
    const agents::AgentBriefingCapabilities capabilities =
        agent_tool_briefing_capabilities(*service_, t, read_only_authority);
    EXPECT_EQ(capabilities.memory_tools, capabilities.skill_tools);
    EXPECT_EQ(capabilities.memory_tools, capabilities.schedule_tool);
    EXPECT_EQ(capabilities.memory_tools, capabilities.teammate_tools);
    EXPECT_TRUE(capabilities.teammates.empty());
    EXPECT_TRUE(capabilities.plugins.empty());
    return capabilities.memory_tools;
  };
  EXPECT_FALSE(offered(thread)) << "no plugin service";

  struct Server final : AgentToolServer {
    bool serves_agent_tools() const override { return true; }
  };
  // The test owns the server. Installing it does not make the service keep it alive, which is why
  // the reset at the end is enough to withdraw the tools.
  auto plugins = std::make_shared<Server>();
  service_->install_tool_server(plugins);
  EXPECT_TRUE(offered(thread));
  EXPECT_FALSE(offered(thread, /*read_only_authority=*/true));
  // Each variant is a copy of the plain thread, so a refusal can come only from the one thing
  // changed in it.
  domain::ChatThread read_only = thread;
  read_only.mode = domain::ChatRunMode::ReadOnly;
  EXPECT_FALSE(offered(read_only));
  domain::ChatThread planning = thread;
  planning.plan = true;
  EXPECT_FALSE(offered(planning));
  // The same thread with plan still set: the pending Implement action alone turns the answer
  // around.
  planning.pending_plan_action = domain::ChatPlanAction{domain::ChatPlanActionKind::Implement, core::Uuid::v4(), 1};
  EXPECT_TRUE(offered(planning)) << "implementing a plan is not planning";

  plugins.reset();
  EXPECT_FALSE(offered(thread)) << "the plugin service is gone";
}

}  // namespace
}  // namespace vz::chat
