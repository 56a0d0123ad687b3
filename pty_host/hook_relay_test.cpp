/*
 * Checks the hook relay from the bare head parser up to real TCP calls on a host running in this
 * process. The parser, reader and kind cases feed bytes built by post() straight to the code. The
 * HookRelay fixture brings up a host, one session with a known secret and a client that takes no
 * hooks; its tests then call through HookCaller as an agent would and, where an answer is wanted,
 * through Application. The host's waits run on a clock the tests advance by hand, so a test first
 * makes sure the wait is pending and then moves time. The limits given to answer() run on real
 * time.
 */
#include "pty_host/hook_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <boost/asio/post.hpp>

#include "libs/pty_host/client/host_socket.hpp"
#include "pty_host/in_process_host_harness.hpp"
#include "tests/support/inherited_sockets.hpp"
#include "tests/support/other_user.hpp"

namespace vz::pty_host::testing {
namespace {

using hook_relay::Head;
using hook_relay::HookRequest;
using hook_relay::Incomplete;
using hook_relay::Invalid;
using hook_relay::parse_head;

// Names a session the fixture never creates, since its own id is random. The parser cases also use
// it in other spellings: plain hex, braces and the urn form.
const std::string kId = "0b6c2f2e-7a8e-4d0f-9a55-3f1c8c1c2b7d";

enum class Expect { Head, Incomplete, Invalid };

struct HeadCase {
  const char* name;
  std::string text;
  Expect expect;
  // The fields from here on are compared only when a head is expected; the other cases leave them
  // at their defaults.
  bool status_route = false;
  std::optional<std::string> secret = std::nullopt;
  std::size_t length = 0;
};

class ParseHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ParseHead, ReadsOnlyTheNarrowForm) {
  const HeadCase& c = GetParam();
  const auto parsed = parse_head(core::as_bytes(c.text));
  switch (c.expect) {
    case Expect::Incomplete:
      EXPECT_TRUE(std::holds_alternative<Incomplete>(parsed));
      break;
    case Expect::Invalid:
      EXPECT_TRUE(std::holds_alternative<Invalid>(parsed));
      break;
    case Expect::Head: {
      ASSERT_TRUE(std::holds_alternative<Head>(parsed));
      const Head& head = std::get<Head>(parsed);
      EXPECT_EQ(head.session_id, *core::Uuid::parse(kId));
      EXPECT_EQ(head.status_route, c.status_route);
      EXPECT_EQ(head.secret, c.secret);
      EXPECT_EQ(head.content_length, c.length);
      // The head's length counts the blank line, so the body starts exactly at head_len.
      EXPECT_EQ(head.head_len, c.text.find("\r\n\r\n") + 4);
      break;
    }
  }
}

// Every header passed in must end with its own CRLF; the last CRLF added here is the blank line
// that ends the head. No length is worked out, so a case can declare one that doesn't fit its
// body.
std::string post(const std::string& path, const std::string& headers) {
  return "POST " + path + " HTTP/1.1\r\n" + headers + "\r\n";
}

// Accepted are header names in any case, spaces around the secret (trimmed to "s3cret"), a "+7"
// length and a line without a colon. Refused are a repeated Content-Length or hook header even
// when both values agree, a space before the colon, and any Transfer-Encoding, "identity"
// included.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHead,
    ::testing::Values(
        HeadCase{"Hyphenated", post("/t/" + kId, "Content-Length: 2\r\nX-Velmora-Hook:  s3cret \r\n"), Expect::Head,
                 false, "s3cret", 2},
        HeadCase{"PlainHexStatusRoute", post("/u/0b6c2f2e7a8e4d0f9a553f1c8c1c2b7d", "content-length: +7\r\n"),
                 Expect::Head, true, std::nullopt, 7},
        HeadCase{"Braced", post("/t/{" + kId + "}", "CONTENT-LENGTH: 0\r\n"), Expect::Head, false, std::nullopt, 0},
        HeadCase{"Urn", post("/t/urn:uuid:" + kId, "Content-Length: 1\r\nX-Other: x\r\nno colon line\r\n"),
                 Expect::Head, false, std::nullopt, 1},
        HeadCase{"NoBlankLineYet", "POST /t/" + kId + " HTTP/1.1\r\nContent-Length: 2\r\n", Expect::Incomplete},
        HeadCase{"TooShort", "PO", Expect::Incomplete},
        HeadCase{"Get", "GET /t/" + kId + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Expect::Invalid},
        HeadCase{"Http10", "POST /t/" + kId + " HTTP/1.0\r\nContent-Length: 0\r\n\r\n", Expect::Invalid},
        HeadCase{"OtherPath", post("/x/" + kId, "Content-Length: 0\r\n"), Expect::Invalid},
        HeadCase{"NotAUuid", post("/t/not-a-uuid", "Content-Length: 0\r\n"), Expect::Invalid},
        HeadCase{"QueryString", post("/t/" + kId + "?a=1", "Content-Length: 0\r\n"), Expect::Invalid},
        HeadCase{"SpaceBeforeColon", post("/t/" + kId, "Content-Length : 2\r\n"), Expect::Invalid},
        HeadCase{"NoContentLength", post("/t/" + kId, "Host: x\r\n"), Expect::Invalid},
        HeadCase{"TwoContentLengths", post("/t/" + kId, "Content-Length: 2\r\ncontent-length: 2\r\n"), Expect::Invalid},
        HeadCase{"NegativeLength", post("/t/" + kId, "Content-Length: -1\r\n"), Expect::Invalid},
        HeadCase{"EmptyLength", post("/t/" + kId, "Content-Length: \r\n"), Expect::Invalid},
        HeadCase{"OverflowingLength", post("/t/" + kId, "Content-Length: 99999999999999999999999\r\n"),
                 Expect::Invalid},
        HeadCase{"TransferEncoding", post("/t/" + kId, "Content-Length: 2\r\nTransfer-Encoding: identity\r\n"),
                 Expect::Invalid},
        HeadCase{"TwoHookHeaders", post("/t/" + kId, "Content-Length: 2\r\nX-Velmora-Hook: a\r\nx-velmora-hook: a\r\n"),
                 Expect::Invalid},
        HeadCase{"NotUtf8", post("/t/" + kId, "Content-Length: 2\r\nX-Name: \xff\r\n"), Expect::Invalid}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeds a request in two pieces: with "{" one of the two declared bytes is still due, and "}"
// completes it. A third body byte makes the request invalid instead of being left over for a next
// one.
TEST(RequestReader, TakesExactlyTheDeclaredBody) {
  const std::string head = post("/t/" + kId, "Content-Length: 2\r\n");
  hook_relay::RequestReader exact;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(exact.feed(core::as_bytes(head + "{"))));
  auto done = exact.feed(core::as_bytes("}"));
  ASSERT_TRUE(std::holds_alternative<HookRequest>(done));
  EXPECT_EQ(core::as_text(std::get<HookRequest>(done).raw), head + "{}");

  hook_relay::RequestReader extra;
  EXPECT_TRUE(std::holds_alternative<Invalid>(extra.feed(core::as_bytes(head + "{}x"))));

  // A body of 65,536 bytes would fit the limit alone but not together with its head, so the
  // request is refused from the head, before any of the body arrives.
  hook_relay::RequestReader too_long;
  EXPECT_TRUE(
      std::holds_alternative<Invalid>(too_long.feed(core::as_bytes(post("/t/" + kId, "Content-Length: 65536\r\n")))));

  // One byte over the limit and no blank line in it: the reader has to give up here and not go on
  // asking for the rest of a head.
  hook_relay::RequestReader oversized;
  const std::string big(65'537, 'x');
  EXPECT_TRUE(std::holds_alternative<Invalid>(oversized.feed(core::as_bytes(big))));
}

struct KindCase {
  const char* name;
  bool status_route;
  std::string body;
  std::optional<pty::RetainedHookKind> kind;
};

class RetainedKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(RetainedKind, ComesFromTheRouteOrTheEventName) {
  const KindCase& c = GetParam();
  const std::string head = post(std::string(c.status_route ? "/u/" : "/t/") + kId,
                                "Content-Length: " + std::to_string(c.body.size()) + "\r\n");
  // raw holds head and body in one piece, so head_len has to be the exact size of the head for the
  // event name to be looked up in the body alone.
  HookRequest request{core::to_bytes(head + c.body), head.size(), *core::Uuid::parse(kId), c.status_route, {}};
  EXPECT_EQ(request.retained_kind(), c.kind);
}

// The status route decides before the body is looked at, so even "not json" is a status line
// there. On the other route a body that is empty, broken or without a known event has no kind,
// which is not an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetainedKind,
    ::testing::Values(KindCase{"StatusRouteWhateverTheBody", true, "not json", pty::RetainedHookKind::StatusLine},
                      KindCase{"Stop", false, R"({"hook_event_name":"Stop"})", pty::RetainedHookKind::Stop},
                      KindCase{"Notification", false, R"({"x":1,"hook_event_name":"Notification"})",
                               pty::RetainedHookKind::Notification},
                      KindCase{"OtherEvent", false, R"({"hook_event_name":"PreToolUse"})", std::nullopt},
                      KindCase{"NoEventName", false, "{}", std::nullopt}, KindCase{"NotJson", false, "{", std::nullopt},
                      KindCase{"NoBody", false, "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain blocking TCP client of the hook port.
class HookCaller {
 public:
  // The port comes in host byte order. A failure is kept in connected_ and not asserted here. The
  // kernel completes a connection while it still sits in the listen queue, so connected() doesn't
  // show that the host has accepted it.
  explicit HookCaller(std::uint16_t port) {
    // SOCK_CLOEXEC keeps this end out of child processes; otherwise the test that lists the
    // sockets a child inherits would find it.
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL keeps a host that has already closed from ending the test process with SIGPIPE.
  // The result is dropped, because the tests judge by what answer() returns.
  void send(std::string_view bytes) { (void)::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything the host writes until it closes; nullopt when it has not
  // closed within `limit`.
  std::optional<std::string> answer(std::chrono::milliseconds limit = 20s) {
    std::string out;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Worked out anew each round, so an answer that trickles in can't stretch the limit. The
      // check below also keeps a negative number from poll, which would take it as no limit at
      // all.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t count = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      // Zero is the host's close; an error such as a reset ends the answer as well. An empty
      // string therefore means closed without a word, while nullopt means still open. Bytes read
      // before a timeout are not handed to a later call.
      if (count <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(count));
    }
  }
  // Ends the connection while the object lives on, so the host sees its caller leave in the middle
  // of a test.
  void close() { fd_.reset(); }

 private:
  core::UniqueFd fd_;
  bool connected_ = false;
};

// Held as strings so that they compare directly with the optional string that answer() returns.
const std::string kAccepted(hook_relay::kAccepted);
const std::string kRefused(hook_relay::kRefused);
const std::string kSecret(64, 'c');

// Builds a request that is complete and correct unless the arguments say otherwise. A nullopt
// secret leaves the header out, while an empty string sends the header with an empty value; the
// refusal cases use both.
std::string hook_request(const core::Uuid& id, const std::string& body, std::optional<std::string> secret = kSecret,
                         const char* route = "/t/") {
  std::string headers = "Host: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (secret) headers += "X-Velmora-Hook: " + *secret + "\r\n";
  return post(route + id.to_string(), headers) + body;
}

// Member order matters: owner_ connects through host_'s data directory, so host_ is built first
// and destroyed last. Since owner_ doesn't announce "hook_relay", hook_client() passes it over and
// the host answers by itself until a test adds an Application.
class HookRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.host().hook_port());
    port_ = *host_.host().hook_port();
    // "cat" keeps running while its input stays open, so the session is there for the whole test.
    // kSecret becomes its hook secret, the one hook_request() sends by default.
    ASSERT_TRUE(owner_.call(create_call(id_, shell_launch("exec cat", host_.root()), "owner", kSecret)));
  }

  // Asks for the hooks kept for the fixture's session id_; other sessions need a call of their
  // own. An outcome that is an error gives an empty list too.
  std::vector<pty::RetainedHook> retained() {
    auto outcome = owner_.call(pty::Call{pty::TakeRetainedHooksCall{pty::SessionRef{id_}}});
    return outcome ? std::get<pty::RetainedHooksReply>(outcome->value).hooks : std::vector<pty::RetainedHook>{};
  }

  // Uses a fresh connection per request, as the host serves one request on each, and blocks until
  // the host closes it or 20 seconds pass.
  std::optional<std::string> call(const std::string& request) {
    HookCaller caller(port_);
    EXPECT_TRUE(caller.connected());
    caller.send(request);
    return caller.answer();
  }

  InProcessHost host_;
  std::uint16_t port_ = 0;
  core::Uuid id_ = core::Uuid::v4();
  TestClient owner_{host_.data_dir()};  // announces no "hook_relay"
};

// Of the four accepted hooks two are left. "{}" has no kind and isn't kept, the second Stop takes
// the place of the first, and the status line is kept under its own kind whatever its body.
TEST_F(HookRelay, WithoutAnApplicationTheHostAnswersAndKeepsWhatIsKept) {
  EXPECT_EQ(call(hook_request(id_, "{}")), kAccepted);
  EXPECT_TRUE(retained().empty());
  EXPECT_EQ(call(hook_request(id_, R"({"hook_event_name":"Stop","n":1})")), kAccepted);
  EXPECT_EQ(call(hook_request(id_, R"({"hook_event_name":"Stop","n":2})")), kAccepted);
  EXPECT_EQ(call(hook_request(id_, "anything", kSecret, "/u/")), kAccepted);
  const auto hooks = retained();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0].kind, pty::RetainedHookKind::Stop);
  // The copy is the whole request, head included, byte for byte as it was sent.
  EXPECT_EQ(core::as_text(hooks[0].raw), hook_request(id_, R"({"hook_event_name":"Stop","n":2})"));
  EXPECT_EQ(hooks[1].kind, pty::RetainedHookKind::StatusLine);
  // Pins the exact bytes of both answers. For the first, 17 for the status line, 19 for each of
  // the two headers and 2 for the blank line make 57.
  EXPECT_EQ(kAccepted.size(), 57u);
  EXPECT_EQ(kRefused.size(), 64u);
}

