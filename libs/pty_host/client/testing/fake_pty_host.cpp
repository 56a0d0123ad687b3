// The scripted host as a program, started by the supervisor's tests in
// place of velmora-pty-host. It takes the real program's arguments, holds
// the host lock (exit 3 when another host holds it), records its launch
// nonce in host.json, answers like an idle host and ends on SIGTERM, on
// shutdown_if_idle, or after a fixed lifetime so that no test leaves it
// behind for long.

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/pty_host/client/testing/fake_host.hpp"
#include "libs/pty_host/host_files.hpp"

namespace {

constexpr auto kLifetime = std::chrono::seconds(120);
constexpr int kAnotherHostRuns = 3;

}  // namespace

int main(int argc, char** argv) {
  using namespace vz::pty;
  std::string data_dir;
  std::string nonce;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name(argv[i]);
    if (name == "--data-dir") data_dir = argv[i + 1];
    if (name == "--launch-nonce") nonce = argv[i + 1];
  }
  if (data_dir.empty()) return 2;
  if (!ensure_private_dir(data_dir)) return 1;
  auto lock = HostLock::try_acquire(HostPaths(data_dir).lock());
  if (!lock) return 1;
  if (!*lock) return kAnotherHostRuns;

  boost::asio::io_context io;
  testing::FakeHost::Options options;
  if (!nonce.empty()) options.launch_nonce = nonce;
  auto host = testing::FakeHost::start(io.get_executor(), data_dir, options);
  if (!host) return 1;
  (*host)->set_responder([&io](const Request& request) {
    if (request.call.kind() == CallOp::ShutdownIfIdle) {
      boost::asio::post(io, [&io] { io.stop(); });
    }
    return testing::default_answer(request.call, ::getpid());
  });

  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](auto, int) { io.stop(); });
  boost::asio::steady_timer lifetime(io, kLifetime);
  lifetime.async_wait([&io](auto) { io.stop(); });
  io.run();
  return 0;
}
