/*
 * Tests the host contract without a daemon, a process or a connection. The dispatch tests send
 * calls through run into a ScriptedHost, whose record of reached operations shows whether a check
 * refused a call before the host saw it. The response and handshake tests work on encoded frames
 * and hand-written JSON. The table tests use SessionTable directly, one of them from several
 * threads, and the last test covers the hook secrets.
 */
#include "libs/pty_host/protocol/host_contract.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/core/text/encoding.hpp"
#include "libs/pty_host/protocol/host_test_values.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"

namespace vz::pty {
namespace {

using vz::testing::error_of;

using vz::testing::run_to_completion;

// A host whose operations succeed with fixed values, or answer what a test
// sets, and remember what reached them.
class ScriptedHost final : public HostCallContract {
 public:
  // One entry for each operation that got through, in order, with the id added for kill. kill_all
  // is not overridden here, so it runs the base class loop and shows up as "list" followed by its
  // kills.
  std::vector<std::string> reached;
  std::vector<SessionInfo> held;
  // Results for single sessions; an id without an entry gets the answer of done().
  std::map<core::Uuid, HostResult<void>> kill_results;
  // Honoured by create and, through done(), by write, resize, detach and a kill without a result
  // of its own. The other operations ignore it.
  std::optional<HostError> fail_with;

  boost::asio::awaitable<HostResult<Created>> create(std::uint64_t, CreateArgs args) override {
    reached.push_back("create");
    if (fail_with) co_return std::unexpected(*fail_with);
    // Echoes the requested id and size, with seq 0 as the contract asks of a new session.
    co_return Created{args.session_id, 0, args.launch.columns, args.launch.rows};
  }
  boost::asio::awaitable<HostResult<Snapshot>> attach(std::uint64_t, AttachArgs) override {
    reached.push_back("attach");
    co_return testing::sample_snapshot();
  }
  boost::asio::awaitable<HostResult<void>> write(WriteArgs) override {
    reached.push_back("write");
    co_return done();
  }
  boost::asio::awaitable<HostResult<void>> resize(ResizeArgs) override {
    reached.push_back("resize");
    co_return done();
  }
  boost::asio::awaitable<HostResult<void>> kill(SessionRef args) override {
    reached.push_back("kill " + args.session_id.to_string());
    auto result = kill_results.find(args.session_id);
    co_return result == kill_results.end() ? done() : result->second;
  }
  boost::asio::awaitable<std::vector<SessionInfo>> list() override {
    reached.push_back("list");
    co_return held;
  }
  boost::asio::awaitable<HostResult<Snapshot>> get_snapshot(SnapshotArgs) override {
    reached.push_back("get_snapshot");
    co_return testing::sample_snapshot();
  }
  boost::asio::awaitable<HostStatus> status() override {
    reached.push_back("status");
    co_return HostStatus{};
  }
  boost::asio::awaitable<HostResult<void>> detach(std::uint64_t, DetachArgs) override {
    reached.push_back("detach");
    co_return done();
  }
  boost::asio::awaitable<bool> shutdown_if_idle() override {
    reached.push_back("shutdown_if_idle");
    co_return true;
  }
  boost::asio::awaitable<void> set_persistence(PersistenceArgs) override {
    reached.push_back("set_persistence");
    co_return;
  }
  boost::asio::awaitable<HostResult<void>> hook_reply(HookReplyArgs) override {
    reached.push_back("hook_reply");
    // Answers as if nobody waited for the reply. A test can thus tell a reply that reached the
    // host from one refused for its size.
    co_return std::unexpected(HostError::hook_request_expired());
  }
  boost::asio::awaitable<HostResult<std::vector<RetainedHook>>> take_retained_hooks(SessionRef) override {
    reached.push_back("take_retained_hooks");
    co_return std::vector<RetainedHook>{};
  }

