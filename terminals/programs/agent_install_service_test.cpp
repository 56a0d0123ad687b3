/*
 * Drives the install service from start to completion with real terminals and a real program
 * probe, and checks replies, table entries and tracked sessions after each step. The fixture
 * shares one discovery between the terminal manager and the availability service, and one set of
 * session resources between the service and the tests, so a test sees the effects of a command
 * from outside. Tests wait for a word in the terminal's output, not for time to pass, before they
 * take the next step.
 */
#include "terminals/programs/agent_install_service.hpp"

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "account/session/local_session.hpp"
#include "account/session/signed_in_session.hpp"
#include "agents/discovery/agent_availability.hpp"
#include "agents/discovery/agent_discovery.hpp"
#include "agents/discovery/agent_probe.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "terminals/manager/native_terminal_backend.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/programs/agent_install_commands.hpp"
#include "tests/support/platform_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

using domain::AgentEngine;
using domain::AgentInstallAction;

// The character must be a hex digit, since the parsed result is dereferenced unchecked. '1' gives
// an id ending in 0001; even '0' is not the nil id, because the leading groups are set.
core::Uuid session_id(char last) { return *core::Uuid::parse(std::string("0190c4f2-5a3b-4c1d-8e9f-00000000000") + last); }

// Install terminals over real pseudo-terminals running /bin/sh, the real
// probe over a PATH of the test's own, and a catalog whose Codex install
// writes a fake `codex` into that PATH and waits for a line of input, so
// that the test decides when the install's program ends. Nothing is fetched.
class AgentInstalls : public pty::testing::SessionFixture {
 protected:
  // The members, the service among them, are already built here. The service holds a reference to
  // `catalog_`, so assigning into that object lets it see the loaded and changed catalog.
  void SetUp() override {
    auto loaded = domain::parse_engine_catalog(domain::embedded_engine_catalog_text());
    ASSERT_TRUE(loaded);
    catalog_ = std::move(*loaded);
    for (domain::EngineCatalogRecord& record : catalog_.engines) {
      // The only shell offered is /bin/sh, for which the `macos` method is used, so that is the
      // one replaced. The other engines keep their embedded records.
      if (record.wire_id == AgentEngine::Codex) record.install->macos.value = domain::InstallMethodRecord::Shell{install_line_, {}};
    }
    // The install line redirects into this folder, and a shell redirection creates the file but
    // not its folder.
    std::filesystem::create_directories(home_ / "bin");
    // The service was given its copy of the manager earlier; the tests count on copies sharing
    // their state.
    manager_.set_agent_discovery(discovery_);
  }

  // Passes each of the service's own checks, so a test can alter one field and know what the
  // refusal is about.
  StartAgentInstallRequest start_request(core::Uuid session, AgentEngine engine = AgentEngine::Codex) {
    return StartAgentInstallRequest{.supported_schema_version = 1,
                                    .engine = engine,
                                    .action = AgentInstallAction::Install,
                                    .session_id = session,
                                    .columns = 80,
                                    .rows = 24,
                                    .confirmed_by_builder = true};
  }
  // Gives an empty string when the start unexpectedly succeeded, after recording the failure, so
  // the caller's comparison is still well defined.
  std::string refusal_of(const std::expected<AgentInstallStartView, domain::CommandFailure>& started) {
    EXPECT_FALSE(started.has_value());
    return started ? std::string() : std::string(started.error().error.message);
  }
  // Returns what was read even if the needle never came, so callers must search the result
  // themselves.
  std::string output_until(const domain::TerminalOwner& owner, core::Uuid session, std::string_view needle) {
    std::string text;
    // Searches the collected text and not the latest piece, so "inst" followed by "alled" still
    // matches. The 40 rounds bound the reading when the word never appears.
    for (int i = 0; i < 40 && text.find(needle) == std::string::npos; ++i) {
      auto reply = run(manager_.read_reply(owner, session));
      if (!reply) break;
      const OutputAnswer& answer = reply->answer;
      if (answer.kind == OutputAnswer::Kind::Output) text.append(answer.bytes.begin(), answer.bytes.end());
      if (answer.kind == OutputAnswer::Kind::Exited) break;
    }
    return text;
  }
  // Must build the same owner as the service does, since the manager's calls take the owner along
  // with the session.
  static domain::TerminalOwner owner_of(const AgentInstallStartView& view) {
    return domain::TerminalOwner{domain::TerminalOwner::AgentInstall{view.install_id, view.engine}};
  }

