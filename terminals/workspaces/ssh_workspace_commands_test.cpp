/*
 * These tests run `connect_with` and `reconnect_with` against an SSH server on the local machine
 * and a store in a temporary directory. The fixture points one context at its own locks, store and
 * session, and each test adjusts that context or the scripted dialog answer before calling
 * `connect` or `reconnect`. Those helpers run the coroutine to completion on `io_` and turn the
 * result into JSON, so the tests compare replies, then the listed workspaces, to see what was
 * written.
 */
#include "terminals/workspaces/ssh_workspace_commands.hpp"

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "account/session/authenticated_resources.hpp"
#include "account/session/local_session.hpp"
#include "domain/shell/auth_service_error.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/try.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "persistence/workspaces/workspace_registry.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/ssh_test_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals::workspaces {
namespace {

namespace fs = std::filesystem;
using vz::testing::SshServerOptions;
using vz::testing::SshTestServer;

// A session that stays signed in for a number of checks, then is gone.
class FadingSession final : public account::SessionLeases, public std::enable_shared_from_this<FadingSession> {
 public:
  explicit FadingSession(int valid_checks) : left_(valid_checks) {}
  // Issuing always succeeds and uses up no check. `weak_from_this` gives a usable issuer only when
  // a `shared_ptr` owns the session, so create it with `std::make_shared`.
  std::expected<account::SessionLease, domain::AuthServiceError> issue_lease() const override {
    return account::SessionLease{.user_id = "local",
                                 .installation_fingerprint = {},
                                 .session_epoch = 1,
                                 .session_generation = 1,
                                 .issuer = weak_from_this(),
                                 .lease_number = 1};
  }
  // `fetch_sub` returns the value from before the subtraction: starting at 2, the checks see 2, 1,
  // 0 and answer yes, yes, no. The count then goes on below zero, so the session does not come
  // back.
  bool revalidate_lease(const account::SessionLease&) const override { return left_.fetch_sub(1) > 0; }
  void revoke_lease(std::uint64_t) const override {}

 private:
  // Mutable because the check that uses up the count is const in the interface.
  mutable std::atomic<int> left_;
};

using SshCommandReply = std::expected<core::Json, domain::CommandFailure>;

class SshWorkspaceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(data_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    context_.dialog_lock = &dialog_lock_;
    context_.list_lock = &list_lock_;
    // Points into the optional, so `persistence_` must be filled first and not emplaced again
    // afterwards.
    context_.persistence = &*persistence_;
    context_.clock = &clock_;
    context_.probe.reaper = reaper_.handle();
    context_.resources = &resources_;
    context_.sign_in = account::LocalSession::create();
    // Reads `key_choice_` when called, so a test can change the answer between two connects. The
    // coroutine reaches `this` through the lambda object, which `context_` keeps alive while it
    // runs.
    context_.choose_key = [this]() -> boost::asio::awaitable<KeyChoice> {
      ++dialogs_shown_;
      co_return key_choice_;
    };
  }

  void start_server(SshServerOptions options = {}) {
    server_.emplace(std::move(options));
    if (std::string why = server_->start(); !why.empty()) GTEST_SKIP() << why;
    project_ = server_->dir().path() / "project";
    fs::create_directories(project_);
    // `/bin/false` is the program ssh would ask for a password or confirmation, so any such
    // question fails at once and does not hang the test.
    agents::SshEnvironmentSources sources{"/bin/false", {{"PATH", "/usr/bin:/bin"}}};
    context_.probe.ssh_program = server_->client().string();
    context_.probe.environment = agents::ssh_environment(sources).value();
    // Much shorter than the usual 500 ms, so a lost session is noticed quickly.
    context_.probe.check_interval = std::chrono::milliseconds(20);
  }

  // Without a started server the port falls back to 22, which suits only the tests that expect a
  // refusal before connecting.
  ConnectSshWorkspaceRequest request(std::string folder, bool choose_key = false) const {
    return ConnectSshWorkspaceRequest{"127.0.0.1", vz::testing::current_user(), std::move(folder),
                                      server_ ? server_->port() : std::uint16_t{22}, choose_key};
  }

  // The replies as the window reads them.
  SshCommandReply connect(ConnectSshWorkspaceRequest request, std::string_view caller = "main") {
    const auto connected =
        VZ_TRY(vz::testing::run_to_completion(io_, connect_with(context_, std::string(caller), std::move(request))));
    // A failure has already left through `VZ_TRY`; an empty optional here means a cancelled key
    // dialog, which the window reads as null.
    return connected ? domain::to_json(*connected) : core::Json(nullptr);
  }
  SshCommandReply reconnect(core::Uuid id, std::string_view caller = "main") {
    return domain::to_json(
        VZ_TRY(vz::testing::run_to_completion(io_, reconnect_with(context_, std::string(caller), {id}))));
  }

  std::vector<domain::WorkspaceSummary> listed() {
    return vz::testing::run_to_completion(io_, persistence::listed_workspaces(*persistence_)).value();
  }

