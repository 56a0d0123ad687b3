// Phone commands from the relay's "delivery" frames to the answers the
// relay receives on the socket: the test phone pairs through the fake relay
// by its typed code, seals commands on its link, and opens every answer;
// the desktop is a real chat service whose Codex runs a fake engine.

#include "remote/runtime/command_delivery.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/process/provider_spawn.hpp"
#include "chat/acp/general_turn_start.hpp"
#include "chat/runs/run_control.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/run_report_test_support.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "remote/controller/link_approval.hpp"
#include "remote/controller/pairing.hpp"
#include "remote/controller/settings_actions.hpp"
#include "remote/ipc/signed_in_relay_test_support.hpp"
#include "remote/runtime/command_checks.hpp"
#include "remote/runtime/control_frames.hpp"
#include "remote/runtime/link_frames.hpp"
#include "remote/runtime/link_work.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::remote {
namespace {

namespace fs = std::filesystem;
using core::Json;
using std::chrono_literals::operator""s;

// Compared word for word with the answers below, so a change to either sentence in the code that
// sends it has to be made here too.
constexpr std::string_view kUnverifiedCommand = "The pairing or command could not be verified. Try again.";
constexpr std::string_view kNotEnabled = "This action is not enabled for this phone.";

// The application's host, whose command runs can be held at their start,
// or once the application has carried them out, until the test lets them
// go.
class GatedHost final : public testing::AppHostStandIn {
 public:
  // The channel buffers one message, so a release that comes just before the command starts to
  // receive is kept for it and not lost.
  GatedHost(std::shared_ptr<AppHost> app, const boost::asio::any_io_executor& executor)
      : AppHostStandIn(std::move(app)), gate_(executor, 1) {}

