// Phones deciding the approvals of real chat runs: general chats run the
// scripted protocol agent (tests/fixtures/acp/scripted_agent.py) as
// OpenCode, whose permission requests the computer mirrors; the test phone
// learns each approval from its "approval.opened" event, seals its
// `approval.decide` on its link, and the command goes the whole road of a
// relay delivery, the attestation checked by the fake relay as each case
// scripts it.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/process/provider_spawn.hpp"
#include "chat/acp/acp_session_test_support.hpp"
#include "chat/acp/general_turn_start.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/crypto.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/persistence_service.hpp"
#include "remote/controller/settings_actions.hpp"
#include "remote/ipc/remote_commands.hpp"
#include "remote/ipc/signed_in_relay_test_support.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/runtime/control_frames.hpp"
#include "remote/runtime/link_frames.hpp"
#include "remote/runtime/link_work.hpp"
#include "remote/runtime/live_host.hpp"
#include "remote/storage/remote_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::remote {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Compared whole against the result's message. A missing or malformed attestation and a bad relay
// reply give this same text, so the cases are told apart by how many proof checks the fake relay
// saw, not by the wording.
constexpr std::string_view kUnverifiedDecision =
    "Phone verification failed. Confirm again, or decide it on the computer.";
// good_reply() sends this same id back. Wrapped in braces it becomes one of the refused forms, so
// it has to stay a plain hyphenated UUID.
constexpr std::string_view kProofId = "0190b3a1-0000-7000-8000-0000000000a7";

// The agent asks about one tool call, waits for the answer and ends its
// turn; `then` replaces the wait (the agent closing its input, say).
Json asking_script(Json tool_call, std::vector<Json> then = {Json{{"waitReply", true}}}) {
  // The step holds the agent's message as a string of JSON, so it is parsed, given the new tool
  // call and dumped back. Setting `toolCall` on the step itself would leave the message that is
  // sent unchanged.
  Json ask = chat::acp::permission_request_step();
  Json request = Json::parse(ask["raw"].get<std::string>());
  request["params"]["toolCall"] = std::move(tool_call);
  ask["raw"] = request.dump();
  Json steps = Json::array({ask});
  // The replacement steps sit between the question and the closing message, so whatever the case
  // scripts happens while the approval is open.
  for (Json& step : then) steps.push_back(std::move(step));
  steps.push_back({{"update", Json{{"sessionUpdate", "agent_message_chunk"},
                                   {"content", Json{{"type", "text"}, {"text", "Done."}}}}}});
  steps.push_back({{"answer", Json{{"stopReason", "end_turn"}}}});
  // One turn is scripted, so the steps are nested twice: with the default `then` the result is
  // {"turns": [[ask, waitReply, update, answer]]}.
  return Json{{"turns", Json::array({steps})}};
}

// The `execute` kind is what the tests see as risk "command", for which allowing once needs an
// attestation. The title comes back in the decision the computer shows.
Json command_call() { return {{"toolCallId", "t-1"}, {"title", "Run the tests"}, {"kind", "execute"}}; }
// The `edit` kind is seen as risk "fileChange", which may be allowed once with no attestation.
Json file_change_call() {
  return {{"toolCallId", "t-2"},
          {"title", "Edit the hosts file"},
          {"kind", "edit"},
          {"locations", Json::array({Json{{"path", "/etc/velmora-hosts"}}})}};
}

