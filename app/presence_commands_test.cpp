// The Discord presence commands through the program's dispatcher, over a
// real main database and the real IPC client talking to a fake Discord
// client on a Unix socket in a private folder.

#include "notifications/presence_commands.hpp"

#include "app/test_support/test_services.hpp"
#include "app/workspaces/workspace_test_support.hpp"
#include "domain/agent/agent_profile.hpp"
#include "notifications/presence_module.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/notifications/presence_preferences.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "platform/notifications/discord_ipc.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_discord.hpp"

namespace vz::app::presence_commands {
namespace {

namespace fs = std::filesystem;
using vz::testing::DiscordFrame;
using vz::testing::FakeDiscord;

// The one sentence for a refused request, whether the surface, the schema version or a value is
// wrong.
constexpr std::string_view kNotUpdated = "Discord presence could not be updated. Try again.";
constexpr std::string_view kApplicationId = "123456789012345678";

// The real client, searching only the test's folder.
class FolderBackend final : public platform::PresenceBackend {
 public:
  explicit FolderBackend(fs::path folder) : folder_(std::move(folder)) {}
  boost::asio::awaitable<platform::PresenceResult<std::unique_ptr<platform::PresenceConnection>>> connect(
      std::string application_id) override {
    auto connecting = platform::connect_discord(std::move(application_id), {folder_});
    co_return co_await std::move(connecting);
  }

 private:
  fs::path folder_;
};

// The error is a bare JSON string, not an object with a code and a message, so comparing whole
// replies also checks that shape.
shell::CommandReply refused() { return std::unexpected(core::Json(kNotUpdated)); }
shell::CommandReply no_application() {
  return std::unexpected(core::Json("This build of Velmora has no Discord application, so presence cannot be shown."));
}

// Each test calls start() first, because the choice between a configured and an unconfigured build
// has to be made before the services are published.
class PresenceCommands : public workspaces::testing::WorkspaceCommandFixture {
 protected:
  // With `configured`, the build has an application id and Discord listens.
  void start(bool configured) {
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    fs::create_directories(dir_ / "run");
    // The callback adjusts the built modules. Unconfigured, it returns at once and the presence
    // service stays as it was built; configured, it swaps in one that has an application id and
    // searches only the test's folder.
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path(), [&](AppModules& built) {
      if (!configured) return;
      // The replacement takes its persistence from the built modules and its clock and executor
      // from the state, so it reads the same database as the rest of the commands.
      built.presence->presence = std::make_shared<notifications::PresenceService>(
          notifications::PresenceService::Options{.application_id = std::string(kApplicationId),
                                                  .product_url = "https://velmorazenth.com",
                                                  .persistence = built.persistence,
                                                  .backend = std::make_shared<FolderBackend>(dir_ / "run"),
                                                  .clock = state_.shared_clock(),
                                                  .executor = state_.runtime().executor()});
    });
    ASSERT_TRUE(services_);
    use_scripted_dialogs();
    home_ = services_->folders.home;
    // The socket sits in the folder that FolderBackend searches. Without `configured` this stays
    // empty, so published() and commands_sent() may only be used after start(true).
    if (configured) discord_.emplace(dir_ / "run" / "discord-ipc-0");
  }
  // Replaces the base fixture's set-up with nothing; start() does that work with its argument.
  void SetUp() override {}