  boost::asio::awaitable<std::expected<std::vector<kit::wire::RemoteEvent>, RemoteError>> execute(
      OperationScope scope, kit::wire::RemoteCommand command, std::string cmd_id) const override {
    // The count goes up before the receive. A test that sees waiting() reach 1 therefore knows the
    // command has come this far, and may release it at once thanks to the channel's buffer.
    if (held_) {
      ++waiting_;
      (void)co_await gate_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    auto executing = app()->execute(std::move(scope), std::move(command), std::move(cmd_id));
    auto executed = co_await std::move(executing);
    // At this gate the command's effects have already happened and its answer sits in executed. A
    // test can change the authority in between and see which answer the phone gets.
    if (held_after_) {
      ++waiting_;
      (void)co_await gate_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return executed;
  }
  boost::asio::awaitable<std::expected<kit::wire::Snapshot, RemoteError>> snapshot(RemoteService&, const RelaySession&,
                                                                                   std::string name) const override {
    // Answered without asking the wrapped application: the name is filled in and the rest keeps
    // its defaults.
    kit::wire::Snapshot snapshot;
    snapshot.mac_name = std::move(name);
    co_return snapshot;
  }
  void hold() { held_ = true; }
  void hold_after() { held_after_ = true; }
  // The flags fall before the message goes out, so a command woken at the first gate finds the
  // second one open. One message wakes one waiter, which suits tests that hold a single command at
  // a time.
  void release() {
    held_ = false;
    held_after_ = false;
    gate_.try_send(boost::system::error_code{});
  }
  int waiting() const { return waiting_; }

 private:
  // The test thread sets the flags and reads the count while commands run on the runtime's
  // threads, hence the atomics. The count and the channel are mutable because execute() is const.
  std::atomic<bool> held_{false};
  std::atomic<bool> held_after_{false};
  mutable std::atomic<int> waiting_{0};
  mutable boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_;
};

// A signed-in computer with a paired phone, ready when the test body starts. Commands are sealed
// with command(), then go through deliver() or result_of() when the test waits for them, or
// through held() when the gate is to stop them midway. What the phone hears is read back from the
// socket messages the hosted service recorded, and what the computer remembers is read with
// record().
class CommandDelivery : public testing::SignedInRelay {
 protected:
  // Built from the bottom up: account, database, chat service, gated host, then the link's first
  // tick and the pairing. The pairing comes last because it needs the session and the relay, and
  // the grant it yields gives link_id_, which the commands name.
  CommandDelivery() {
    sign_in();
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    EXPECT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    fs::create_directories(dir_ / "chat");
    // The clock is passed as a shared_ptr without an owner: it points at the fixture's clock_ and
    // deletes nothing. The fixture must therefore outlive the service's use of it, which is one
    // reason the destructor stops the chat tasks.
    chat_ = std::make_shared<chat::ChatService>(chat::ChatService::Options{
        .persistence = *persistence_,
        .clock = std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock_),
        .provider_backend = engine(),
        .default_working_directory = std::make_shared<const agents::ProviderWorkingDirectory>(
            *agents::ProviderWorkingDirectory::try_from_backend_path(dir_ / "chat"))});
    auto app = std::make_shared<AppHost>(
        AppHost::Parts{.session = {sign_in_, resources_},
                       .tokens = sign_in_,
                       .desktop = {.chat = chat_, .app_version = "0.3.4", .resources = resources_}});
    host_ = std::make_shared<GatedHost>(std::move(app), runtime_.executor());
    EXPECT_TRUE(run(remote_->initialize()).has_value());
    // Writes the switch and the computer's name straight into the record, without a settings
    // action, so that the tick below already runs with Remote enabled.
    with_inner([](Inner& inner) {
      inner.store.record().enabled = true;
      inner.store.record().name = "Studio";
    });
    EXPECT_TRUE(run(tick_work(*remote_, *host_, slot_)).has_value());
    with_inner([](Inner& inner) { inner.ready = true; });
    paired();
  }
  // The order matters. The gate opens first, since a test that failed early may have left a
  // command held and the wait below would then run to its 60 seconds. The deliveries use the host,
  // the slot and the remote service by reference, so they are waited for before the tasks, the
  // service and the connection are taken down.
  ~CommandDelivery() override {
    host_->release();
    for (const auto& handled : in_flight_) handled.wait_for(60s);
    run(chat_->stop_tasks());
    remote_->stop();
    drop_connection(slot_);
  }

  // A Codex stand-in that says it is working and streams until it is
  // interrupted.
  std::shared_ptr<agents::ProviderProcessBackend> engine() {
    // With exec, Python takes the place of the shell, so an interrupt sent to the process reaches
    // the engine itself and not a shell in front of it. The quoted "$@" passes on the arguments
    // the backend starts the program with, after the -- that ends the engine's own.
    const std::string script = "#!/bin/sh\nexec /usr/bin/python3 '" +
                               vz::testing::fixture_path("fake_engines/replay_engine.py").string() + "' '" +
                               (dir_ / "input.txt").string() + "' until-interrupt '" +
                               vz::testing::fixture_path("fake_engines/codex_started.jsonl").string() + "' -- \"$@\"\n";
    const fs::path program = dir_.write("bin/codex", script);
    // The file is launched as a program, so it needs its execute bit.
    fs::permissions(program, fs::perms::owner_all);
    agents::ProviderExecutable executable{.engine = domain::AgentEngine::Codex,
                                          .canonical_path = fs::canonical(program),
                                          .launch_path = std::nullopt,
                                          .search_path = std::nullopt};
    return std::make_shared<agents::NativeProviderProcessBackend>(
        [executable](domain::AgentEngine kind)
            -> boost::asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          // Whichever engine is asked for, the answer is this one program, labelled with the kind
          // that was asked. No real installation is looked up.
          auto found = executable;
          found.engine = kind;
          co_return found;
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
  }

  // What a run that should have ended is doing, for a failure's message;
  // gives up after five seconds when one of its slots stays locked.
  std::string run_report(std::shared_ptr<chat::ActiveChatRun> held) {
    if (!held) return "no run was found";
    // The coroutine takes over the shared pointer, so the run stays alive even if this function
    // gives up and the description is still waiting for a lock.
    auto report = vz::testing::start_future(runtime_.executor(), chat::testing::describe_run(std::move(held)));
    if (report.wait_for(5s) != std::future_status::ready) return "a slot of the run stays locked";
    return report.get();
  }

  // The phone claims a pairing by its typed code, the computer takes the
  // claim from the relay and the user lets the phone read, control, manage
  // and approve (so its turns run read-only); the phone keeps the grant the
  // relay passes on.
  void paired() {
    // These steps stand in a void function because gtest's ASSERT macros return from the function
    // around them, which a constructor does not allow. Inside the lambdas below an ASSERT leaves
    // the lambda alone, and paired() goes on.
    ASSERT_TRUE(run(begin_pairing(*remote_, core::SecretText(std::string_view("access-1")))).has_value());
    std::string pairing_id, code;
    // The code can be read once reveal_code has succeeded. It is copied out as a plain string
    // because the phone, a separate party, has to type it.
    with_inner([&](Inner& inner) {
      ASSERT_TRUE(inner.ceremony->reveal_code(now()).has_value());
      pairing_id = inner.ceremony->pairing_id();
      code = std::string(inner.ceremony->revealed_code()->reveal());
    });
    const RelaySession relay = session();
    const Json claim = phone_claim(pairing_id, code);
    // The relay gets the members of the phone's claim that a real phone would send. The sas is
    // left out and used further down, when the user's approval is given.
    ASSERT_TRUE(fake_relay_.claim(pairing_id, {{"phone_id", claim["phone_id"]},
                                               {"phone_name", "Pixel 8"},
                                               {"phone_keys", claim["phone_keys"]},
                                               {"tag", claim["tag"]}}));
    // The claim comes back through the relay and not straight from the phone, so accept_claim
    // checks the data in the form in which it travelled.
    auto view = run(fetch_pairing(relay, core::SecretText(std::string_view("access-1")), pairing_id));
    ASSERT_TRUE(view.has_value());
    const std::int64_t at = now();
    with_inner([&](Inner& inner) { ASSERT_TRUE(accept_claim(*inner.ceremony, relay.identity, *view, at)); });
    ASSERT_TRUE(run(approve(*remote_, core::SecretText(std::string_view("access-1")), pairing_id,
                            claim["sas"].get<std::string>(), {.control = true, .manage = true, .approve = true}))
                    .has_value());
    // The grant exists after approve() has succeeded, which is why it is dereferenced without a
    // check here. The phone answers it with the link id that the later commands are sealed for.
    for (const auto& pairing : fake_relay_.pairings()) {
      if (pairing.pairing_id == pairing_id) {
        link_id_ = phone_.call({{"op", "grant"}, {"grant", *pairing.grant}, {"pairing_id", pairing_id}})["link_id"];
      }
    }
    ASSERT_FALSE(link_id_.empty());
    // The link work has connected afresh since the approval.
    with_inner([](Inner& inner) { inner.reconnect = false; });
  }

  // The phone's envelope (standard base64) of a command issued now.
  Json command(std::string type, Json members, std::int64_t lifetime = 30, Json extra = Json::object()) {
    // The sequence number rises when a command is sealed, not when it is delivered. Two commands
    // made in one order and delivered in the other therefore arrive with falling numbers, which
    // one test below relies on.
    Json request = {{"op", "command"}, {"link_id", link_id_}, {"command_type", std::move(type)}, {"members", members},
                    {"seq", ++seq_},   {"issued_at", now()},  {"expires_at", now() + lifetime}};
    // Applied last, so a test can overwrite a field set above, such as expires_at, or add one,
    // such as cmd_id, raw_command or omit.
    for (const auto& [name, value] : extra.items()) request[name] = value;
    return phone_.call(request);
  }
  Json ping() { return command("ping", Json::object()); }

  std::expected<FrameEffect, RemoteError> frame(const Json& sealed, const std::string& id) {
    // Waits until the frame has been handled, so a command that the gate is to stop must go
    // through held() instead; here the test would block before it could open the gate.
    return run(handle_control_frame(*remote_, *host_, slot_, delivery(sealed, id)));
  }
  static Json delivery(const Json& sealed, const std::string& id) {
    return {{"t", "delivery"}, {"id", id}, {"frame", sealed["envelope"]}};
  }
  std::size_t messages() const { return hosted_service_.socket_messages().size(); }
  // Waits for the acknowledgement of delivery `id`; the position after it.
  std::size_t acknowledged(const std::string& id) {
    // The position is used as the exclusive end of an answer's messages. If the acknowledgement
    // does not come it stays 0, which makes opened() return nothing besides the failure reported
    // here. Ids have to differ within a test: deliver() counts up from 1, and the held deliveries
    // use 100, 200 and 300.
    const std::string ack = acknowledgement(id);
    std::size_t at = 0;
    EXPECT_TRUE(account::testing::eventually([&] {
      const auto all = hosted_service_.socket_messages();
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (!all[i].binary && all[i].data == ack) at = i + 1;
      }
      return at > 0;
    })) << "delivery "
        << id << " was not acknowledged";
    return at;
  }
  // What the phone opens of the binary messages in [from, to).
  std::vector<Json> opened(std::size_t from, std::size_t to) {
    std::vector<Json> events;
    const auto all = hosted_service_.socket_messages();
    for (std::size_t i = from; i < to && i < all.size(); ++i) {
      // Sealed envelopes travel as binary messages; acknowledgements are text and are passed over.
      if (!all[i].binary) continue;
      const Json answer = phone_.call({{"op", "open"}, {"envelope", vz::testing::RemotePhone::blob(all[i].data)}});
      events.push_back(answer["event"]);
    }
    return events;
  }
  // Delivers the envelope and gives the events the phone opens of its
  // answer, which comes before the acknowledgement.
  std::vector<Json> deliver(const Json& sealed) {
    // A fresh delivery id for each call, even for an envelope that was sent before. This is how a
    // retransmission is played: same sealed bytes, same sequence number, but an acknowledgement of
    // its own to wait for.
    const std::string id = std::to_string(++delivery_);
    // Taken before the frame is handled, so that the range starts at this command's first answer
    // and leaves out earlier ones.
    const std::size_t from = messages();
    const auto handled = frame(sealed, id);
    EXPECT_TRUE(handled.has_value()) << (handled ? "" : std::string(code(handled.error())));
    return opened(from, acknowledged(id));
  }
  // The one answer a command got: its command result.
  Json result_of(const Json& sealed) {
    // Meant for commands that answer with a result alone. A fetch, a start or a send that succeeds
    // gives two events, the thread and then the result, and has to be read with deliver().
    const std::vector<Json> events = deliver(sealed);
    EXPECT_EQ(events.size(), 1u);
    if (events.empty()) return Json();
    EXPECT_EQ(events.back()["type"], "command.result");
    return events.back()["result"];
  }
  // A delivery started on the runtime, which the gate holds.
  // A delivery handled on the runtime while the test goes on; the fixture
  // waits for it before the host it uses goes, however the test ended.
  std::shared_future<std::expected<FrameEffect, RemoteError>> held(const Json& sealed, const std::string& id) {
    // Shared, because both the test and the destructor wait on the same future, and a plain one
    // could be read a single time.
    std::shared_future<std::expected<FrameEffect, RemoteError>> handled =
        boost::asio::co_spawn(runtime_.executor(), handle_control_frame(*remote_, *host_, slot_, delivery(sealed, id)),
                              boost::asio::use_future)
            .share();
    in_flight_.push_back(handled);
    return handled;
  }
  // What the delivery answered once it ended; none when it did not end in
  // time.
  static std::optional<std::expected<FrameEffect, RemoteError>> ended(
      const std::shared_future<std::expected<FrameEffect, RemoteError>>& handled) {
    if (handled.wait_for(60s) != std::future_status::ready) return std::nullopt;
    return handled.get();
  }
  Record record() {
    // The copy is made inside with_inner and does not follow later changes, so a test calls
    // record() again after the next command.
    std::optional<Record> copy;
    with_inner([&copy](Inner& inner) { copy = inner.store.record(); });
    return std::move(*copy);
  }
  // The form under which seen and completed file a command: the link id, a colon, the command id.
  // Two envelopes with one command id on this link thus share an entry.
  std::string key_of(const Json& sealed) const { return link_id_ + ":" + sealed["cmd_id"].get<std::string>(); }

  // A general Codex chat stored with `items` items.
  core::Uuid stored_chat(int items) {
    // The id is fixed, so a test stores one such chat and can name it at will.
    const core::Uuid id = *core::Uuid::parse("0190b3a1-0000-7000-8000-0000000000c1");
    domain::ChatThread thread = persistence::chat_testing::general_thread(id);
    thread.provider = domain::AgentEngine::Codex;
    thread.items.clear();
    for (int n = 0; n < items; ++n) {
      thread.items.push_back(
          persistence::chat_testing::chat_item("item-" + std::to_string(n), "line " + std::to_string(n)));
    }
    const auto stored = run(persistence::replace_chat_thread_if_unchanged(*persistence_, id, std::nullopt, thread));
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().detail());
    // Kept for a turn started directly on the chat service, which asks for the revision the caller
    // last saw.
    revision_ = chat::thread_revision(thread).value();
    return id;
  }

