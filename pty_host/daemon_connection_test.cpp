// Connections to the real host with a raw socket client: the handshake's
// refusals, client ids, the two roles and what ends them.

#include <boost/asio/io_context.hpp>

#include "libs/pty_host/protocol/host_protocol.hpp"
#include "pty_host/daemon_harness.hpp"

namespace vz::pty_host::testing {
namespace {

// One raw connection to the host, driven from the test's thread.
class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& data_dir) {
    auto stream = run_to_completion(io_, pty::connect(pty::Endpoint::for_data_dir(data_dir)));
    if (stream) stream_ = std::move(*stream);
  }
  bool connected() const { return stream_ != nullptr; }

  bool send(core::ByteView bytes) { return static_cast<bool>(run_to_completion(io_, stream_->write_all(bytes))); }
  bool send_message(const pty::ClientMessage& message) {
    auto frame = pty::Frame::json(message);
    return frame && send(*frame->encode());
  }
  // The next frame; nullopt when the host closed the connection.
  std::optional<pty::Frame> receive() {
    auto frame = run_to_completion(io_, pty::read_frame(*stream_));
    if (!frame || !*frame) return std::nullopt;
    return std::move(**frame);
  }
  std::optional<pty::HostMessage> receive_message() {
    auto frame = receive();
    if (!frame) return std::nullopt;
    auto* json = std::get_if<pty::Frame::Json>(&frame->content);
    if (json == nullptr) return std::nullopt;
    auto message = pty::decode_host_message(json->text);
    if (!message) return std::nullopt;
    return std::move(*message);
  }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<pty::HostStream> stream_;
};

pty::Hello hello_with(const pty::HostToken& token, pty::Role role, std::optional<std::uint64_t> client_id) {
  pty::Hello hello;
  hello.token = token.to_hex();
  hello.role = role;
  hello.client_id = client_id;
  hello.capabilities = {"handback_exit", "something_new"};
  return hello;
}

class HostConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.started());
    auto token = pty::HostToken::read(host_.paths().token());
    ASSERT_TRUE(token);
    token_.emplace(*token);
  }

  RunningHost host_;
  std::optional<pty::HostToken> token_;
};

struct RefusedHello {
  const char* name;
  void (*spoil)(pty::Hello& hello);
};

class RefusedHandshake : public HostConnections, public ::testing::WithParamInterface<RefusedHello> {};