  shell::CommandReply status(std::string label = "main") {
    return call("discord_presence_status", core::Json::object(), std::move(label));
  }
  // `schema` can be changed so that a test can send a version the command refuses.
  shell::CommandReply set_level(core::Json level, int schema = 1) {
    return call("set_discord_presence", request({{"schemaVersion", schema}, {"level", std::move(level)}}));
  }
  shell::CommandReply sync(core::Json activity) {
    return call("sync_discord_presence", request({{"schemaVersion", 1}, {"activity", std::move(activity)}}));
  }
  // Arguments left out become JSON null or zero. The counts are what the window claims, which a
  // test can set apart from what really runs.
  static core::Json activity(std::string mode, core::Json workspace = nullptr, core::Json agent = nullptr,
                             int agents = 0, int terminals = 0) {
    return {{"mode", std::move(mode)},
            {"workspaceId", std::move(workspace)},
            {"agentId", std::move(agent)},
            {"runningAgents", agents},
            {"openTerminals", terminals}};
  }
  // The activity of Discord's last SET_ACTIVITY.
  core::Json published() {
    // Walks the frames from newest to oldest and stops at the first with opcode 1. The result is
    // null when there is none, and at() throws if such a frame carries no activity.
    const auto frames = discord_->received();
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
      if (frame->opcode == 1) return core::Json::parse(frame->payload.at("args").at("activity").dump());
    }
    return nullptr;
  }
  // Counts frames with opcode 1 only, so other traffic on the connection does not change the
  // number.
  std::size_t commands_sent() {
    std::size_t sent = 0;
    for (const DiscordFrame& frame : discord_->received()) sent += frame.opcode == 1 ? 1 : 0;
    return sent;
  }
  // `readOnly` is false here; the test of the unreadable preference overrides it on its copy.
  static core::Json view(std::string_view level, std::string_view status, bool configured,
                         core::Json details = nullptr, core::Json state = nullptr) {
    return {{"schemaVersion", 1},      {"level", level},      {"status", status}, {"configured", configured},
            {"readOnly", false},       {"details", details},  {"state", state}};
  }

  std::optional<FakeDiscord> discord_;
};

// Turning presence on gives the sentence about the missing application, while "off" and every sync
// succeed and answer with the same configurationRequired view.
TEST_F(PresenceCommands, ABuildWithoutAnApplicationIdCanOnlyTurnPresenceOff) {
  start(false);
  EXPECT_EQ(status(), shell::CommandReply(view("off", "configurationRequired", false)));
  EXPECT_EQ(status("browser-pane-1"), refused());
  EXPECT_EQ(set_level("detailed"), no_application());
  EXPECT_EQ(set_level("general"), no_application());
  EXPECT_EQ(set_level("off", 2), refused());
  // step() gives false when the query has no row. The check stands before the accepted "off"
  // below, so it speaks only for the refused requests. The lock is a temporary that ends with this
  // statement.
  EXPECT_EQ(services_->persistence.database().lock().value()->prepare("SELECT 1 FROM documents WHERE key LIKE "
                                                                         "'discord-presence:%'")
                .value()
                .step()
                .value(),
            false)
      << "nothing stored";
  EXPECT_EQ(set_level("off"), shell::CommandReply(view("off", "configurationRequired", false)));
  EXPECT_EQ(sync(activity("chat")), shell::CommandReply(view("off", "configurationRequired", false)));
  EXPECT_EQ(sync(nullptr), shell::CommandReply(view("off", "configurationRequired", false)));
}

// There are two kinds of failure: a request that cannot be read gets the dispatcher's error
// object, and one that reads but holds a bad value gets the bare sentence.
TEST_F(PresenceCommands, RequestsThatDoNotReadAreTheFrameworksAndBadValuesTheOneSentence) {
  start(true);
  auto unreadable = [](const shell::CommandReply& reply) {
    return !reply.has_value() && reply.error().is_object() &&
           reply.error().value("message", "") == "The request could not be read.";
  };
  EXPECT_TRUE(unreadable(set_level("verbose")));
  // The missing activity is not the problem here, as the schema 2 request below also lacks it and
  // is read; the extra key is.
  EXPECT_TRUE(unreadable(call("sync_discord_presence", request({{"schemaVersion", 1}, {"extra", 1}}))));
  EXPECT_TRUE(unreadable(sync(activity("code", "not-a-uuid"))));
  // A nil id is a well-formed UUID, so it gets past the reading that stops "not-a-uuid" and is
  // refused as a value.
  EXPECT_EQ(sync(activity("code", core::Uuid{}.to_string())), refused());
  EXPECT_EQ(sync(activity("agent", nullptr, core::Uuid{}.to_string())), refused());
  // One above the highest accepted count: the next test sends 10000 running agents and is answered
  // normally.
  EXPECT_EQ(sync(activity("chat", nullptr, nullptr, 10001)), refused());
  EXPECT_EQ(sync(activity("chat", nullptr, nullptr, 0, 10001)), refused());
  EXPECT_EQ(call("sync_discord_presence", request({{"schemaVersion", 2}})), refused());
  // No refused request may have opened a connection to Discord.
  EXPECT_EQ(discord_->connections(), 0u);
}