  // Members go in reverse order. The reaper refers to its clock and so stands after it, and the
  // chat service and host, whose engine processes use the reaper's handle, stand after both.
  core::SystemClock reaper_clock_;
  pty::ChildReaper reaper_{reaper_clock_};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<chat::ChatService> chat_;
  std::shared_ptr<GatedHost> host_;
  std::vector<std::shared_future<std::expected<FrameEffect, RemoteError>>> in_flight_;
  ConnectionSlot slot_;
  std::string link_id_;
  std::string revision_;
  std::int64_t seq_ = 0;
  int delivery_ = 0;
};

TEST_F(CommandDelivery, APingIsAnsweredWithItsResultAlone) {
  const Json sealed = ping();
  const std::vector<Json> events = deliver(sealed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "command.result");
  // Compared as a whole object, so an extra member, such as a message on a success, would fail.
  EXPECT_EQ(events[0]["result"], (Json{{"cmdID", sealed["cmd_id"]}, {"outcome", "ok"}}));
  const Record stored = record();
  EXPECT_EQ(stored.links.at(0).counter.highest_received_seq, 1u);
  EXPECT_EQ(stored.completed.at(key_of(sealed)).outcome, kit::wire::RemoteCommandOutcome::Ok);
  // A command that ran is remembered until its own expiry, 30 seconds after it was issued.
  // Refusals are kept for a different time, checked further down.
  EXPECT_EQ(stored.seen.at(key_of(sealed)), now() + 30);
}

TEST_F(CommandDelivery, AStoredChatIsFetchedInPagesOfOneToTwoHundredItems) {
  const std::string thread_id = stored_chat(250).to_string();
  // The page event of a fetch, checked to end with the command's result.
  const auto page = [&](Json members) {
    // The lambda fills in the thread id, so the callers pass just the limit and the cursor.
    members["threadID"] = thread_id;
    const std::vector<Json> events = deliver(command("thread.fetch", members));
    EXPECT_EQ(events.size(), 2u) << members;
    if (events.size() != 2) return Json();
    EXPECT_EQ(events[1]["result"]["outcome"], "ok");
    EXPECT_FALSE(events[1]["result"].contains("threadID"));
    EXPECT_EQ(events[0]["type"], "thread.upsert");
    EXPECT_EQ(events[0]["thread"]["id"], thread_id);
    EXPECT_EQ(events[0]["thread"]["itemCount"], 250);
    return events[0]["thread"];
  };
  // Limits below 1 are raised to 1 and give the newest item, the last of the 250.
  for (const Json limit : {Json(0), Json(1), Json(-3)}) {
    const Json thread = page({{"limit", limit}});
    ASSERT_EQ(thread["items"].size(), 1u) << limit;
    EXPECT_EQ(thread["items"][0]["text"], "line 249");
  }
  const Json most = page({{"limit", 1'000}});
  ASSERT_EQ(most["items"].size(), 200u);
  EXPECT_EQ(most["items"][0]["text"], "line 50");
  const Json before = page({{"limit", 5}, {"before", most["items"][50]["id"]}});
  ASSERT_EQ(before["items"].size(), 5u);
  EXPECT_EQ(before["items"][0]["text"], "line 95");
  EXPECT_EQ(before["items"][4]["text"], "line 99");

  // A cursor that names no item of the thread is refused, not read as a wish for the newest page.
  const Json foreign =
      result_of(command("thread.fetch", {{"threadID", thread_id}, {"before", "item-x"}, {"limit", 5}}));
  EXPECT_EQ(foreign["outcome"], "refused");
  EXPECT_EQ(foreign["message"], kUnverifiedCommand);
}

TEST_F(CommandDelivery, AStopEndsTheStreamingRunOfAChatAndStartsNothing) {
  const core::Uuid thread_id = stored_chat(1);
  // Started on the service itself and not by the phone, so the test covers a stop of a turn that
  // the phone did not begin.
  auto started =
      run(chat::start_turn_with_attachments(chat_, thread_id, revision_, "Fix it", std::nullopt, std::nullopt));
  ASSERT_TRUE(started.has_value());
  std::shared_ptr<chat::ActiveChatRun> active = run(chat_->active_run_for_thread(thread_id));
  ASSERT_NE(active, nullptr);
  const auto state_of = [&](auto read) {
    // The run and the reader are parameters and not captures: a coroutine's frame keeps its
    // parameters, while captures live in the lambda object, which may be gone when the coroutine
    // resumes.
    return run([](std::shared_ptr<chat::ActiveChatRun> run, decltype(read) how) -> boost::asio::awaitable<bool> {
      auto state = co_await run->state.lock();
      co_return how(*state);
    }(active, read));
  };
  // The cursor appears once the engine has reported its start. Stopping before that could send the
  // interrupt into the engine's start-up, where it may be lost.
  ASSERT_TRUE(account::testing::eventually([&] {
    return state_of([](const chat::ActiveChatRunState& s) { return s.thread.resume_cursor.has_value(); });
  })) << "the engine is streaming";

  // The result says that the stop was taken, not that the engine has ended, hence the separate
  // wait for finished below.
  const Json stop = result_of(command("chat.stop", {{"threadID", thread_id.to_string()}}));
  EXPECT_EQ(stop["outcome"], "ok");
  EXPECT_FALSE(stop.contains("threadID"));
  ASSERT_TRUE(account::testing::eventually([&] {
    return state_of([](const chat::ActiveChatRunState& s) { return s.finished; });
  })) << "the interrupted engine ended its turn";

  // No run left: the stop answers all the same and starts no program.
  EXPECT_EQ(result_of(command("chat.stop", {{"threadID", thread_id.to_string()}}))["outcome"], "ok");
  EXPECT_EQ(result_of(command("chat.stop", {{"threadID", thread_id.to_string()}}))["outcome"], "ok");
  EXPECT_EQ(run(chat_->active_run_for_thread(thread_id)), nullptr) << "no new run";
}

TEST_F(CommandDelivery, RefusedCommandsAreAnsweredWithTheirSentences) {
  struct Row {
    const char* what;
    Json sealed;
    std::string outcome;
    std::string message;
  };
  const std::int64_t at = now();
  // Braces evaluate their entries in order, so the commands are sealed with rising sequence
  // numbers and the loop delivers them in that same order. The times are picked to isolate one
  // rule per row: 31 seconds is one over the allowed 30, and the command issued 61 seconds ahead
  // lives just 9. The expired one spans 39 seconds, so its answer also shows that expiry is judged
  // before the span.
  const Row rows[] = {
      {"expired", command("ping", Json::object(), 30, {{"issued_at", at - 40}, {"expires_at", at - 1}}), "expired",
       "The action expired before this computer could run it."},
      {"living past its cap", command("ping", Json::object(), 31), "refused", std::string(kUnverifiedCommand)},
      {"issued over a minute ahead",
       command("ping", Json::object(), 30, {{"issued_at", at + 61}, {"expires_at", at + 70}}), "refused",
       std::string(kUnverifiedCommand)},
      {"of a type unknown here", command("", Json::object(), 30, {{"raw_command", {{"type", "screen.share"}}}}),
       "refused", "Velmora Zenth on this computer can't do that yet. Update it and try again."},
      {"an approval decision on a thread that is no UUID",
       command("approval.decide", {{"approvalID", "a-1"}, {"threadID", "t-1"}, {"nonce", "n"}, {"decision", "deny"}}),
       "failed", "This approval is out of date. Refresh it on your phone and try again."},
      {"a routine run", command("routine.run", {{"routineID", "r-1"}}), "refused", std::string(kNotEnabled)},
      {"a send to the nil chat",
       command("chat.send", {{"threadID", "00000000-0000-0000-0000-000000000000"}, {"text", "hi"}}), "refused",
       std::string(kUnverifiedCommand)},
      {"without its scope",
       command("resource.request", {{"request", {{"operation", "files.write"}, {"path", "a.txt"}, {"text", "x"}}}}),
       "refused", std::string(kNotEnabled)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Json answer = result_of(row.sealed);
    EXPECT_EQ(answer["cmdID"], row.sealed["cmd_id"]);
    EXPECT_EQ(answer["outcome"], row.outcome);
    EXPECT_EQ(answer["message"], row.message);
    // Refused commands are remembered as well, so the same envelope cannot get a second judgement
    // later.
    EXPECT_EQ(record().seen.count(key_of(row.sealed)), 1u);
  }
  // A refusal is remembered for 120 seconds.
  EXPECT_EQ(record().seen.at(key_of(rows[0].sealed)), at + 120);

  // A command id that is no UUID, or the nil one, or none at all: nothing
  // to answer.
  for (const char* id : {"not-a-uuid", "00000000-0000-0000-0000-000000000000"}) {
    // deliver() still insists on the acknowledgement: the relay learns that the delivery was
    // handled even though the phone gets no answer.
    EXPECT_TRUE(deliver(command("ping", Json::object(), 30, {{"cmd_id", id}})).empty()) << id;
  }
  EXPECT_TRUE(deliver(command("ping", Json::object(), 30, {{"omit", Json::array({"cmd_id"})}})).empty());
}

// The phone hears only the fixed sentence; the window's view says which
// permission the phone lacked.
TEST_F(CommandDelivery, ARequestRefusedForItsPermissionIsShownWithThePermissionItNeeded) {
  const auto refused = [this] {
    std::optional<RefusedRequest> shown;
    with_inner([&](Inner& inner) { shown = inner.status().refused_request; });
    return shown;
  };
  // A refusal for its 31 second lifetime comes first, while the view is still empty, so an entry
  // made by mistake would show.
  EXPECT_EQ(result_of(command("ping", Json::object(), 31))["message"], std::string(kUnverifiedCommand));
  EXPECT_EQ(refused(), std::nullopt) << "a refusal for another reason names no permission";
  const std::int64_t at = now();
  // The pairing granted control, manage and approve but no writing of files, so this request fails
  // for its permission before the path matters.
  const Json write =
      command("resource.request", {{"request", {{"operation", "files.write"}, {"path", "a.txt"}, {"text", "x"}}}});
  EXPECT_EQ(result_of(write)["message"], std::string(kNotEnabled));
  EXPECT_EQ(refused(), (RefusedRequest{.phone = "Pixel 8", .permission = "filesWrite", .at = at}));
}

TEST_F(CommandDelivery, AnOlderCommandDeliveredAfterANewerOneIsNeverRunNorAnswered) {
  // Sealed as numbers 1 and 2. Once 2 has been taken the highest received number is 2, and 1 lies
  // below it.
  const Json older = ping();
  const Json newer = ping();
  EXPECT_EQ(result_of(newer)["outcome"], "ok");
  // The relay redelivers out of order after a reconnect: the older command
  // has no stored answer, so the phone hears nothing and times it out.
  EXPECT_TRUE(deliver(older).empty());
  const Record stored = record();
  EXPECT_EQ(stored.seen.count(key_of(older)), 0u) << "never remembered, never run";
  EXPECT_EQ(stored.links[0].counter.highest_received_seq, static_cast<std::uint64_t>(seq_));
}

TEST_F(CommandDelivery, AnEpochAWeekOldTakesNothingButARekey) {
  // Moves the epoch's opening back by exactly its lifetime, so the limit itself already counts as
  // too old. The clock stays put, which keeps the commands' own times valid.
  with_inner([](Inner& inner) { inner.store.record().links[0].counter.opened_at -= kEpochLifetime; });
  const Json aged = result_of(ping());
  EXPECT_EQ(aged["outcome"], "refused");
  EXPECT_EQ(aged["message"], kUnverifiedCommand);
  // The refused ping used up a sequence number, and the rekey takes the next one under the same
  // old epoch.
  const Json rekey = phone_.call({{"op", "rekey"}, {"link_id", link_id_}, {"seq", ++seq_}, {"issued_at", now()}});
  EXPECT_EQ(result_of(rekey)["outcome"], "ok");
}

TEST_F(CommandDelivery, ARekeyOpensTheNextEpochWhichTheNextCommandUnderItAdopts) {
  const Json rekey = phone_.call({{"op", "rekey"}, {"link_id", link_id_}, {"seq", ++seq_}, {"issued_at", now()}});
  const Json answer = result_of(rekey);
  EXPECT_EQ(answer["outcome"], "ok");
  // The answer's message carries the computer's new public key, 32 bytes in base64url, from which
  // the phone can enter the next epoch.
  const std::string computer_key = answer["message"];
  EXPECT_EQ(kit::b64url_decode(computer_key).value().size(), 32u);
  const std::optional<kit::Counter> pending = record().links[0].pending_epoch;
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->epoch, 1u);
  EXPECT_EQ(pending->opened_at, now());

  // Sent again, the rekey gets its stored answer: the same key.
  EXPECT_EQ(result_of(rekey)["message"], computer_key);
  // A second rekey while one is pending, and one two epochs ahead: no answer.
  const Json peer = phone_.call({{"op", "rekey_public"}});
  EXPECT_TRUE(deliver(command("rekey", {{"epoch", 1}, {"ephemeralPub", peer["public"]}})).empty());
  EXPECT_TRUE(deliver(command("rekey", {{"epoch", 2}, {"ephemeralPub", peer["public"]}})).empty());
  EXPECT_EQ(record().links[0].pending_epoch, pending) << "one pending epoch, unchanged";

  // The old epoch still serves until a command comes under the new one.
  EXPECT_EQ(result_of(ping())["outcome"], "ok");
  EXPECT_EQ(record().links[0].counter.epoch, 0u);
  // From here on the phone seals under epoch 1. The computer still counts epoch 0 until the ping
  // below arrives, and opening that ping moves the pending epoch into the counter.
  EXPECT_EQ(phone_.call({{"op", "adopt"}, {"link_id", link_id_}, {"public", computer_key}})["epoch"], 1);
  const std::vector<Json> adopted = deliver(ping());
  ASSERT_EQ(adopted.size(), 1u) << "the phone opens the answer under the new epoch";
  EXPECT_EQ(adopted[0]["result"]["outcome"], "ok");
  const Record stored = record();
  EXPECT_EQ(stored.links[0].counter.epoch, 1u);
  EXPECT_FALSE(stored.links[0].pending_epoch.has_value());
  EXPECT_EQ(stored.links[0].counter.opened_at, now());
}

TEST_F(CommandDelivery, ARetransmissionIsAnsweredOnlyFromTheStoredAnswer) {
  const std::string thread_id = stored_chat(3).to_string();
  // The gate closes before the command is delivered, so the fetch is accepted and its sequence
  // number taken, but it has no result yet.
  host_->hold();
  const Json first = command("thread.fetch", {{"threadID", thread_id}, {"limit", 2}});
  auto running = held(first, "100");
  ASSERT_TRUE(account::testing::eventually([&] { return host_->waiting() == 1; }));

  // The same envelope again while the first runs: nothing yet.
  EXPECT_TRUE(deliver(first).empty());
  // The same command id under a newer sequence number: "duplicate".
  const Json again =
      command("thread.fetch", {{"threadID", thread_id}, {"limit", 2}}, 30, {{"cmd_id", first["cmd_id"]}});
  const Json duplicate = result_of(again);
  EXPECT_EQ(duplicate, (Json{{"cmdID", first["cmd_id"]}, {"outcome", "duplicate"}}));

  // Taken after the duplicate's answer and before the release, so the range holds the first run's
  // messages alone.
  const std::size_t from = messages();
  host_->release();
  const auto answered_run = ended(running);
  ASSERT_TRUE(answered_run.has_value()) << "the delivery ended";
  ASSERT_TRUE(answered_run->has_value());
  const std::vector<Json> answered = opened(from, acknowledged("100"));
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0]["type"], "thread.upsert");
  EXPECT_EQ(answered[1]["result"]["outcome"], "ok");
  // Both envelopes share one key, so the entry first held the duplicate outcome and now holds Ok.
  EXPECT_EQ(record().completed.at(key_of(first)).outcome, kit::wire::RemoteCommandOutcome::Ok)
      << "the run's own answer replaced the duplicate one";
  // Now a retransmission gets the stored result, and only it.
  const std::vector<Json> replayed = deliver(first);
  // The stored answer is the result; the page of items is not kept, so a phone that missed it has
  // to fetch again.
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0], answered[1]);
  EXPECT_EQ(result_of(again), answered[1]["result"]);
}

