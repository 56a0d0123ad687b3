#pragma once

// The drafting service as the program builds it, for its tests and the
// commands' tests: the real sign-in service over fake ports (a manual
// clock, a scripted refresh) as token source and sign-in watch, the real
// hosted draft client against a fake hosted service on 127.0.0.1 over TLS,
// and the Agent store and the documents store in a real SQLite file.

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/hosted_service/hosted_service.hpp"
#include "account/hosted_service/velmora_agent_draft_api.hpp"
#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "agents/commands/agent_draft_orphan_store.hpp"
#include "agents/commands/agent_drafting_service.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agent_commands::testing {

using vz::testing::FakeHostedService;

// A hosted answer: the draft, and the row the service made for it.
inline std::string draft_answer(std::string_view name, std::string_view description,
                                std::optional<std::string_view> row = std::nullopt) {
  const std::string agent =
      row ? R"({"id":")" + std::string(*row) + R"(","name":"n","description":null,"systemPrompt":"p"})" : "null";
  return R"({"success":true,"data":{"draft":{"name":")" + std::string(name) + R"(","description":")" +
         std::string(description) + R"(","systemPrompt":"p"},"agent":)" + agent + "}}";
}

// Holds the requests it answers until it is opened.
class AnswerGate {
 public:
  void open() { promise_.set_value(); }
  // Whether a request has reached the gate.
  bool reached() const { return *reached_ > 0; }
  FakeHostedService::Handler answering(FakeHostedService::Answer answer) {
    return [future = future_, reached = reached_, answer](const FakeHostedService::Request&) {
      ++*reached;
      future.wait();
      return answer;
    };
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::shared_ptr<std::atomic<int>> reached_ = std::make_shared<std::atomic<int>>(0);
};

// A sink that fails its first `failures` stores, then stores through the
// Agent store; counts its calls; may hold every store until opened.
class CountingSink final : public AgentProfileSink {
 public:
  CountingSink(persistence::PersistenceService persistence, int failures)
      : inner_(std::move(persistence)), failures_(failures) {}
  boost::asio::awaitable<std::expected<core::Uuid, ProfileSinkFailure>> persist(
      AgentProfilePersistIntent intent) override {
    ++calls;
    co_await hold.pass();
    if (failures_-- > 0) co_return std::unexpected(ProfileSinkFailure{});
    auto storing = inner_.persist(std::move(intent));
    co_return co_await std::move(storing);
  }
  std::atomic<int> calls{0};
  account::testing::Gate hold;

 private:
  PersistenceAgentProfileSink inner_;
  std::atomic<int> failures_;
};

class DraftingFixture : public account::testing::SignInFixture {
 protected:
  DraftingFixture() {
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", runtime.blocking());
    if (!opened) throw std::runtime_error("database did not open");
    persistence_.emplace(std::move(*opened));
    auto transport = account::make_draft_transport("0.3.4", authority_.authority_pem, runtime.blocking());
    if (!transport) throw std::runtime_error("draft transport refused");
    api_ = std::make_shared<const account::VelmoraAgentDraftApi>(std::move(*transport),
                                                                 *account::parse_origin(hosted_.origin()), "0.3.4");
  }
  ~DraftingFixture() override {
    if (drafting) run(drafting->stop());
  }

  // A fresh service over the same database (a restart).
  std::shared_ptr<AgentDraftingService> make_drafting(std::shared_ptr<AgentProfileSink> sink = nullptr) {
    if (!sink) sink = std::make_shared<PersistenceAgentProfileSink>(*persistence_);
    AgentDraftingService::Ports ports{.tokens = service,
                                      .hosted = api_,
                                      .sign_in = std::make_shared<AuthServiceSignInWatch>(service),
                                      .sink = std::move(sink),
                                      .orphans = std::make_shared<DocumentDraftOrphanStore>(*persistence_),
                                      .clock = std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock)};
    return AgentDraftingService::create(std::move(ports), runtime.executor(), dir_ / "agent-drafts");
  }

  void answer_draft(std::string body) { hosted_.answer("POST", "/agents/ai", {.body = std::move(body)}); }
  std::size_t requests(std::string_view method, std::string_view target) const {
    std::size_t count = 0;
    for (const auto& request : hosted_.requests()) count += request.method == method && request.target == target;
    return count;
  }
  bool deleted(std::string_view row) const {
    return requests("DELETE", "/agents/" + std::string(row)) > 0;
  }
  DraftingInspection inspect() { return run(drafting->inspect()); }
  std::vector<domain::AgentProfile> agents() {
    auto listed = run(persistence::list_agent_profiles(*persistence_));
    return listed ? *listed : std::vector<domain::AgentProfile>{};
  }
  // Waits until the running draft's waiter is at its deadline wait.
  bool draft_waiting() {
    return account::testing::eventually([&] { return run(drafting->inspect()).active && clock.pending_waits() > 0; });
  }

  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create();
  FakeHostedService hosted_{authority_};
  vz::testing::TempDir dir_;
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<const account::VelmoraAgentDraftApi> api_;
  std::shared_ptr<AgentDraftingService> drafting;
};

}  // namespace vz::agent_commands::testing
