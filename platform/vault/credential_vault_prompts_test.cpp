// The credential vault against the fake Secret Service of
// tests/fixtures/secret_service, for what a real store cannot be made to do
// on cue: prompts that are dismissed or never answered, a service that
// leaves mid-prompt or speaks only "plain", requests that never return.
// Time runs on a manual clock, so no test waits out a bound.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "libs/core/log.hpp"
#include "platform/vault/credential_vault_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/secret_store_fixture.hpp"

namespace vz::platform {
namespace {

using vz::testing::error_of;

// The tests join this path to a method name to match entries of the fake's call log, as in "Get
// Locked " or "Unlock " followed by the path.
constexpr std::string_view kDefault = "/org/freedesktop/secrets/collection/default";

enum class Operation { Store, Retrieve, Remove };

// What an operation answered, reduced to what the tests compare.
struct Outcome {
  // Empty means success. The value then carries what was read and stays "" for Store and Remove,
  // so two successful reads compare equal only when they gave the same text.
  std::optional<PlatformError> error;
  std::string value;  // what retrieve gave ("<none>" for nothing)
  bool operator==(const Outcome&) const = default;
};

// GoogleTest prints the operands of a failed comparison through this operator: "ok stored secret"
// for a successful read, the error's code for a failure.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << (outcome.error ? std::string(core::code(*outcome.error)) : "ok " + outcome.value);
}

Outcome ok(std::string value = "") { return Outcome{.error = std::nullopt, .value = std::move(value)}; }
Outcome failed(PlatformError error) { return Outcome{.error = error, .value = ""}; }

// Runs one vault against a fake service in two ways: perform() for operations that finish by
// themselves, and launch() followed by manual_->advance() for those that end only when a bound
// passes.
class FakeVault : public VaultFixture {
 protected:
  // The base class has already set clock_ to the system clock. It is replaced here, before a vault
  // is opened, because open_vault hands clock_ over at that moment.
  FakeVault() { clock_ = manual_; }

  // Starts the fake with `flags` and opens a vault on it; false (with the
  // test skipped) when the fake cannot run here.
  bool start_service(const std::vector<std::string>& flags) {
    // Tests with a table call this once per case. A new fake replaces the last one, so its call
    // counts start from zero, and the numbered folders (service-1, service-2) keep their files
    // apart.
    service_ = std::make_unique<vz::testing::FakeSecretService>();
    const fs::path folder = dir_.path() / ("service-" + std::to_string(++started_));
    fs::create_directories(folder);
    const std::string why =
        service_->start(folder, vz::testing::fixture_path("secret_service/fake_secret_service.py"), flags);
    // An empty text means that the fake runs; otherwise it is the reason, which START_SERVICE
    // shows with the skipped test.
    if (!why.empty()) {
      skipped_ = why;
      return false;
    }
    vault_ = open_vault(dir_.path() / "data", service_->address());
    return vault_ != nullptr;
  }

  // Returns while the operation still runs on the fixture's loop thread, so that the test can wait
  // for a call and then move the clock.
  std::future<Outcome> launch(Operation operation, CredentialItem item = CredentialItem::AuthSession) {
    return start(outcome_of(vault_, operation, item));
  }

  // Only for operations that need no step of the manual clock: nothing advances it here, and
  // finish() throws after 60 real seconds.
  Outcome perform(Operation operation, CredentialItem item = CredentialItem::AuthSession) {
    return finish(launch(operation, item));
  }

  // Takes the vault as a shared pointer by value, so the coroutine's own frame keeps it alive
  // while it is suspended, even if vault_ is replaced.
  static boost::asio::awaitable<Outcome> outcome_of(std::shared_ptr<NativeCredentialVault> vault, Operation operation,
                                                    CredentialItem item) {
    switch (operation) {
      case Operation::Store: {
        auto storing = vault->store(item, SecretBytes(std::string_view("stored secret")));
        auto stored = co_await std::move(storing);
        co_return stored ? ok() : failed(stored.error());
      }
      case Operation::Retrieve: {
        auto reading = vault->retrieve(item);
        auto read = co_await std::move(reading);
        co_return read ? ok(text_of(read)) : failed(read.error());
      }
      case Operation::Remove: {
        auto removing = vault->remove(item);
        auto removed = co_await std::move(removing);
        co_return removed ? ok() : failed(removed.error());
      }
    }
    // Reached only by a value outside the enum. No test expects this error, so such a value shows
    // up as a mismatch.
    co_return failed(PlatformError::ShortcutConflict);
  }