  // An unexpected success is recorded as a test failure and gives an empty error, so the caller's
  // comparison goes on without reading an error that is not there.
  static domain::CommandError error_of(const SshCommandReply& reply) {
    if (reply) {
      ADD_FAILURE() << "expected a failure, got " << reply->dump();
      return {};
    }
    return reply.error().error;
  }

  // Members are destroyed in reverse order, so `context_` must stay below the locks, store, clock
  // and resources it points to, and `reaper_` below the clock it is built with.
  vz::testing::TempDir data_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  core::SystemClock clock_;
  pty::ChildReaper reaper_{clock_};
  core::AsyncMutex dialog_lock_;
  core::AsyncMutex list_lock_;
  account::AuthenticatedResources resources_;
  std::optional<persistence::PersistenceService> persistence_;
  SshWorkspaceCommandContext context_;
  // Starts as a cancelled dialog: a successful answer that holds no path.
  KeyChoice key_choice_ = std::optional<fs::path>();
  int dialogs_shown_ = 0;
  std::optional<SshTestServer> server_;
  fs::path project_;
};

TEST_F(SshWorkspaceCommands, ConnectingEnrolsWhatTheMachineConfirmedAndAgainRefreshesIt) {
  start_server(SshServerOptions{.default_key = true});
  fs::create_directory_symlink(project_, server_->home() / "app");
  // `~/app` is a link to the project folder, so the reply must name the project folder itself,
  // which shows that the machine's answer is kept and not the typed text.
  const auto connected = connect(request("~/app"));
  ASSERT_TRUE(connected.has_value()) << error_of(connected).code;
  EXPECT_EQ((*connected)["ssh"]["host"], "127.0.0.1");
  EXPECT_EQ((*connected)["ssh"]["folder"], project_.string());
  EXPECT_EQ((*connected)["ssh"]["agents"], core::Json::array());

  // Codex appears on the machine; connecting again refreshes the same row.
  server_->dir().write("home/.local/bin/codex", "#!/bin/sh\n");
  fs::permissions(server_->home() / ".local/bin/codex", fs::perms::owner_all);
  // Uses the physical path this time. Getting the same id back shows that both spellings lead to
  // one row, matched by the confirmed folder.
  const auto again = connect(request(project_.string()));
  ASSERT_TRUE(again.has_value()) << error_of(again).code;
  EXPECT_EQ((*again)["id"], (*connected)["id"]);
  EXPECT_EQ((*again)["ssh"]["agents"], core::Json::array({"codex"}));
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(SshWorkspaceCommands, InvalidDescriptionsAreRefusedBeforeAnyDialogOrConnection) {
  context_.probe.ssh_program = "/nonexistent/ssh";
  // In turn: port zero, a home folder with nothing after it, a host and a username that ssh could
  // read as options, a space in the host, and a line break in the folder. Each asks for a key, so
  // a case that passed the check would raise the dialog count.
  const std::vector<ConnectSshWorkspaceRequest> cases = {
      {"build", "ann", "~/app", 0, true},
      {"build", "ann", "~", 22, true},
      {"-oProxyCommand=touch /tmp/pwned", "ann", "~/app", 22, true},
      {"build", "-oProxyCommand=x", "~/app", 22, true},
      {"build host", "ann", "~/app", 22, true},
      {"build", "ann", "/srv/app\n; reboot", 22, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(connect(c)),
              (domain::CommandError{"invalid_request",
                                    "Enter a valid machine, username, port and absolute folder (or ~/folder)."}))
        << c.host << " " << c.username << " " << c.folder;
  }
  EXPECT_EQ(dialogs_shown_, 0);
  // The description is valid, so only the caller's label can be the reason for this refusal. The
  // message is compared because the code is shared with other refusals.
  EXPECT_EQ(error_of(connect({"build", "ann", "~/app", 22, false}, "other")).message,
            "This request is not allowed from this surface.");
  EXPECT_TRUE(listed().empty());
}

TEST_F(SshWorkspaceCommands, TheKeyDialogDecidesTheIdentityFile) {
  start_server();
  key_choice_ = std::optional<fs::path>();
  EXPECT_EQ(connect(request(project_.string(), true)).value(), core::Json(nullptr));
  // The name is in capitals and must still be taken for a public key.
  key_choice_ = std::optional<fs::path>(server_->dir().path() / "KEY.PUB");
  EXPECT_EQ(error_of(connect(request(project_.string(), true))).code, "ssh_key_unusable");
  key_choice_ = std::unexpected(KeyDialogFailed{});
  EXPECT_EQ(error_of(connect(request(project_.string(), true))).code, "ssh_connection_failed");
  // Passes the public key check and is then refused by the second validation, which wants an
  // absolute path.
  key_choice_ = std::optional<fs::path>(fs::path("relative/key"));
  EXPECT_EQ(error_of(connect(request(project_.string(), true))).code, "ssh_connection_failed");
  // None of the four answers so far may have written anything.
  EXPECT_TRUE(listed().empty());

  key_choice_ = std::optional<fs::path>(server_->user_key());
  const auto connected = connect(request(project_.string(), true));
  ASSERT_TRUE(connected.has_value()) << error_of(connected).code;
  // One dialog for each connect above: cancelled, public key, failed, relative path and the
  // working key.
  EXPECT_EQ(dialogs_shown_, 5);
  // The slot is free again after every one of these answers.
  EXPECT_TRUE(dialog_lock_.try_lock().has_value());
}

// Needs no server: both commands give up at the lock, before the description is probed or the
// random id is looked up. The guard lives until the end of the test, so it covers both calls.
TEST_F(SshWorkspaceCommands, OneConnectionAtATime) {
  auto held = dialog_lock_.try_lock();
  const domain::CommandError open{"invalid_request", "Finish the open workspace connection first."};
  EXPECT_EQ(error_of(connect({"build", "ann", "~/app", 22, false})), open);
  EXPECT_EQ(error_of(reconnect(core::Uuid::v4())), open);
}

TEST_F(SshWorkspaceCommands, ReconnectingProbesTheStoredDescriptionAndShowsTheWorkspaceAgain) {
  start_server();
  const persistence::SshWorkspace stored{"127.0.0.1",     vz::testing::current_user(), project_.string(),
                                         server_->port(), server_->user_key(),         {}};
  auto added = vz::testing::run_to_completion(io_, persistence::add_ssh_workspace(*persistence_, stored)).value();
  // Hiding takes the workspace off the list but keeps its description, so reconnecting by id can
  // still find it.
  ASSERT_TRUE(vz::testing::run_to_completion(io_, persistence::hide_workspace_from_list(*persistence_, added.id)));
  EXPECT_TRUE(listed().empty());

  server_->dir().write("home/.local/bin/claude", "#!/bin/sh\n");
  fs::permissions(server_->home() / ".local/bin/claude", fs::perms::owner_all);
  const auto reconnected = reconnect(added.id);
  ASSERT_TRUE(reconnected.has_value()) << error_of(reconnected).code;
  // The description was stored without agents, so this name can only have come from the new probe.
  EXPECT_EQ((*reconnected)["ssh"]["agents"], core::Json::array({"claude"}));
  ASSERT_EQ(listed().size(), 1u);

  // A machine that now refuses the folder changes nothing.
  fs::remove_all(project_);
  // The probe fails, so the enrolment is not reached and the row keeps the agents from the last
  // success.
  EXPECT_EQ(error_of(reconnect(added.id)).code, "ssh_folder_unavailable");
  EXPECT_EQ(listed()[0].ssh->agents, std::vector<std::string>{"claude"});
}

// The id belongs to a workspace on this machine. The reply is the general connection failure with
// its full text; there is no separate code for the wrong kind of workspace.
TEST_F(SshWorkspaceCommands, ALocalWorkspaceCannotBeReconnected) {
  context_.probe.ssh_program = "/nonexistent/ssh";
  fs::create_directories(data_ / "home/app");
  const core::Uuid local = core::Uuid::v4();
  ASSERT_TRUE(
      persistence::add_workspace(persistence_->database(), local, data_ / "home/app", data_ / "home", {}).has_value());
  EXPECT_EQ(error_of(reconnect(local)),
            (domain::CommandError{"ssh_connection_failed",
                                  "Could not connect. Check your SSH key, machine identity and folder. Remote "
                                  "machines must run Linux or macOS."}));
}

TEST_F(SshWorkspaceCommands, SigningOutDuringTheProbeEndsIt) {
  // ssh waits on a machine confirmation that nobody answers.
  start_server(SshServerOptions{.known_host = false});
  // Sleeps far longer than the test should take, so ssh neither connects nor fails by itself and
  // the session check is what ends the probe.
  const fs::path askpass = server_->dir().write("askpass", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(askpass, fs::perms::owner_all);
  // Must follow `start_server`, which sets an environment of its own.
  context_.probe.environment = agents::ssh_environment({askpass.string(), {{"PATH", "/usr/bin:/bin"}}}).value();
  const persistence::SshWorkspace stored{"127.0.0.1",     vz::testing::current_user(), project_.string(),
                                         server_->port(), server_->user_key(),         {}};
  auto added = vz::testing::run_to_completion(io_, persistence::add_ssh_workspace(*persistence_, stored)).value();

  // Valid for the check before the probe and two checks during it.
  context_.sign_in = std::make_shared<FadingSession>(3);
  // The check before the probe takes the count from 3 to 2, and two checks during it take it to 0.
  // The next one is refused and stops the probe, and the repeated look in `probe_checked` is
  // refused as well.
  const auto reconnected = reconnect(added.id);
  EXPECT_EQ(error_of(reconnected), domain::auth_command_error(domain::AuthServiceError::LeaseLost).error);
}

}  // namespace
}  // namespace vz::terminals::workspaces