  // Declared first because the paths and the install line below are built from it. It is also
  // destroyed last of these members, after the service and the manager that use the folder.
  vz::testing::TempDir home_;
  const std::filesystem::path bin_ = home_ / "bin";
  // The steps are chained with `&&`, so "installed" is printed only once the file is written and
  // executable. The doubled backslashes leave `\n` for printf, which turns it into line breaks.
  // `read` then holds the shell until a line arrives.
  const std::string install_line_ = "printf '#!/bin/sh\\necho codex\\n' > '" + (home_ / "bin/codex").string() +
                                    "' && chmod +x '" + (home_ / "bin/codex").string() +
                                    "' && echo installed && read finished";
  domain::EngineCatalog catalog_;
  // The lambda reads `bin_` and `home_` when a probe runs, not when it is made, so the fixture
  // must outlive the discovery's use. Only the test's own folder is on the probed PATH, so
  // programs of the machine do not count through it.
  std::shared_ptr<agents::AgentDiscovery> discovery_ = std::make_shared<agents::NativeAgentDiscovery>(
      runtime.blocking(), agents::NativeAgentDiscovery::make_slots(), [this] {
        return agents::probe_current_platform(
            agents::AgentProbeEnvironment{.path = bin_.string(), .home = home_.path().string(), .mount_root = std::nullopt});
      });
  // Uses the same discovery as the manager, so both judge by the same probe.
  std::shared_ptr<agents::AgentAvailabilityService> availability_ =
      agents::AgentAvailabilityService::create(discovery_, runtime.executor(), clock);
  TerminalManager manager_{TerminalManagerContext{
      .executor = runtime.executor(),
      .clock = clock,
      .blocking = runtime.blocking(),
      .native_backend = std::make_shared<NativeTerminalBackend>(std::make_shared<pty::NativePtyBackend>(context),
                                                                std::make_shared<const platform::TerminalBackground>()),
      .shells = std::make_shared<testing::FakeShellDiscovery>(
          std::vector<platform::ShellDescriptor>{{"linux-sh", "sh", "/bin/sh", false}}),
      .wsl = std::make_shared<testing::FakeWslBackend>(),
      .background = nullptr,
  }};
  // Kept by the fixture as well as by the session, so tests can ask which terminals the service
  // has tracked.
  std::shared_ptr<account::AuthenticatedResources> resources_ = std::make_shared<account::AuthenticatedResources>();
  account::SignedInSession session_{account::LocalSession::create(), resources_};
  // The clock pointer is made from an empty owner and the address of the fixture's clock: it
  // points there but owns nothing. The clock belongs to the base class, so it is destroyed after
  // this service.
  std::shared_ptr<AgentInstallService> installs_ = std::make_shared<AgentInstallService>(
      AgentInstallService::Dependencies{.manager = manager_,
                                        .availability = availability_,
                                        .home = home_.path(),
                                        .clock = std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock),
                                        .catalog = catalog_});
};

TEST_F(AgentInstalls, RequestsOutsideTheRulesAreRefusedAndLeaveNoEntry) {
  // Changes one thing in a valid request, so each message below can be traced to that change.
  const auto with = [this](auto change) {
    StartAgentInstallRequest request = start_request(session_id('1'));
    change(request);
    return request;
  };
  // The first six cases fail in the service's own checks, before anything is registered. The last
  // three pass them and fail in the manager, after an entry was made, so for these the check for
  // no entry covers its removal.
  const std::pair<StartAgentInstallRequest, std::string_view> refused[] = {
      {with([](auto& r) { r.supported_schema_version = 2; }), "This state was written by a newer Velmora build."},
      {with([](auto& r) { r.engine = AgentEngine::Terminal; }), "The terminal is not an install."},
      {with([](auto& r) { r.session_id = core::Uuid{}; }), "The terminal session is invalid."},
      {with([](auto& r) { r.columns = 0; }), "The terminal size is invalid."},
      {with([](auto& r) { r.rows = 0; }), "The terminal size is invalid."},
      {with([](auto& r) { r.confirmed_by_builder = false; }), "Confirm the install command before running it."},
      // No shell of this machine can plan these.
      {with([](auto& r) { r.engine = AgentEngine::DeepSeek; }), "The terminal request is invalid."},
      {with([](auto& r) { r.action = AgentInstallAction::Prerequisite; }), "The terminal request is invalid."},
      {with([](auto& r) { r.engine = AgentEngine::Gemini, r.action = AgentInstallAction::Prerequisite; }),
       "The terminal request is invalid."},
  };
  for (const auto& [request, message] : refused) {
    EXPECT_EQ(refusal_of(run(installs_->start(session_, request))), message);
    EXPECT_FALSE(installs_->entry(request.engine)) << message;
  }
  // A session is tracked only after its terminal has started, so none of the refusals may leave
  // one behind.
  EXPECT_TRUE(run(resources_->terminals()).empty());
}