  // The service's calls that begin with `prefix`.
  std::size_t calls_starting(std::string_view prefix) const {
    // Copied once, so that begin() and end() belong to the same list while the fake may still be
    // logging calls.
    const auto calls = service_->calls();
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
  }

  // Waits in real time, which the manual clock does not shorten: true means that no result came
  // within 200 ms, so each true answer costs that long.
  static bool still_running(std::future<Outcome>& future) {
    return future.wait_for(200ms) == std::future_status::timeout;
  }

  // The same clock object as clock_, but not const, so that the tests can advance the time the
  // vault sees.
  std::shared_ptr<core::ManualClock> manual_ = std::make_shared<core::ManualClock>();
  std::unique_ptr<vz::testing::FakeSecretService> service_;
  std::shared_ptr<NativeCredentialVault> vault_;
  std::string skipped_;
  int started_ = 0;
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper, and the test would go on without a service. In a loop over cases it ends
// the whole test.
#define START_SERVICE(...)                                       \
  do {                                                           \
    if (!start_service(__VA_ARGS__)) GTEST_SKIP() << skipped_;   \
  } while (false)

TEST_F(FakeVault, AServiceWithoutTheEncryptedTransferIsUnavailable) {
  START_SERVICE({"--plain-only"});
  for (Operation operation : {Operation::Store, Operation::Retrieve, Operation::Remove}) {
    EXPECT_EQ(perform(operation), failed(PlatformError::Unavailable));
  }
  // One attempt for each of the three operations, none of which falls back to "plain". ReadAlias
  // at zero shows that they stop before looking for a collection.
  EXPECT_EQ(calls_starting("OpenSession dh-ietf1024-sha256-aes128-cbc-pkcs7"), 3u);
  EXPECT_EQ(calls_starting("OpenSession plain"), 0u);
  EXPECT_EQ(calls_starting("ReadAlias"), 0u);
}

TEST_F(FakeVault, AnOpenCollectionIsStillReadTwiceAndNeedsNoPrompt) {
  START_SERVICE({});
  ASSERT_EQ(perform(Operation::Store), ok());
  ASSERT_EQ(perform(Operation::Retrieve), ok("stored secret"));
  const auto calls = service_->calls();
  // Two operations with two reads each make 4. The second read is made even though the first one
  // found the collection open.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Get Locked " + std::string(kDefault)), 4);  // two per operation
  EXPECT_EQ(calls_starting("Unlock"), 0u);
  EXPECT_EQ(calls_starting("Prompt"), 0u);
}

TEST_F(FakeVault, ALockedCollectionAsksAndTheAnswerDecides) {
  struct Case {
    std::string prompt;
    Outcome expected;
  };
  // Nothing was stored, so a completed prompt leads to an empty read rather than to a secret.
  const Case cases[] = {
      {"complete", ok("<none>")},
      {"dismiss", failed(PlatformError::Unavailable)},
      {"vanish", failed(PlatformError::OperationFailed)},  // the answer can never come
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    START_SERVICE({"--locked", "--prompt", c.prompt});
    EXPECT_EQ(perform(Operation::Retrieve), c.expected);
    EXPECT_EQ(calls_starting("Unlock " + std::string(kDefault)), 1u);
    EXPECT_EQ(calls_starting("Prompt"), 1u);
  }
}

TEST_F(FakeVault, PromptsLeftUnansweredGetTheUsersMinute) {
  struct Case {
    std::vector<std::string> flags;
    Operation operation;
  };
  const Case cases[] = {
      {{"--locked"}, Operation::Retrieve},        // unlocking the collection
      {{"--items-locked"}, Operation::Retrieve},  // unlocking the item
      {{"--no-default"}, Operation::Store},       // creating the collection
      // Creating the item: past the 15 seconds of the request itself.
      {{"--create-prompt"}, Operation::Store},
  };
  // Each case needs a fake with a bus address of its own: a prompt left unanswered is remembered
  // by address, and on a reused one the next case would never see its prompt.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.front());
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--prompt", "never"});
    START_SERVICE(flags);
    // Reading must find a locked item to ask about. Storing raises no prompt in this mode, so it
    // can prepare one.
    if (c.flags.front() == "--items-locked") {
      ASSERT_EQ(perform(Operation::Store), ok());
    }
    auto running = launch(c.operation);
    // Once the fake has seen Prompt, the bound around it is running. Moving the clock earlier
    // could use up time before that bound had started, and 59 + 1 seconds would no longer measure
    // it.
    ASSERT_TRUE(service_->wait_for_call("Prompt"));
    manual_->advance(59s);
    EXPECT_TRUE(still_running(running));
    manual_->advance(1s);
    EXPECT_EQ(finish(std::move(running)), failed(PlatformError::Unavailable));
  }
}

TEST_F(FakeVault, AfterAPromptNobodyAnsweredTheBusAsksNoMoreThisRun) {
  START_SERVICE({"--locked", "--prompt", "never"});
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  // The sink can be called from the loop thread while the test thread works, hence the mutex
  // around lines.
  core::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  auto first = launch(Operation::Retrieve);
  ASSERT_TRUE(service_->wait_for_call("Prompt"));
  manual_->advance(60s);
  EXPECT_EQ(finish(std::move(first)), failed(PlatformError::Unavailable));
  // Every later use that needs a prompt, from any vault on that bus, fails
  // at once without showing one; uses that need none still work.
  auto other = open_vault(dir_.path() / "other", service_->address());
  // The clock stands still from here on, so these operations can finish only if they fail without
  // waiting for a prompt.
  EXPECT_EQ(perform(Operation::Store), failed(PlatformError::Unavailable));
  EXPECT_EQ(finish(start(outcome_of(other, Operation::Retrieve, CredentialItem::AuthSession))),
            failed(PlatformError::Unavailable));
  // Still the first prompt: neither the store nor the other vault's read showed another.
  EXPECT_EQ(calls_starting("Prompt"), 1u);
  // The sink writes into this test's local variables, so it is detached before they are read and
  // go out of scope.
  core::set_log_sink({});
  std::lock_guard lock(lines_mutex);
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) {
              return line.find("secret_service.prompt_unanswered") != std::string::npos;
            }),
            1);
}

