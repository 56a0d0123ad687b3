// The updater's streaming verification: 256 MiB of installer arriving over
// loopback (HTTPS as the updater downloads, and plain HTTP beside it)
// through the real client into the installer stream, which writes the
// private temporary file and hashes it with BLAKE2b-512 (the signature)
// and SHA-256 (the staged digest).
//
// In the same run stand the references it is measured against: the same
// download with nothing done with the bytes (the server's sending and the
// client's receiving and decryption), the stream fed from memory, and each
// of the stream's parts alone. The whole path also reports where its time
// went, per download: the client's thread inside the stream (copying each
// piece and waiting for room), the rest of the exchange (receiving), the
// closing `sync`, and the processor time of the server, the client's
// thread and each of the stream's three threads.

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/crypto.hpp"
#include "platform/network/http_transport.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/test_authority.hpp"
#include "updates/installer_stream.hpp"
#include "updates/minisign.hpp"

namespace {

using namespace vz;
using updates::InstallerStream;
using updates::MinisignVerifier;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kInstallerBytes = 256u << 20;
constexpr std::size_t kPiece = 16u << 10;  // what libcurl hands over at a time
constexpr std::string_view kHost = "releases.test";
constexpr std::size_t kUpdaterReceiveBuffer = 512u << 10;  // as the updater reads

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
  updates::MinisignSignature signature;
  updates::MinisignPublicKey key;
  auto prepared = MinisignVerifier::prepare(signature, key);
  bench::must(prepared.has_value(), "verifier");
  return std::move(*prepared);
}

double milliseconds(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

long this_thread_id() { return ::syscall(SYS_gettid); }

// How long a thread of this process has run, and waited for a processor
// while it could run, in nanoseconds.
struct ThreadTimes {
  std::uint64_t ran = 0;
  std::uint64_t queued = 0;
};
ThreadTimes thread_times(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  ThreadTimes times;
  stat >> times.ran >> times.queued;
  return times;
}
std::uint64_t thread_cpu_ns(long tid) { return thread_times(tid).ran; }

std::vector<long> thread_ids() {
  std::vector<long> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.push_back(std::stol(entry->d_name));
  }
  ::closedir(tasks);
  std::ranges::sort(ids);
  return ids;
}

// The threads started since `before`, oldest first: a stream's write,
// signature and digest threads, in the order it starts them.
std::vector<long> started_since(const std::vector<long>& before) {
  std::vector<long> started;
  std::ranges::set_difference(thread_ids(), before, std::back_inserter(started));
  return started;
}

// A fresh stream into `folder` and the threads it started, oldest first.
struct StartedStream {
  std::optional<InstallerStream> stream;
  std::vector<long> lanes;
};
StartedStream start_stream(const std::filesystem::path& folder, MinisignVerifier& hashing) {
  const std::vector<long> before = thread_ids();
  auto stream = InstallerStream::create(folder, updates::kUpdateSizeBound, hashing);
  bench::must(stream.has_value(), "file");
  return {std::move(stream), started_since(before)};
}

// The server's side of TLS, from the test authority's certificate.
class ServerTls {
 public:
  explicit ServerTls(const testing::TestAuthority& authority) : context_(SSL_CTX_new(TLS_server_method())) {
    bench::must(context_ != nullptr, "tls context");
    BIO* certificate =
        BIO_new_mem_buf(authority.certificate_pem.data(), static_cast<int>(authority.certificate_pem.size()));
    BIO* key = BIO_new_mem_buf(authority.key_pem.data(), static_cast<int>(authority.key_pem.size()));
    X509* x509 = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    bench::must(SSL_CTX_use_certificate(context_, x509) == 1 && SSL_CTX_use_PrivateKey(context_, pkey) == 1, "tls key");
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(certificate);
    BIO_free(key);
  }
  ~ServerTls() { SSL_CTX_free(context_); }
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;
  SSL_CTX* context() const { return context_; }

 private:
  SSL_CTX* context_;
};

