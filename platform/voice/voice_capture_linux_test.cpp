/*
 * Runs the Linux microphone backend through its public operations, first with shell scripts in
 * place of `pactl` and `parec`, then against a real PulseAudio server. An operation runs on the
 * loop thread of a VoiceRuntime while the test body waits on a future; between operations a test
 * rewrites the scripts, so one backend object meets a changed system. What the tools did is read
 * back from the files they leave, and the reaper's count of watched children shows whether a
 * process was left over. Order matters within a test: a listing gives out the endpoint ids, a
 * successful probe sets the grant, and a capture needs both.
 */
#include "platform/voice/voice_capture_linux.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/process_gone.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/thread_count.hpp"

namespace vz::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::PlatformError;
using vz::testing::error_of;

using Samples = VoiceResult<std::vector<std::int16_t>>;

// 90,000 ms is the longest duration the backend takes (90,001 is refused further down), so tests
// that use it end the capture themselves by a stop, a cancel or a failing recorder.
constexpr VoiceCaptureRequest kDictation{.max_duration_ms = 90'000, .trailing_silence_ms = 1'800, .sample_rate_hz = 16'000};

// A runtime loop on a thread of its own and the process's reaper, as the
// desktop program has them.
class VoiceRuntime {
 public:
  // The thread starts inside this initialiser list and calls io_.run() at once. That works because
  // members are built in declaration order and thread_ is the last of them.
  VoiceRuntime() : reaper_(clock_), thread_([this] { io_.run(); }) {}
  // stop() makes run() return even while an operation is pending, so the join does not wait for a
  // coroutine that never ends. The join itself is required: destroying a joinable std::thread
  // terminates the process.
  ~VoiceRuntime() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <typename T>
  std::future<T> start(asio::awaitable<T> operation) {
    return vz::testing::start_future(io_.get_executor(), std::move(operation));
  }
  template <typename T>
  T run(asio::awaitable<T> operation) {
    // The calling thread blocks while the loop thread does the work. Calling this from the loop
    // thread would make the loop wait for itself.
    auto future = start(std::move(operation));
    // A stuck operation becomes an exception that fails one test, where a plain get() would block
    // the whole test program.
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the operation hangs");
    return future.get();
  }
  // Starts `operation` so that the test can abandon it (cancel its task).
  template <typename T>
  std::future<T> start_abandonable(asio::awaitable<T> operation, asio::cancellation_signal& abandon) {
    // Shared with the completion handler, which runs on the loop thread and usually after this
    // function has returned.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // co_spawn ties the coroutine to the slot of `abandon`, so emitting the signal cancels
    // whatever the coroutine awaits at that moment. The signal has to outlive the operation.
    asio::co_spawn(io_.get_executor(), std::move(operation),
                   asio::bind_cancellation_slot(abandon.slot(), [promise](std::exception_ptr error, T value) {
                     // A cancelled or throwing coroutine arrives here with an exception and a
                     // value of no meaning. Passing the exception on makes the future's get()
                     // throw it on the test thread.
                     if (error) {
                       promise->set_exception(error);
                     } else {
                       promise->set_value(std::move(value));
                     }
                   }));
    return future;
  }
  // Runs `body` on the loop thread. A cancellation signal is not thread-safe, so it is emitted
  // through here and not straight from the test thread.
  void post(std::function<void()> body) { asio::post(io_, std::move(body)); }

  pty::ChildReaper& reaper() { return reaper_; }

 private:
  core::SystemClock clock_;
  asio::io_context io_;
  // Without this guard run() would return as soon as nothing is pending, possibly before the first
  // operation is started, and no later future would become ready.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  pty::ChildReaper reaper_;
  // Must stay the last member: the loop may touch the others as soon as the thread starts.
  std::thread thread_;
};

// create_directories leaves the mode to the umask, so chmod sets exactly 0700 afterwards. The
// backend turns down a runtime folder with mode 0750, so the umask's usual result would not do.
// Parents created on the way keep their umask mode.
void make_private_folder(const fs::path& path) {
  fs::create_directories(path);
  ::chmod(path.c_str(), 0700);
}

// A listening socket where the server's would be.
class SocketFile {
 public:
  // Binding creates the socket file at `path`. Nothing here accepts a connection: the fake tools
  // never make one, and the backend merely has to find a socket in that place.
  explicit SocketFile(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its ending zero must fit sun_path, which is 108 bytes on Linux, so the
    // temporary folder has to have a short name.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_.get(), 1) != 0)
      throw std::runtime_error("cannot bind " + path.native());
  }

 private:
  core::UniqueFd fd_;
};

// Polls until the file exists and gives false once `limit` has passed. A file made by a shell
// redirection exists before its text is written, so true means that the tool has started, not that
// the contents are complete.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Gives 0 when the file is missing or does not start with a number.
int read_pid(const fs::path& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

// Fake pactl and parec in a tool folder of their own, a private runtime
// folder with a socket in the server's place, and scripts that say what the
// tools do; a test rewrites a script to change its tool. The tools record
// their arguments, environment and pid beside the scripts.
class FakePulse {
 public:
  FakePulse() {
    make_private_folder(dir_ / "bin");
    make_private_folder(dir_ / "run");
    make_private_folder(dir_ / "run" / "pulse");
    socket_.emplace(dir_ / "run" / "pulse" / "native");
    // The file in the tool folder is a fixed wrapper: it notes its pid and environment, then
    // replaces itself with a shell that runs the script a test can rewrite. Since `exec` keeps the
    // pid, the pid file names the very process the backend started, even after the script has
    // turned into `sleep` or `cat`. Full paths are used because the tools get no PATH.
    for (const char* tool : {"pactl", "parec"}) {
      write_tool(dir_ / "bin" / tool, "#!/bin/sh\necho $$ > " + (dir_ / tool).native() + ".pid\n" +
                                          "/usr/bin/env > " + (dir_ / tool).native() + ".env\n" +
                                          "exec /bin/sh " + script(tool).native() + " \"$@\"\n");
    }
    // The default is the second source, not the first, so a probe that opens the default can be
    // told from one that opens whatever is listed first.
    pactl_lists(R"([{"index":1,"name":"alsa_input.pci","properties":{"device.bus":"pci"}},)"
                R"({"index":2,"name":"alsa_input.usb","properties":{"device.bus":"usb"}}])",
                "alsa_input.usb\n");
    // The four bytes 01 00 02 00 are the little-endian samples 1 and 2. The sleep then keeps the
    // output open, as a recorder that hears nothing more would, so the stream does not end by
    // itself within a test.
    parec("/bin/echo $@ > " + (dir_ / "parec.args").native() + "\nprintf '\\001\\000\\002\\000'\nexec /bin/sleep 30\n");
  }

  VoiceCaptureLocations locations() const { return {.tool_folder = dir_ / "bin", .runtime_folder = dir_ / "run"}; }
  const fs::path& dir() const { return dir_.path(); }
  fs::path script(std::string_view tool) const { return dir_ / (std::string(tool) + ".sh"); }

  // pactl answers the listing and the default source from these texts.
  void pactl_lists(const std::string& sources, const std::string& default_source) {
    dir_.write("sources.json", sources);
    dir_.write("default.txt", default_source);
    // The first argument is `--server=...`, so the second one tells the two calls apart. A call
    // that is neither of them ends with status 9, so an unexpected command line shows up as a
    // failing tool.
    pactl("case \"$2\" in\n"
          "  --format=json) echo \"$@\" > " + (dir_ / "pactl-list.args").native() + "; exec /bin/cat " +
          (dir_ / "sources.json").native() + " ;;\n"
          "  get-default-source) exec /bin/cat " + (dir_ / "default.txt").native() + " ;;\n"
          "esac\nexit 9\n");
  }
  // Replaces the script behind the wrapper and leaves the wrapper alone, so the tool keeps the
  // mode that passes the backend's check and the next start runs the new body.
  void pactl(const std::string& body) { dir_.write("pactl.sh", body); }
  void parec(const std::string& body) { dir_.write("parec.sh", body); }

  // The temporary stream is closed at the end of its statement. That matters because Linux refuses
  // to execute a file that is still open for writing. Mode 0755 lets the owner alone write, which
  // the tool check demands.
  static void write_tool(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  }

 private:
  // Declared before the socket, so the socket is closed before the folder it lies in is cleaned
  // up.
  vz::testing::TempDir dir_;
  std::optional<SocketFile> socket_;
};

class VoiceCaptureFakeTools : public ::testing::Test {
 protected:
  std::shared_ptr<NativeVoiceCaptureBackend> backend() {
    return std::make_shared<NativeVoiceCaptureBackend>(runtime_.reaper().handle(), pulse_.locations());
  }
  VoiceResult<MicrophonePermission> probe(NativeVoiceCaptureBackend& backend) {
    return runtime_.run(backend.request_permission(std::make_shared<VoicePermissionControl>()));
  }
  VoiceResult<std::vector<NativeVoiceInput>> devices(NativeVoiceCaptureBackend& backend) {
    return runtime_.run(backend.devices());
  }
  // Records with a stop requested after `stop_after`.
  Samples capture_until_stop(NativeVoiceCaptureBackend& backend, std::uint64_t id,
                             std::chrono::milliseconds stop_after) {
    auto control = std::make_shared<VoiceCaptureControl>();
    auto events = std::make_shared<VoiceCaptureEvents>(64);
    auto result = runtime_.start(backend.capture(id, kDictation, control, VoiceCaptureEventSender(events)));
    // A capture that ends before the stop is returned as it is, so for a recorder expected to fail
    // `stop_after` is a ceiling and not a waiting time.
    if (result.wait_for(stop_after) == std::future_status::ready) return result.get();
    // A stop ends the capture in good order with the samples so far. cancel() on the same control
    // would give Unavailable instead.
    control->request_stop();
    return result.get();
  }
  // Lists again on each call, because ids are handed out by an enumeration. A failed listing
  // counts as an empty one, so both that and a list without a default record a test failure and
  // give 0.
  std::uint64_t default_id(NativeVoiceCaptureBackend& backend) {
    auto listed = devices(backend);
    for (const auto& device : listed.value_or(std::vector<NativeVoiceInput>{}))
      if (device.is_default) return device.id;
    ADD_FAILURE() << "no default device";
    return 0;
  }

  VoiceRuntime runtime_;
  FakePulse pulse_;
};

TEST_F(VoiceCaptureFakeTools, ListsThroughTheFixedArgumentsAndACleanEnvironment) {
  auto voice = backend();
  auto listed = devices(*voice);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].transport, VoiceInputTransport::BuiltIn);
  EXPECT_FALSE((*listed)[0].is_default);
  EXPECT_EQ((*listed)[1].transport, VoiceInputTransport::Usb);
  EXPECT_TRUE((*listed)[1].is_default);

  const std::string socket = (pulse_.dir() / "run" / "pulse" / "native").native();
  EXPECT_EQ(vz::testing::read_file(pulse_.dir() / "pactl-list.args"),
            "--server=unix:" + socket + " --format=json list sources\n");
  // env prints what the tool was given, PWD aside (the shell sets it).
  const std::string environment = vz::testing::read_file(pulse_.dir() / "pactl.env");
  EXPECT_NE(environment.find("LANG=C\n"), std::string::npos);
  EXPECT_NE(environment.find("XDG_RUNTIME_DIR=" + (pulse_.dir() / "run").native() + "\n"), std::string::npos);
  for (std::string_view name : {"HOME=", "PATH=/", "USER="}) EXPECT_EQ(environment.find(name), std::string::npos) << name;
  // Can be checked without waiting: a tool process is reaped before its operation returns.
  EXPECT_EQ(runtime_.reaper().watched_children(), 0u);

  // Listing the sources is not a grant. The fallback Denied differs from the expected value, so an
  // error cannot pass for NotDetermined; later checks use value_or in the same way.
  EXPECT_EQ(runtime_.run(voice->permission()).value_or(MicrophonePermission::Denied),
            MicrophonePermission::NotDetermined);
}