TEST_P(RefusedHandshake, ClosesWithoutAWord) {
  pty::Hello hello = hello_with(*token_, pty::Role::Control, std::nullopt);
  GetParam().spoil(hello);
  RawConnection connection(host_.data_dir());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send_message(pty::ClientMessage{hello}));
  EXPECT_EQ(connection.receive(), std::nullopt);
  // The host goes on serving everyone else.
  TestClient client(host_.data_dir());
  EXPECT_TRUE(client.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedHandshake,
    ::testing::Values(RefusedHello{"OddLengthToken", [](pty::Hello& h) { h.token.pop_back(); }},
                      RefusedHello{"TokenNotHex", [](pty::Hello& h) { h.token[0] = 'z'; }},
                      RefusedHello{"TokenTooShort", [](pty::Hello& h) { h.token.resize(62); }},
                      RefusedHello{"TokenTooLong", [](pty::Hello& h) { h.token += "00"; }},
                      RefusedHello{"TokenOneByteOff",
                                   [](pty::Hello& h) { h.token[63] = h.token[63] == '0' ? '1' : '0'; }},
                      RefusedHello{"MajorTwo", [](pty::Hello& h) { h.major = 2; }},
                      RefusedHello{"ControlWithClientId", [](pty::Hello& h) { h.client_id = 1; }},
                      RefusedHello{"StreamWithoutClientId", [](pty::Hello& h) { h.role = pty::Role::Stream; }},
                      RefusedHello{"StreamForUnknownClient",
                                   [](pty::Hello& h) {
                                     h.role = pty::Role::Stream;
                                     h.client_id = 999;
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostConnections, ARequestOrADataFrameFirstIsRefused) {
  RawConnection request(host_.data_dir());
  ASSERT_TRUE(request.send_message(pty::ClientMessage{pty::Request{1, pty::Call{pty::StatusCall{}}}}));
  EXPECT_EQ(request.receive(), std::nullopt);

  RawConnection data(host_.data_dir());
  auto bytes = pty::Frame{pty::Frame::Data{core::Uuid::v4(), 1, core::to_bytes("x")}}.encode();
  ASSERT_TRUE(data.send(*bytes));
  EXPECT_EQ(data.receive(), std::nullopt);

  RawConnection garbage(host_.data_dir());
  ASSERT_TRUE(garbage.send(core::as_bytes(std::string_view("\x00\x00\x00\x05\x01{{{{", 9))));
  EXPECT_EQ(garbage.receive(), std::nullopt);
}

TEST_F(HostConnections, AnyMinorIsAcceptedAndIdsCountUp) {
  pty::Hello hello = hello_with(*token_, pty::Role::Control, std::nullopt);
  hello.minor = 77;
  std::vector<std::uint64_t> ids;
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 3; ++i) {
    auto connection = std::make_unique<RawConnection>(host_.data_dir());
    ASSERT_TRUE(connection->send_message(pty::ClientMessage{hello}));
    auto answer = connection->receive_message();
    ASSERT_TRUE(answer);
    const auto& hello_ok = std::get<pty::HelloOk>(answer->value);
    ids.push_back(hello_ok.client_id);
    EXPECT_EQ(hello_ok.major, 1);
    EXPECT_EQ(hello_ok.host_pid, host_.process().pid());
    ASSERT_TRUE(hello_ok.hook_port);
    EXPECT_EQ(hello_ok.capabilities, (std::vector<std::string>{"handback_exit", "hook_relay"}));
    open.push_back(std::move(connection));
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(HostConnections, OneStreamPerClientAndAnInboundByteEndsOnlyTheStream) {
  TestClient client(host_.data_dir());
  ASSERT_TRUE(client.connected());
  const core::Uuid id = core::Uuid::v4();
  ASSERT_TRUE(client.call(create_call(id, shell_launch("exec cat", host_.root()))));

  RawConnection second_stream(host_.data_dir());
  ASSERT_TRUE(second_stream.send_message(pty::ClientMessage{hello_with(*token_, pty::Role::Stream, client.id())}));
  EXPECT_EQ(second_stream.receive(), std::nullopt);

  // A raw stream of a fresh control client, which then writes a byte.
  RawConnection control(host_.data_dir());
  ASSERT_TRUE(control.send_message(pty::ClientMessage{hello_with(*token_, pty::Role::Control, std::nullopt)}));
  auto greeting = control.receive_message();
  ASSERT_TRUE(greeting);
  const std::uint64_t raw_id = std::get<pty::HelloOk>(greeting->value).client_id;
  {
    RawConnection stream(host_.data_dir());
    ASSERT_TRUE(stream.send_message(pty::ClientMessage{hello_with(*token_, pty::Role::Stream, raw_id)}));
    ASSERT_TRUE(stream.receive_message());
    ASSERT_TRUE(control.send_message(pty::ClientMessage{pty::Request{1, attach_call(id)}}));
    ASSERT_TRUE(control.receive_message());
    ASSERT_TRUE(stream.send(core::as_bytes("!")));
    EXPECT_EQ(stream.receive(), std::nullopt);
  }
  // The control connection and the subscription stay; a new stream attaches.
  ASSERT_TRUE(control.send_message(pty::ClientMessage{pty::Request{2, pty::Call{pty::ListCall{}}}}));
  auto listed = control.receive_message();
  ASSERT_TRUE(listed);
  const auto& response = std::get<pty::Response>(listed->value);
  ASSERT_TRUE(response.outcome);
  EXPECT_EQ(std::get<pty::SessionsReply>(response.outcome->value).sessions.at(0).subscribers, 2u);
  RawConnection again(host_.data_dir());
  ASSERT_TRUE(again.send_message(pty::ClientMessage{hello_with(*token_, pty::Role::Stream, raw_id)}));
  EXPECT_TRUE(again.receive_message());
  ASSERT_TRUE(client.call(write_call(id, "hello\n")));
  auto chunk = again.receive();
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(std::holds_alternative<pty::Frame::Data>(chunk->content));
}

TEST_F(HostConnections, TheEndOfAControlConnectionDetachesItsClient) {
  TestClient client(host_.data_dir());
  const core::Uuid id = core::Uuid::v4();
  ASSERT_TRUE(client.call(create_call(id, shell_launch("exec cat", host_.root()))));
  {
    TestClient watcher(host_.data_dir());
    ASSERT_TRUE(watcher.call(attach_call(id)));
    EXPECT_EQ(list_sessions(client).at(0).subscribers, 2u);
    watcher.close();
  }
  EXPECT_TRUE(eventually([&] {
    auto status = client.call(pty::Call{pty::StatusCall{}});
    return status && std::get<pty::StatusReply>(status->value).status.clients == 1;
  }));
  EXPECT_EQ(list_sessions(client).at(0).subscribers, 1u);
  EXPECT_TRUE(list_sessions(client).at(0).alive);
}

TEST_F(HostConnections, RepliesLeaveInTheOrderTheirOperationsFinish) {
  TestClient client(host_.data_dir());
  const core::Uuid stubborn = core::Uuid::v4();
  // A process that ignores SIGTERM is ended by SIGKILL after the grace.
  ASSERT_TRUE(
      client.call(create_call(stubborn, shell_launch("trap '' TERM; printf ready; exec sleep 600", host_.root()))));
  StreamLog log;
  ASSERT_TRUE(read_until_output(client, stubborn, log, "ready"));

  RawConnection control(host_.data_dir());
  ASSERT_TRUE(control.send_message(pty::ClientMessage{hello_with(*token_, pty::Role::Control, std::nullopt)}));
  ASSERT_TRUE(control.receive_message());
  ASSERT_TRUE(control.send_message(pty::ClientMessage{pty::Request{10, kill_call(stubborn)}}));
  ASSERT_TRUE(control.send_message(pty::ClientMessage{pty::Request{11, pty::Call{pty::StatusCall{}}}}));
  std::vector<std::uint64_t> order;
  for (int i = 0; i < 2; ++i) {
    auto message = control.receive_message();
    ASSERT_TRUE(message);
    order.push_back(std::get<pty::Response>(message->value).id);
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{11, 10}));
}

}  // namespace
}  // namespace vz::pty_host::testing