TEST_F(AgentInstalls, AnInstallRunsReattachesIsReplacedAndCompletesWithAFreshProbe) {
  // `front()` needs a non-empty list: some other engine is listed first now, and Codex takes that
  // place once it is installed.
  EXPECT_FALSE(run(availability_->probe()).teammates.front().engine == AgentEngine::Codex) << "codex is missing";

  auto first = run(installs_->start(session_, start_request(session_id('1'))));
  ASSERT_TRUE(first) << first.error().error.message;
  EXPECT_EQ(first->display_line, install_line_);
  EXPECT_EQ(first->session_id, session_id('1'));
  EXPECT_NE(output_until(owner_of(*first), session_id('1'), "installed").find("installed"), std::string::npos);

  // The same session while it runs: the same install, joined and resized.
  StartAgentInstallRequest again = start_request(session_id('1'));
  // A different size must not make it another install; the session id alone decides that.
  again.columns = 100;
  auto rejoined = run(installs_->start(session_, again));
  ASSERT_TRUE(rejoined);
  EXPECT_EQ(rejoined->install_id, first->install_id);
  EXPECT_EQ(rejoined->display_line, install_line_);

  // Another session replaces it: the first terminal ends, its id is stale.
  auto second = run(installs_->start(session_, start_request(session_id('2'))));
  ASSERT_TRUE(second);
  EXPECT_NE(second->install_id, first->install_id);
  EXPECT_FALSE(manager_.admitted(session_id('1')));
  // Covers both halves of a replacement: the old session is forgotten and the new one is tracked.
  EXPECT_EQ(run(resources_->terminals()), std::vector<core::Uuid>{session_id('2')});
  // Well formed in every field, so the refusal can only come from the id of the replaced install.
  const CompleteAgentInstallRequest stale{.supported_schema_version = 1,
                                          .engine = AgentEngine::Codex,
                                          .install_id = first->install_id,
                                          .exit_code = std::nullopt};
  auto refused = run(installs_->complete(session_, stale));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.message, "That install is no longer running.");

  // The user ends the install's program; the completion finds the program.
  EXPECT_NE(output_until(owner_of(*second), session_id('2'), "installed").find("installed"), std::string::npos);
  // The line break is the input that `read finished` waits for. The output was awaited first, so
  // the install has finished writing its file by the time the probe looks.
  ASSERT_TRUE(run(manager_.write(owner_of(*second), session_id('2'), core::Bytes{'\n'})));
  CompleteAgentInstallRequest done = stale;
  done.install_id = second->install_id;
  done.exit_code = 0;
  auto completed = run(installs_->complete(session_, done));
  ASSERT_TRUE(completed) << completed.error().error.message;
  EXPECT_TRUE(completed->detected);
  // The completion request carries no action; this one comes from the entry made at the start.
  EXPECT_EQ(completed->action, AgentInstallAction::Install);
  EXPECT_EQ(completed->availability.teammates.front().engine, AgentEngine::Codex);
  EXPECT_FALSE(installs_->entry(AgentEngine::Codex));
  // The first completion took the entry out, so the same request now finds none.
  EXPECT_FALSE(run(installs_->complete(session_, done))) << "a completion is taken once";
}

