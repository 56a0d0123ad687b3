// The lane commands as the page calls them, over real services, a real
// database and real git repositories inside the home folder.

#include "chat/commands/manual_worktree_commands.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "account/session/local_session.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/test_support/chat_engine_services.hpp"
#include "app/workspaces/workspace_test_support.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/workspaces/manual_worktrees.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"
#include "terminals/worktrees/worktree_lanes.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/git_sandbox.hpp"

namespace vz::app {
namespace {

namespace fs = std::filesystem;
using workspaces::testing::failure;

// A bare-message failure, as the page reads it.
shell::CommandReply bare(std::string_view message) { return std::unexpected(core::Json(message)); }

// Gives each test one real repository enrolled as a workspace, with `workspace_` the enrolled id
// of `repo_`. The helpers build the JSON body, send it through the page's command path and hand
// back the raw reply, so that a success and a refusal can both be compared with one equality. Git
// is run directly on the folders to prepare them and to check what the commands really did on
// disk.
class ManualWorktreeCommands : public workspaces::testing::WorkspaceCommandFixture {
 protected:
  void SetUp() override {
    // The base set-up goes first because `enrol` reads `services_` and `home_`, which belong to
    // the base fixture.
    WorkspaceCommandFixture::SetUp();
    repo_ = repository("repo");
    workspace_ = enrol(repo_);
  }

  // Makes a project folder with exactly one commit. The commit matters: a lane cannot be created
  // in a repository that has none, as the empty repository further down shows.
  fs::path repository(std::string_view name) {
    const fs::path folder = project(name);
    git(folder, "init -q");
    std::ofstream(folder / "README") << "hello\n";
    git(folder, "add README");
    git(folder, "commit -q -m first");
    return folder;
  }
  // Returns what git printed with its final newline, so comparisons below include `\n` and commit
  // ids are cut out with `substr(0, 40)`.
  std::string git(const fs::path& folder, const std::string& arguments, int status = 0) {
    return sandbox_.git(folder, arguments, status);
  }
  // Enrols through persistence and not through `add_workspace`, so no folder dialog has to be
  // answered. A failure is recorded and yields the nil id, which the lane commands refuse as an
  // invalid request.
  core::Uuid enrol(const fs::path& folder) {
    auto enrolled = vz::testing::run_to_completion(persistence::add_workspace(services_->persistence, folder, home_));
    EXPECT_TRUE(enrolled.has_value());
    return enrolled ? enrolled->summary.id : core::Uuid{};
  }
  // The members the lane requests have in common. Callers add `slug` or `laneId` to the copy they
  // get; a list needs nothing more.
  core::Json fields(const core::Uuid& workspace) const {
    return {{"schemaVersion", 1}, {"workspaceId", workspace.to_string()}};
  }
  shell::CommandReply list(const core::Uuid& workspace) {
    return call("list_manual_worktrees", request(fields(workspace)));
  }
  shell::CommandReply create(std::string slug, const core::Uuid& workspace) {
    core::Json body = fields(workspace);
    body["slug"] = std::move(slug);
    return call("create_manual_worktree", request(body));
  }
  shell::CommandReply create(std::string slug) { return create(std::move(slug), workspace_); }
  // Removal and recovery take the same body, so the command's name is the parameter.
  shell::CommandReply lane_command(const std::string& command, const std::string& lane) {
    core::Json body = fields(workspace_);
    body["laneId"] = lane;
    return call(command, request(body));
  }
  // The created lane's entry in the reply.
  core::Json created(std::string slug) {
    // The reply carries the whole lane list with the new lane at its end, so `back()` is the lane
    // just made even when others exist, as when `web` and then `api` are created below. A refusal
    // is recorded as a failure and gives a null JSON value.
    auto reply = create(slug);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().dump());
    if (!reply) return core::Json();
    return (*reply)["lanes"].back();
  }