// A test goes from waiting_approval() to decide_members(), sealed_decision() and result_of(). The
// same members object must go to sealed_decision() and good_reply(), because the digest in the
// reply is computed from it.
class PhoneDecisions : public testing::SignedInRelay {
 protected:
  PhoneDecisions() {
    sign_in();
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work");
    // The copy has to exist before agent_backend() runs further down, since `fs::canonical` throws
    // for a path that isn't there.
    fs::copy_file(vz::testing::fixture_path("acp/scripted_agent.py"), dir_ / "bin" / "agent");
    // The default option replaces the permissions, leaving read, write and execute for the owner,
    // so the script can be started as a program.
    fs::permissions(dir_ / "bin" / "agent", fs::perms::owner_all);
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    EXPECT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    // The clock pointer shares ownership with an empty pointer, so it points at the inherited
    // `clock_` without ever deleting it. The base outlives this class's members, `chat_` among
    // them.
    chat_ = std::make_shared<chat::ChatService>(chat::ChatService::Options{
        .persistence = *persistence_,
        .clock = std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock_),
        .provider_backend = agent_backend(),
        .default_working_directory = std::make_shared<const agents::ProviderWorkingDirectory>(
            *agents::ProviderWorkingDirectory::try_from_backend_path(dir_ / "work")),
        .blocking = &runtime_.blocking(),
        .client_version = "0.3.4"});
    host_ = std::make_shared<AppHost>(AppHost::Parts{
        .session = {sign_in_, resources_}, .tokens = sign_in_, .desktop = {.chat = chat_, .app_version = "0.3.4"}});
    EXPECT_TRUE(run(remote_->initialize()).has_value());
    // The record is set up directly rather than by pairing a phone. `initialize()` runs before
    // this, and the link is in the record before the relay is told of it.
    with_inner([this](Inner& inner) {
      Record& record = inner.store.record();
      record.enabled = true;
      record.name = "Studio";
      // The link may read, control and approve but has no scope for approving a whole session. The
      // file change test relies on that gap for its first refusal.
      record.links.push_back(testing::phone_link(
          record, phone_, link_id_, {kit::RemoteScope::Read, kit::RemoteScope::Control, kit::RemoteScope::Approve}));
      record.links.back().counter.opened_at = now();
      // Kept because the relay's reply and the expected proof request both name the phone by this
      // id.
      phone_id_ = record.links.back().grant.phone_id;
    });
    fake_relay_.add_link(link_id_);
    EXPECT_TRUE(run(tick_work(*remote_, *host_, slot_)).has_value());
    with_inner([](Inner& inner) { inner.ready = true; });
    // Approvals are armed before a chat exists, so the first approval a test opens is already one
    // the phone is to hear of.
    EXPECT_TRUE(run(remote_action_body(remote_, host_, Action{Action::ArmApprovals{}})).has_value());
  }
  // The body runs before members and base are destroyed, so the runtime, the remote and the slot
  // still exist while the chat's tasks are stopped and the connection is dropped.
  ~PhoneDecisions() override {
    run(chat_->stop_tasks());
    remote_->stop();
    drop_connection(slot_);
  }

  std::shared_ptr<agents::ProviderProcessBackend> agent_backend() {
    // Both paths are resolved here, once, and the lambda below keeps its own copy of the result.
    agents::ProviderExecutable executable{.engine = domain::AgentEngine::OpenCode,
                                          .canonical_path = fs::canonical(dir_ / "bin" / "agent"),
                                          .launch_path = std::nullopt,
                                          .search_path = "/usr/bin:/bin"};
    // The resolver ignores the engine it is asked for and gives the scripted agent, so no
    // installed provider is looked up.
    return std::make_shared<agents::NativeProviderProcessBackend>(
        [executable](domain::AgentEngine)
            -> boost::asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          // Returns a copy of the captured value, so the resolver can be asked again for a later
          // spawn.
          co_return executable;
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
  }

  // A general chat whose turn waits on the agent's permission request, and
  // the approval the phone then hears of.
  Json waiting_approval(const Json& script) {
    // Written before the turn starts, into the chat's default working directory, which is also
    // where received() finds the agent's log.
    dir_.write("work/agent-script.json", script.dump());
    auto chat = run(chat_->create_general_chat_with_policy(chat::ChatProviderView::OpenCode, std::nullopt,
                                                           chat::DraftPolicy::Fresh));
    EXPECT_TRUE(chat.has_value());
    auto started =
        run(chat::start_turn_with_attachments(chat_, chat->id, chat->revision, "Fix it", std::nullopt, std::nullopt));
    EXPECT_TRUE(started.has_value());
    if (started) run_id_ = started->run_id;
    // Starting the turn returns before the agent has asked, so the test polls until the approval
    // is mirrored. Publishing earlier could find no event and fail the count below.
    EXPECT_TRUE(account::testing::eventually([&] { return !run(chat_->remote_pending_approvals()).empty(); }));
    const std::vector<Json> events = published();
    EXPECT_EQ(events.size(), 1u);
    // EXPECT carries on after a failure, so this check keeps `events[0]` from reading past an
    // empty vector.
    if (events.empty()) return Json();
    EXPECT_EQ(events[0]["type"], "approval.opened");
    return events[0]["approval"];
  }
  // The mirror's events as the phone opens them.
  std::vector<Json> published() {
    // A further call gives what is new since the last one: after waiting_approval() has taken the
    // opened event, the next publication holds just the resolved one.
    auto frames = run(host_->publish_approvals(*remote_, session()));
    EXPECT_TRUE(frames.has_value());
    std::vector<Json> events;
    for (const core::Bytes& frame : frames.value_or(std::vector<core::Bytes>{})) {
      events.push_back(phone_.call({{"op", "open"}, {"envelope", vz::testing::RemotePhone::blob(frame)}})["event"]);
    }
    return events;
  }

  // Id, thread and nonce are copied from the opened event as they came. A test may change a member
  // before sealing, as the file change test does with the thread.
  Json decide_members(const Json& approval, std::string decision) const {
    return {{"approvalID", approval["id"]},
            {"threadID", approval["threadID"]},
            {"nonce", approval["nonce"]},
            {"decision", std::move(decision)}};
  }
  // The phone's sealed `approval.decide`, issued now and living 30 seconds.
  Json sealed_decision(const Json& members, std::optional<std::string> attestation) {
    // The sequence number is raised before use, so commands carry 1, 2, 3 and so on, and a
    // repeated decision is a new command rather than a replay.
    Json request = {{"op", "command"}, {"link_id", link_id_}, {"command_type", "approval.decide"}, {"members", members},
                    {"seq", ++seq_},   {"issued_at", now()},  {"expires_at", now() + 30}};
    // Without an attestation the key is left out altogether, not sent as null.
    if (attestation) request["attestation"] = *attestation;
    return phone_.call(request);
  }
  // What the phone signed, hashed as the relay is asked to check it.
  std::string digest_of(const Json& sealed, const Json& members, std::int64_t issued_at) {
    // The phone writes the command in its wire form first, and that form, not the raw members,
    // goes into the hashed object.
    const Json command =
        phone_.call({{"op", "write_command"}, {"command_type", "approval.decide"}, {"members", members}})["command"];
    // These values must equal the sealed ones, including the 30 seconds that sealed_decision()
    // adds. Callers pass now() as `issued_at`, which matches only while the test clock has not
    // moved since sealing.
    const Json signed_members = {{"cmd_id", sealed["cmd_id"]},
                                 {"link_id", link_id_},
                                 {"command", command},
                                 {"issued_at", issued_at},
                                 {"expires_at", issued_at + 30}};
    const std::string input = phone_.call({{"op", "canonical"}, {"value", signed_members}})["text"];
    const core::Sha256Digest digest = core::sha256(input);
    // The 32 bytes of the hash make 43 characters of base64url without padding, the length also
    // used for the wrong digest in the refusal cases.
    return kit::b64url_encode(core::ByteView(digest.data(), digest.size()));
  }

  // The relay's reply vouching for that very command, fresh and attested.
  Json good_reply(const Json& sealed, const Json& members) {
    // Issued 5 seconds ago and ending in 100, the proof lives 105 seconds, below the 121 that is
    // refused. Build it after sealing, because the digest covers the sealed `cmd_id`.
    return Json{{"verified", true},
                {"proof_id", kProofId},
                {"link_id", link_id_},
                {"phone_id", phone_id_},
                {"command_digest", digest_of(sealed, members, now())},
                {"issued_at", now() - 5},
                {"expires_at", now() + 100},
                {"mode", "app_attest"}};
  }

  // Delivers the envelope as the relay would and gives the command's result
  // as the phone opens it.
  Json result_of(const Json& sealed) {
    const std::string id = std::to_string(++delivery_);
    // The count is taken before the delivery so that results of earlier commands on the same
    // socket are not mistaken for this one's.
    const std::size_t from = hosted_service_.socket_messages().size();
    const Json frame = {{"t", "delivery"}, {"id", id}, {"frame", sealed["envelope"]}};
    auto handled = run(handle_control_frame(*remote_, *host_, slot_, frame));
    EXPECT_TRUE(handled.has_value());
    return answer_after(from, id);
  }
  Json answer_after(std::size_t from, const std::string& id) {
    const std::string ack = acknowledgement(id);
    std::vector<vz::testing::FakeHostedService::SocketMessage> all;
    // The list is fetched afresh on each poll, and the one holding the acknowledgement is kept for
    // the search below. The result must therefore be sent before the acknowledgement, or it is
    // missing from that list.
    EXPECT_TRUE(account::testing::eventually([&] {
      all = hosted_service_.socket_messages();
      // `std::min` keeps the start within the list: with `from` at 5 and 3 messages it starts at
      // the end and finds nothing, instead of going beyond it.
      return std::any_of(all.begin() + std::ptrdiff_t(std::min(from, all.size())), all.end(),
                         [&](const auto& message) { return !message.binary && message.data == ack; });
    }));
    for (std::size_t i = from; i < all.size(); ++i) {
      if (!all[i].binary) continue;
      const Json event =
          phone_.call({{"op", "open"}, {"envelope", vz::testing::RemotePhone::blob(all[i].data)}})["event"];
      // Other sealed events may share the socket, so frames of another type are passed over until
      // the first command result.
      if (event["type"] == "command.result") return event["result"];
    }
    ADD_FAILURE() << "no command result";
    return Json();
  }

  // A failed status call also gives an empty value, but the expectation has recorded the failure
  // by then.
  std::optional<RemoteDecision> shown_decision() {
    auto status = run(remote_status_body(remote_, host_));
    EXPECT_TRUE(status.has_value());
    return status ? status->remote_decision : std::nullopt;
  }
  // The lines the agent received.
  std::string received() const {
    // Opened anew on each call because tests poll while the agent is still writing. Before the
    // file exists the result is an empty string.
    std::ifstream in(dir_ / "work" / "received.jsonl");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool still_pending() { return !run(chat_->remote_pending_approvals()).empty(); }

  core::SystemClock reaper_clock_;
  // Declared after the clock it is built with and before `chat_`. Members are destroyed in reverse
  // order, so the fixture lets go of the chat service before the reaper ends.
  pty::ChildReaper reaper_{reaper_clock_};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<chat::ChatService> chat_;
  std::shared_ptr<AppHost> host_;
  // The one connection shared by the constructor's tick, the deliveries and the destructor that
  // drops it.
  ConnectionSlot slot_;
  const std::string link_id_ = testing::link_id(9);
  std::string phone_id_;
  core::Uuid run_id_;
  std::int64_t seq_ = 0;
  int delivery_ = 0;
};

TEST_F(PhoneDecisions, AllowingACommandOnceIsRefusedWithoutAGoodAttestation) {
  const Json approval = waiting_approval(asking_script(command_call()));
  ASSERT_EQ(approval["risk"], "command");
  const Json members = decide_members(approval, "allowOnce");

  // Without an attestation, or with one that is no hyphenated UUID, the
  // relay is not even asked.
  for (const std::optional<std::string>& attestation :
       {std::optional<std::string>(), std::optional<std::string>("{" + std::string(kProofId) + "}"),
        std::optional<std::string>("00000000-0000-0000-0000-000000000000"), std::optional<std::string>("proof-1")}) {
    // A refusal leaves the approval open, so the same members can be sealed again, each time as a
    // new command.
    const Json bare = result_of(sealed_decision(members, attestation));
    EXPECT_EQ(bare["outcome"], "refused") << attestation.value_or("none");
    EXPECT_EQ(bare["message"], kUnverifiedDecision);
  }
  EXPECT_TRUE(fake_relay_.proof_checks().empty());

  // The relay's replies that are not good enough, each for a new command.
  struct Reply {
    // `change` spoils a good reply in one respect, so a refusal points to that respect. The status
    // is 200 unless a case sets another.
    const char* what;
    std::function<void(Json&)> change;
    unsigned status = 200;
  };
  // The 121-second case runs from 5 seconds ago to 116 ahead. It has not expired, so its length
  // alone is what gets it refused.
  const Reply refused[] = {
      {"a development attestation", [](Json& r) { r["mode"] = "development"; }},
      {"living 121 seconds", [](Json& r) { r["expires_at"] = r["issued_at"].get<std::int64_t>() + 121; }},
      {"issued 31 seconds ahead",
       [this](Json& r) {
         // The end moves as well, giving a life of 29 seconds, so the start in the future is the
         // one thing wrong.
         r["issued_at"] = now() + 31;
         r["expires_at"] = now() + 60;
       }},
      {"for another command", [](Json& r) { r["command_digest"] = std::string(43, 'A'); }},
      {"a failed check",
       [](Json& r) {
         r = {{"detail", "broken"}};
       },
       500},
      {"an unusable body", [](Json& r) { r.erase("mode"); }},
  };
  for (const Reply& reply : refused) {
    SCOPED_TRACE(reply.what);
    // Sealed anew for each case, with the reply built from it, so the digest is right except where
    // the case replaces it or drops it.
    const Json sealed = sealed_decision(members, std::string(kProofId));
    Json answer = good_reply(sealed, members);
    reply.change(answer);
    fake_relay_.answer_approval_proofs(answer, reply.status);
    const Json result = result_of(sealed);
    EXPECT_EQ(result["outcome"], "refused");
    EXPECT_EQ(result["message"], kUnverifiedDecision);
    EXPECT_TRUE(still_pending());
  }
  // The six cases here account for all the checks: each reached the relay once, and the malformed
  // attestations above added none.
  EXPECT_EQ(fake_relay_.proof_checks().size(), std::size(refused));
  EXPECT_FALSE(shown_decision().has_value());
  EXPECT_FALSE(remote_->approvals().entries().at(0).decision.has_value());
}

TEST_F(PhoneDecisions, AVerifiedAttestationOfTheCommandAllowsItOnce) {
  const Json approval = waiting_approval(asking_script(command_call()));
  const Json members = decide_members(approval, "allowOnce");
  const Json sealed = sealed_decision(members, std::string(kProofId));
  fake_relay_.answer_approval_proofs(good_reply(sealed, members));
  const Json allowed = result_of(sealed);
  // Compared as a whole object, so a success must carry no message or other extra member.
  EXPECT_EQ(allowed, (Json{{"cmdID", sealed["cmd_id"]}, {"outcome", "ok"}, {"threadID", approval["threadID"]}}));
  ASSERT_EQ(fake_relay_.proof_checks().size(), 1u);
  // The digest expected here is computed on the phone's side, so equality shows that the computer
  // hashed the command to the same text.
  EXPECT_EQ(fake_relay_.proof_checks()[0], (Json{{"command_digest", digest_of(sealed, members, now())},
                                                 {"link_id", link_id_},
                                                 {"phone_id", phone_id_},
                                                 {"proof_id", kProofId}}));

  // The agent got the option that allows once, and the computer shows the
  // phone's decision; the next publication tells the phones who decided.
  EXPECT_TRUE(account::testing::eventually([&] { return received().find("\"yes\"") != std::string::npos; }));
  // The agent's log and the mirror are updated independently of this thread, so both are polled
  // before the shown decision is compared.
  EXPECT_TRUE(account::testing::eventually([&] { return !still_pending(); }));
  EXPECT_EQ(shown_decision(), (RemoteDecision{.decision = kit::wire::RemoteApprovalDecision::AllowOnce,
                                              .title = "Run the tests",
                                              .phone = "Pixel",
                                              .at = now()}));
  const std::vector<Json> resolved = published();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0]["type"], "approval.resolved");
  EXPECT_EQ(resolved[0]["by"], "phone");
  EXPECT_EQ(resolved[0]["decision"], "allowOnce");
}