TEST_F(AgentInstalls, AStartAfterItsTerminalIsGoneKeepsTheInstallAndTwoEnginesRunSideBySide) {
  auto first = run(installs_->start(session_, start_request(session_id('1'))));
  ASSERT_TRUE(first);
  const core::SteadyTime started_at = installs_->entry(AgentEngine::Codex)->started_at;
  // Ends the terminal through the manager, behind the service's back, so the table still holds the
  // entry.
  ASSERT_TRUE(run(manager_.terminate(owner_of(*first), session_id('1'))));
  auto again = run(installs_->start(session_, start_request(session_id('1'))));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->install_id, first->install_id);
  // The start time belongs to the install and not to its terminal, so the reported duration still
  // runs from the first start.
  EXPECT_EQ(installs_->entry(AgentEngine::Codex)->started_at, started_at);

  // Entries are kept by engine, so this start adds a second one and replaces nothing. The line
  // expected below comes from the embedded catalog, as only Codex was changed.
  StartAgentInstallRequest sign_in = start_request(session_id('3'), AgentEngine::OpenCode);
  sign_in.action = AgentInstallAction::SignIn;
  auto other = run(installs_->start(session_, sign_in));
  ASSERT_TRUE(other) << other.error().error.message;
  EXPECT_EQ(other->display_line, "opencode auth login");
  EXPECT_TRUE(installs_->entry(AgentEngine::Codex));
  EXPECT_TRUE(installs_->entry(AgentEngine::OpenCode));

  // Nothing found: the completion says so.
  auto completed = run(installs_->complete(
      session_, {.supported_schema_version = 1,
                 .engine = AgentEngine::OpenCode,
                 .install_id = other->install_id,
                 .exit_code = std::nullopt}));
  ASSERT_TRUE(completed);
  // Finding no program is a normal answer and not an error: the completion succeeds with
  // `detected` false and still removes the entry.
  EXPECT_FALSE(completed->detected);
}

TEST_F(AgentInstalls, ThePreviewIsTheLineTheTerminalRuns) {
  // The action is left out and takes its default, an install. Previews need no session.
  auto planned = run(installs_->plan({.supported_schema_version = 1, .engine = AgentEngine::Codex}));
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->display_line, install_line_);
  // The method set by the fixture is the Shell alternative, whose name is "shell".
  EXPECT_EQ(planned->method_kind, "shell");
  EXPECT_EQ(planned->docs_url, catalog_.record(AgentEngine::Codex)->install->docs_url);
  auto gemini = run(installs_->plan({.supported_schema_version = 1, .engine = AgentEngine::Gemini}));
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->display_line, "npm install -g @google/gemini-cli");

  // The first case stops at the version check; the others carry the reason given by the planner. A
  // start for DeepSeek answers with a general message instead, because there the planning happens
  // inside the manager.
  const std::pair<PlanAgentInstallRequest, std::string_view> refused[] = {
      {{.supported_schema_version = 2, .engine = AgentEngine::Codex}, "This state was written by a newer Velmora build."},
      {{.supported_schema_version = 1, .engine = AgentEngine::DeepSeek}, "The engine has no installer."},
      {{.supported_schema_version = 1, .engine = AgentEngine::Terminal}, "The engine has no install record."},
      {{.supported_schema_version = 1, .engine = AgentEngine::Aider, .action = AgentInstallAction::SignIn},
       "The engine has no sign-in command."},
  };
  for (const auto& [request, message] : refused) {
    auto answer = run(installs_->plan(request));
    ASSERT_FALSE(answer) << message;
    EXPECT_EQ(answer.error().error.message, message);
  }
}

TEST_F(AgentInstalls, AReprobeMakesTheNextAgentTerminalLookForItsProgramAgain) {
  // Puts the program there by hand, so this test needs no install terminal.
  const std::filesystem::path program = home_.write("bin/codex", "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  auto before = run(manager_.discover_native_agents());
  ASSERT_TRUE(before);
  ASSERT_NE((*before)->find(AgentEngine::Codex), nullptr);
  std::filesystem::remove(program);
  // The file is gone by now, so finding it again shows that the answer was kept and not looked up
  // anew.
  auto cached = run(manager_.discover_native_agents());
  ASSERT_TRUE(cached);
  EXPECT_NE((*cached)->find(AgentEngine::Codex), nullptr) << "the manager keeps what it found";

  // The command gets its own copy of the manager, yet the forgetting must show in `manager_`
  // below.
  auto reprobed = run(reprobe_agent_availability_body(std::make_shared<TerminalManager>(manager_), availability_,
                                                      {.supported_schema_version = 1}));
  ASSERT_TRUE(reprobed);
  auto after = run(manager_.discover_native_agents());
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->find(AgentEngine::Codex), nullptr);
  // Version 0 is refused as 2 is elsewhere: only 1 is accepted.
  auto newer = run(reprobe_agent_availability_body(std::make_shared<TerminalManager>(manager_), availability_,
                                                   {.supported_schema_version = 0}));
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().error.code, "unsupported_schema");
}

}  // namespace
}  // namespace vz::terminals