TEST_F(VoiceCaptureFakeTools, EveryToolOrFolderThatFailsItsCheckMakesCaptureUnavailable) {
  struct Case {
    std::string label;
    std::function<void(FakePulse&)> spoil;
  };
  // The cases take the tool first, then the runtime folder, then the socket. A case spoils one
  // thing and leaves the rest in working order, so the refusal can be put down to that thing.
  const std::vector<Case> cases = {
      {"a group-writable pactl", [](FakePulse& p) { ::chmod((p.dir() / "bin" / "pactl").c_str(), 0775); }},
      {"a pactl that links to a world-writable file (the status follows links)",
       [](FakePulse& p) {
         // Mode 0757 gives other users the write bit, while the script itself would run and exit
         // with 0. The link is sound too, so the target's mode is what has to cause the refusal.
         FakePulse::write_tool(p.dir() / "writable", "#!/bin/sh\nexit 0\n");
         ::chmod((p.dir() / "writable").c_str(), 0757);
         fs::remove(p.dir() / "bin" / "pactl");
         fs::create_symlink(p.dir() / "writable", p.dir() / "bin" / "pactl");
       }},
      {"pactl missing from the tool folder", [](FakePulse& p) { fs::remove(p.dir() / "bin" / "pactl"); }},
      {"pactl a folder", [](FakePulse& p) {
         fs::remove(p.dir() / "bin" / "pactl");
         fs::create_directory(p.dir() / "bin" / "pactl");
       }},
      {"a runtime folder with mode 0750", [](FakePulse& p) { ::chmod((p.dir() / "run").c_str(), 0750); }},
      {"a runtime folder that is a link", [](FakePulse& p) {
         // The real folder keeps its mode 0700 and its socket, and the tools' paths do not lead
         // through it. The link is thus the one thing wrong.
         fs::rename(p.dir() / "run", p.dir() / "real-run");
         fs::create_directory_symlink(p.dir() / "real-run", p.dir() / "run");
       }},
      {"no server socket", [](FakePulse& p) { fs::remove(p.dir() / "run" / "pulse" / "native"); }},
      {"a regular file for the socket", [](FakePulse& p) {
         fs::remove(p.dir() / "run" / "pulse" / "native");
         std::ofstream(p.dir() / "run" / "pulse" / "native") << "";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh tree for each case, so one case's damage does not carry over into the next.
    FakePulse spoiled;
    c.spoil(spoiled);
    NativeVoiceCaptureBackend voice(runtime_.reaper().handle(), spoiled.locations());
    EXPECT_EQ(error_of(runtime_.run(voice.devices())), PlatformError::Unavailable);
    EXPECT_EQ(error_of(runtime_.run(voice.permission())), PlatformError::Unavailable);
    EXPECT_EQ(error_of(runtime_.run(voice.request_permission(std::make_shared<VoicePermissionControl>()))),
              PlatformError::Unavailable);
    // The wrapper writes this file before anything else. Where the wrapper is still in place, a
    // missing file shows that the check came before the start.
    EXPECT_FALSE(fs::exists(spoiled.dir() / "pactl.pid")) << "the tool must not have run";
  }
}

TEST_F(VoiceCaptureFakeTools, AToolOnlyOnThePathIsNotUsed) {
  // The wrapper refers to its script by a full path, so it would still work from the new folder.
  // What fails is the lookup, which does not consult PATH.
  fs::rename(pulse_.dir() / "bin" / "pactl", pulse_.dir() / "pactl-elsewhere");
  fs::create_directories(pulse_.dir() / "path");
  fs::rename(pulse_.dir() / "pactl-elsewhere", pulse_.dir() / "path" / "pactl");
  // PATH belongs to the whole test process and is put back at the end; an unset one comes back
  // empty. The check in between is an EXPECT, which does not leave the test early, so the
  // restoring line is reached.
  const std::string saved = std::getenv("PATH") == nullptr ? "" : std::getenv("PATH");
  ::setenv("PATH", ((pulse_.dir() / "path").native() + ":" + saved).c_str(), 1);
  auto voice = backend();
  EXPECT_EQ(error_of(devices(*voice)), PlatformError::Unavailable);
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(VoiceCaptureFakeTools, PactlFailuresAreUnavailableAndTheToolIsReaped) {
  // Answers the default-source call properly, so in the cases built on it the listing alone goes
  // wrong.
  const std::string list_then = "case \"$2\" in get-default-source) echo alsa_input.usb; exit 0 ;; esac\n";
  // `kill -9 $$` hits the process the backend started, since the wrapper used `exec`. The size
  // case prints one byte more than kPactlOutputLimit (262,144). In the last case the listing is a
  // valid empty array and the byte 0xFF, which never occurs in UTF-8, spoils the default source.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a failing exit", list_then + "exit 3\n"},
      {"an end by a signal", list_then + "kill -9 $$\n"},
      {"garbage", list_then + "echo '[{\"index\":1,'\n"},
      {"a duplicate key", list_then + R"(echo '[{"index":1,"name":"alsa_input.a","index":2}]')" "\n"},
      {"262,145 bytes", list_then + "exec /usr/bin/head -c 262145 /dev/zero\n"},
      {"a default source that is not UTF-8",
       "case \"$2\" in get-default-source) printf 'alsa_input.\\377\\n'; exit 0 ;; esac\necho '[]'\n"},
  };
  auto voice = backend();
  for (const auto& [label, body] : cases) {
    SCOPED_TRACE(label);
    pulse_.pactl(body);
    EXPECT_EQ(error_of(devices(*voice)), PlatformError::Unavailable);
    EXPECT_EQ(runtime_.reaper().watched_children(), 0u);
  }
}

TEST_F(VoiceCaptureFakeTools, APactlThatHangsIsKilledAfterThreeSeconds) {
  // With `exec` the sleep has the pid that is killed. A sleep run as a child of the shell would
  // outlive it.
  pulse_.pactl("exec /bin/sleep 30\n");
  auto voice = backend();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(devices(*voice)), PlatformError::Unavailable);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound gives the 3-second limit 100 ms of slack. The upper one leaves room for a slow
  // machine yet stays far under the 30 s of the sleep, so the tool was killed and not waited for.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(vz::testing::process_gone(read_pid(pulse_.dir() / "pactl.pid")));
  EXPECT_EQ(runtime_.reaper().watched_children(), 0u);
}

TEST_F(VoiceCaptureFakeTools, TheGrantedFlagFollowsProbesAndCaptures) {
  auto voice = backend();
  auto permission = [&] { return runtime_.run(voice->permission()).value_or(MicrophonePermission::Denied); };
  const std::uint64_t id = default_id(*voice);

  // Before any probe: not determined, and no capture starts.
  EXPECT_EQ(permission(), MicrophonePermission::NotDetermined);
  auto control = std::make_shared<VoiceCaptureControl>();
  // The empty braces stand for an event sender with no receiver; a capture does not need a
  // listener.
  EXPECT_EQ(error_of(runtime_.run(voice->capture(id, kDictation, control, {}))), PlatformError::Unavailable);

  // A probe reads its sample from the default (USB) device.
  EXPECT_EQ(probe(*voice).value_or(MicrophonePermission::Denied), MicrophonePermission::Granted);
  EXPECT_EQ(permission(), MicrophonePermission::Granted);
  // The searched text ends in a line break, so the device has to be the last argument, and it has
  // to be the default USB source although the PCI one is listed first.
  EXPECT_NE(vz::testing::read_file(pulse_.dir() / "parec.args")
                .find("--raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 --device alsa_input.usb\n"),
            std::string::npos);

  // A stopped capture keeps the grant.
  auto stopped = capture_until_stop(*voice, id, 200ms);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, (std::vector<std::int16_t>{1, 2}));
  EXPECT_TRUE(voice->granted());

  // A cancelled probe leaves it as it was.
  auto cancelled = std::make_shared<VoicePermissionControl>();
  cancelled->cancel();
  EXPECT_EQ(error_of(runtime_.run(voice->request_permission(cancelled))), PlatformError::Unavailable);
  EXPECT_TRUE(voice->granted());

  // A recorder that prints one odd byte and ends fails the capture and
  // withdraws the grant.
  pulse_.parec("printf '\\007'\n");
  // One byte is half a sample. It waits for a second half that never comes, so the recording ends
  // without a single sample.
  auto odd = capture_until_stop(*voice, id, 5s);
  EXPECT_EQ(error_of(odd), PlatformError::Unavailable);
  EXPECT_FALSE(voice->granted());
  EXPECT_EQ(permission(), MicrophonePermission::NotDetermined);

  // A probe whose read fails clears it; one that fails before reading
  // (only a Bluetooth microphone) leaves it.
  pulse_.parec("printf '\\001\\000'\nexec /bin/sleep 30\n");
  EXPECT_EQ(probe(*voice).value_or(MicrophonePermission::Denied), MicrophonePermission::Granted);
  pulse_.parec("exit 0\n");
  EXPECT_EQ(error_of(probe(*voice)), PlatformError::Unavailable);
  EXPECT_FALSE(voice->granted());
  pulse_.parec("printf '\\001\\000'\nexec /bin/sleep 30\n");
  EXPECT_EQ(probe(*voice).value_or(MicrophonePermission::Denied), MicrophonePermission::Granted);
  pulse_.pactl_lists(R"([{"index":7,"name":"bluez_input.headset"}])", "bluez_input.headset\n");
  // Left over from earlier probes. Once it is removed, its return would prove that the recorder
  // was started again.
  fs::remove(pulse_.dir() / "parec.pid");
  EXPECT_EQ(error_of(probe(*voice)), PlatformError::Unavailable);
  EXPECT_FALSE(fs::exists(pulse_.dir() / "parec.pid")) << "a Bluetooth microphone is never opened by the probe";
  EXPECT_TRUE(voice->granted());

  // A cancelled capture withdraws it.
  pulse_.pactl_lists(R"([{"index":2,"name":"alsa_input.usb"}])", "alsa_input.usb\n");
  // Asked for afresh, because a source missing from an enumeration loses its id, and the list in
  // between held just the headset.
  const std::uint64_t again = default_id(*voice);
  auto capture_control = std::make_shared<VoiceCaptureControl>();
  auto running = runtime_.start(voice->capture(again, kDictation, capture_control, {}));
  // Makes sure the capture is under way, so that the cancel meets a running recorder and not a
  // capture that has yet to start.
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
  capture_control->cancel();
  EXPECT_EQ(error_of(running.get()), PlatformError::Unavailable);
  EXPECT_FALSE(voice->granted());
  EXPECT_EQ(runtime_.reaper().watched_children(), 0u);
}