struct RefusalCase {
  const char* name;
  bool unknown_session;
  std::optional<std::string> secret;
};

class HookRefusals : public HookRelay, public ::testing::WithParamInterface<RefusalCase> {};

// An unknown session and a wrong secret get the same answer, so a caller can't tell them apart.
// The list checked is that of id_, also when the hook named another session.
TEST_P(HookRefusals, AnswerNotFoundAndKeepNothing) {
  const core::Uuid target = GetParam().unknown_session ? core::Uuid::v4() : id_;
  EXPECT_EQ(call(hook_request(target, R"({"hook_event_name":"Stop"})", GetParam().secret)), kRefused);
  EXPECT_TRUE(retained().empty());
}

// All characters of the secret are equal, so the 63-character one matches it at every position it
// has; only its length gives it away.
INSTANTIATE_TEST_SUITE_P(Cases, HookRefusals,
                         ::testing::Values(RefusalCase{"UnknownSession", true, kSecret},
                                           RefusalCase{"WrongSecret", false, std::string(64, 'd')},
                                           RefusalCase{"ShorterSecret", false, kSecret.substr(1)},
                                           RefusalCase{"NoSecret", false, std::nullopt},
                                           RefusalCase{"EmptySecret", false, std::string()}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BrokenCase {
  const char* name;
  std::string request;
};

class BrokenRequests : public HookRelay, public ::testing::WithParamInterface<BrokenCase> {};

// An empty answer, and not nullopt, shows that the host closed the connection. It also tells these
// requests from refused ones, which get a 404.
TEST_P(BrokenRequests, AreClosedWithoutAnAnswer) { EXPECT_EQ(call(GetParam().request), ""); }

// Parsed during static initialization, which works because kId is defined earlier in this same
// source file and so is initialized first.
const core::Uuid kAnyId = *core::Uuid::parse(kId);

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenRequests,
    ::testing::Values(BrokenCase{"Get", "GET /t/" + kId + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
                      BrokenCase{"Http10", "POST /t/" + kId + " HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
                      BrokenCase{"NotAUuid", post("/t/123", "Content-Length: 0\r\n")},
                      BrokenCase{"BytesAfterTheBody", hook_request(kAnyId, "{}") + "more"},
                      BrokenCase{"ChunkedBody",
                                 post("/t/" + kId, "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n") + "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HookRelay, ARequestNotCompleteWithinTwoSecondsIsClosed) {
  // The idle watch and the checkpoint loop wait on the clock all along.
  ASSERT_TRUE(eventually([&] { return host_.clock().pending_waits() == 2; }));
  HookCaller caller(port_);
  std::string request = hook_request(id_, "{}");
  // All but the last body byte, so the request stays incomplete however long the host reads.
  caller.send(request.substr(0, request.size() - 1));
  // The call's two-second limit is waiting on the clock.
  ASSERT_TRUE(eventually([&] { return host_.clock().pending_waits() == 3; }));
  // The limit is now pending, so it counts from before this step. At 1,999 ms the connection must
  // still be open, which the 100 ms of real time below confirm; the next millisecond makes it
  // 2,000 and closes it.
  host_.clock().advance(1999ms);
  EXPECT_EQ(caller.answer(100ms), std::nullopt);
  host_.clock().advance(1ms);
  EXPECT_EQ(caller.answer(), "");
}

TEST_F(HookRelay, AHookForASessionBeingCreatedWaitsForTheCreateToEnterIt) {
  // With the blocking pool held, the create of `later` waits on its history
  // with its id reserved, as a create whose program runs and calls a hook
  // before its history's files are written and synced.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  // One blocker for each pool thread; with a single thread left free, the create could finish its
  // history and the hook would never have to wait. They share one future, so a single set_value
  // frees them all.
  for (std::size_t thread = 0; thread < InProcessHost::kBlockingThreads; ++thread) {
    boost::asio::post(host_.host().services().blocking.executor(), [released] { released.wait(); });
  }
  const core::Uuid later = core::Uuid::v4();
  std::optional<pty::Outcome> created;
  // The create call blocks until the pool is released, so it needs its own thread. `created` is
  // written there and is read here only after the join.
  std::thread creating(
      [&] { created = owner_.call(create_call(later, shell_launch("exec cat", host_.root()), "owner", kSecret)); });
  // The hook may go out only once the id is reserved; before that the session is simply unknown
  // and the host would answer 404.
  ASSERT_TRUE(eventually([&] { return host_.host().sessions().being_created(later); }));
  HookCaller caller(port_);
  caller.send(hook_request(later, R"({"hook_event_name":"Stop"})"));
  EXPECT_EQ(caller.answer(300ms), std::nullopt) << "refused while its session was being created";
  release.set_value();
  creating.join();
  ASSERT_TRUE(created && *created);
  std::optional<std::string> answer;
  // The relay looks for the session again when the host's clock moves, so each round moves it by
  // one look of 10 ms and gives the answer 20 ms of real time. 200 rounds come to 2,000 ms, the
  // whole of kCreateWait.
  for (int look = 0; look < 200 && !answer; ++look) {
    host_.clock().advance(hook_relay::kCreatedLook);
    answer = caller.answer(20ms);
  }
  EXPECT_EQ(answer, kAccepted);
  auto kept = owner_.call(pty::Call{pty::TakeRetainedHooksCall{pty::SessionRef{later}}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::get<pty::RetainedHooksReply>(kept->value).hooks.size(), 1u);
}

// The application's side: a client that takes hooks, reading its stream.
class Application {
 public:
  // "hook_relay" is what makes hook_client() consider this client, once its stream connection is
  // attached too.
  explicit Application(const std::filesystem::path& data_dir) : client_(data_dir, {"handback_exit", "hook_relay"}) {}
  TestClient& client() { return client_; }
  // Reads on past frames that aren't JSON, messages that don't decode and other events; what it
  // skips is consumed. Gives nullopt when the client has no further frame to hand out.
  std::optional<pty::HookRequestEvent> next_hook() {
    while (auto frame = client_.next_frame()) {
      auto* json = std::get_if<pty::Frame::Json>(&frame->content);
      if (json == nullptr) continue;
      auto message = pty::decode_host_message(json->text);
      if (!message) continue;
      auto* event = std::get_if<pty::Event>(&message->value);
      if (event == nullptr) continue;
      if (auto* hook = std::get_if<pty::HookRequestEvent>(&event->value)) return *hook;
    }
    return std::nullopt;
  }
  // The request id from the event is the only link between this answer and the waiting caller. The
  // outcome tells whether the host still had a use for it.
  pty::Outcome reply(std::uint64_t request_id, std::string_view response) {
    return client_.call(pty::Call{pty::HookReplyCall{pty::HookReplyArgs{request_id, core::to_bytes(response)}}});
  }

 private:
  TestClient client_;
};

TEST_F(HookRelay, TheApplicationsAnswerIsWrittenBackUnchangedOnce) {
  Application application(host_.data_dir());
  // Until the client's stream is attached hook_client() finds nobody, and the host would answer
  // the hook itself instead of passing it on.
  ASSERT_TRUE(eventually([&] { return host_.host().hook_client() != nullptr; }));
  HookCaller caller(port_);
  const std::string request = hook_request(id_, "{}");
  caller.send(request);
  auto hook = application.next_hook();
  ASSERT_TRUE(hook);
  EXPECT_EQ(core::as_text(hook->raw), request);
  // Differs from both of the host's own answers and has no "Connection: close", so an answer that
  // was rebuilt or completed on the way would show.
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_TRUE(application.reply(hook->request_id, response));
  EXPECT_EQ(caller.answer(), response);
  // The first reply took the entry out of the table of waiting hooks, so a second one with the
  // same id finds nothing.
  EXPECT_EQ(error_of(application.reply(hook->request_id, response)), pty::HostError::hook_request_expired());
}

TEST_F(HookRelay, AnUnansweredHookTimesOutIntoTheHostsOwnAnswer) {
  Application application(host_.data_dir());
  ASSERT_TRUE(eventually([&] { return host_.host().hook_client() != nullptr; }));
  HookCaller caller(port_);
  caller.send(hook_request(id_, R"({"hook_event_name":"Notification"})"));
  auto hook = application.next_hook();
  ASSERT_TRUE(hook);
  // The relay waits for the answer on the clock.
  ASSERT_TRUE(eventually([&] { return host_.clock().pending_waits() > 2; }));
  // Exactly kReplyWait. From here on the hook counts as unanswered: the caller gets the host's
  // 200, a late reply is turned away, and the notification is kept although an application had
  // already received it.
  host_.clock().advance(900ms);
  EXPECT_EQ(caller.answer(), kAccepted);
  EXPECT_EQ(error_of(application.reply(hook->request_id, "late")), pty::HostError::hook_request_expired());
  const auto hooks = retained();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].kind, pty::RetainedHookKind::Notification);
}

// Nobody waits for id 99, so the error shows which check comes first: 65,537 bytes fail on size,
// while 65,536 pass that check and fail on the id.
TEST_F(HookRelay, HookRepliesAreLimitedInSize) {
  Application application(host_.data_dir());
  EXPECT_EQ(error_of(application.reply(99, std::string(65'537, 'x'))), pty::HostError::hook_reply_too_large());
  EXPECT_EQ(error_of(application.reply(99, std::string(65'536, 'x'))), pty::HostError::hook_request_expired());
}

// The host's clock stands still here, so the two-second limit never ends the idle calls and their
// permits stay taken until one of them closes.
TEST_F(HookRelay, TheThirtyThirdCallWaitsForAPermit) {
  std::vector<std::unique_ptr<HookCaller>> idle;
  for (std::size_t i = 0; i < hook_relay::kMaxConnections; ++i) {
    idle.push_back(std::make_unique<HookCaller>(port_));
    idle.back()->send("POST");  // holds its permit, never completes
  }
  ASSERT_TRUE(eventually([&] { return host_.host().tasks().running() >= hook_relay::kMaxConnections; }));
  HookCaller waiting(port_);
  // Connecting and sending work without a permit, since the kernel queues the connection and its
  // bytes. The request is served from there once the first idle caller has left.
  waiting.send(hook_request(id_, "{}"));
  EXPECT_EQ(waiting.answer(200ms), std::nullopt);  // not served yet
  idle.front()->close();
  EXPECT_EQ(waiting.answer(), kAccepted);
}

// A program started beside the terminal host holds none of its sockets:
// neither the hook listener nor a hook call it accepted, neither its own
// socket nor a client's connection it accepted, nor a client's end of one.
TEST_F(HookRelay, AChildStartedMeanwhileHoldsNoneOfTheHostsSockets) {
  // Sends nothing, so the accepted end stays open in the host while the sockets are listed and the
  // child is started.
  HookCaller waiting(port_);
  ASSERT_TRUE(waiting.connected());
  const vz::testing::SocketInodes hooks = vz::testing::tcp_sockets_once_accepted(port_, 2);
  ASSERT_EQ(hooks.size(), 2u) << "the hook listener and the call it accepted";
  const vz::testing::SocketInodes host =
      vz::testing::unix_sockets_at(pty::Endpoint::for_data_dir(host_.data_dir()).path());
  EXPECT_GE(host.size(), 3u) << "the host's socket and the connections of its client";
  const vz::testing::SocketInodes inherited = vz::testing::sockets_a_child_inherits();
  EXPECT_THAT(inherited, ::testing::IsEmpty());
}

// Opens 40 connections from another account, 8 more than there are permits, and queues them ahead
// of the user's own call. If they took permits, that call would get no answer in time.
TEST_F(HookRelay, IdleConnectionsOfAnotherLocalUserHoldNoPermit) {
  std::vector<core::UniqueFd> others;
  for (std::size_t i = 0; i < hook_relay::kMaxConnections + 8; ++i) {
    core::UniqueFd fd(vz::testing::connect_as_unprivileged(port_));
    if (!fd) GTEST_SKIP() << "another account can be taken only as root";
    others.push_back(std::move(fd));
  }
  // Well within the two seconds that an idle connection could hold a permit.
  HookCaller own(port_);
  own.send(hook_request(id_, "{}"));
  EXPECT_EQ(own.answer(1500ms), kAccepted);
  for (const core::UniqueFd& fd : others) {
    char byte = 0;
    // Zero is an orderly close with nothing sent before it; an answer would give 1 and a reset -1.
    EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0);  // closed unanswered
  }
}

}  // namespace
}  // namespace vz::pty_host::testing