  vz::testing::GitSandbox sandbox_;
  fs::path repo_;
  core::Uuid workspace_;
};

TEST_F(ManualWorktreeCommands, CreateListAndRemoveALaneWithoutTouchingTheMainStatus) {
  // An enrolled repository without lanes answers with an empty list, not an error. The whole reply
  // is compared, so a member that is added, renamed or dropped shows up here.
  EXPECT_EQ(list(workspace_),
            shell::CommandReply(core::Json::parse(R"({"schemaVersion":1,"lanes":[],"externalCount":0})")));
  const core::Json lane = created("api");
  EXPECT_EQ(lane["slug"], "api");
  EXPECT_EQ(lane["branch"], "zenth/api");
  EXPECT_EQ(lane["status"], "ready");
  ASSERT_TRUE(lane["workspaceId"].is_string());
  // In a linked worktree `.git` is a regular file pointing to the main repository, while a
  // separate clone would have a folder there. This tells a true worktree from a copy.
  EXPECT_TRUE(fs::is_regular_file(repo_ / ".worktrees" / "api" / ".git"));
  EXPECT_EQ(git(repo_ / ".worktrees" / "api", "branch --show-current"), "zenth/api\n");

  // The lane stays out of the main repository's status and commits.
  EXPECT_EQ(git(repo_, "status --porcelain --untracked-files=all"), "");
  // The program's own change list is asked as well as git's status, since one could show the lane
  // while the other hides it.
  auto changes =
      call("read_workspace_changes", request({{"supportedSchemaVersion", 1}, {"workspaceId", workspace_.to_string()}}));
  ASSERT_TRUE(changes.has_value()) << changes.error().dump();
  EXPECT_EQ((*changes)["files"], core::Json::array());
  std::ofstream(repo_ / "more.txt") << "more\n";
  // `add -A` stages everything git does not ignore, so the tree listing after the commit would
  // have a `.worktrees` entry if the lane were not kept out.
  git(repo_, "add -A");
  git(repo_, "commit -q -m second");
  EXPECT_EQ(git(repo_, "ls-tree -r --name-only HEAD"), "README\nmore.txt\n");

  // Removing a lane whose only content is an ignored build folder is refused.
  std::ofstream(repo_ / ".worktrees" / "api" / ".gitignore") << "build/\n";
  // The ignore rule is committed so that git sees no change in the lane. The file `build/out.o` is
  // then the one thing left that can cause the refusal.
  git(repo_ / ".worktrees" / "api", "add .gitignore");
  git(repo_ / ".worktrees" / "api", "commit -q -m ignore");
  fs::create_directories(repo_ / ".worktrees" / "api" / "build");
  std::ofstream(repo_ / ".worktrees" / "api" / "build" / "out.o") << "x";
  EXPECT_EQ(lane_command("remove_manual_worktree", lane["id"]),
            bare("This worktree contains changes or ignored files. Commit or move them before removing it."));
  // With the build folder gone the lane holds nothing uncommitted or ignored. Its branch is one
  // commit ahead by now, which does not stop the removal, because the branch outlives the folder.
  fs::remove_all(repo_ / ".worktrees" / "api" / "build");

  auto removed = lane_command("remove_manual_worktree", lane["id"]);
  ASSERT_TRUE(removed.has_value()) << removed.error().dump();
  EXPECT_EQ((*removed)["lanes"], core::Json::array());
  EXPECT_FALSE(fs::exists(repo_ / ".worktrees" / "api"));
  EXPECT_NE(git(repo_, "branch --list zenth/api"), "") << "the branch is kept";
  // The kept branch still blocks the slug: `api` maps to `zenth/api`, so the name cannot be used
  // again although the folder and the lane's entry are gone.
  EXPECT_EQ(create("api"), bare("That branch already exists or could not be checked. Choose another name."));
}

TEST_F(ManualWorktreeCommands, RequestsAndSlugsAreRefusedBeforeAnyWork) {
  const std::string bad_slug = "Use 1\u201348 lowercase letters, numbers, and interior hyphens.";
  // Each slug breaks a rule: 49 characters is one over the limit, then come a capital, a leading
  // hyphen, a trailing hyphen and the empty string.
  for (const std::string& slug :
       {std::string(49, 'a'), std::string("Upper"), std::string("-a"), std::string("a-"), std::string()}) {
    EXPECT_EQ(create(slug), bare(bad_slug)) << slug;
  }
  // The slug is judged before anything is made on disk: after five refusals not even the lanes'
  // parent folder exists.
  EXPECT_FALSE(fs::exists(repo_ / ".worktrees"));
  // 48 characters is the longest slug accepted, the other side of the limit from the 49 refused
  // above.
  EXPECT_TRUE(create(std::string(48, 'a')).has_value());

  // From here the slug is not at fault but the request: a nil workspace id, version 2, a nil lane
  // id and a call from the `settings` label. They share one message, so the page is not told which
  // part was refused.
  EXPECT_EQ(create("x", core::Uuid{}), bare("Invalid worktree request."));
  core::Json newer = fields(workspace_);
  newer["schemaVersion"] = 2;
  EXPECT_EQ(call("list_manual_worktrees", request(newer)), bare("Invalid worktree request."));
  core::Json nil_lane = fields(workspace_);
  // The nil id is well-formed UUID text, so it is refused for its value and not for its shape.
  nil_lane["laneId"] = core::Uuid{}.to_string();
  EXPECT_EQ(call("remove_manual_worktree", request(nil_lane)), bare("Invalid worktree request."));
  EXPECT_EQ(call("list_manual_worktrees", request(fields(workspace_)), "settings"), bare("Invalid worktree request."));
  // A random lane id makes a valid request, so it passes the checks above and fails later, with
  // the general message, because no lane has that id.
  EXPECT_EQ(lane_command("recover_manual_worktree", core::Uuid::v4().to_string()),
            bare("Worktrees could not be updated. Check the repository and retry."));
}

TEST_F(ManualWorktreeCommands, RepositoriesThatCannotHoldALane) {
  // Without a commit there is nothing to branch a lane from. The list afterwards has to be empty,
  // so a refused create must not leave an entry in the lane book.
  const fs::path empty = project("empty");
  git(empty, "init -q");
  const core::Uuid empty_workspace = enrol(empty);
  EXPECT_EQ(create("a", empty_workspace), bare("Commit the repository before creating a worktree."));
  EXPECT_TRUE(list(empty_workspace).value()["lanes"].empty()) << "nothing is stored";

  // An empty `.git` folder makes `pkg` look like a repository by name alone. Git passes over it as
  // invalid and finds `repo_` as the root, hence the message about a nested folder.
  fs::create_directories(repo_ / "pkg" / ".git");
  EXPECT_EQ(list(enrol(repo_ / "pkg")), bare("Choose the repository root, not a nested folder."));

  // `.worktrees` or the lane's place turned into a link or a file.
  fs::create_directories(home_ / "elsewhere");
  // If this link were followed, the lane's files would land outside the repository. The create is
  // refused even though the target is a real folder inside the home folder.
  fs::create_symlink(home_ / "elsewhere", repo_ / ".worktrees");
  EXPECT_EQ(create("a"), bare("Worktrees could not be updated. Check the repository and retry."));
  // `fs::remove` on a symbolic link deletes the link and not its target, so `elsewhere` is still
  // there for the second link below.
  fs::remove(repo_ / ".worktrees");
  std::ofstream(repo_ / ".worktrees") << "file";
  EXPECT_EQ(create("a"), bare("Worktrees could not be updated. Check the repository and retry."));
  fs::remove(repo_ / ".worktrees");
  fs::create_directories(repo_ / ".worktrees");
  // Now the parent is a real folder and only the lane's own place is a link, so a check of
  // `.worktrees` alone would miss it.
  fs::create_symlink(home_ / "elsewhere", repo_ / ".worktrees" / "a");
  EXPECT_EQ(create("a"), bare("Worktrees could not be updated. Check the repository and retry."));
  // A plain folder left in the lane's place has its own message, unlike a link, because choosing
  // another name is enough to get past it.
  fs::create_directories(repo_ / ".worktrees" / "left");
  EXPECT_EQ(create("left"), bare("That folder already exists. Choose another name."));
  // The branch blocks the name by itself: there is no folder called `taken`.
  git(repo_, "branch zenth/taken");
  EXPECT_EQ(create("taken"), bare("That branch already exists or could not be checked. Choose another name."));
  // None of the refused creates on `workspace_` may leave an entry behind, or the list would show
  // a lane that has no worktree.
  EXPECT_TRUE(list(workspace_).value()["lanes"].empty());
}

TEST_F(ManualWorktreeCommands, RecoveryEnrolsAnIntactLaneOnlyAtItsBase) {
  // `rev-parse` prints the id and a newline. The full SHA-1 id is 40 characters, so the cut drops
  // just the newline.
  const std::string base = git(repo_, "rev-parse HEAD").substr(0, 40);
  persistence::worktrees::ManualLaneBook book;
  const core::Uuid lane_id = core::Uuid::v4();
  const core::Uuid moved_id = core::Uuid::v4();
  // Both entries have an empty last member. The list below shows such a lane as `recoveryRequired`
  // even though its worktree and branch are in place.
  book.lanes = {{lane_id, "fix", base, std::nullopt}, {moved_id, "moved", base, std::nullopt}};
  ASSERT_TRUE(
      vz::testing::run_to_completion(persistence::worktrees::save_manual_lanes(
                                         services_->persistence, std::string(account::kLocalUserId), workspace_, book))
          .has_value());
  // Made with git directly but in the layout the commands use: branch `zenth/fix` in
  // `.worktrees/fix` for the slug `fix`, and likewise for `moved`.
  git(repo_, "worktree add -q -b zenth/fix .worktrees/fix");
  git(repo_, "worktree add -q -b zenth/moved .worktrees/moved");
  // This commit puts `zenth/moved` one past the stored base. It is the one difference that counts
  // between the two lanes, so `moved` must be refused where `fix` is recovered.
  std::ofstream(repo_ / ".worktrees" / "moved" / "x") << "x";
  git(repo_ / ".worktrees" / "moved", "add x");
  git(repo_ / ".worktrees" / "moved", "commit -q -m moved");
  auto shown = list(workspace_);
  ASSERT_TRUE(shown.has_value()) << shown.error().dump();
  ASSERT_EQ((*shown)["lanes"].size(), 2u) << "the fixture's user owns the book";
  EXPECT_EQ((*shown)["lanes"][0]["status"], "recoveryRequired");

  auto recovered = lane_command("recover_manual_worktree", lane_id.to_string());
  ASSERT_TRUE(recovered.has_value()) << recovered.error().dump();
  // The reply keeps the book's order, so index 0 is `fix` both before and after the recovery.
  EXPECT_EQ((*recovered)["lanes"][0]["status"], "ready");
  EXPECT_EQ(lane_command("recover_manual_worktree", moved_id.to_string()),
            bare("This worktree needs recovery. Its files and branch have been preserved."));
}

TEST_F(ManualWorktreeCommands, RemovalRefusesRetainedTerminalsAndAssociations) {
  const core::Json lane = created("api");
  // A lane is a workspace of its own. The terminal has to be owned by the lane's workspace id,
  // since one in `workspace_` would belong to the main folder.
  const core::Uuid lane_workspace = *core::Uuid::parse(lane["workspaceId"].get<std::string>());
  const core::Uuid session = workspaces::testing::start_echoing_terminal(
      state_, *services_, domain::TerminalOwner{domain::TerminalOwner::Workspace{lane_workspace, {}}});
  ASSERT_FALSE(session.is_nil());
  EXPECT_EQ(lane_command("remove_manual_worktree", lane["id"]),
            bare("This worktree has a retained terminal session. Keep it and remove it from the workspace list "
                 "instead."));
  // The session is ended so that the next refusal cannot be the one about a retained terminal.
  auto ended = pty::testing::block_on(state_.runtime().executor(),
                                      services_->terminals->terminal_manager->terminate_any(session));
  (void)ended;

  // An Agent granted a folder inside the lane keeps it.
  auto made = persistence::create_agent(services_->persistence.database(), persistence::NewAgent{.name = "Scout"},
                                        core::SystemClock());
  ASSERT_TRUE(made.has_value());
  // The update takes a whole profile, so the stored one is loaded and only its `places` are
  // changed.
  domain::AgentProfile profile =
      persistence::load_agent_profile(services_->persistence.database(), made->id).value().value();
  // The test does not create `src`. The grant is a stored path, and what counts is that it lies
  // under the lane's folder.
  profile.places = {(repo_ / ".worktrees" / "api" / "src").string()};
  // `value_or(false)` turns a failed call into the same false as an update that reports no
  // success, so one assertion covers both.
  ASSERT_TRUE(persistence::update_agent_profile(services_->persistence.database(), profile).value_or(false));
  EXPECT_EQ(lane_command("remove_manual_worktree", lane["id"]),
            bare("This lane has retained sessions, agents, or chat history. Keep it and remove it from the workspace "
                 "list instead."));
  EXPECT_TRUE(fs::exists(repo_ / ".worktrees" / "api"));
}

TEST_F(ManualWorktreeCommands, AFullBookTakesNoFurtherLane) {
  persistence::worktrees::ManualLaneBook book;
  const std::string base = git(repo_, "rev-parse HEAD").substr(0, 40);
  // Filling the book through persistence saves making `kMaxLanes` real worktrees. These entries
  // have no folder or branch, so it is the entries in the book that are counted, not what is on
  // disk.
  for (std::size_t i = 0; i < persistence::worktrees::kMaxLanes; ++i) {
    book.lanes.push_back({core::Uuid::v4(), "lane-" + std::to_string(i), base, std::nullopt});
  }
  ASSERT_TRUE(vz::testing::run_to_completion(
      persistence::worktrees::save_manual_lanes(services_->persistence, "local", workspace_, book)));
  // `one-more` is a valid slug that no entry has, so only the full book can be the reason for
  // refusing it.
  EXPECT_EQ(create("one-more"),
            bare("This lane already exists. Recover it from the list or choose another name."));
  // The limit has to be checked before git is asked for anything, or a folder or branch would be
  // left without an entry.
  EXPECT_FALSE(fs::exists(repo_ / ".worktrees" / "one-more"));
  EXPECT_EQ(git(repo_, "branch --list zenth/one-more"), "");
}

}  // namespace
}  // namespace vz::app

