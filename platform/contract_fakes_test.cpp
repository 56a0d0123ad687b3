// The shared fakes behave like the contracts they stand in for, so tests of
// the services above them can trust what they see.

#include <gtest/gtest.h>

#include "tests/support/async_test.hpp"
#include "tests/support/platform_fakes.hpp"

namespace vz::testing {
namespace {

pty::CreateArgs create_args(core::Uuid id) {
  pty::CreateArgs args;
  args.session_id = id;
  args.owner_tag = "pane:1";
  args.launch.executable = "/bin/sh";
  args.launch.working_directory = "/";
  return args;
}

TEST(ContractFakes, PersistentSessionsOutliveReleaseUntilKilled) {
  FakePersistentTerminalBackend host;
  core::Uuid id = core::Uuid::v4();
  auto spawned = run_to_completion(host.spawn_with_fallback(create_args(id)));
  ASSERT_TRUE(spawned.has_value());
  EXPECT_FALSE(spawned->handback->get().has_value());

  // A second create under the same id may mean the session exists.
  auto again = run_to_completion(host.spawn_with_fallback(create_args(id)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), core::PlatformError::OperationFailed);

  run_to_completion(host.release(id));
  auto attached = run_to_completion(host.attach(id));
  ASSERT_TRUE(attached.has_value() && attached->has_value());
  EXPECT_EQ((*attached)->session->id(), id);
  EXPECT_EQ((*attached)->owner_tag, "pane:1");

  host.hand_back(id, platform::HandbackReport{pty::TerminalExitStatus{0, std::nullopt}});
  auto listed = run_to_completion(host.list());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].handed_back);
  EXPECT_EQ((*listed)[0].owner_tag, "pane:1");

  ASSERT_TRUE(run_to_completion(host.kill_all()).has_value());
  EXPECT_TRUE(spawned->session->process_exited());
  auto gone = run_to_completion(host.attach(id));
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

TEST(ContractFakes, HookRelayKeepsTheFirstHandler) {
  FakePersistentTerminalBackend host;
  auto first = std::make_shared<FakeHookRelayHandler>();
  host.install_hook_relay(first);
  host.install_hook_relay(std::make_shared<FakeHookRelayHandler>());
  EXPECT_EQ(host.hook_relay(), first);
}

TEST(ContractFakes, VaultTakesOverTheSecretEvenWhenStoringFails) {
  FakeCredentialVault vault;
  ASSERT_TRUE(run_to_completion(
                  vault.store(platform::CredentialItem::RemoteState, platform::SecretBytes(std::string_view("s1"))))
                  .has_value());
  EXPECT_EQ(vault.peek(platform::CredentialItem::RemoteState), "s1");

  vault.failure = core::PlatformError::Unavailable;
  platform::SecretBytes secret(std::string_view("s2"));
  EXPECT_FALSE(run_to_completion(vault.store(platform::CredentialItem::RemoteState, std::move(secret))).has_value());
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the contract takes it over
  EXPECT_EQ(vault.peek(platform::CredentialItem::RemoteState), "s1");
}

TEST(ContractFakes, SessionOutputEndsWithTheExitStatus) {
  FakeTerminalBackend backend;
  auto spawned = run_to_completion(backend.spawn(pty::TerminalLaunch{}));
  ASSERT_TRUE(spawned.has_value());
  auto session = backend.sessions().at(0);
  session->push_output("hello");
  session->finish(pty::TerminalExitStatus{3, std::nullopt});
  auto receiver = run_to_completion((*spawned)->take_output());
  ASSERT_TRUE(receiver.has_value());
  EXPECT_FALSE(run_to_completion((*spawned)->take_output()).has_value());
  auto first = run_to_completion((*receiver)->recv());
  auto second = run_to_completion((*receiver)->recv());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(core::to_string(std::get<pty::TerminalOutputEvent::Output>(first->payload).bytes), "hello");
  EXPECT_EQ(std::get<pty::TerminalOutputEvent::Exited>(second->payload).status.code, 3);
  EXPECT_FALSE(run_to_completion((*receiver)->recv()).has_value());
}

}  // namespace
}  // namespace vz::testing