TEST_F(CommandDelivery, SwitchingRemoteOffWhileAStopRunsKeepsItsRefusalUnsent) {
  const std::string thread_id = stored_chat(1).to_string();
  host_->hold();
  const Json stop = command("chat.stop", {{"threadID", thread_id}});
  auto running = held(stop, "200");
  ASSERT_TRUE(account::testing::eventually([&] { return host_->waiting() == 1; }));

  // The switch is thrown through the settings action with the host's control lease, as the window
  // would do it, and the lease is given back before the wait.
  auto lease = run(host_->control_lease());
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(run(apply(*remote_, Action{Action::Disable{}},
                        ActionContext{.lease = lease->get(),
                                      .account = "user-1",
                                      .bearer = core::SecretText(std::string_view("access-1"))}))
                  .has_value());
  lease->reset();
  const std::size_t from = messages();
  // The gate has not been opened, so the delivery can end in time only because switching Remote
  // off ends the command that waits there.
  const auto answered_run = ended(running);
  ASSERT_TRUE(answered_run.has_value()) << "the delivery ended";
  ASSERT_TRUE(answered_run->has_value());
  EXPECT_TRUE(opened(from, acknowledged("200")).empty()) << "Remote is off: nothing goes out";
  // The refusal is stored even though it was not sent, and the relay still got its
  // acknowledgement.
  const auto stored = record().completed.at(key_of(stop));
  EXPECT_EQ(stored.outcome, kit::wire::RemoteCommandOutcome::Refused);
  EXPECT_EQ(stored.message, std::string(kNotEnabled));
}