TEST_F(VoiceCaptureFakeTools, WithoutAListedDefaultTheProbeOpensTheFirstMicrophone) {
  // The default names a source that is not listed, and the first entry is a Bluetooth one, which
  // the probe passes over. "First" therefore means `alsa_input.pci`, the second entry.
  pulse_.pactl_lists(R"([{"index":7,"name":"bluez_input.headset"},)"
                     R"({"index":1,"name":"alsa_input.pci","properties":{"device.bus":"pci"}},)"
                     R"({"index":2,"name":"alsa_input.usb","properties":{"device.bus":"usb"}}])",
                     "alsa_input.gone\n");
  auto voice = backend();
  auto listed = devices(*voice);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  for (const auto& device : *listed) EXPECT_FALSE(device.is_default);
  EXPECT_EQ(probe(*voice).value_or(MicrophonePermission::Denied), MicrophonePermission::Granted);
  EXPECT_NE(vz::testing::read_file(pulse_.dir() / "parec.args").find("--device alsa_input.pci\n"), std::string::npos);

  // No microphone at all: an empty list, and no permission to tell.
  pulse_.pactl_lists("[]", "\n");
  // The fallback holds one element, so a failed listing would not count as empty.
  EXPECT_TRUE(devices(*voice).value_or(std::vector<NativeVoiceInput>{{}}).empty());
  EXPECT_EQ(error_of(runtime_.run(voice->permission())), PlatformError::Unavailable);
  EXPECT_EQ(error_of(probe(*voice)), PlatformError::Unavailable);
}

