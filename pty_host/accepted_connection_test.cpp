// The handshake's time limit, on a host run in process with a manual clock.

#include "pty_host/accepted_connection.hpp"

#include "pty_host/in_process_host_harness.hpp"

namespace vz::pty_host::testing {
namespace {

TEST(Handshake, AHelloThatComesFiveSecondsLateFindsTheConnectionClosed) {
  InProcessHost host;
  // The idle watch and the checkpoint loop wait on the clock all along.
  ASSERT_TRUE(eventually([&] { return host.clock().pending_waits() == 2; }));
  boost::asio::io_context io;
  auto stream = run_to_completion(io, pty::connect(pty::Endpoint::for_data_dir(host.data_dir())));
  ASSERT_TRUE(stream);
  // The handshake's limit joins them.
  ASSERT_TRUE(eventually([&] { return host.clock().pending_waits() == 3; }));
  host.clock().advance(4999ms);
  TestClient early(host.data_dir());  // others are served meanwhile
  EXPECT_TRUE(early.connected());
  host.clock().advance(1ms);
  auto frame = run_to_completion(io, pty::read_frame(**stream));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::nullopt);  // closed without a word
}

TEST(Handshake, HelloOkNamesTheHookPortOnlyWhenThereIsOne) {
  InProcessHost host;
  auto with_port = hello_ok(host.host(), 7);
  ASSERT_TRUE(with_port);
  auto decoded = pty::decode_host_message(core::as_text(core::ByteView(*with_port).subspan(5)));
  ASSERT_TRUE(decoded);
  const auto& greeting = std::get<pty::HelloOk>(decoded->value);
  EXPECT_EQ(greeting.client_id, 7u);
  EXPECT_EQ(greeting.hook_port, host.host().hook_port());
  EXPECT_EQ(greeting.capabilities, (std::vector<std::string>{"handback_exit", "hook_relay"}));
}

TEST(Handshake, AHostWithoutAHookListenerServesWithoutAHookPort) {
  InProcessHost host(HostConfig{}, true);
  TestClient client(host.data_dir());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.hello_ok().hook_port, std::nullopt);
  EXPECT_EQ(client.hello_ok().capabilities, std::vector<std::string>{"handback_exit"});
  auto status = client.call(pty::Call{pty::StatusCall{}});
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<pty::StatusReply>(status->value).status.hook_port, std::nullopt);
}

}  // namespace
}  // namespace vz::pty_host::testing