TEST_F(PresenceCommands, SyncsPublishTheWindowsWorkWithTheProgramsOwnCounts) {
  start(true);
  const core::Uuid workspace =
      vz::testing::run_to_completion(persistence::add_workspace(services_->persistence, project("atlas"), home_))
          ->summary.id;
  EXPECT_EQ(status(), shell::CommandReply(view("off", "off", true)));
  // Choosing a level does not connect by itself; the view waits for Discord until the first sync
  // publishes something.
  EXPECT_EQ(set_level("general"), shell::CommandReply(view("general", "waitingForDiscord", true)));

  // The request's counts are checked, not shown: nothing runs here.
  EXPECT_EQ(sync(activity("code", workspace.to_string(), nullptr, 10000, 3)),
            shell::CommandReply(view("general", "connected", true, "Building in a workspace", "Idle")));
  // At "general" the workspace stays unnamed; the same activity at "detailed" below reads
  // "Building in atlas".
  EXPECT_EQ(published()["details"], "Building in a workspace");
  EXPECT_EQ(published()["buttons"][0]["label"], "Get Velmora");

  ASSERT_TRUE(set_level("detailed").has_value());
  // A real terminal is started because the count comes from the program: the sync below sends 0
  // open terminals and the answer still says 1.
  const auto terminal = workspaces::testing::start_echoing_terminal(
      state_, *services_, domain::TerminalOwner{domain::TerminalOwner::Workspace{workspace, {}}});
  ASSERT_FALSE(terminal.is_nil());
  EXPECT_EQ(sync(activity("code", workspace.to_string())),
            shell::CommandReply(view("detailed", "connected", true, "Building in atlas", "1 terminal open")));
  EXPECT_EQ(published()["state"], "1 terminal open");

  ASSERT_TRUE(set_level("detailed").has_value());
  // A random id is well formed and not nil, so the request is accepted and the text falls back to
  // "an agent".
  EXPECT_EQ(sync(activity("agent", nullptr, core::Uuid::v4().to_string())),
            shell::CommandReply(view("detailed", "connected", true, "Working with an agent", "1 terminal open")))
      << "an Agent that does not exist has no name";
  // Taken just before the null sync, so the comparison covers that one call.
  const std::size_t sent = commands_sent();
  EXPECT_EQ(sync(nullptr), shell::CommandReply(view("detailed", "off", true)));
  EXPECT_EQ(commands_sent(), sent) << "nothing is sent to clear it";
}

TEST_F(PresenceCommands, AnUnreadablePreferenceIsShownAndNeverReplaced) {
  start(true);
  {
    // The block gives the database lock back before the commands below need it.
    auto writer = services_->persistence.database().lock().value();
    auto insert = writer->prepare("INSERT INTO documents VALUES (?1, 1, ?2, 1)").value();
    // Stored under the owner key for "local", the row the presence commands then find. Its payload
    // is 1025 spaces, which hold no JSON value.
    ASSERT_TRUE(insert.bind(1, *persistence::presence::owner_key("local")).has_value());
    ASSERT_TRUE(insert.bind(2, std::string(1025, ' ')).has_value());
    ASSERT_TRUE(insert.run().has_value());
  }
  core::Json recovery = view("off", "recoveryRequired", true);
  recovery["readOnly"] = true;
  EXPECT_EQ(status(), shell::CommandReply(recovery));
  // Refusing the new level is what keeps the stored document from being overwritten; the sync
  // still answers, but with the recovery view and without connecting.
  EXPECT_EQ(set_level("general"), refused());
  EXPECT_EQ(sync(activity("chat")), shell::CommandReply(recovery));
  EXPECT_EQ(discord_->connections(), 0u);
}

}  // namespace
}  // namespace vz::app::presence_commands