namespace vz::app {
namespace {

// Whether `done` came true within a minute, looking without pause.
template <typename Done>
bool until(Done&& done) {
  // The steady clock is used because a change of the system time would shorten or stretch the
  // wait.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    // `done` is asked before the clock is read, so a condition that already holds returns true at
    // once, and false means that more than 60 seconds went by.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// A removal waits for the launches that hold the fence, and a launch asked
// for during a removal waits until the removal has replied.
TEST_F(ManualWorktreeCommands, ARemovalAndLaunchesTakeTheFenceInTurn) {
  using namespace std::chrono_literals;
  const core::Json lane = created("api");
  terminals::WorktreeGrantFence& fence = *services_->terminals->manual_worktrees->grant_fence();
  // This hold plays the part of a launch in progress: while it exists the removal cannot have the
  // fence to itself. It sits in an optional so that the test can let go at a chosen moment with
  // `reset()`.
  auto launch = std::make_shared<std::optional<terminals::WorktreeGrantFence::SharedHold>>(
      pty::testing::block_on(state_.runtime().executor(), fence.shared()));
  core::Json body = fields(workspace_);
  body["laneId"] = lane["id"];
  // `start` gives back a future where `call` waits for the reply. The removal cannot end before
  // the hold is dropped further down, so a waiting call here would never return.
  auto removal = start("remove_manual_worktree", request(body));
  // Waiting until the exclusive request is queued fixes the order. Without it the second launch
  // could join the first hold and get ahead of the removal.
  ASSERT_TRUE(until([&] { return fence.exclusive_pending(); }));
  // Waiting for zero seconds only looks at the future: `timeout` means that there is no reply yet.
  EXPECT_EQ(removal.wait_for(0s), std::future_status::timeout) << "the launch still holds the fence";

  // A second launch asks now: it queues behind the removal.
  auto second_asked = std::make_shared<std::promise<void>>();
  auto second = second_asked->get_future();
  // A lambda that is a coroutine reads its captures from the lambda object, not from its own
  // frame. It is therefore kept in a variable, declared before `launches` so that it is also
  // destroyed after it.
  const auto second_launch = [&fence, second_asked]() -> boost::asio::awaitable<void> {
    // The hold lasts until the coroutine returns, so the promise is set while the launch really
    // has the fence.
    auto hold = co_await fence.shared();
    second_asked->set_value();
  };
  core::TaskSet launches(state_.runtime().executor());
  launches.start(second_launch(), "second launch");
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

  // Letting go sets off the chain: the removal gets the fence, works and replies, and then the
  // queued launch goes through.
  launch->reset();
  ASSERT_EQ(removal.wait_for(60s), std::future_status::ready);
  const shell::CommandReply removed = removal.get();
  ASSERT_TRUE(removed.has_value()) << removed.error().dump();
  EXPECT_TRUE((*removed)["lanes"].empty());
  EXPECT_EQ(second.wait_for(60s), std::future_status::ready) << "the queued launch goes on once the removal replied";
  // The stop is run to its end here, before the locals that the coroutine uses, `fence` among
  // them, go out of scope.
  vz::testing::run_on(state_.runtime().executor(), launches.stop());
}

// A launch or grant change asked for during a removal waits until the
// removal has replied: an Agent profile edit, a shell start in a workspace
// and the enrolment of a picked folder.
TEST_F(ManualWorktreeCommands, LaunchesAndGrantChangesWaitForARemoval) {
  using namespace std::chrono_literals;
  ::setenv("SHELL", "/bin/sh", 1);
  auto made = persistence::create_agent(services_->persistence.database(), persistence::NewAgent{.name = "Scout"},
                                        core::SystemClock());
  ASSERT_TRUE(made.has_value());
  const fs::path picked = project("picked");
  // One command that has to wait behind a removal. `name` labels the failure messages, and `check`
  // looks at the result itself, so a command that replied without doing its work is noticed.
  struct Case {
    std::string name;
    std::string command;
    core::Json arguments;
    std::function<void(const core::Json& reply)> check;
  };
  const std::vector<Case> cases = {
      {"profile edit", "update_agent_profile",
       request({{"supportedSchemaVersion", 1},
                {"agentId", made->id.to_string()},
                {"name", "Scout II"},
                {"engine", "codex"},
                {"brief", ""},
                {"defaultPlan", false},
                {"defaultProviderOptions", core::Json::array()},
                {"reflectionMode", "ask"},
                {"allowAgentScheduling", true},
                {"allowAgentMessaging", true},
                {"confirmedByBuilder", true}}),
       [](const core::Json& reply) { EXPECT_EQ(reply["name"], "Scout II"); }},
      {"shell start", "start_terminal",
       request({{"sessionId", core::Uuid::v4().to_string()},
                {"owner",
                 {{"kind", "workspace"}, {"workspaceId", workspace_.to_string()}, {"profile", {{"kind", "default"}}}}},
                {"rows", 24},
                {"columns", 80},
                {"confirmedByBuilder", true}}),
       [](const core::Json& reply) { EXPECT_TRUE(reply.contains("sessionId")) << reply.dump(); }},
      {"enrolment", "add_workspace", request({{"supportedSchemaVersion", 1}}),
       [](const core::Json& reply) { EXPECT_EQ(reply["displayName"], "picked"); }},
  };
  terminals::WorktreeGrantFence& fence = *services_->terminals->manual_worktrees->grant_fence();
  for (const Case& c : cases) {
    // `&c - cases.data()` is the entry's index, so the lanes are `lane-0`, `lane-1` and `lane-2`.
    // The slugs must differ because a removed lane leaves its branch behind, which blocks the same
    // name.
    const core::Json lane = created("lane-" + std::to_string(&c - cases.data()));
    // Each round takes a new hold, because the one before was dropped to let that round's removal
    // finish.
    auto launch = std::make_shared<std::optional<terminals::WorktreeGrantFence::SharedHold>>(
        pty::testing::block_on(state_.runtime().executor(), fence.shared()));
    core::Json body = fields(workspace_);
    body["laneId"] = lane["id"];
    auto removal = start("remove_manual_worktree", request(body));
    ASSERT_TRUE(until([&] { return fence.exclusive_pending(); })) << c.name;
    // `add_workspace` gets its folder from the dialog and not from its arguments, so the answer
    // has to be ready before the command starts.
    if (c.command == "add_workspace") dialogs_.pick(workspaces::testing::folder(picked));
    auto asked = start(c.command, c.arguments);
    // The change waits for the fence behind the removal.
    ASSERT_TRUE(until([&] { return fence.shared_waiting() == 1; })) << c.name;
    // The one waiter is the command just asked, since `launch` already has its hold. It cannot
    // reply until the hold and the removal are both done, so this look cannot come too late.
    EXPECT_EQ(asked.wait_for(0s), std::future_status::timeout) << c.name;
    launch->reset();
    ASSERT_EQ(removal.wait_for(60s), std::future_status::ready) << c.name;
    EXPECT_TRUE(removal.get().has_value()) << c.name;
    ASSERT_EQ(asked.wait_for(60s), std::future_status::ready) << c.name;
    const shell::CommandReply reply = asked.get();
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().dump();
    // Encoding and parsing the reply gives `check` the JSON that the page would read, where a
    // success sits under `ok`.
    c.check(core::Json::parse(shell::encode_bridge_reply(reply))["ok"]);
  }
}

// The lane commands beside Agent chats whose engine is a Codex stand-in that
// takes its prompt and waits to be ended, so a started turn stays live.
class LaneRemovalBesideAgentChats : public ManualWorktreeCommands {
 protected:
  std::shared_ptr<AppModules> publish(persistence::PersistenceService database) override {
    // The paths are in single quotes so that spaces in them survive the shell, and the engine's
    // own arguments follow `--`. With `exec` the script's process becomes the replay itself, so
    // ending it does not leave a child running behind a shell.
    const fs::path program =
        dir_.write("bin/codex", "#!/bin/sh\nexec /usr/bin/python3 '" +
                                    vz::testing::fixture_path("fake_engines/replay_engine.py").string() + "' '" +
                                    (dir_ / "input.txt").string() + "' silent -- \"$@\"\n");
    // The file was written as plain text and must be made executable before it can be started as
    // the engine.
    fs::permissions(program, fs::perms::owner_all);
    auto services =
        app::testing::publish_chat_engine_services(state_, std::move(database), dir_.path(), program, &services_);
    // The Agents' homes, which their turns are briefed from.
    if (services) services->chat->chat->with_agent_minds(services->agent_runtime->agent_minds);
    return services;
  }

  // A Codex Agent granted `places`, with its draft chat.
  std::pair<core::Uuid, chat::ChatThreadView> agent_with_draft(std::string name, std::vector<std::string> places) {
    auto made = persistence::create_agent(
        services_->persistence.database(),
        persistence::NewAgent{.name = std::move(name), .engine = domain::AgentEngine::Codex}, core::SystemClock());
    EXPECT_TRUE(made.has_value());
    // The grants are written to the profile before the draft is made, so the chat starts out from
    // an Agent that already has its `places`.
    domain::AgentProfile profile =
        persistence::load_agent_profile(services_->persistence.database(), made->id).value().value();
    profile.places = std::move(places);
    EXPECT_TRUE(persistence::update_agent_profile(services_->persistence.database(), profile).value_or(false));
    auto draft = vz::testing::run_to_completion(services_->chat->chat->create_agent_chat(made->id));
    EXPECT_TRUE(draft.has_value()) << (draft ? 0 : static_cast<int>(draft.error().kind()));
    // Fatal assertions need a function returning void, so this helper records a failed draft with
    // EXPECT and returns an empty view in its place.
    return {made->id, draft.value_or(chat::ChatThreadView{})};
  }
  core::Json stop(const core::Uuid& agent, const chat::ChatThreadView& draft, const std::string& run) {
    return request({{"supportedSchemaVersion", 1},
                    {"agentId", agent.to_string()},
                    {"threadId", draft.id.to_string()},
                    {"runId", run}});
  }
  // The started run's id.
  std::string start_turn(const core::Uuid& agent, const chat::ChatThreadView& draft) {
    // `expectedRevision` comes from the view returned when the draft was made, so this fits a
    // draft that has not changed since.
    const shell::CommandReply reply = call("start_agent_chat_turn", request({{"supportedSchemaVersion", 1},
                                                                            {"agentId", agent.to_string()},
                                                                            {"threadId", draft.id.to_string()},
                                                                            {"expectedRevision", draft.revision},
                                                                            {"prompt", "Read the notes."},
                                                                            {"confirmedByBuilder", true}}));
    // As the page reads it: the run's view goes out as its writer's text.
    const core::Json started = core::Json::parse(shell::encode_bridge_reply(reply));
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    // An empty id means that the start was refused; callers stop on it before they use the run.
    return started.contains("ok") ? started["ok"]["runId"].get<std::string>() : std::string();
  }
  // The question is put on the runtime's executor and waited for. A null run means that this Agent
  // has no live turn.
  bool live(const core::Uuid& agent) {
    return pty::testing::block_on(state_.runtime().executor(),
                                  services_->chat->chat->active_run_for_profile(agent)) != nullptr;
  }
  // Takes no Agent, unlike `live`: one conversation with grants is enough to make it true.
  bool live_grants() {
    return pty::testing::block_on(state_.runtime().executor(), services_->chat->chat->has_live_agent_place_grants());
  }
};

// Any live Agent conversation that holds folder grants keeps every lane,
// whatever folders it was granted; one without grants keeps none.
TEST_F(LaneRemovalBesideAgentChats, ALiveAgentConversationWithFolderGrantsKeepsEveryLane) {
  // Both lanes exist before any turn starts: `web` is for the conversation without grants, `api`
  // for the one with them.
  const core::Json web = created("web");
  const core::Json api = created("api");
  const auto [idle, idle_draft] = agent_with_draft("Idle", {});
  const std::string idle_run = start_turn(idle, idle_draft);
  ASSERT_FALSE(idle_run.empty());
  // The turn must be seen live just before the removal, or its success could simply mean that the
  // conversation had already ended.
  ASSERT_TRUE(live(idle));
  auto first = lane_command("remove_manual_worktree", web["id"]);
  EXPECT_TRUE(first.has_value()) << "a conversation without grants: " << (first ? "" : first.error().dump());

  // `notes` lies outside both lanes, so the refusal below rests on there being grants at all and
  // not on where they point.
  const auto [scout, scout_draft] = agent_with_draft("Scout", {project("notes").string()});
  const std::string run = start_turn(scout, scout_draft);
  ASSERT_FALSE(run.empty());
  ASSERT_TRUE(live_grants());
  // The first conversation is still running beside this one, so the later removal of `api` shows
  // again that it holds nothing back.
  ASSERT_TRUE(live(idle));
  EXPECT_EQ(lane_command("remove_manual_worktree", api["id"]),
            bare("An Agent conversation is running and may retain folder grants. Stop it before removing a lane."));
  EXPECT_TRUE(fs::exists(repo_ / ".worktrees" / "api"));

  auto stopped = call("cancel_agent_chat_turn", stop(scout, scout_draft, run));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().dump();
  // The grants may outlast the reply to the cancel, so the test waits until they are gone before
  // it asks for the removal again.
  ASSERT_TRUE(until([&] { return !live_grants(); }));
  auto removed = lane_command("remove_manual_worktree", api["id"]);
  ASSERT_TRUE(removed.has_value()) << removed.error().dump();
  EXPECT_FALSE(fs::exists(repo_ / ".worktrees" / "api"));
  // This turn had to stay live through the last removal and is ended only now.
  EXPECT_TRUE(call("cancel_agent_chat_turn", stop(idle, idle_draft, idle_run)).has_value());
}

}  // namespace
}  // namespace vz::app