 private:
  // Both arms are spelled as HostResult<void> to give the conditional a single type.
  HostResult<void> done() { return fail_with ? HostResult<void>(std::unexpected(*fail_with)) : HostResult<void>(); }
};

// Only the id is filled in, because kill_all reads nothing else from a listed session.
SessionInfo session_info(const core::Uuid& id) {
  SessionInfo info;
  info.session_id = id;
  return info;
}

// The client id 7 is arbitrary; no operation of ScriptedHost looks at it.
Outcome run(ScriptedHost& host, Call call) { return run_to_completion(dispatch_call(host, 7, std::move(call))); }

TEST(HostContractDispatch, EverySuccessIsTheReplyKindOfItsOperation) {
  // The table of the calls: operation -> reply kind.
  const std::map<std::string, std::string> kinds = {
      {"create", "created"},
      {"attach", "attached"},
      {"write", "ack"},
      {"resize", "ack"},
      {"kill", "ack"},
      {"kill_all", "ack"},
      {"list", "sessions"},
      {"get_snapshot", "snapshot"},
      {"status", "status"},
      {"detach", "ack"},
      {"shutdown_if_idle", "shutting_down"},
      {"set_persistence", "ack"},
      {"hook_reply", "ack"},
      {"take_retained_hooks", "retained_hooks"},
  };
  // Walks kCallOps rather than the map, so an operation added without a row makes kinds.at throw
  // and fails the test. It also relies on each CallOp value being the index of its name.
  for (std::size_t op = 0; op < kCallOps.size(); ++op) {
    EXPECT_EQ(to_string(reply_kind_for(static_cast<CallOp>(op))), kinds.at(std::string(kCallOps[op])));
  }
  std::size_t dispatched = 0;
  for (const auto& [name, message] : testing::client_samples()) {
    const auto* request = std::get_if<Request>(&message.value);
    // Samples that are not requests have nothing to dispatch, and hook_reply is left out because
    // ScriptedHost answers it with an error, so there is no success to compare.
    if (request == nullptr || request->call.kind() == CallOp::HookReply) continue;
    SCOPED_TRACE(name);
    ScriptedHost host;
    const Outcome outcome = run(host, request->call);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->kind(), reply_kind_for(request->call.kind()));
    ++dispatched;
  }
  // Guards against a loop that silently skips its samples. Thirteen operations remain without
  // hook_reply, so 16 means that some are sampled more than once; the number has to follow the
  // samples.
  EXPECT_EQ(dispatched, 16u);
}

TEST(HostContractDispatch, CreateIsValidatedBeforeTheHostLooksAtIt) {
  ScriptedHost host;
  CreateArgs args = testing::sample_create();
  args.owner_tag = std::string(4097, 't');
  // The columns are zeroed as well, yet the expected answer names the tag, because validate stops
  // at its first failing check.
  args.launch.columns = 0;
  const Outcome outcome = run(host, Call{CreateCall{args}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), HostError::make(ErrorCode::InvalidRequest, "owner tag is too long"));
  EXPECT_TRUE(host.reached.empty());

  // With valid arguments the call does reach the host, and the host's own error comes back
  // unchanged.
  host.fail_with = HostError::session_already_exists();
  EXPECT_EQ(error_of(run(host, Call{CreateCall{testing::sample_create()}})), HostError::session_already_exists());
  EXPECT_EQ(host.reached, std::vector<std::string>{"create"});
}

TEST(HostContractDispatch, AnOversizedHookReplyIsRefusedBeforeAnyLookup) {
  ScriptedHost host;
  const auto reply = [&](std::size_t size) {
    return run(host, Call{HookReplyCall{HookReplyArgs{99, core::Bytes(size)}}});
  };
  // The limit itself is still allowed: the expired error can only come from the host. One byte
  // more is refused with the size error, and the count of reached operations stays at 1.
  EXPECT_EQ(error_of(reply(kMaxHookReplyBytes)), HostError::hook_request_expired());
  EXPECT_EQ(host.reached.size(), 1u);
  EXPECT_EQ(error_of(reply(kMaxHookReplyBytes + 1)), HostError::hook_reply_too_large());
  EXPECT_EQ(host.reached.size(), 1u);
}

TEST(HostContractKillAll, KillsEverySessionAndAnswersTheLastRealError) {
  ScriptedHost host;
  for (int i = 0; i < 4; ++i) host.held.push_back(session_info(core::Uuid::v4()));
  // Session 0 is already gone and is ignored, session 1 fails and is remembered, session 2 is
  // killed, and session 3 fails too and replaces the error of session 1. The answer is therefore
  // Unavailable.
  host.kill_results[host.held[0].session_id] = std::unexpected(HostError::no_such_session());
  host.kill_results[host.held[1].session_id] = std::unexpected(HostError::from(core::PlatformError::OperationFailed));
  host.kill_results[host.held[3].session_id] = std::unexpected(HostError::from(core::PlatformError::Unavailable));
  const Outcome outcome = run(host, Call{KillAllCall{}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), HostError::from(core::PlatformError::Unavailable));
  EXPECT_EQ(host.reached.size(), 5u);  // list and four kills

  // When not_found is the only failure, the call as a whole succeeds, and so does a kill_all with
  // no sessions at all.
  ScriptedHost quiet;
  quiet.held.push_back(session_info(core::Uuid::v4()));
  quiet.kill_results[quiet.held[0].session_id] = std::unexpected(HostError::no_such_session());
  EXPECT_TRUE(run(quiet, Call{KillAllCall{}}));
  ScriptedHost empty;
  EXPECT_TRUE(run(empty, Call{KillAllCall{}}));
}

TEST(HostContractResponse, AReplyTooLargeForAFrameBecomesTheLimitError) {
  Snapshot big = testing::sample_snapshot();
  big.screen = core::Bytes(kMaxFrameBody, 'x');  // its base64 is a third larger
  auto bytes = encode_response(41, Reply{AttachedReply{big}});
  ASSERT_TRUE(bytes);
  FrameDecoder decoder;
  std::optional<FrameDecoder::Result> frame;
  decoder.feed(*bytes, frame);
  // Two conditions in one: a whole frame has arrived, and it was decoded without an error.
  ASSERT_TRUE(frame && *frame);
  auto message = decode_host_message(std::get<Frame::Json>((*frame)->content).text);
  ASSERT_TRUE(message);
  const auto& response = std::get<Response>(message->value);
  // The client matches answers by id, so the replacement error has to carry the id of the request
  // whose reply did not fit.
  EXPECT_EQ(response.id, 41u);
  EXPECT_EQ(error_of(response.outcome), HostError::reply_exceeds_frame_limit());

  auto small = encode_response(42, Reply{ShuttingDownReply{false}});
  ASSERT_TRUE(small);
  // A reply that fits is the same, byte for byte, as one framed by hand.
  EXPECT_EQ(*small, Frame::json(HostMessage{Response{42, Reply{ShuttingDownReply{false}}}})->encode().value());

  Snapshot unwritable = testing::sample_snapshot();
  // The byte 0xff does not occur in UTF-8, so this snapshot has no JSON text. That is not a size
  // failure, so no limit error takes its place and there are no bytes to send.
  unwritable.cwd = "/\xff";
  EXPECT_FALSE(encode_response(43, Reply{SnapshotReply{unwritable}}));
}

TEST(HostContractHandshake, TheHostAcceptsOnlyAHelloThatProvesTheToken) {
  HostToken::Bytes raw{};
  // Each byte becomes "5c" in hex. The letter matters: a token of digits alone would read the same
  // in upper case, and that case below would prove nothing.
  raw.fill(0x5c);
  const HostToken token(raw);
  const std::string hex = token.to_hex();
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Written by hand so that the cases can hold a hello the codec itself would not produce. The
  // versions are pasted in as bare numbers, and extra lands inside the body after clientId.
  const auto hello_text = [](std::string_view major, std::string_view minor, std::string_view token_text,
                             std::string_view extra = "") {
    return std::string(R"({"type":"hello","body":{"major":)") + std::string(major) + R"(,"minor":)" +
           std::string(minor) + R"(,"token":")" + std::string(token_text) + R"(","role":"stream","clientId":3)" +
           std::string(extra) + "}}";
  };
  // Another minor version and an upper-case token are accepted. Refused are another major, tokens
  // of 62, 66 and 63 digits, one of the right length that ends in "zz", an unknown key in the
  // body, a message of another type and an empty text.
  const std::pair<std::string, bool> cases[] = {
      {hello_text("1", "1", hex), true},
      {hello_text("1", "7", hex), true},
      {hello_text("1", "1", upper), true},
      {hello_text("2", "1", hex), false},
      {hello_text("1", "1", hex.substr(0, 62)), false},
      {hello_text("1", "1", hex + "5c"), false},
      {hello_text("1", "1", hex.substr(0, 63)), false},
      {hello_text("1", "1", hex.substr(0, 62) + "zz"), false},
      {hello_text("1", "1", hex, R"(,"extra":true)"), false},
      {R"({"type":"request","body":{"id":1,"call":{"op":"list"}}})", false},
      {"", false},
  };
  for (const auto& [text, accepted] : cases) {
    auto hello = check_hello(Frame{Frame::Json{text}}, token);
    EXPECT_EQ(hello.has_value(), accepted) << text;
    if (hello) {
      EXPECT_EQ(hello->client_id, 3u);
    }
  }
  // The text is a valid hello, but it arrives in a data frame, so the kind of frame alone refuses
  // it.
  EXPECT_FALSE(check_hello(Frame{Frame::Data{core::Uuid(), 0, core::to_bytes(hello_text("1", "1", hex))}}, token));

  // Major 1 passes whatever number stands beside it, major 2 is refused, and so is a message that
  // is not hello_ok.
  EXPECT_TRUE(check_hello_ok(Frame::json(HostMessage{HelloOk{1, 9, 1, 2, std::nullopt, {}}}).value()));
  EXPECT_FALSE(check_hello_ok(Frame::json(HostMessage{HelloOk{2, 1, 1, 2, std::nullopt, {}}}).value()));
  EXPECT_FALSE(check_hello_ok(Frame::json(HostMessage{Response{1, Reply{AckReply{}}}}).value()));
}

// SessionTable stores and compares pointers without looking into a session, so any type will do.
struct TestSession {
  int number = 0;
};

TEST(HostContractTable, OfConcurrentCreatesOfOneIdExactlyOneStarts) {
  SessionTable<TestSession> table;
  const core::Uuid id = core::Uuid::v4();
  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> creates;
  for (int i = 0; i < 8; ++i) {
    // The loop variable is captured by value, since it changes while the threads start. The rest
    // is captured by reference and outlives them because they are all joined below.
    creates.emplace_back([&, i] {
      // The losers may come before or after the winner's commit and get the same error either way.
      // enter moves the id from reserved to held under one lock, so there is no moment at which
      // the id looks free. The result is 1 started and 7 refused, however the threads interleave.
      auto reservation = table.reserve(id);
      if (!reservation) {
        EXPECT_EQ(reservation.error(), HostError::session_already_exists());
        ++refused;
        return;
      }
      ++started;
      reservation->commit(std::make_shared<TestSession>(TestSession{i}));
    });
  }
  for (auto& create : creates) create.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(error_of(table.reserve(id)), HostError::session_already_exists());  // held now
}

TEST(HostContractTable, AFailedStartFreesItsId) {
  SessionTable<TestSession> table;
  const core::Uuid id = core::Uuid::v4();
  {
    // Stands for a create whose start fails: the reservation is dropped at the closing brace
    // without a commit, and its destructor frees the id. Until then a second create of the same id
    // is refused.
    auto reservation = table.reserve(id);
    ASSERT_TRUE(reservation);
    EXPECT_EQ(error_of(table.reserve(id)), HostError::session_already_exists());
  }
  // This reservation is a temporary that is released at the end of the statement. Nothing was ever
  // committed, so find still knows no such session.
  EXPECT_TRUE(table.reserve(id));
  EXPECT_EQ(error_of(table.find(id)), HostError::no_such_session());
}

TEST(HostContractTable, TheLimitCountsHeldAndStartingSessions) {
  SessionTable<TestSession> table;
  // Declared after the table and therefore destroyed before it, as the reservations call back into
  // the table when they go.
  std::vector<SessionTable<TestSession>::Reservation> starting;
  for (std::size_t i = 0; i < kMaxHostSessions; ++i) {
    auto reservation = table.reserve(core::Uuid::v4());
    ASSERT_TRUE(reservation);
    // Every second session is committed and the others stay reserved, so a full table of 64 is 32
    // held and 32 starting. Counting only the held ones would let the next reserve through.
    if (i % 2 == 0) {
      reservation->commit(std::make_shared<TestSession>());
    } else {
      // The move leaves the local reservation without a table, so its destructor does not free the
      // id that now belongs to the vector.
      starting.push_back(std::move(*reservation));
    }
  }
  EXPECT_EQ(error_of(table.reserve(core::Uuid::v4())), HostError::too_many_sessions());
  // Destroys one uncommitted reservation, which brings the count one below the limit and makes
  // room for exactly one more.
  starting.pop_back();
  EXPECT_TRUE(table.reserve(core::Uuid::v4()));
}

TEST(HostContractTable, ListsInIdOrderAndRemovesOnlyTheSameSession) {
  SessionTable<TestSession> table;
  std::vector<core::Uuid> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(core::Uuid::v4());
  for (const auto& id : ids) table.reserve(id)->commit(std::make_shared<TestSession>());
  std::vector<std::string> listed;
  // The ids are random, so their insertion order says nothing. Comparing with the sorted texts
  // shows that the order of Uuid agrees with the order of its written form.
  for (const auto& [id, session] : table.sessions()) listed.push_back(id.to_string());
  std::vector<std::string> sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listed, sorted);

