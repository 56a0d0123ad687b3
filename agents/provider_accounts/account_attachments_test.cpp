/*
 * Tests account choice with real account stores in a temporary folder and real child processes.
 * Two small scripts take the place of the engines' programs and print the home and arguments they
 * were given. The usual path is to connect an account, place a launch, run what came back and
 * compare the printed lines. Whether a lease is held is learnt by trying the account's gate, the
 * same one a sign-out needs.
 */
#include "agents/provider_accounts/account_attachments.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/process/provider_spawn.hpp"
#include "agents/provider_accounts/account_bindings.hpp"
#include "agents/provider_accounts/account_test_support.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::provider_accounts {
namespace {

namespace fs = std::filesystem;
using domain::AgentEngine;
using testing::connect_new_account;

// "claude" and "codex" in a folder of their own that print the program
// home they were given and their arguments, one per line, started through
// the real provider process backend.
constexpr std::string_view kEcho =
    "#!/bin/sh\necho \"home=${CLAUDE_CONFIG_DIR}${CODEX_HOME}\"\nfor a in \"$@\"; do echo \"arg=$a\"; done\n";

class AccountAttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved up front, so the program paths built from it and handed over as `canonical_path`
    // carry no symlink from the temporary folder's own location.
    data_ = fs::canonical(dir_.path());
    fs::create_directories(data_ / "work");
    for (const char* name : {"claude", "codex"}) {
      const fs::path program = dir_.write(std::string("bin/") + name, std::string(kEcho));
      // The scripts are started as programs and need the execute permission.
      fs::permissions(program, fs::perms::owner_all);
    }
    claude_ = std::make_shared<ClaudeAccounts>(data_, runtime_.blocking());
    codex_ = std::make_shared<CodexAccounts>(data_, runtime_.blocking());
    // Made without inner attachments, so the lives seen in these tests carry nothing but the
    // account's lease.
    attachments_ = std::make_shared<ProviderAccountAttachments>(claude_, codex_);
    const fs::path bin = data_ / "bin";
    // Finds programs only in the test's own folder, so an engine installed on the machine is not
    // picked up.
    backend_ = std::make_shared<NativeProviderProcessBackend>(
        [bin](AgentEngine kind) -> boost::asio::awaitable<std::expected<ProviderExecutable, ProviderProcessError>> {
          const fs::path program = bin / (kind == AgentEngine::Codex ? "codex" : "claude");
          co_return ProviderExecutable{.engine = kind, .canonical_path = program};
        },
        ProviderProcessContext{reaper_.handle()}, runtime_.blocking(), attachments_);
  }

  // On the runtime, as an optional: the results need not be default
  // constructible.
  template <typename T>
  std::future<std::optional<T>> start(boost::asio::awaitable<T> operation) {
    // The lambda captures nothing and takes the operation as a parameter, which lives in the
    // coroutine's frame; a capture would be gone with the temporary lambda while the coroutine
    // still ran.
    return vz::testing::start_future(runtime_.executor(), [](boost::asio::awaitable<T> inner)
                                                              -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    }(std::move(operation)));
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    // Blocks the calling thread until the runtime has finished, so an operation that waits for
    // something this thread holds must go through `start` instead.
    return *start(std::move(operation)).get();
  }

  ProviderProcessLaunch chat_launch(AgentEngine engine, std::vector<std::string> arguments = {"--print"}) {
    auto launch = *ProviderProcessLaunch::try_new_with_additional_directories(
        engine, std::move(arguments), *ProviderWorkingDirectory::try_from_backend_path(data_ / "work"),
        ProviderInputMode::PlainText);
    // Every launch made here names the same thread, so a second one in a test meets the binding
    // the first one left.
    launch.set_account_selection({.chat_thread = thread_});
    return launch;
  }

  std::expected<PlacedLaunch, ProviderProcessError> place(ProviderProcessLaunch launch) {
    return run(attachments_->attach_launch(std::move(launch), {.engine = launch.kind(), .id = core::Uuid::v4()}));
  }

  // What the program printed.
  std::vector<std::string> output_of(ProviderProcessLaunch launch) {
    return run([](std::shared_ptr<ProviderProcessBackend> backend,
                  ProviderProcessLaunch launch) -> boost::asio::awaitable<std::vector<std::string>> {
      auto spawned = co_await backend->spawn(std::move(launch));
      std::vector<std::string> lines;
      // A failed spawn gives no lines, which then fails the caller's comparison.
      if (!spawned) co_return lines;
      auto output = co_await (*spawned)->take_output();
      // Reads until the stream has no more events, so the lines are complete; events other than
      // output lines are skipped.
      while (auto event = co_await output->recv()) {
        if (auto* line = std::get_if<ProviderOutputEvent::Output>(&event->value)) lines.push_back(line->text);
      }
      co_return lines;
    }(backend_, std::move(launch)));
  }

  // Tries the gate exclusively and lets go at the end of the expression. A shared lease makes the
  // try fail, so false means that a life still holds the account.
  bool signed_out_possible(const core::Uuid& account) { return claude_->leases().gate(account)->try_lock().has_value(); }

  // Members are destroyed from the bottom up: backend, attachments and accounts go before the
  // runtime whose blocking pool they were given, and the folder goes after all of them.
  vz::testing::TempDir dir_;
  fs::path data_;
  core::SystemClock clock_;
  pty::ChildReaper reaper_{clock_};
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<ClaudeAccounts> claude_;
  std::shared_ptr<CodexAccounts> codex_;
  std::shared_ptr<ProviderAccountAttachments> attachments_;
  std::shared_ptr<NativeProviderProcessBackend> backend_;
  const core::Uuid thread_ = core::Uuid::v4();
};

