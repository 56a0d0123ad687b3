/*
 * Drives the host's approval publication and snapshot over a real chat service and has a test
 * phone open the sealed frames. A scripted agent holds a chat turn at a permission request; a
 * publication pass compares the live requests with the remote service's mirror and seals only what
 * changed. The tests edit the shared record directly under the state lock, to switch Remote off,
 * move the generation or set an arming deadline. A relay session carries the generation it was
 * made with, so when it is taken matters as much as the record's contents.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "account/hosted_service/hosted_service.hpp"
#include "chat/acp/acp_session_test_support.hpp"
#include "chat/acp/general_turn_start.hpp"
#include "chat/runs/run_control.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "persistence/persistence_service.hpp"
#include "remote/kit/wire/events.hpp"
#include "remote/runtime/app_host.hpp"
#include "remote/runtime/remote_service.hpp"
#include "remote/storage/remote_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/remote_phone.hpp"

namespace vz::remote {
namespace {

namespace fs = std::filesystem;
namespace wire = kit::wire;
using core::Json;
using vz::testing::error_of;

// The agent asks to run a command and waits for the user's answer.
Json permission_script() {
  const Json ask = chat::acp::permission_request_step();
  const Json reply{{"update", Json{{"sessionUpdate", "agent_message_chunk"},
                                   {"content", Json{{"type", "text"}, {"text", "Ran."}}}}}};
  // One turn of four steps: ask, wait for the reply, send the text, end the turn. The text and the
  // end stand behind the wait, so the request stays open until a test answers it.
  return Json{{"turns", Json::array({Json::array({ask, Json{{"waitReply", true}}, reply,
                                                  Json{{"answer", Json{{"stopReason", "end_turn"}}}}})})}};
}

// The application host over a real chat service whose OpenCode chat runs
// the scripted protocol agent (tests/fixtures/acp/scripted_agent.py), and a
// remote service whose record links the test phone, which may approve, and
// a second phone, which may not.
class ApprovalPublication : public chat::acp::AcpAgentTest {
 protected:
  // The order matters: the agent and its script are in place before a turn can start, the database
  // opens before the chat service that uses it, and the record is edited last, because with_inner
  // dereferences a state that must be loaded by then.
  ApprovalPublication() {
    fs::copy_file(vz::testing::fixture_path("acp/scripted_agent.py"), program_);
    // The copy is launched as a program, so it gets the execute bit whatever mode the fixture file
    // has.
    fs::permissions(program_, fs::perms::owner_all);
    dir_.write("work/agent-script.json", permission_script().dump());
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", runtime_.blocking());
    EXPECT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    chat_ = std::make_shared<chat::ChatService>(chat::ChatService::Options{
        .persistence = *persistence_,
        .clock = shared_clock(),
        .provider_backend = backend_,
        .default_working_directory = std::make_shared<const agents::ProviderWorkingDirectory>(
            *agents::ProviderWorkingDirectory::try_from_backend_path(work_dir())),
        .blocking = &runtime_.blocking(),
        .client_version = "0.3.4"});
    service_ = std::make_unique<RemoteService>(
        RemoteService::Parts{.vault = vault_,
                             .hosted = account::open_hosted_service(
                                 {.api_origin = "https://relay.example/", .web_origin = "https://velmora.example/"},
                                 runtime_.blocking(), "0.3.4"),
                             .clock = shared_clock()});
    // No session and no tokens are given: publication and snapshot read only the desktop part of
    // the host. A lease or bearer test needs a host built with the other parts.
    host_ = std::make_unique<AppHost>(AppHost::Parts{.desktop = {.chat = chat_, .app_version = "0.3.4"}});
    EXPECT_TRUE(run(service_->initialize()).has_value());
    EXPECT_TRUE(phone_.started());
    with_inner([this](Inner& inner) {
      Record& record = inner.store.record();
      record.enabled = true;
      // This link may not approve. With it in the record, one event giving one frame shows that
      // the scope filter works; without the filter there would be two frames.
      record.links.push_back(testing::signed_link(record, testing::link_id(1)));
      record.links.push_back(testing::phone_link(record, phone_, testing::link_id(9),
                                                 {kit::RemoteScope::Read, kit::RemoteScope::Approve}));
    });
  }
  // Runs while the members and the base fixture's loop still exist, which the chat service's tasks
  // need in order to finish.
  ~ApprovalPublication() override { run(chat_->stop_tasks()); }

  std::shared_ptr<const core::Clock> shared_clock() {
    // The aliasing constructor with an empty owner gives a pointer that never deletes the clock
    // and does not keep it alive. That holds because clock_ belongs to the base fixture and so
    // outlasts the members declared here.
    return std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock_);
  }
  // Whole seconds, the unit of the record's deadlines; the division drops the rest, so 1,999 ms
  // gives 1.
  std::int64_t now() const { return clock_.now_unix_ms() / 1'000; }

  // Runs `change` on the loaded shared state, under the state lock.
  template <typename F>
  void with_inner(F change) {
    // The lock is held until the coroutine ends, so `change` must not call session(), publish() or
    // snapshot(), which ask for the same lock. The state is dereferenced unchecked and has to be
    // loaded. The closure is a temporary, but it lives until run() returns, so its captures stay
    // valid throughout.
    run([&]() -> boost::asio::awaitable<void> {
      auto locking = service_->lock_state();
      auto lock = co_await std::move(locking);
      change(*lock.state());
    }());
  }
  RelaySession session() {
    // Filled inside the callback and moved out after the lock is gone. The result keeps the
    // generation of this moment and turns stale once a test raises it.
    std::optional<RelaySession> made;
    with_inner([&](Inner& inner) { made.emplace(inner.session().value()); });
    return std::move(*made);
  }

  // A general chat whose turn waits on the agent's permission request.
  std::pair<core::Uuid, core::Uuid> waiting_turn() {
    auto chat = run(chat_->create_general_chat_with_policy(chat::ChatProviderView::OpenCode, std::nullopt,
                                                           chat::DraftPolicy::Fresh))
                    .value();
    auto started =
        run(chat::start_turn_with_attachments(chat_, chat.id, chat.revision, "Fix it", std::nullopt, std::nullopt))
            .value();
    // The turn goes on in the background after it has started, so the loop is pumped until the
    // request is pending. A publication before that would see no live approval and produce no
    // event.
    EXPECT_TRUE(vz::testing::pump_until(io_, [&] { return !run(chat_->remote_pending_approvals()).empty(); }));
    return {chat.id, started.run_id};
  }

  std::vector<core::Bytes> publish(const RelaySession& relay) {
    // Each pass advances the mirror, so a second call with nothing new gives no frames. An error
    // also comes back as an empty list, but the expectation below has by then failed the test, so
    // an emptiness check cannot hide it.
    auto frames = run(host_->publish_approvals(*service_, relay));
    EXPECT_TRUE(frames.has_value()) << (frames ? "" : std::string(code(frames.error())));
    return frames.value_or(std::vector<core::Bytes>{});
  }
  wire::Snapshot snapshot() {
    // Takes a fresh session on each call, so the generation matches; a test of an outdated session
    // has to call the host itself.
    auto built = run(host_->snapshot(*service_, session(), "Workstation"));
    EXPECT_TRUE(built.has_value()) << (built ? "" : std::string(code(built.error())));
    return built.value_or(wire::Snapshot{});
  }
  // The event the test phone opens from a frame sealed for it.
  Json opened_by_phone(const core::Bytes& frame) {
    return phone_.call({{"op", "open"}, {"envelope", vz::testing::RemotePhone::blob(frame)}})["event"];
  }

  // Declared before the chat service, which works over it, so that it is destroyed after it.
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<chat::ChatService> chat_;
  std::shared_ptr<vz::testing::FakeCredentialVault> vault_ = std::make_shared<vz::testing::FakeCredentialVault>();
  std::unique_ptr<RemoteService> service_;
  std::unique_ptr<AppHost> host_;
  vz::testing::RemotePhone phone_{VZ_REMOTE_PHONE_SCRIPT};
};

TEST_F(ApprovalPublication, AWaitingRunsApprovalReachesThePhoneAndIsResolvedOnTheComputer) {
  const auto [thread_id, run_id] = waiting_turn();
  const std::vector<core::Bytes> opening = publish(session());
  ASSERT_EQ(opening.size(), 1u);  // one event, for the one phone that may approve
  const Json announced = opened_by_phone(opening[0]);
  EXPECT_EQ(announced["type"], "approval.opened");
  const Json& approval = announced["approval"];
  EXPECT_EQ(approval["threadID"], thread_id.to_string());
  EXPECT_EQ(approval["title"], "Run the tests");
  EXPECT_EQ(approval["risk"], "command");
  EXPECT_EQ(approval["nonce"].get<std::string>().size(), 22u);
  EXPECT_EQ(approval["openedAt"], now());
  EXPECT_EQ(approval["expiresAt"], now() + 1'800);
  // The approval is already in the mirror and still live, so a second pass has nothing to
  // announce.
  EXPECT_TRUE(publish(session()).empty());

  // The snapshot lists it, armed only while the deadline lies ahead.
  const wire::Snapshot unarmed = snapshot();
  ASSERT_EQ(unarmed.approvals.size(), 1u);
  EXPECT_EQ(unarmed.approvals[0].id, approval["id"]);
  EXPECT_EQ(unarmed.approvals[0].nonce, approval["nonce"]);
  EXPECT_FALSE(unarmed.approvals_armed_until.has_value());
  // The boundary case: a deadline equal to now is not later than now, so the snapshot is not
  // armed.
  with_inner([&](Inner& inner) { inner.store.record().approvals_armed_until = now(); });
  EXPECT_FALSE(snapshot().approvals_armed_until.has_value());
  with_inner([&](Inner& inner) { inner.store.record().approvals_armed_until = now() + 86'400; });
  const wire::Snapshot armed = snapshot();
  EXPECT_EQ(armed.approvals_armed_until, now() + 86'400);
  EXPECT_EQ(armed.threads.at(0).id, thread_id.to_string());
  EXPECT_EQ(armed.threads.at(0).status, wire::RemoteThreadStatus::Waiting);
  // The host returns the snapshot as a plain value, so the test seals it itself to see what the
  // phone reads after the wire encoding.
  std::optional<core::Bytes> sealed;
  run([&]() -> boost::asio::awaitable<void> {
    auto locking = service_->lock_state();
    auto lock = co_await std::move(locking);
    // The link id and the event are named locals because the frame is created in one statement and
    // awaited in the next; temporaries would be gone by then.
    const std::string phone_link_id = testing::link_id(9);
    const wire::RemoteEvent event{wire::SnapshotEvent{armed}};
    auto framing = lock->store.frame(phone_link_id, event, clock_);
    auto framed = co_await std::move(framing);
    // An ASSERT macro expands to a plain return, which a coroutine may not contain. The failure is
    // only recorded here, and the assertion follows outside, before the frame is dereferenced.
    EXPECT_TRUE(framed.has_value()) << (framed ? "" : std::string(code(framed.error())));
    if (framed) sealed = std::move(*framed);
  }());
  ASSERT_TRUE(sealed.has_value());
  const Json shown = opened_by_phone(*sealed);
  EXPECT_EQ(shown["type"], "snapshot");
  EXPECT_EQ(shown["approvals"][0]["id"], approval["id"]);
  EXPECT_EQ(shown["approvalsArmedUntil"], now() + 86'400);

  // Decided on the computer: the next pass resolves it "by mac".
  ASSERT_TRUE(
      run(chat::respond_approval(*chat_, thread_id, run_id, "acp-perm-77", domain::ToolApprovalDecision::AllowOnce))
          .has_value());
  // The answered request is no longer among the live ones, and the mirror turns that difference
  // into a single closing event.
  const std::vector<core::Bytes> closing = publish(session());
  ASSERT_EQ(closing.size(), 1u);
  const Json resolved = opened_by_phone(closing[0]);
  EXPECT_EQ(resolved["type"], "approval.resolved");
  EXPECT_EQ(resolved["approvalID"], approval["id"]);
  EXPECT_EQ(resolved["threadID"], thread_id.to_string());
  EXPECT_EQ(resolved["by"], "mac");
  EXPECT_FALSE(resolved.contains("decision"));
  EXPECT_TRUE(service_->approvals().entries().empty());
}

TEST_F(ApprovalPublication, WhileRemoteIsOffOrChangedTheMirrorMovesOnAndNothingIsSent) {
  with_inner([&](Inner& inner) { inner.store.record().enabled = false; });
  // Taken before the generation is raised below, so it serves first as the current session and
  // later as the outdated one.
  const RelaySession before = session();
  waiting_turn();
  EXPECT_TRUE(publish(before).empty());
  // No frame was sent, yet the entry exists: the mirror observes the live approvals before the
  // record is checked for being enabled.
  ASSERT_EQ(service_->approvals().entries().size(), 1u);
  // Switched on again: the approval opened meanwhile is never announced,
  // but the snapshot lists it.
  with_inner([&](Inner& inner) {
    inner.store.record().enabled = true;
    // The flag was changed directly in the record, so the test raises the generation itself.
    ++inner.generation;
  });
  EXPECT_TRUE(publish(before).empty());
  // This session passes both the generation and the enabled check; the result is empty because the
  // opening event was used up while Remote was off.
  EXPECT_TRUE(publish(session()).empty());
  EXPECT_EQ(snapshot().approvals.size(), 1u);
  // A snapshot for an outdated session is not armed.
  with_inner([&](Inner& inner) { inner.store.record().approvals_armed_until = now() + 60; });
  // Remote is on and the deadline lies 60 seconds ahead, so the generation alone keeps this
  // snapshot unarmed.
  auto stale = run(host_->snapshot(*service_, before, "Workstation"));
  EXPECT_FALSE(stale.value().approvals_armed_until.has_value());
}

TEST_F(ApprovalPublication, APassedArmingDeadlineIsDroppedAtTheNextPublication) {
  with_inner([&](Inner& inner) { inner.store.record().approvals_armed_until = now(); });
  // No turn is waiting, so there is nothing to seal; the passed deadline is dropped all the same,
  // since that happens before sealing.
  EXPECT_TRUE(publish(session()).empty());
  with_inner([&](Inner& inner) { EXPECT_FALSE(inner.store.record().approvals_armed_until.has_value()); });
  // One second ahead is the nearest deadline that survives: only one at or before now is dropped.
  with_inner([&](Inner& inner) { inner.store.record().approvals_armed_until = now() + 1; });
  EXPECT_TRUE(publish(session()).empty());
  with_inner([&](Inner& inner) { EXPECT_EQ(inner.store.record().approvals_armed_until, now() + 1); });
}

TEST_F(ApprovalPublication, WithoutALoadedStateNothingIsPublished) {
  // Never initialized, so its lock carries no state. The session comes from the loaded service,
  // but its generation is not compared, because the missing state ends the call first.
  RemoteService unloaded({.vault = nullptr, .hosted = nullptr, .clock = shared_clock()});
  EXPECT_EQ(error_of(run(host_->publish_approvals(unloaded, session()))), RemoteError::StorageUnavailable);
}

}  // namespace
}  // namespace vz::remote