TEST_F(FakeVault, TheTimeAtAPromptIsCountedForWhoeverBoundsTheOperation) {
  START_SERVICE({"--locked", "--prompt", "never"});
  auto prompts = std::make_shared<SecretPrompts>(manual_);
  auto vault = NativeCredentialVault::open(dir_.path() / "data", clock_, pool_,
                                           {.bus_address = service_->address(), .prompts = prompts});
  ASSERT_TRUE(vault);
  auto running = start(outcome_of(*vault, Operation::Retrieve, CredentialItem::AuthSession));
  ASSERT_TRUE(service_->wait_for_call("Prompt"));
  // Already true here, because the count begins before the prompt is shown.
  ASSERT_TRUE(prompts->open());
  manual_->advance(20s);
  // A prompt that is still open counts up to the present moment: 20 seconds now, and 20 + 40 = 60
  // once the bound has closed it.
  EXPECT_EQ(prompts->total(), 20s);
  manual_->advance(40s);
  EXPECT_EQ(finish(std::move(running)), failed(PlatformError::Unavailable));
  EXPECT_FALSE(prompts->open());
  EXPECT_EQ(prompts->total(), 60s);
}

TEST_F(FakeVault, LockedItemsAreUnlockedBeforeReadingAndDeleting) {
  struct Case {
    std::string prompt;
    Outcome retrieved;
    Outcome removed;
  };
  // Dismissing one prompt refuses one operation. The item stays in place, so Remove still finds
  // something locked and is refused as well.
  const Case cases[] = {
      {"complete", ok("stored secret"), ok()},
      {"dismiss", failed(PlatformError::Unavailable), failed(PlatformError::Unavailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    START_SERVICE({"--items-locked", "--prompt", c.prompt});
    ASSERT_EQ(perform(Operation::Store), ok());
    EXPECT_EQ(perform(Operation::Retrieve), c.retrieved);
    EXPECT_EQ(perform(Operation::Remove), c.removed);
  }
}

TEST_F(FakeVault, WithoutADefaultCollectionOnlyStoringCreatesOne) {
  START_SERVICE({"--no-default"});
  // With no collection there is nothing to find or to delete, so both succeed without making one.
  EXPECT_EQ(perform(Operation::Retrieve), ok("<none>"));
  EXPECT_EQ(perform(Operation::Remove), ok());
  EXPECT_EQ(calls_starting("CreateCollection"), 0u);
  ASSERT_EQ(perform(Operation::Store), ok());
  EXPECT_EQ(calls_starting("CreateCollection Default keyring default"), 1u);
  EXPECT_EQ(perform(Operation::Retrieve), ok("stored secret"));
  // The new collection is the default from now on.
  ASSERT_EQ(perform(Operation::Store, CredentialItem::RemoteState), ok());
  // The count covers the whole test, so 1 means that the second store used the collection made by
  // the first.
  EXPECT_EQ(calls_starting("CreateCollection"), 1u);
}

TEST_F(FakeVault, CreationPromptsThatFail) {
  struct Case {
    std::vector<std::string> flags;
    Outcome expected;
  };
  // "wrong-type" completes the prompt with something other than an object path. That differs from
  // a dismissal: the service answered, but its answer cannot be used.
  const Case cases[] = {
      {{"--no-default", "--prompt", "dismiss"}, failed(PlatformError::Unavailable)},
      {{"--no-default", "--prompt", "wrong-type"}, failed(PlatformError::OperationFailed)},
      {{"--create-prompt", "--prompt", "dismiss"}, failed(PlatformError::Unavailable)},
      {{"--create-prompt", "--prompt", "wrong-type"}, failed(PlatformError::OperationFailed)},
      {{"--create-prompt", "--prompt", "vanish"}, failed(PlatformError::OperationFailed)},
      {{"--create-prompt"}, ok()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.front() + " " + c.flags.back());
    START_SERVICE(c.flags);
    EXPECT_EQ(perform(Operation::Store), c.expected);
  }
}

TEST_F(FakeVault, RequestsThatNeverReturn) {
  struct Case {
    std::string method;
    Operation operation;
    Outcome expected;
    bool stores_after;  // storing needs none of the hanging method
  };
  const Case cases[] = {
      {"OpenSession", Operation::Retrieve, failed(PlatformError::Unavailable), false},
      {"ReadAlias", Operation::Remove, failed(PlatformError::Unavailable), false},
      {"Get", Operation::Retrieve, failed(PlatformError::Unavailable), false},
      {"SearchItems", Operation::Retrieve, failed(PlatformError::Unavailable), true},
      {"GetSecret", Operation::Retrieve, failed(PlatformError::Unavailable), true},
      // Writing steps: the store answered, but the write did not finish.
      {"CreateItem", Operation::Store, failed(PlatformError::OperationFailed), false},
      {"Delete", Operation::Remove, failed(PlatformError::OperationFailed), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The fake never answers the named method, so only the 15 second bound can end the request:
    // still running after 14 seconds, over after one more.
    START_SERVICE({"--hang", c.method});
    // Something to read or delete, where the method spares storing.
    if (c.method == "GetSecret" || c.method == "Delete") {
      ASSERT_EQ(perform(Operation::Store), ok());
    }
    auto running = launch(c.operation);
    ASSERT_TRUE(service_->wait_for_call("hang " + c.method));
    manual_->advance(14s);
    EXPECT_TRUE(still_running(running));
    manual_->advance(1s);
    EXPECT_EQ(finish(std::move(running)), c.expected);
    // The lock is free again and the vault usable.
    if (c.stores_after) {
      // Succeeds without a further step of the clock, which it could not do if the failed
      // operation still held the vault's lock.
      EXPECT_EQ(perform(Operation::Store, CredentialItem::RemoteCheckpoint), ok());
    }
  }
}

TEST_F(FakeVault, RemovingStopsAtTheFirstFailureAndSaysWhetherAnyWent) {
  struct Case {
    std::string locked_copy;
    Outcome expected;
    std::size_t deletes;
  };
  const Case cases[] = {
      {"1", failed(PlatformError::OperationFailed), 1},  // the first went, the second was refused
      {"0", failed(PlatformError::Unavailable), 0},      // nothing went
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locked_copy);
    // Two copies of the item give Remove two things to delete in turn, and lock_copy picks,
    // counting from 0, which of them is refused.
    START_SERVICE({"--copies", "2", "--lock-copy", c.locked_copy, "--prompt", "dismiss"});
    ASSERT_EQ(perform(Operation::Store), ok());
    EXPECT_EQ(perform(Operation::Remove), c.expected);
    EXPECT_EQ(calls_starting("Delete"), c.deletes);
  }
}

TEST_F(FakeVault, OperationsOfOneVaultWaitAtMostFifteenSecondsForEachOther) {
  START_SERVICE({"--locked", "--prompt", "never"});
  auto first = launch(Operation::Retrieve);
  ASSERT_TRUE(service_->wait_for_call("Prompt"));
  // The second operation adds a wait of its own to the manual clock when it starts to queue for
  // the lock. The loop below watches for that, since advancing sooner would leave its 15 seconds
  // not yet begun.
  const std::size_t waits = manual_->pending_waits();
  auto second = launch(Operation::Store);
  // A real deadline, so that a wait that never appears cannot keep the loop going for ever.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (manual_->pending_waits() == waits && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  manual_->advance(15s);
  EXPECT_EQ(finish(std::move(second)), failed(PlatformError::Unavailable));
  // The second never reached the store.
  EXPECT_EQ(calls_starting("OpenSession"), 1u);
  EXPECT_TRUE(still_running(first));
  // The first operation has used 15 of its 60 seconds, so 45 more bring it to its bound.
  manual_->advance(45s);
  EXPECT_EQ(finish(std::move(first)), failed(PlatformError::Unavailable));
}

TEST_F(FakeVault, ACancelledOperationLetsTheNextOneIn) {
  START_SERVICE({"--items-locked", "--prompt", "never"});
  ASSERT_EQ(perform(Operation::Store), ok());
  boost::asio::cancellation_signal cancel;
  auto abandoned = std::make_shared<std::promise<void>>();
  auto ended = abandoned->get_future();
  boost::asio::co_spawn(io_, outcome_of(vault_, Operation::Retrieve, CredentialItem::AuthSession),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [abandoned](std::exception_ptr, Outcome) {
                          abandoned->set_value();
                        }));
  ASSERT_TRUE(service_->wait_for_call("Prompt"));
  // Posted to the loop because a cancellation signal is not thread-safe: it has to be emitted
  // where the operation itself runs.
  boost::asio::post(io_, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  // The lock is free at once: no bound had to pass.
  EXPECT_EQ(perform(Operation::Store, CredentialItem::RemoteState), ok());
}

TEST_F(FakeVault, TwoVaultsDoNotWaitForEachOther) {
  START_SERVICE({"--items-locked", "--prompt", "never"});
  ASSERT_EQ(perform(Operation::Store), ok());
  auto blocked = launch(Operation::Retrieve);
  ASSERT_TRUE(service_->wait_for_call("Prompt"));
  auto other = open_vault(dir_.path() / "other", service_->address());
  // Answers while the first vault still waits at its prompt, so the lock belongs to one vault and
  // not to the bus. What vault_ stored is not found through the other vault.
  EXPECT_EQ(finish(start(outcome_of(other, Operation::Retrieve, CredentialItem::AuthSession))), ok("<none>"));
  EXPECT_TRUE(still_running(blocked));
  manual_->advance(60s);
  EXPECT_EQ(finish(std::move(blocked)), failed(PlatformError::Unavailable));
}

}  // namespace
}  // namespace vz::platform