TEST_F(PhoneDecisions, AFileChangeIsAllowedOnceWithoutAttestationButNotForTheSessionWithoutItsScope) {
  const Json approval = waiting_approval(asking_script(file_change_call()));
  ASSERT_EQ(approval["risk"], "fileChange");
  // The session-wide answer goes first because its refusal must leave the approval open for the
  // allowOnce that follows.
  const Json session_wide = result_of(sealed_decision(decide_members(approval, "allowForSession"), std::nullopt));
  EXPECT_EQ(session_wide["outcome"], "refused");
  EXPECT_EQ(session_wide["message"], "This phone can't approve for a whole session.");

  // The thread named in upper-case braced form is the same thread.
  Json members = decide_members(approval, "allowOnce");
  std::string upper = "{" + members["threadID"].get<std::string>() + "}";
  // The cast matters because `std::toupper` is undefined for negative values, which a plain `char`
  // may hold.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  members["threadID"] = upper;
  const Json allowed = result_of(sealed_decision(members, std::nullopt));
  EXPECT_EQ(allowed["outcome"], "ok");
  // The result names the thread as the approval does, not in the form the phone sent.
  EXPECT_EQ(allowed["threadID"], approval["threadID"]);
  EXPECT_TRUE(fake_relay_.proof_checks().empty());
  EXPECT_TRUE(account::testing::eventually([&] { return !still_pending(); }));
  EXPECT_EQ(shown_decision()->title, "Edit the hosts file");

  // Decided: a second answer finds nothing pending.
  const Json again = result_of(sealed_decision(decide_members(approval, "deny"), std::nullopt));
  // This uses the original members in a fresh command, so the refusal comes from the approval
  // being closed and not from a repeated command.
  EXPECT_EQ(again["outcome"], "refused");
  EXPECT_EQ(again["message"], "That request was already answered or closed.");
}