TEST_F(AccountAttachmentsTest, AClaudeChatRunsInItsAccountsHomeAndHoldsItsLeaseUntilItEnds) {
  const core::Uuid account = connect_new_account(*claude_);
  auto placed = place(chat_launch(AgentEngine::ClaudeCode));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->account, account);
  EXPECT_FALSE(signed_out_possible(account)) << "a sign-out is refused while the program may run";
  const fs::path home = claude_->store()->root() / "homes" / account.to_string();
  EXPECT_EQ(output_of(std::move(placed->launch)),
            (std::vector<std::string>{"home=" + home.string(), "arg=--print"}));
  EXPECT_TRUE(fs::exists(home / ".claude.json")) << "the home was readied for its first run";
  // The program has already printed everything, yet the account is still held: the lease follows
  // this life, not the output.
  placed->life.ended(0);
  EXPECT_TRUE(signed_out_possible(account));
  // The thread had no binding before; placing its launch left exactly one.
  EXPECT_EQ((*claude_->store()->read())->bindings,
            (std::vector<Binding>{{session_key("chat", thread_), account}}));
}

TEST_F(AccountAttachmentsTest, ACodexChatGetsItsHomeAndTheKeyringSettingFirstAndHoldsNoLease) {
  const core::Uuid account = connect_new_account(*codex_);
  auto placed = place(chat_launch(AgentEngine::Codex, {"exec", "--json"}));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->account, account);
  const fs::path home = codex_->store()->root() / "homes" / account.to_string();
  // The order is part of the check: the setting's two arguments stand in front of the launch's own
  // "exec" and "--json".
  EXPECT_EQ(output_of(std::move(placed->launch)),
            (std::vector<std::string>{"home=" + home.string(), "arg=-c", "arg=cli_auth_credentials_store=\"keyring\"",
                                      "arg=exec", "arg=--json"}));
}

