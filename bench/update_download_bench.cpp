// The updater's streaming verification: 256 MiB of installer arriving over
// loopback HTTP through the real client, each piece written to the private
// temporary file and hashed with BLAKE2b-512 (the signature) and SHA-256
// (the staged digest). The three parts alone, over the same pieces, show
// each one's share of the whole.

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "app/lifecycle/updates/installer_stream.hpp"
#include "app/lifecycle/updates/minisign.hpp"
#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "libs/core/blocking_pool.hpp"
#include "libs/core/crypto.hpp"
#include "platform/http_transport.hpp"
#include "tests/support/async_test.hpp"

namespace {

using namespace vz;
using app::lifecycle::updates::InstallerStream;
using app::lifecycle::updates::MinisignVerifier;

constexpr std::size_t kInstallerBytes = 256u << 20;
constexpr std::size_t kPiece = 16u << 10;  // what libcurl hands over at a time

const std::string& block() {
  static const std::string bytes = [] {
    std::string made(1u << 20, '\0');
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<char>((i * 2654435761u) >> 13);
    return made;
  }();
  return bytes;
}

// A verifier whose hashing is real; its signature is never checked here.
MinisignVerifier verifier() {
  app::lifecycle::updates::MinisignSignature signature;
  app::lifecycle::updates::MinisignPublicKey key;
  auto prepared = MinisignVerifier::prepare(signature, key);
  bench::must(prepared.has_value(), "verifier");
  return std::move(*prepared);
}

// Answers every connection with the installer, 1 MiB per write.
class LoopbackInstallerServer {
 public:
  LoopbackInstallerServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bench::must(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    bench::must(::listen(listener_, 4) == 0, "listen");
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackInstallerServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/installer.bin"; }

 private:
  void serve() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
                         std::to_string(kInstallerBytes) + "\r\nconnection: close\r\n\r\n";
      bool ok = ::send(connection, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      for (std::size_t sent = 0; ok && sent < kInstallerBytes; sent += block().size()) {
        std::string_view rest = block();
        while (ok && !rest.empty()) {
          const ssize_t wrote = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
          ok = wrote > 0;
          if (ok) rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
      }
      ::close(connection);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct StreamSink final : platform::HttpResponseSink {
  InstallerStream* stream = nullptr;
  bool on_head(std::uint16_t status, const std::vector<platform::HttpHeaderLine>&) override { return status == 200; }
  bool on_body(std::string_view piece) override { return stream->take(piece).has_value(); }
};

void BM_InstallerStreamFromLoopback(benchmark::State& state) {
  LoopbackInstallerServer server;
  core::BlockingPool pool(1);
  auto transport = platform::make_native_http_transport({.user_agent = "VelmoraZenth/bench",
                                                         .proxies = platform::HttpProxies::None,
                                                         .connections = platform::HttpConnections::OnePerExchange,
                                                         .total_timeout = std::chrono::milliseconds(120'000)},
                                                        pool);
  bench::must(transport.has_value(), "transport");
  bench::BenchTempDir folder("update-download");
  boost::asio::io_context io;
  for (auto _ : state) {
    MinisignVerifier hashing = verifier();
    auto stream = InstallerStream::create(folder.path(), app::lifecycle::updates::kUpdateSizeBound, hashing);
    bench::must(stream.has_value(), "file");
    StreamSink sink;
    sink.stream = &*stream;
    platform::HttpRequest request{.method = platform::HttpMethod::Get, .url = server.url(), .headers = {}, .body = {}};
    request.route.plain_http = true;
    auto outcome = vz::testing::run_to_completion(io, (*transport)->exchange(std::move(request), sink));
    bench::must(outcome.has_value() && stream->count() == kInstallerBytes, "download");
    bench::must(stream->sync() && stream->finish().has_value(), "sync");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}

// The pieces of one installer, fed to `take`.
template <typename Take>
void feed_installer(Take&& take) {
  for (std::size_t at = 0; at < kInstallerBytes; at += kPiece) {
    take(std::string_view(block()).substr(at % block().size(), kPiece));
  }
}

void BM_Blake2b512Alone(benchmark::State& state) {
  for (auto _ : state) {
    MinisignVerifier hashing = verifier();
    feed_installer([&](std::string_view piece) { hashing.update(piece); });
    benchmark::DoNotOptimize(hashing.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}

void BM_Sha256Alone(benchmark::State& state) {
  for (auto _ : state) {
    core::Sha256 digest;
    feed_installer([&](std::string_view piece) { digest.update(piece); });
    benchmark::DoNotOptimize(digest.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}

void BM_FileWriteAlone(benchmark::State& state) {
  bench::BenchTempDir folder("update-write");
  for (auto _ : state) {
    const std::string path = (folder.path() / "installer.bin").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bench::must(fd >= 0, "open");
    feed_installer([&](std::string_view piece) {
      bench::must(::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()), "write");
    });
    bench::must(::fsync(fd) == 0 && ::close(fd) == 0, "sync");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}

BENCHMARK(BM_InstallerStreamFromLoopback)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Blake2b512Alone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sha256Alone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FileWriteAlone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