// The phone's own chat: started with a first message into the streaming
// engine, the events answered for it.
TEST_F(CommandDelivery, APhoneStartsAChatSendsIntoItAndChangesIt) {
  const std::vector<Json> started =
      deliver(command("chat.start", {{"provider", "codex"}, {"title", "  "}, {"text", "Fix it"}}));
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0]["type"], "thread.upsert");
  const Json& thread = started[0]["thread"];
  const std::string thread_id = thread["id"];
  // A start returns the new chat's id in its result, which a fetch or a stop does not do.
  EXPECT_EQ(started[1]["result"]["threadID"], thread_id);
  EXPECT_EQ(started[1]["result"]["outcome"], "ok");
  EXPECT_EQ(thread["provider"], "codex");
  EXPECT_EQ(thread["mode"], "readOnly") << "the phone lacks files:write and terminal:control";
  ASSERT_FALSE(thread["items"].empty());
  EXPECT_EQ(thread["items"][0]["text"], "Fix it");
  const core::Uuid id = *core::Uuid::parse(thread_id);
  EXPECT_NE(run(chat_->active_run_for_thread(id)), nullptr);
  EXPECT_EQ(run(resources_->chat_runs()).size(), 1u) << "the account's work, which sign-out stops";

  // A second message while the first turn runs: the chat service refuses.
  const Json busy = result_of(command("chat.send", {{"threadID", thread_id}, {"text", "And this"}}));
  EXPECT_EQ(busy["outcome"], "refused");
  EXPECT_EQ(busy["message"], "Remote is unavailable on the server or for this account.");
  // Fetched before the stop: once the run has ended the service no longer returns it, and a
  // failure report would have nothing to describe.
  const std::shared_ptr<chat::ActiveChatRun> stopped = run(chat_->active_run_for_thread(id));
  ASSERT_EQ(result_of(command("chat.stop", {{"threadID", thread_id}}))["outcome"], "ok");
  // An interrupt that reaches the engine while it is still starting can be
  // lost there: Python drops a KeyboardInterrupt raised in some of its
  // start-up callbacks. The stop then ends the engine's tree once its grace
  // has passed on the service's clock, which moves only when the test moves
  // it.
  const auto ended = [&] { return run(chat_->active_run_for_thread(id)) == nullptr; };
  if (!account::testing::eventually(ended, 2s)) clock_.advance(chat::kStopGrace);
  ASSERT_TRUE(account::testing::eventually(ended)) << "the stopped turn: " << run_report(stopped);

  const std::vector<Json> renamed = deliver(command(
      "resource.request", {{"request", {{"operation", "chat.rename"}, {"threadID", thread_id}, {"name", " Fixes "}}}}));
  ASSERT_EQ(renamed.size(), 2u);
  EXPECT_EQ(renamed[0]["type"], "resource.result");
  // The name is trimmed of its spaces, and the thread comes back as a summary without items.
  EXPECT_EQ(renamed[0]["result"]["threads"][0]["title"], "Fixes");
  EXPECT_TRUE(renamed[0]["result"]["threads"][0]["items"].empty());
  const std::vector<Json> archived =
      deliver(command("resource.request", {{"request", {{"operation", "chat.archive"}, {"threadID", thread_id}}}}));
  ASSERT_EQ(archived.size(), 2u);
  // The whole object is compared: an archived chat is named by its id, and no thread is sent
  // along.
  EXPECT_EQ(
      archived[0]["result"],
      (Json{{"cmdID", archived[1]["result"]["cmdID"]}, {"operation", "chat.archive"}, {"resourceID", thread_id}}));
}