// One accepted connection, in the clear or over TLS.
class ServerConnection {
 public:
  ServerConnection(int fd, const ServerTls* tls) : fd_(fd) {
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls->context());
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_accept(ssl_) == 1;
  }
  ~ServerConnection() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  bool read_head() {
    std::string request;
    char buffer[4096];
    while (ok_ && request.find("\r\n\r\n") == std::string::npos) {
      const long got = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer) : ::read(fd_, buffer, sizeof buffer);
      ok_ = got > 0;
      if (ok_) request.append(buffer, static_cast<std::size_t>(got));
    }
    return ok_;
  }
  bool send(std::string_view bytes) {
    while (ok_ && !bytes.empty()) {
      const long wrote = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                         : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ok_ = wrote > 0;
      if (ok_) bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return ok_;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

// Answers every connection with the installer, 1 MiB per write, and keeps
// the processor time its thread spent on each answer.
class LoopbackInstallerServer {
 public:
  explicit LoopbackInstallerServer(bool tls) : tls_(tls ? std::make_unique<ServerTls>(authority()) : nullptr) {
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
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  LoopbackInstallerServer(const LoopbackInstallerServer&) = delete;
  LoopbackInstallerServer& operator=(const LoopbackInstallerServer&) = delete;

  static const testing::TestAuthority& authority() {
    static const testing::TestAuthority made = testing::TestAuthority::create({std::string(kHost)});
    return made;
  }

  // The request as the updater sends it: to the release host's name,
  // reached here through a connect-to entry.
  platform::HttpRequest request() const {
    platform::HttpRequest request{.method = platform::HttpMethod::Get, .url = {}, .headers = {}, .body = {}};
    if (tls_ == nullptr) {
      request.url = "http://127.0.0.1:" + std::to_string(port_) + "/installer.bin";
      request.route.plain_http = true;
    } else {
      request.url = "https://" + std::string(kHost) + "/installer.bin";
      request.route.connect_to = {std::string(kHost) + ":443:127.0.0.1:" + std::to_string(port_)};
    }
    return request;
  }
  // The server thread's processor time on the answers so far.
  std::uint64_t cpu_ns() const { return cpu_ns_.load(); }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const std::uint64_t started = thread_cpu_ns(this_thread_id());
      answer(fd);
      cpu_ns_ += thread_cpu_ns(this_thread_id()) - started;
    }
  }
  void answer(int fd) {
    ServerConnection connection(fd, tls_.get());
    if (!connection.read_head()) return;
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
                             std::to_string(kInstallerBytes) + "\r\nconnection: close\r\n\r\n";
    bool ok = connection.send(head);
    for (std::size_t sent = 0; ok && sent < kInstallerBytes; sent += block().size()) ok = connection.send(block());
  }

  std::unique_ptr<ServerTls> tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> cpu_ns_{0};
  std::thread thread_;
};

// The client as the updater makes it, over one blocking thread, reading
// `receive_buffer` bytes at a time (0: libcurl's default).
struct LoopbackClient {
  LoopbackClient(bool tls, std::size_t receive_buffer) : server(tls) {
    auto made = platform::make_native_http_transport(
        {.user_agent = "VelmoraZenth/bench",
         .proxies = platform::HttpProxies::None,
         .connections = platform::HttpConnections::OnePerExchange,
         .total_timeout = std::chrono::milliseconds(120'000),
         .extra_trust_pem = tls ? LoopbackInstallerServer::authority().authority_pem : std::string(),
         .receive_buffer = receive_buffer},
        pool);
    bench::must(made.has_value(), "transport");
    transport = std::move(*made);
  }
  template <typename Sink>
  void download(Sink& sink) {
    auto outcome = vz::testing::run_to_completion(io, transport->exchange(server.request(), sink));
    bench::must(outcome.has_value() && sink.count == kInstallerBytes, "download");
  }

  LoopbackInstallerServer server;
  core::BlockingPool pool{1};
  std::shared_ptr<platform::HttpTransport> transport;
  boost::asio::io_context io;
};

// Hands the body to the stream, timing the client's thread inside it, or
// without a stream counts it and drops it; notes the client's thread.
struct TimedSink final : platform::HttpResponseSink {
  InstallerStream* stream = nullptr;
  std::uint64_t count = 0;
  Clock::duration inside{};
  long client_thread = 0;
  std::uint64_t client_cpu_at_head = 0;
  bool on_head(std::uint16_t status, const std::vector<platform::HttpHeaderLine>&) override {
    client_thread = this_thread_id();
    client_cpu_at_head = thread_cpu_ns(client_thread);
    return status == 200;
  }
  bool on_body(std::string_view piece) override {
    if (stream == nullptr) {
      benchmark::DoNotOptimize(piece.data());
      count += piece.size();
      return true;
    }
    const Clock::time_point entered = Clock::now();
    const bool taken = stream->take(piece).has_value();
    inside += Clock::now() - entered;
    count = stream->count();
    return taken;
  }
  double client_cpu_ms() const { return static_cast<double>(thread_cpu_ns(client_thread) - client_cpu_at_head) / 1e6; }
};

// Where the time of the downloads went, summed over them; reported per
// download in milliseconds.
struct Stages {
  double take_ms = 0, receive_ms = 0, sync_ms = 0, client_cpu_ms = 0, server_cpu_ms = 0;
  double write_cpu_ms = 0, signature_cpu_ms = 0, digest_cpu_ms = 0, signature_queued_ms = 0;

  void add_lanes(const std::vector<long>& lanes) {
    // Before the threads go: the stream still holds them.
    if (lanes.size() != 3) return;
    write_cpu_ms += static_cast<double>(thread_cpu_ns(lanes[0])) / 1e6;
    const ThreadTimes signature = thread_times(lanes[1]);
    signature_cpu_ms += static_cast<double>(signature.ran) / 1e6;
    signature_queued_ms += static_cast<double>(signature.queued) / 1e6;
    digest_cpu_ms += static_cast<double>(thread_cpu_ns(lanes[2])) / 1e6;
  }
  void report(benchmark::State& state) const {
    const auto per_download = [&](double ms) { return benchmark::Counter(ms, benchmark::Counter::kAvgIterations); };
    state.counters["take_ms"] = per_download(take_ms);
    state.counters["recv_ms"] = per_download(receive_ms);
    state.counters["sync_ms"] = per_download(sync_ms);
    state.counters["client_cpu_ms"] = per_download(client_cpu_ms);
    state.counters["server_cpu_ms"] = per_download(server_cpu_ms);
    state.counters["write_cpu_ms"] = per_download(write_cpu_ms);
    state.counters["blake_cpu_ms"] = per_download(signature_cpu_ms);
    state.counters["blake_queued_ms"] = per_download(signature_queued_ms);
    state.counters["sha_cpu_ms"] = per_download(digest_cpu_ms);
  }
};

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}

// The download with nothing done with the bytes: what the path is measured
// against. Args: 1 over TLS, 0 in the clear; the client's receive buffer.
void BM_LoopbackReference(benchmark::State& state) {
  LoopbackClient client(state.range(0) != 0, static_cast<std::size_t>(state.range(1)));
  Stages stages;
  for (auto _ : state) {
    TimedSink sink;
    const std::uint64_t server_before = client.server.cpu_ns();
    const Clock::time_point started = Clock::now();
    client.download(sink);
    stages.receive_ms += milliseconds(Clock::now() - started);
    stages.client_cpu_ms += sink.client_cpu_ms();
    stages.server_cpu_ms += static_cast<double>(client.server.cpu_ns() - server_before) / 1e6;
  }
  state.counters["client_cpu_ms"] = benchmark::Counter(stages.client_cpu_ms, benchmark::Counter::kAvgIterations);
  state.counters["server_cpu_ms"] = benchmark::Counter(stages.server_cpu_ms, benchmark::Counter::kAvgIterations);
  set_bytes(state);
}

// The updater's whole streaming path. Arg 1: over TLS; 0: in the clear.
void BM_InstallerStreamFromLoopback(benchmark::State& state) {
  LoopbackClient client(state.range(0) != 0, kUpdaterReceiveBuffer);
  bench::BenchTempDir folder("update-download");
  Stages stages;
  for (auto _ : state) {
    MinisignVerifier hashing = verifier();
    auto [stream, lanes] = start_stream(folder.path(), hashing);
    TimedSink sink;
    sink.stream = &*stream;
    const std::uint64_t server_before = client.server.cpu_ns();
    const Clock::time_point started = Clock::now();
    client.download(sink);
    const Clock::time_point received = Clock::now();
    stages.client_cpu_ms += sink.client_cpu_ms();
    bench::must(stream->sync(), "sync");
    stages.sync_ms += milliseconds(Clock::now() - received);
    stages.add_lanes(lanes);
    bench::must(stream->finish().has_value(), "finish");
    stages.take_ms += milliseconds(sink.inside);
    stages.receive_ms += milliseconds(received - started - sink.inside);
    stages.server_cpu_ms += static_cast<double>(client.server.cpu_ns() - server_before) / 1e6;
  }
  stages.report(state);
  set_bytes(state);
}

// The pieces of one installer, fed to `take`.
template <typename Take>
void feed_installer(Take&& take) {
  for (std::size_t at = 0; at < kInstallerBytes; at += kPiece) {
    take(std::string_view(block()).substr(at % block().size(), kPiece));
  }
}

// The stream alone, its pieces from memory: its own bound.
void BM_InstallerStreamFromMemory(benchmark::State& state) {
  bench::BenchTempDir folder("update-stream");
  Stages stages;
  for (auto _ : state) {
    MinisignVerifier hashing = verifier();
    auto [stream, lanes] = start_stream(folder.path(), hashing);
    const Clock::time_point started = Clock::now();
    feed_installer([&](std::string_view piece) { bench::must(stream->take(piece).has_value(), "take"); });
    const Clock::time_point fed = Clock::now();
    bench::must(stream->sync(), "sync");
    stages.take_ms += milliseconds(fed - started);
    stages.sync_ms += milliseconds(Clock::now() - fed);
    stages.add_lanes(lanes);
    bench::must(stream->finish().has_value(), "finish");
  }
  stages.report(state);
  set_bytes(state);
}

void BM_Blake2b512Alone(benchmark::State& state) {
  for (auto _ : state) {
    MinisignVerifier hashing = verifier();
    feed_installer([&](std::string_view piece) { hashing.update(piece); });
    benchmark::DoNotOptimize(hashing.finish());
  }
  set_bytes(state);
}

void BM_Sha256Alone(benchmark::State& state) {
  for (auto _ : state) {
    core::Sha256 digest;
    feed_installer([&](std::string_view piece) { digest.update(piece); });
    benchmark::DoNotOptimize(digest.finish());
  }
  set_bytes(state);
}

// The file written 1 MiB at a time and forced to disk. Arg 1: each MiB's
// write-back started as soon as it is written; 0: all of it left to the
// closing fsync. Reports the fsync's own time.
void BM_FileWriteAlone(benchmark::State& state) {
  bench::BenchTempDir folder("update-write");
  const bool start_writeback = state.range(0) != 0;
  double fsync_ms = 0;
  for (auto _ : state) {
    const std::string path = (folder.path() / "installer.bin").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bench::must(fd >= 0, "open");
    for (std::size_t at = 0; at < kInstallerBytes; at += block().size()) {
      bench::must(::write(fd, block().data(), block().size()) == static_cast<ssize_t>(block().size()), "write");
      if (start_writeback)
        ::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(block().size()), SYNC_FILE_RANGE_WRITE);
    }
    const Clock::time_point written = Clock::now();
    bench::must(::fsync(fd) == 0 && ::close(fd) == 0, "sync");
    fsync_ms += milliseconds(Clock::now() - written);
  }
  state.counters["fsync_ms"] = benchmark::Counter(fsync_ms, benchmark::Counter::kAvgIterations);
  set_bytes(state);
}

BENCHMARK(BM_LoopbackReference)
    ->Args({1, 0})
    ->Args({1, kUpdaterReceiveBuffer})
    ->Args({0, 0})
    ->Args({0, kUpdaterReceiveBuffer})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_InstallerStreamFromLoopback)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_InstallerStreamFromMemory)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Blake2b512Alone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sha256Alone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FileWriteAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