TEST_F(PhoneDecisions, DenyAndStopOfACommandNeedsNoAttestationAndEndsTheTurn) {
  // The agent waits for the cancellation instead of the reply, which keeps its turn from ending
  // before the stop arrives.
  const Json approval = waiting_approval(asking_script(command_call(), {Json{{"waitCancel", true}}}));
  const Json stopped = result_of(sealed_decision(decide_members(approval, "denyAndStop"), std::nullopt));
  EXPECT_EQ(stopped["outcome"], "ok");
  EXPECT_TRUE(fake_relay_.proof_checks().empty());
  EXPECT_TRUE(account::testing::eventually([&] { return received().find("session/cancel") != std::string::npos; }));
  // Checked without polling: once the cancellation is in the log, the rejection must already be
  // there, since it has to reach the agent first.
  EXPECT_NE(received().find("\"no\""), std::string::npos) << "the reject option";
  EXPECT_TRUE(account::testing::eventually([&] {
    return run(chat_->active_run_for_thread(*core::Uuid::parse(approval["threadID"].get<std::string>()))) == nullptr;
  })) << "the turn ended";
  EXPECT_EQ(shown_decision()->decision, kit::wire::RemoteApprovalDecision::DenyAndStop);
}

TEST_F(PhoneDecisions, SwitchingRemoteOnWhileTheProofIsCheckedMakesTheDecisionStale) {
  const Json approval = waiting_approval(asking_script(command_call()));
  const Json members = decide_members(approval, "allowOnce");
  // `asked` tells the test that the check has begun, and `answer` holds the relay's reply back
  // until Remote has been switched on again.
  std::promise<void> asked;
  std::promise<void> answer;
  std::shared_future<void> answering = answer.get_future().share();
  Json verified;
  // `verified` is captured by reference because the reply can't be built until the command is
  // sealed. It is filled in before the delivery starts. A second request would throw from
  // `set_value`, so the handler serves a single check.
  hosted_service_.on("POST", "/remote/approval-proofs/verify",
                     [&asked, answering, &verified](const vz::testing::FakeHostedService::Request&) {
                       asked.set_value();
                       answering.wait();
                       return vz::testing::FakeHostedService::Answer{
                           .body = core::write_json(Json{{"success", true}, {"data", verified}})};
                     });
  const Json sealed = sealed_decision(members, std::string(kProofId));
  verified = good_reply(sealed, members);
  const Json frame = {{"t", "delivery"}, {"id", "77"}, {"frame", sealed["envelope"]}};
  // Started on the runtime rather than through run(), because the delivery blocks on the held
  // reply and this thread must be free to act meanwhile.
  auto delivering =
      vz::testing::start_future(runtime_.executor(), handle_control_frame(*remote_, *host_, slot_, frame));
  asked.get_future().wait();
  // Runs after the relay was asked and before it answers, so a valid proof comes back to a state
  // that has since changed.
  EXPECT_TRUE(run(remote_action_body(remote_, host_, Action{Action::Enable{.name = "Studio"}})).has_value());
  answer.set_value();
  EXPECT_TRUE(delivering.get().has_value());
  // Nothing goes out on the socket the enable retired, but the answer is
  // kept for the phone's retransmission.
  Record stored;
  with_inner([&stored](Inner& inner) { stored = inner.store.record(); });
  // Completed commands are stored under the link id, a colon and the command id. `at` throws if
  // nothing was stored, which fails the test.
  const auto result = stored.completed.at(link_id_ + ":" + sealed["cmd_id"].get<std::string>());
  EXPECT_EQ(result.outcome, kit::wire::RemoteCommandOutcome::Refused);
  EXPECT_EQ(result.message, "The request changed while your phone verified it. Review it again.");
  EXPECT_TRUE(still_pending());
  EXPECT_FALSE(shown_decision().has_value());
}

