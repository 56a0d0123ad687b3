#pragma once

// A sign-in service on the real runtime over the fake ports, with a manual
// clock, and the helpers its tests share: run a coroutine on the runtime
// and wait for it, wait until a condition holds, sign a fake session in.

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "account/sign_in/auth_service.hpp"
#include "account/sign_in/test_support/fake_sign_in_ports.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"

namespace vz::account::testing {

// How long a test waits for something that should happen at once; only a
// guard against a hang, never a deadline of the code under test.
inline constexpr std::chrono::seconds kHangGuard{20};

// Whether `done` holds within `limit`, asked every millisecond.
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = kHangGuard) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether the service is signed out and shows `problem` (none: no problem).
inline bool signed_out_with(const domain::AuthSnapshot& snapshot, std::optional<domain::AuthProblem> problem) {
  return snapshot.phase == domain::AuthPhase{domain::AuthPhase::SignedOut{}} && snapshot.problem == problem;
}

template <typename T>
T wait_for(std::future<T>& future) {
  if (future.wait_for(kHangGuard) != std::future_status::ready) throw std::runtime_error("operation never finished");
  return future.get();
}

inline ActiveSession test_session(std::uint64_t epoch, const std::string& user_id = "user-1",
                                  const std::string& access = "access-1", const std::string& refresh = "refresh-1") {
  auto user = domain::AuthUser::create(user_id, "ada@example.com", true, {});
  auto tokens = SessionTokens::create(user_id, core::SecretText(access), core::SecretText(refresh));
  auto fingerprint = InstallationFingerprint::create(core::SecretText(std::string("fingerprint-0123456789abcdef")));
  auto session = ActiveSession::create(epoch, std::move(*user), std::move(*tokens), std::move(*fingerprint));
  if (!session) throw std::logic_error("test session refused");
  return std::move(*session);
}

class SignInFixture : public ::testing::Test {
 public:
  SignInFixture()
      : api(std::make_shared<FakeAuthApi>(clock)),
        teardown(std::make_shared<FakeTeardown>(clock)),
        wall(std::make_shared<FakeClock>(clock)),
        service(AuthService::create(
            {.api = api, .store = store, .attempts = attempts, .browser = browser, .clock = wall, .teardown = teardown},
            clock, runtime.executor())) {}

  ~SignInFixture() override {
    if (service) run(service->stop());
  }

  template <typename T>
  std::future<T> begin(boost::asio::awaitable<T> operation) {
    return vz::testing::start_future(runtime.executor(), std::move(operation));
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    auto future = begin(std::move(operation));
    return wait_for(future);
  }
  void run(boost::asio::awaitable<void> operation) {
    auto future = begin(wrap(std::move(operation)));
    wait_for(future);
  }

  void sign_in(std::uint64_t epoch = 1, const std::string& user_id = "user-1") {
    ASSERT_TRUE(run(service->install_session(test_session(epoch, user_id))).has_value());
  }
  domain::AuthSnapshot snapshot() { return run(service->snapshot()); }
  // Restores from an empty store: signed out, ready for a sign-in.
  void settle_signed_out() { ASSERT_TRUE(run(service->restore()).has_value()); }
  // Answers the browser's callback with `code` once the attempt waits for it.
  void deliver_code(const std::string& code = std::string(64, 'c')) {
    ASSERT_TRUE(eventually([&] {
      auto attempt = attempts->latest();
      return attempt && attempt->waiting();
    }));
    attempts->latest()->deliver(code);
  }
  // Waits until the published snapshot satisfies `holds`.
  template <typename Holds>
  bool snapshot_becomes(Holds&& holds) {
    return eventually([&] { return holds(snapshot()); });
  }
  std::optional<std::string> token() {
    auto token = run(service->token());
    if (!token) return std::nullopt;
    return std::string(token->reveal());
  }

  core::Runtime runtime{{.worker_threads = 2, .blocking_threads = 1}};
  core::ManualClock clock;
  std::shared_ptr<FakeAuthApi> api;
  std::shared_ptr<FakeSessionStore> store = std::make_shared<FakeSessionStore>();
  std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
  std::shared_ptr<FakeAttemptFactory> attempts = std::make_shared<FakeAttemptFactory>();
  std::shared_ptr<FakeTeardown> teardown;
  std::shared_ptr<FakeClock> wall;
  std::shared_ptr<AuthService> service;

 private:
  static boost::asio::awaitable<bool> wrap(boost::asio::awaitable<void> operation) {
    co_await std::move(operation);
    co_return true;
  }
};

}  // namespace vz::account::testing