TEST_F(VoiceCaptureFakeTools, OneProbeOrCaptureAtATime) {
  auto voice = backend();
  const std::uint64_t id = default_id(*voice);
  // The recorder prints nothing: the probe waits for its sample.
  pulse_.parec("exec /bin/sleep 30\n");
  fs::remove(pulse_.dir() / "parec.pid");
  auto control = std::make_shared<VoicePermissionControl>();
  auto first = runtime_.start(voice->request_permission(control));
  // The recorder is started from inside the probe, so once its pid file exists the first probe
  // holds the busy flag.
  ASSERT_TRUE(wait_for_file(pulse_.dir() / "parec.pid"));

  // Busy is reported as OperationFailed, which sets it apart from Unavailable. The first probe
  // gives up by itself after 3 seconds, so this check has to come well before that.
  EXPECT_EQ(error_of(probe(*voice)), PlatformError::OperationFailed);
  EXPECT_EQ(error_of(runtime_.run(voice->capture(id, kDictation, std::make_shared<VoiceCaptureControl>(), {}))),
            PlatformError::Unavailable)
      << "no grant yet: refused before the busy check";
  // Listing does not wait for the probe.
  EXPECT_TRUE(devices(*voice).has_value());

  control->cancel();
  EXPECT_EQ(error_of(first.get()), PlatformError::Unavailable);
  EXPECT_TRUE(vz::testing::process_gone(read_pid(pulse_.dir() / "parec.pid")));

  // Free again: a probe succeeds, then a capture runs and a probe beside it fails.
  pulse_.parec("printf '\\001\\000'\nexec /bin/sleep 30\n");
  EXPECT_EQ(probe(*voice).value_or(MicrophonePermission::Denied), MicrophonePermission::Granted);
  auto capture_control = std::make_shared<VoiceCaptureControl>();
  auto capture = runtime_.start(voice->capture(id, kDictation, capture_control, {}));
  EXPECT_EQ(capture.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(error_of(probe(*voice)), PlatformError::OperationFailed);
  // The same call as the one refused for want of a grant above. With the grant in place it gets as
  // far as the busy check, hence the other error.
  EXPECT_EQ(error_of(runtime_.run(voice->capture(id, kDictation, std::make_shared<VoiceCaptureControl>(), {}))),
            PlatformError::OperationFailed);
  capture_control->request_stop();
  EXPECT_TRUE(capture.get().has_value());
  EXPECT_TRUE(probe(*voice).has_value());
}

TEST_F(VoiceCaptureFakeTools, ChecksTheRequestAndTheEndpoint) {
  auto voice = backend();
  const std::uint64_t id = default_id(*voice);
  // With the grant in place, the refusals below cannot come from a missing one.
  ASSERT_TRUE(probe(*voice).has_value());
  // In order: a rate other than 16,000 Hz, no duration, one millisecond over the longest duration,
  // a trailing silence longer than the duration, and no trailing silence.
  const std::vector<VoiceCaptureRequest> invalid = {
      {.max_duration_ms = 1'000, .trailing_silence_ms = 100, .sample_rate_hz = 44'100},
      {.max_duration_ms = 0, .trailing_silence_ms = 0, .sample_rate_hz = 16'000},
      {.max_duration_ms = 90'001, .trailing_silence_ms = 100, .sample_rate_hz = 16'000},
      {.max_duration_ms = 1'000, .trailing_silence_ms = 1'001, .sample_rate_hz = 16'000},
      {.max_duration_ms = 1'000, .trailing_silence_ms = 0, .sample_rate_hz = 16'000},
  };
  for (const VoiceCaptureRequest& request : invalid) {
    EXPECT_EQ(error_of(runtime_.run(voice->capture(id, request, std::make_shared<VoiceCaptureControl>(), {}))),
              PlatformError::InvalidRequest);
  }
  EXPECT_EQ(error_of(runtime_.run(voice->capture(id + 1'000, kDictation, std::make_shared<VoiceCaptureControl>(), {}))),
            PlatformError::Unavailable);
  auto stopped = std::make_shared<VoiceCaptureControl>();
  // A stop asked for before the start is a refusal, not a success with no samples.
  stopped->request_stop();
  EXPECT_EQ(error_of(runtime_.run(voice->capture(id, kDictation, stopped, {}))), PlatformError::Unavailable);
  EXPECT_TRUE(voice->granted()) << "a capture refused before recording leaves the grant";
}

TEST_F(VoiceCaptureFakeTools, ACaptureEndsAtItsDurationWithAtMostItsSamples) {
  // A loud stream far faster than real time: the sample limit ends it.
  pulse_.parec("exec /usr/bin/head -c 100000000 /dev/urandom\n");
  auto voice = backend();
  const std::uint64_t id = default_id(*voice);
  ASSERT_TRUE(probe(*voice).has_value());
  auto events = std::make_shared<VoiceCaptureEvents>(1'024);
  // 1,000 ms at 16 samples per millisecond makes 16,000 samples, or 32,000 of the 100,000,000
  // bytes on offer. The trailing silence is as long as the duration, so silence cannot end the
  // capture earlier.
  auto samples = runtime_.run(voice->capture(id, {.max_duration_ms = 1'000, .trailing_silence_ms = 1'000, .sample_rate_hz = 16'000},
                                             std::make_shared<VoiceCaptureControl>(), VoiceCaptureEventSender(events)));
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(samples->size(), 16'000u);
  EXPECT_TRUE(voice->granted());
  EXPECT_EQ(events->try_recv(), VoiceCaptureEvent{.kind = VoiceCaptureEvent::Kind::Started});
  auto level = events->try_recv();
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ(level->kind, VoiceCaptureEvent::Kind::Level);
  // A level of 901 needs a peak of at least 29,524 (1,000 x 29,524 / 32,768 = 901.0). About one
  // random sample in ten is that loud, so a read of some hundred samples is practically certain to
  // hold one.
  EXPECT_GT(level->level, 900);
  EXPECT_TRUE(events->is_closed());
  EXPECT_EQ(runtime_.reaper().watched_children(), 0u);
}

// --- Against a real PulseAudio server ----------------------------------------

// PulseAudio 16 in user mode with its own runtime folder and home, three
// pipe sources (a built-in microphone listed first, the USB default fed at
// real-time pace, a Bluetooth one) and a null sink whose monitor must be
// skipped.
class TestPulseServer {
 public:
  TestPulseServer() {
    make_private_folder(dir_ / "run");
    make_private_folder(dir_ / "home");
    // Started once its folders exist. The Bluetooth source is given no bus, so its transport has
    // to be told from its name.
    server_.emplace(vz::testing::PulseServerOptions{
        .runtime_folder = dir_ / "run",
        .home = dir_ / "home",
        .sources = {{"alsa_input.builtin", "pci"}, {"alsa_input.test", "usb"}, {"bluez_input.test"}}});
    if (!server_->pactl({"set-default-source", "alsa_input.test"})) throw std::runtime_error("no default source");
    // Only this source gets a writer; the other two stay without data.
    server_->feed("alsa_input.test", vz::testing::fixture_path("voice/pipe_feeder.py"));
  }

  // The installed tools, but the test's own runtime folder, so a server of the logged-in user is
  // left alone.
  VoiceCaptureLocations locations() const { return {.tool_folder = "/usr/bin", .runtime_folder = dir_ / "run"}; }
  std::filesystem::path socket() const { return server_->socket(); }
  void say(const std::string& sentence) { server_->say(sentence); }

 private:
  vz::testing::TempDir dir_;
  std::optional<vz::testing::PulseServer> server_;
};

// The pids of the recorders that run against `server`.
std::vector<int> recorders_of(const TestPulseServer& server) {
  std::vector<int> pids;
  const std::string socket = server.socket().native();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().native();
    // /proc also holds entries that are not processes; those of processes have names made of
    // digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments in `cmdline` are separated by zero bytes, which a std::string can hold and
    // search across. The socket path, part of the `--server` argument, leaves out recorders that
    // belong to another server.
    std::string command = vz::testing::read_file(entry.path() / "cmdline");
    if (command.starts_with("/usr/bin/parec") && command.find(socket) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

class VoiceCaptureRealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/pulseaudio") || !fs::exists("/usr/bin/espeak-ng"))
      GTEST_SKIP() << "pulseaudio and espeak-ng are not installed (scripts/install-deps installs them)";
    // Built here and not as a plain member, because the skip above has to come first: GTEST_SKIP
    // returns from SetUp and the test body is then not run.
    server_.emplace();
    voice_ = std::make_shared<NativeVoiceCaptureBackend>(runtime_.reaper().handle(), server_->locations());
  }

  std::vector<NativeVoiceInput> devices() {
    auto listed = runtime_.run(voice_->devices());
    EXPECT_TRUE(listed.has_value());
    return listed.value_or(std::vector<NativeVoiceInput>{});
  }
  std::uint64_t usb_id() {
    for (const auto& device : devices())
      if (device.is_default) return device.id;
    ADD_FAILURE() << "no default microphone";
    return 0;
  }

  // Members go in reverse order: the backend first, then the server, and last the loop with the
  // reaper that both kinds of test rely on.
  VoiceRuntime runtime_;
  std::optional<TestPulseServer> server_;
  std::shared_ptr<NativeVoiceCaptureBackend> voice_;
};

TEST_F(VoiceCaptureRealServer, ListsTheMicrophonesAndProbesTheUsbDefault) {
  auto listed = devices();
  ASSERT_EQ(listed.size(), 3u) << "the null sink's monitor is skipped";
  EXPECT_EQ(listed[0].transport, VoiceInputTransport::BuiltIn);
  EXPECT_EQ(listed[0].identity, NativeVoiceInput::persistent_identity("pulse", "alsa_input.builtin"));
  EXPECT_FALSE(listed[0].is_default);
  EXPECT_EQ(listed[1].transport, VoiceInputTransport::Usb);
  EXPECT_TRUE(listed[1].is_default);
  EXPECT_EQ(listed[2].transport, VoiceInputTransport::Bluetooth);
  // The comparison covers the ids. They come from a counter that moves on, so sources registered
  // anew would not compare equal.
  EXPECT_EQ(devices(), listed) << "ids stay while the sources do";

  EXPECT_EQ(runtime_.run(voice_->permission()).value_or(MicrophonePermission::Denied),
            MicrophonePermission::NotDetermined);
  // The built-in microphone has no writer and sends nothing: only the USB
  // default can pass the probe.
  EXPECT_EQ(runtime_.run(voice_->request_permission(std::make_shared<VoicePermissionControl>()))
                .value_or(MicrophonePermission::Denied),
            MicrophonePermission::Granted);
  EXPECT_EQ(runtime_.run(voice_->permission()).value_or(MicrophonePermission::Denied), MicrophonePermission::Granted);
  EXPECT_EQ(runtime_.reaper().watched_children(), 0u);
}

TEST_F(VoiceCaptureRealServer, CapturesASpokenSentenceUntilTheSilenceAfterIt) {
  const std::uint64_t id = usb_id();
  ASSERT_TRUE(runtime_.run(voice_->request_permission(std::make_shared<VoicePermissionControl>())).has_value());
  auto events = std::make_shared<VoiceCaptureEvents>(4'096);
  auto control = std::make_shared<VoiceCaptureControl>();
  auto capture = runtime_.start(voice_->capture(
      id, {.max_duration_ms = 20'000, .trailing_silence_ms = 1'800, .sample_rate_hz = 16'000}, control,
      VoiceCaptureEventSender(events)));
  server_->say("Velmora records this sentence for the dictation test.");
  // Longer than the 20 s limit, so a capture that misses the silence still ends here and is caught
  // by the 15,000 ms check below.
  ASSERT_EQ(capture.wait_for(25s), std::future_status::ready);
  auto samples = capture.get();
  ASSERT_TRUE(samples.has_value());

  std::vector<VoiceCaptureEvent> seen;
  while (auto event = events->try_recv()) seen.push_back(*event);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().kind, VoiceCaptureEvent::Kind::Started);
  std::uint16_t loudest = 0;
  std::uint64_t last_loud_ms = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, VoiceCaptureEvent::Kind::Level);
    // capture_level(1,967) is 60, as 1,967,000 / 32,768 = 60.03 rounded down. A peak of 1,966
    // gives 59, so the test on the level picks out the same reads as the test on the peak.
    if (seen[i].level >= capture_level(kSpeechPeak)) last_loud_ms = seen[i].elapsed_ms;
    loudest = std::max(loudest, seen[i].level);
  }
  // A level of 100 takes a peak of at least 3,277, clearly above what already counts as speech.
  EXPECT_GE(loudest, 100) << "the sentence was heard";
  // It ended by the silence after the speech, well before its 20 s.
  const std::uint64_t end_ms = seen.back().elapsed_ms;
  // The trailing silence is 1,800 ms; the 100 ms of slack allow for stamps taken at the start of a
  // read.
  EXPECT_GE(end_ms, last_loud_ms + 1'700);
  EXPECT_LT(end_ms, 15'000u);
  // 16 samples per millisecond: more than 28,800 samples, the silence alone.
  EXPECT_GT(samples->size(), 16u * 1'800);
  // Each level is stamped when its read began, and the recorder hands its
  // samples over in pieces that grow on a loaded machine: the samples may
  // run a little past the last stamp, never by seconds.
  EXPECT_LE(samples->size(), 16u * (end_ms + 500));
  EXPECT_TRUE(voice_->granted());
  EXPECT_EQ(runtime_.reaper().watched_children(), 0u);
  EXPECT_TRUE(recorders_of(*server_).empty());
}

TEST_F(VoiceCaptureRealServer, StopsEarlyAndAbandonsWithoutLeavingTheRecorder) {
  const std::uint64_t id = usb_id();
  ASSERT_TRUE(runtime_.run(voice_->request_permission(std::make_shared<VoicePermissionControl>())).has_value());
  // Counted after a probe, so that threads started by the first use of the backend are already
  // included.
  const std::size_t threads = vz::testing::thread_count();

  // Stop after half a second of silence: the audio so far, the grant kept.
  auto control = std::make_shared<VoiceCaptureControl>();
  auto capture = runtime_.start(voice_->capture(id, kDictation, control, {}));
  EXPECT_EQ(capture.wait_for(500ms), std::future_status::timeout);
  control->request_stop();
  auto stopped = capture.get();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_GT(stopped->size(), 0u);
  // Less than 32,000 samples, or two seconds of sound: generous for a stop after half a second,
  // yet far from the 90 s limit.
  EXPECT_LT(stopped->size(), 16u * 2'000);
  EXPECT_TRUE(voice_->granted());

  // Abandon a capture: its recorder is killed and reaped, the backend free.
  asio::cancellation_signal abandon;
  auto abandoned = runtime_.start_abandonable(voice_->capture(id, kDictation, std::make_shared<VoiceCaptureControl>(), {}), abandon);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (recorders_of(*server_).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  const std::vector<int> recorders = recorders_of(*server_);
  ASSERT_EQ(recorders.size(), 1u);
  // The recorder may reach the server before its start has handed it to the
  // reaper: that comes right after, on the capture's thread.
  const auto watched_by = std::chrono::steady_clock::now() + 10s;
  while (runtime_.reaper().watched_children() == 0 && std::chrono::steady_clock::now() < watched_by)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runtime_.reaper().watched_children(), 1u);
  // Posted to the loop thread, where the coroutine installs its cancellation handlers. Holding
  // `abandon` by reference is fine, as the get() below waits for the cancelled operation.
  runtime_.post([&] { abandon.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(abandoned.get(), boost::system::system_error);
  // The abandoned coroutine does not wait for its recorder to end, so the exception may arrive
  // before the reaper has collected the process; hence the polling.
  const auto reaped_by = std::chrono::steady_clock::now() + 10s;
  while (runtime_.reaper().watched_children() > 0 && std::chrono::steady_clock::now() < reaped_by)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runtime_.reaper().watched_children(), 0u);
  EXPECT_TRUE(vz::testing::process_gone(recorders[0]));
  EXPECT_EQ(vz::testing::thread_count(), threads) << "no thread of its own";
  EXPECT_TRUE(runtime_.run(voice_->request_permission(std::make_shared<VoicePermissionControl>())).has_value())
      << "the busy flag went with the abandoned capture";
}

}  // namespace
}  // namespace vz::platform