TEST_F(CommandDelivery, ASendIntoAStoredChatAnswersItsLastFortyItems) {
  const std::string thread_id = stored_chat(45).to_string();
  const std::vector<Json> sent = deliver(command("chat.send", {{"threadID", thread_id}, {"text", "  More please"}}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["result"]["threadID"], thread_id);
  const Json& page = sent[0]["thread"];
  ASSERT_EQ(page["items"].size(), 40u);
  // 45 stored items and the message make 46. The engine may have added its own by then, so the
  // count is a lower bound, while the page stays at 40.
  EXPECT_GE(page["itemCount"].get<int>(), 46) << "the stored items and the message";
  ASSERT_EQ(result_of(command("chat.stop", {{"threadID", thread_id}}))["outcome"], "ok");

  const Json blank = result_of(command("chat.send", {{"threadID", thread_id}, {"text", " \n "}}));
  EXPECT_EQ(blank["message"], kUnverifiedCommand);
  // A well-formed id that no chat has gets the unavailable sentence, while the nil id in the
  // refusal table counts as unverified.
  const Json unknown = result_of(command("chat.send", {{"threadID", core::Uuid::v4().to_string()}, {"text", "hi"}}));
  EXPECT_EQ(unknown["message"], "Remote is unavailable on the server or for this account.");
}

TEST_F(CommandDelivery, RevokingThePhoneWhileItsTurnStreamsEndsTheTurnAndRefusesTheCommand) {
  // Stops the command after the application has started the chat, so the turn is live while its
  // answer is still held back.
  host_->hold_after();
  const Json start = command("chat.start", {{"provider", "codex"}, {"text", "Fix it"}});
  auto running = held(start, "300");
  ASSERT_TRUE(account::testing::eventually([&] { return host_->waiting() == 1; }));
  // The phone has not been told the new chat's id yet, so it is read from the history, which holds
  // this one chat.
  const auto history = run(chat_->list_history());
  ASSERT_EQ(history.value().summaries.size(), 1u);
  const core::Uuid id = history->summaries[0].id;
  std::shared_ptr<chat::ActiveChatRun> active = run(chat_->active_run_for_thread(id));
  ASSERT_NE(active, nullptr);
  ASSERT_TRUE(account::testing::eventually([&] {
    return run([](std::shared_ptr<chat::ActiveChatRun> live) -> boost::asio::awaitable<bool> {
      auto state = co_await live->state.lock();
      co_return state->thread.resume_cursor.has_value();
    }(active));
  })) << "the engine is streaming";

  const std::size_t from = messages();
  // No stop is sent in this test: the revocation alone has to end the turn.
  remote_->authorities().revoke();  // as signing out does first
  // Revoked before it ended: its answer is the refusal even if it ends now.
  host_->release();
  const auto answered_run = ended(running);
  ASSERT_TRUE(answered_run.has_value()) << "the delivery ended";
  ASSERT_TRUE(answered_run->has_value());
  const std::vector<Json> answered = opened(from, acknowledged("300"));
  // One event, so the thread that the start had already produced is withheld. The refusal does go
  // out, unlike after switching Remote off.
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["result"]["outcome"], "refused");
  EXPECT_EQ(answered[0]["result"]["message"], kNotEnabled);
  ASSERT_TRUE(account::testing::eventually([&] {
    return run([](std::shared_ptr<chat::ActiveChatRun> live) -> boost::asio::awaitable<bool> {
      auto state = co_await live->state.lock();
      co_return state->finished;
    }(active));
  }));
  // The chat itself stays stored, marked as ended by an error and not as finished normally.
  EXPECT_EQ(run(chat_->remote_thread(id)).value().status, domain::ChatThreadStatus::Error);
}

}  // namespace
}  // namespace vz::remote