  auto held = table.find(ids[0]);
  ASSERT_TRUE(held);
  // Its address was never entered, so the removal must fail although the id is held. This is the
  // case of a late cleanup that meets a newer session under the same id.
  TestSession stranger;
  EXPECT_FALSE(table.remove_if_same(ids[0], &stranger));
  EXPECT_TRUE(table.remove_if_same(ids[0], held->get()));
  // The entry is gone by now, so a repeated removal is refused without harm. The pointer is still
  // valid, because held shares ownership of the session.
  EXPECT_FALSE(table.remove_if_same(ids[0], held->get()));
  EXPECT_EQ(table.size(), 5u);
}

TEST(HostContractHooks, OnlyTheSessionsOwnSecretAuthorizes) {
  auto secret = generate_hook_secret();
  ASSERT_TRUE(secret);
  EXPECT_TRUE(core::is_lower_hex(*secret, 64));
  CreateArgs args = testing::sample_create();
  args.hook_secret = *secret;
  EXPECT_TRUE(args.validate());

  std::string other = *secret;
  // Changes the last digit only, so a comparison that stopped early would be caught.
  other.back() = other.back() == 'a' ? 'b' : 'a';
  std::string upper = *secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case row computes its expected value, because a random secret made of digits alone
  // would equal its upper-case form. The row with two empty strings matters most among the rest:
  // they are equal, yet must not authorize.
  const std::tuple<std::optional<std::string>, std::string, bool> cases[] = {
      {*secret, *secret, true},           {*secret, other, false},   {*secret, secret->substr(0, 63), false},
      {*secret, upper, *secret == upper}, {*secret, "", false},      {std::string(), "", false},
      {std::nullopt, *secret, false},     {std::nullopt, "", false},
  };
  for (const auto& [session, presented, authorized] : cases) {
    EXPECT_EQ(hook_secret_authorizes(session, presented), authorized) << presented;
  }
}

}  // namespace
}  // namespace vz::pty