TEST_F(PhoneDecisions, ARunThatCannotTakeTheDecisionKeepsItsApprovalPending) {
  // The agent closes its input after asking, so the answer has nowhere to go.
  const Json approval = waiting_approval(asking_script(command_call(), {Json{{"closeInput", true}}}));
  const Json denied = result_of(sealed_decision(decide_members(approval, "deny"), std::nullopt));
  // The outcome is "failed" and not "refused": the decision was allowed, but applying it didn't
  // work. The approval must then stay open so that it can still be decided on the computer.
  EXPECT_EQ(denied["outcome"], "failed");
  EXPECT_EQ(denied["message"], "The computer couldn't apply that decision. Decide it on the computer.");
  EXPECT_TRUE(still_pending());
  EXPECT_FALSE(shown_decision().has_value());
  EXPECT_FALSE(remote_->approvals().entries().at(0).decision.has_value());
}

TEST_F(PhoneDecisions, WithoutRemoteOnOrASignedInSessionsTokenNothingIsDecided) {
  const Json approval = waiting_approval(asking_script(command_call()));
  // Built by hand and passed straight to decide_from_phone(), so sealing and delivery play no part
  // and the token can be chosen per call.
  const kit::SignedCommand command{
      .cmd_id = "0190b3a1-0000-7000-8000-0000000000c1",
      .link_id = link_id_,
      .command = {kit::wire::ApprovalDecide{.approval_id = approval["id"].get<std::string>(),
                                            .thread_id = approval["threadID"].get<std::string>(),
                                            .decision = kit::wire::RemoteApprovalDecision::Deny,
                                            .nonce = approval["nonce"].get<std::string>()}},
      .issued_at = now(),
      .expires_at = now() + 30,
      .sig = ""};
  Link link;
  // The link is copied out, so the calls below use the same one even after the record changes.
  with_inner([&link](Inner& inner) { link = inner.store.record().links.at(0); });
  const auto deciding = [&](std::optional<core::SecretText> token) {
    return run(decide_from_phone(*remote_, command, link, chat_, std::move(token)));
  };
  const kit::wire::RemoteCommandResult not_enabled{.cmd_id = command.cmd_id,
                                                   .outcome = kit::wire::RemoteCommandOutcome::Refused,
                                                   .message = "This action is not enabled for this phone."};
  // Remote is still on here, so the missing token alone causes the refusal. The next call turns
  // that round, with a token but Remote off.
  EXPECT_EQ(deciding(std::nullopt), not_enabled);
  with_inner([](Inner& inner) { inner.store.record().enabled = false; });
  EXPECT_EQ(deciding(core::SecretText(std::string_view("access-1"))), not_enabled);
  EXPECT_TRUE(still_pending());
  with_inner([](Inner& inner) { inner.store.record().enabled = true; });
  // The same command now succeeds, so the two refusals used up neither the approval nor its nonce,
  // and their results are not repeated for its `cmd_id`.
  EXPECT_EQ(deciding(core::SecretText(std::string_view("access-1"))).outcome, kit::wire::RemoteCommandOutcome::Ok);
}

}  // namespace
}  // namespace vz::remote