TEST_F(AccountAttachmentsTest, LaunchesOutsideAccountChoicePassThroughUntouched) {
  // Both engines have an account connected, so an empty home below shows that the launch was left
  // alone, not that there was nothing to choose.
  connect_new_account(*claude_);
  connect_new_account(*codex_);
  auto unselected = *ProviderProcessLaunch::try_new_with_additional_directories(
      AgentEngine::Codex, {"exec"}, *ProviderWorkingDirectory::try_from_backend_path(data_ / "work"),
      ProviderInputMode::PlainText);
  auto placed = place(std::move(unselected));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->account, std::nullopt);
  EXPECT_EQ(output_of(std::move(placed->launch)), (std::vector<std::string>{"home=", "arg=exec"}));
  // A Codex chat with no default and no binding keeps its arguments.
  ASSERT_TRUE(codex_->store()->set_default(std::nullopt));
  // This launch does carry a selection, unlike the first: it is resolved, gets no account and so
  // skips the step that adds the home and the keyring setting.
  auto unbound = place(chat_launch(AgentEngine::Codex, {"exec"}));
  ASSERT_TRUE(unbound);
  EXPECT_EQ(output_of(std::move(unbound->launch)), (std::vector<std::string>{"home=", "arg=exec"}));
}

TEST_F(AccountAttachmentsTest, AClaudeChatMeetingASignOutWaitsThenFailsHoldingNothing) {
  const core::Uuid account = connect_new_account(*claude_);
  // The chat ran under the account before: its session is bound to it.
  auto earlier = place(chat_launch(AgentEngine::ClaudeCode));
  ASSERT_TRUE(earlier);
  // The first life has to end here, or its shared lease would make the exclusive try below fail.
  earlier->life.ended(0);
  // Plays the sign-out: while this is held, no shared lease on the account can be had.
  auto signing_out = claude_->leases().gate(account)->try_lock();
  ASSERT_TRUE(signing_out);
  // Started without waiting for the result; blocking here would never return, as this thread holds
  // the gate the chat waits for.
  auto placing =
      start(attachments_->attach_launch(chat_launch(AgentEngine::ClaudeCode), {.engine = AgentEngine::ClaudeCode}));
  EXPECT_EQ(placing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "it waits";
  // Edited while the gate is still held. Letting go first could let the chat resolve to an account
  // that is still connected.
  ASSERT_TRUE(claude_->store()->edit([&](Document& document) -> std::expected<void, AccountError> {
    document.find(account)->connected = false;
    document.default_account_id.reset();
    return {};
  }));
  // Lets the chat go on; it gets its lease and only then finds its bound account disconnected.
  signing_out.reset();
  auto placed = *placing.get();
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), ProviderProcessError::OperationFailed);
  // The lease the chat did get was given back by its failure.
  EXPECT_TRUE(signed_out_possible(account));
}

TEST_F(AccountAttachmentsTest, AgentTerminalsResolveTheirPaneAndLeaseClaudeAccounts) {
  const core::Uuid claude = connect_new_account(*claude_);
  const core::Uuid codex = connect_new_account(*codex_);
  const core::Uuid pane = core::Uuid::v4();
  auto codex_pane = run(attachments_->terminal_account(AgentEngine::Codex, pane, true));
  ASSERT_TRUE(codex_pane);
  EXPECT_EQ(codex_pane->account, codex);
  // A new pane has no binding, so with defaults off nothing is left to choose from.
  EXPECT_EQ(run(attachments_->terminal_account(AgentEngine::ClaudeCode, core::Uuid::v4(), false)), std::nullopt)
      << "a reattach applies no default";
  // Gemini has no accounts object behind it, so the answer is none even with defaults on.
  EXPECT_EQ(run(attachments_->terminal_account(AgentEngine::Gemini, pane, true)), std::nullopt);

  // The account is named outright: `attach` does not resolve one, it takes the lease and checks
  // that the account is connected.
  auto life = run(attachments_->attach(
      {.purpose = ProgramPurpose::AgentTerminal, .engine = AgentEngine::ClaudeCode, .account = claude}));
  ASSERT_TRUE(life);
  EXPECT_FALSE(signed_out_possible(claude));
  life->ended(std::nullopt);
  life->ended(std::nullopt);
  EXPECT_TRUE(signed_out_possible(claude)) << "given back once, a second end is harmless";
}

}  // namespace
}  // namespace vz::agents::provider_accounts
