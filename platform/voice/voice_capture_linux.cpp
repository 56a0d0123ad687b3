/*
 * Lists PulseAudio microphones and records from them by running pactl and parec as child
 * processes. An enumeration runs two pactl queries side by side, decodes their output and
 * registers the microphones under process-local ids; probe and capture enumerate afresh, look an
 * id up and start parec on its source name. A probe must receive one sample before `granted` is
 * set, and capture refuses to start without it. Probe and capture share one busy flag, while the
 * endpoint map has its own mutex. A started tool is finished, by force if need be, before its
 * result is returned.
 */
#include "platform/voice/voice_capture_linux.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "libs/process/stop_state.hpp"

namespace vz::platform {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::PlatformError;

namespace {

// One budget for a whole pactl run: reading its output and waiting for its exit share it.
constexpr auto kPactlTimeout = 3s;
constexpr auto kProbeTimeout = 3s;
constexpr auto kCaptureTick = 25ms;
// Room for 2,048 samples, which is 128 ms of audio at 16 kHz.
constexpr std::size_t kCaptureReadBytes = 4'096;
// Goes into every identity hash, so changing it would give each microphone a new persistent
// identity.
constexpr std::string_view kIdentityKind = "pulse";

// Endpoint ids of the whole process; 0 means the counter wrapped.
std::atomic<std::uint64_t> next_endpoint_id{1};

std::unexpected<PlatformError> unavailable() { return std::unexpected(PlatformError::Unavailable); }
std::unexpected<PlatformError> failed() { return std::unexpected(PlatformError::OperationFailed); }

}  // namespace

// --- Decoding what pactl prints ------------------------------------------

namespace {

// "monitor_of_sink" null, 4294967295 or "n/a" means no sink. pactl 16.1
// writes no such member; it names a monitor's sink in "monitor_source"
// instead, empty for a real input.
bool is_monitor(const core::Json* monitor_of_sink, const core::Json* monitor_source) {
  // A non-empty name here settles the matter, whatever "monitor_of_sink" holds.
  if (monitor_source != nullptr && monitor_source->is_string() &&
      !monitor_source->get_ref<const std::string&>().empty())
    return true;
  if (monitor_of_sink == nullptr || monitor_of_sink->is_null()) return false;
  if (monitor_of_sink->is_number_unsigned() && monitor_of_sink->get<std::uint64_t>() == 4'294'967'295u) return false;
  if (monitor_of_sink->is_string() && monitor_of_sink->get_ref<const std::string&>() == "n/a") return false;
  // Whatever is left, such as sink number 3 or a sink's name, marks a monitor, so an unfamiliar
  // value keeps the source off the list.
  return true;
}

// Nothing below U+0020 and nothing from U+007F to U+009F (in UTF-8, the
// latter are 0x7F and 0xC2 0x80..0x9F).
bool has_name_control(std::string_view name) {
  for (std::size_t at = 0; at < name.size(); ++at) {
    // Plain char may be signed, in which case 0xC2 would be negative and pass for a value below
    // 0x20.
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // 0xC2 alone proves nothing: 0xC2 0x85 is the control U+0085, but 0xC2 0xA0 is a no-break
    // space and passes.
    if (byte == 0xC2 && at + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[at + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The name prefix is tested before the properties, so a bluez source counts as Bluetooth even when
// it has none. That matters to `probe_device`, which passes over Bluetooth but accepts Unknown.
VoiceInputTransport transport_of(std::string_view name, const core::Json* properties) {
  if (name.starts_with("bluez_input.")) return VoiceInputTransport::Bluetooth;
  if (properties == nullptr) return VoiceInputTransport::Unknown;
  const auto bus = properties->find("device.bus");
  if (bus == properties->end() || !bus->is_string()) return VoiceInputTransport::Unknown;
  const auto& value = bus->get_ref<const std::string&>();
  if (value == "usb") return VoiceInputTransport::Usb;
  if (value == "pci") return VoiceInputTransport::BuiltIn;
  if (value == "bluetooth") return VoiceInputTransport::Bluetooth;
  return VoiceInputTransport::Unknown;
}

// One element: nullopt when it decodes but is no microphone, an error when
// it does not decode.
std::expected<std::optional<PulseSource>, PlatformError> decode_source(const core::Json& element) {
  if (!element.is_object()) return unavailable();
  core::JsonObjectReader reader(element);
  const auto index = reader.integer_as<std::uint32_t>("index");
  std::string name = reader.string("name");
  const core::Json* monitor_of_sink = reader.member("monitor_of_sink");
  const core::Json* monitor_source = reader.member("monitor_source");
  const core::Json* properties = reader.optional_object("properties");
  // Missing properties are fine and lead to an Unknown transport or the one the name gives;
  // properties that are present but no object spoil the element.
  if (reader.has("properties") && properties == nullptr) return unavailable();
  // The values read above are not used until this check has passed.
  if (!reader.finish(core::UnknownMembers::Ignore)) return unavailable();
  if (is_monitor(monitor_of_sink, monitor_source)) return std::nullopt;
  // An overlong name or one with control characters drops just this source, whereas a malformed
  // element fails the whole list.
  if (name.size() > kPulseSourceNameLimit || has_name_control(name)) return std::nullopt;
  if (!name.starts_with("alsa_input.") && !name.starts_with("bluez_input.")) return std::nullopt;
  const VoiceInputTransport transport = transport_of(name, properties);
  return PulseSource{.name = std::move(name), .index = index, .transport = transport};
}

}  // namespace

// One element that does not decode fails the whole list, while elements that are no microphone are
// left out. An empty list is a success here; `permission` is what turns it into Unavailable.
VoiceResult<std::vector<PulseSource>> decode_sources(std::string_view json) {
  if (json.size() > kPactlOutputLimit) return unavailable();
  auto document = core::parse_json(json, {.max_bytes = kPactlOutputLimit});
  if (!document || !document->is_array()) return unavailable();
  std::vector<PulseSource> sources;
  for (const core::Json& element : *document) {
    auto source = VZ_TRY(decode_source(element));
    if (source) sources.push_back(std::move(*source));
  }
  return sources;
}

// Trimming removes the line end that pactl prints, so the name can be compared with source names.
// Empty output gives an empty name, which matches no decoded source, and then no device is marked
// as default.
VoiceResult<std::string> decode_default_source(std::string_view output) {
  if (!core::is_valid_utf8(output)) return unavailable();
  return std::string(core::trim_white_space(output));
}

// --- Endpoints -------------------------------------------------------------

VoiceResult<std::vector<NativeVoiceInput>> PulseEndpoints::register_endpoints(const std::vector<PulseSource>& sources,
                                                                              std::string_view default_name) {
  // A source keeps its id only while both index and name stay the same. If a microphone with id 1
  // goes from index 5 to index 9, its old entry is erased and it gets a new id, though its
  // identity, hashed from the name alone, is unchanged.
  auto same = [](const PulseSource& a, const PulseSource& b) { return a.index == b.index && a.name == b.name; };
  std::erase_if(by_id_, [&](const auto& entry) {
    return std::ranges::none_of(sources, [&](const PulseSource& source) { return same(source, entry.second); });
  });
  std::vector<NativeVoiceInput> devices;
  devices.reserve(sources.size());
  for (const PulseSource& source : sources) {
    auto known = std::ranges::find_if(by_id_, [&](const auto& entry) { return same(source, entry.second); });
    // `fetch_add` returns the value before the addition, so the first id handed out is 1.
    const std::uint64_t id = known != by_id_.end() ? known->first : next_endpoint_id.fetch_add(1);
    if (id == 0) return failed();
    devices.push_back(NativeVoiceInput{.identity = NativeVoiceInput::persistent_identity(kIdentityKind, source.name),
                                       .id = id,
                                       .transport = source.transport,
                                       .is_default = source.name == default_name});
    // Written for known sources too, which refreshes a transport that changed under the same index
    // and name.
    by_id_[id] = source;
  }
  return devices;
}

// An id goes stale once an enumeration no longer lists its source; it then gives Unavailable. The
// result is returned by value, so it stays usable after the map changes.
VoiceResult<PulseSource> PulseEndpoints::endpoint(std::uint64_t id) const {
  const auto found = by_id_.find(id);
  if (found == by_id_.end()) return unavailable();
  return found->second;
}

// --- Sample arithmetic -----------------------------------------------------

std::uint16_t capture_level(std::uint32_t peak) {
  // Scales a peak of 0 to 32,768 onto 0 to 1,000, rounding down: 16,384 gives 500 and 32,768 gives
  // 1,000. The product is formed in 64 bits, so it cannot overflow, and larger peaks are capped.
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(1'000, std::uint64_t{1'000} * peak / 32'768));
}

// Reserves the full length up front, so that appending need not reallocate during a recording. The
// constant caps only this reservation; `max_samples_` still decides how many samples are kept.
CaptureMeter::CaptureMeter(std::size_t max_samples) : max_samples_(max_samples) {
  samples_.reserve(std::min(max_samples, kVoiceMaxSamples));
}

// Decodes little-endian samples from chunks of any length. An odd last byte is carried over: 3
// bytes give one sample and a carry, and 5 more then give three samples with nothing left. The
// reading covers only the samples completed by this call; with none, the peak is 0.
CaptureMeter::Reading CaptureMeter::take(std::span<const std::uint8_t> bytes) {
  std::uint32_t peak = 0;
  auto add = [&](std::uint8_t low, std::uint8_t high) {
    // Bytes 0x34 0x12 give 0x1234, or 4,660, and 0x00 0x80 give -32,768.
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    // Widened before negation, because 32,768 does not fit in 16 bits.
    const auto magnitude = static_cast<std::uint32_t>(sample < 0 ? -std::int32_t{sample} : std::int32_t{sample});
    peak = std::max(peak, magnitude);
    // Samples past the limit are dropped but still count towards the peak.
    if (samples_.size() < max_samples_) samples_.push_back(sample);
  };
  std::size_t at = 0;
  if (carry_ && !bytes.empty()) {
    add(*carry_, bytes[0]);
    carry_.reset();
    at = 1;
  }
  for (; at + 1 < bytes.size(); at += 2) add(bytes[at], bytes[at + 1]);
  if (at < bytes.size()) carry_ = bytes[at];
  return Reading{.peak = peak, .level = capture_level(peak), .speech = peak >= kSpeechPeak};
}

// --- Locations and tools -----------------------------------------------------

VoiceCaptureLocations VoiceCaptureLocations::fixed() {
  // The folder uses the effective user id, the same id `prepare_tool` expects as its owner: user
  // 1000 gets /run/user/1000.
  return {.tool_folder = "/usr/bin", .runtime_folder = fs::path("/run/user") / std::to_string(::geteuid())};
}

namespace {

struct PreparedTool {
  pty::ProcessCommand command;
};

// The checks of a tool, its runtime folder and the server socket, in that
// order; unavailable at the first that fails.
VoiceResult<PreparedTool> prepare_tool(const VoiceCaptureLocations& locations, std::string_view name) {
  // The name becomes part of a path, so anything but the two known tools is refused before the
  // file system is touched.
  if (name != "pactl" && name != "parec") return std::unexpected(PlatformError::InvalidRequest);
  const fs::path tool = locations.tool_folder / name;
  struct stat info {};
  // `stat` follows links, so a linked tool is judged by its target, which must be a regular file
  // owned by root: mode 0755 passes, 0775 does not.
  if (::stat(tool.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return unavailable();
  const uid_t user = ::geteuid();
  // `lstat` does not follow links, so a link in place of the folder is refused. The folder must
  // belong to this user and give group and others no rights at all, as with mode 0700.
  if (::lstat(locations.runtime_folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user ||
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return unavailable();
  const fs::path socket = locations.runtime_folder / "pulse" / "native";
  if (::lstat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != user) return unavailable();
  return PreparedTool{
      .command = {.program = tool.native(),
                  .arguments = {"--server=unix:" + socket.native()},
                  .working_directory = "/",
                  .environment = {{"LANG", "C"}, {"XDG_RUNTIME_DIR", locations.runtime_folder.native()}}}};
}

// A started tool. Dropped before it was reaped (an abandoned operation),
// it is killed; the reaper then reaps it.
class RunningTool {
 public:
  // Starts the tool with its output on a pipe and its input and errors on /dev/null. The writing
  // end is held only for the duration of this call: were it kept open here, the reader would never
  // see the end of the stream.
  static VoiceResult<RunningTool> start(const pty::ReaperHandle& reaper, PreparedTool prepared) {
    int ends[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile, where an inherited
    // writing end would hold the stream open.
    if (::pipe2(ends, O_CLOEXEC) < 0) return failed();
    core::UniqueFd output(ends[0]), child_output(ends[1]);
    core::UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    auto stop = pty::StopState::create();
    if (!null_device || !stop) return unavailable();
    auto watched = reaper.start_piped_child(pty::PipedChildStart{
        .command = std::move(prepared.command),
        .stdio = {.input = null_device.get(), .output = child_output.get(), .error = null_device.get()},
        .stop = stop,
        .on_exit = pty::SessionSweep::Keep,
    });
    if (!watched) return unavailable();
    return RunningTool(std::move(output), std::move(stop), std::move(watched->exit), watched->pid);
  }

  RunningTool(RunningTool&&) noexcept = default;
  RunningTool& operator=(RunningTool&&) = delete;
  ~RunningTool() {
    // A moved-from object has null pointers, so `stop_` is tested before `exit_` is used.
    if (stop_ && !exit_->is_set()) stop_->force();
  }

  core::UniqueFd take_output() { return std::move(output_); }
  std::int32_t pid() const { return pid_; }

  asio::awaitable<pty::TerminalExitStatus> exited() const { co_return co_await exit_->wait(); }

  // Kills the tool if it still runs and waits until it has been reaped.
  asio::awaitable<void> finish() const {
    if (!exit_->is_set()) stop_->force();
    co_await exit_->wait();
  }

 private:
  RunningTool(core::UniqueFd output, std::shared_ptr<pty::StopState> stop, std::shared_ptr<pty::ProcessExitSignal> exit,
              std::int32_t pid)
      : output_(std::move(output)), stop_(std::move(stop)), exit_(std::move(exit)), pid_(pid) {}

  core::UniqueFd output_;
  std::shared_ptr<pty::StopState> stop_;
  std::shared_ptr<pty::ProcessExitSignal> exit_;
  std::int32_t pid_ = 0;
};

// Stopped is the starting value and stays when the deadline cuts the read short.
enum class ReadEnd : std::uint8_t { Stopped, Complete, TooLarge, Unreadable };

// Reads to the end, keeping at most `limit` + 1 bytes; the verdict lands in
// `end` even when the read is cut short by the deadline.
asio::awaitable<void> read_to_end(asio::posix::stream_descriptor& pipe, std::string& kept, std::size_t limit,
                                  ReadEnd& end) {
  std::array<char, 16'384> buffer{};
  for (;;) {
    auto [error, count] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Cannot underflow: the loop goes on only while at most `limit` bytes are kept. The one extra
    // byte tells output of exactly `limit` bytes from output that is too long.
    kept.append(buffer.data(), std::min(count, limit + 1 - kept.size()));
    if (kept.size() > limit) {
      end = ReadEnd::TooLarge;
      co_return;
    }
    if (error == asio::error::eof) {
      end = ReadEnd::Complete;
      co_return;
    }
    if (error) {
      if (error != asio::error::operation_aborted) end = ReadEnd::Unreadable;
      co_return;
    }
  }
}

// True once exactly `wanted` bytes have arrived; false when the stream ends
// or fails first.
asio::awaitable<bool> read_exactly(asio::posix::stream_descriptor& pipe, std::size_t wanted) {
  // Holds one sample, so `wanted` must not exceed 2.
  std::array<std::uint8_t, 2> buffer{};
  std::size_t have = 0;
  while (have < wanted) {
    auto [error, count] = co_await pipe.async_read_some(asio::buffer(buffer.data() + have, wanted - have),
                                                        asio::as_tuple(asio::use_awaitable));
    have += count;
    // An error that comes together with the last wanted byte does not matter.
    if (have < wanted && error) co_return false;
  }
  co_return true;
}

// Waits without consuming anything, so a wait that is given up loses no audio. A code that tests
// false means the pipe can be read.
asio::awaitable<boost::system::error_code> readable(asio::posix::stream_descriptor& pipe) {
  auto [error] = co_await pipe.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return error;
}

// Holds the process-wide busy flag for one probe or capture; released on
// every way out, an abandoned operation's included.
class BusyHold {
 public:
  explicit BusyHold(std::atomic<bool>& busy) {
    bool expected = false;
    // Only the hold that turned the flag from false to true remembers it. One that came too late
    // keeps a null pointer, so its destructor does not release the flag of the operation that is
    // running.
    if (busy.compare_exchange_strong(expected, true)) busy_ = &busy;
  }
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  ~BusyHold() {
    if (busy_ != nullptr) busy_->store(false);
  }
  explicit operator bool() const { return busy_ != nullptr; }

 private:
  std::atomic<bool>* busy_ = nullptr;
};

// Rounds down to whole milliseconds: 24.9 ms counts as 24.
std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

// --- The backend -------------------------------------------------------------

struct NativeVoiceCaptureBackend::Impl {
  pty::ReaperHandle reaper;
  VoiceCaptureLocations locations;
  // Guards `endpoints`, because several enumerations and lookups may overlap.
  std::mutex endpoints_lock;
  PulseEndpoints endpoints;
  // Set by a probe that received a sample; cleared by a probe that received none and by a capture
  // that failed or was cancelled.
  std::atomic<bool> granted{false};
  std::atomic<bool> busy{false};

  asio::awaitable<VoiceResult<std::string>> metadata(std::vector<std::string> arguments);
  asio::awaitable<VoiceResult<std::vector<NativeVoiceInput>>> enumerate();
  VoiceResult<PulseSource> endpoint(std::uint64_t id);
  VoiceResult<RunningTool> recorder(const std::string& source_name);
  asio::awaitable<VoiceResult<MicrophonePermission>> probe(VoicePermissionControl& control);
  asio::awaitable<VoiceResult<std::vector<std::int16_t>>> record(RunningTool& recorder, VoiceCaptureRequest request,
                                                                 VoiceCaptureControl& control,
                                                                 VoiceCaptureEventSender& events);
};

// Runs pactl with the server argument first and the query after it, and returns what it printed.
// The output counts only if it arrived whole, within the size limit, and the tool then exited with
// code 0, all before one deadline: when reading takes 2 s, 1 s is left for the exit.
asio::awaitable<VoiceResult<std::string>> NativeVoiceCaptureBackend::Impl::metadata(
    std::vector<std::string> arguments) {
  auto prepared = prepare_tool(locations, "pactl");
  if (!prepared) co_return std::unexpected(prepared.error());
  auto& argv = prepared->command.arguments;
  argv.insert(argv.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  auto tool = RunningTool::start(reaper, std::move(*prepared));
  if (!tool) co_return std::unexpected(tool.error());

  const core::Clock& clock = reaper.clock();
  const auto deadline = clock.now_monotonic() + kPactlTimeout;
  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor output(executor, tool->take_output().release());
  std::string kept;
  ReadEnd end = ReadEnd::Stopped;
  const bool read_in_time =
      co_await core::with_deadline(clock, deadline, read_to_end(output, kept, kPactlOutputLimit, end));
  std::optional<pty::TerminalExitStatus> status;
  // Stays empty after a timeout, a failed read or too much output, and an empty status is reported
  // as Unavailable below.
  if (read_in_time && end == ReadEnd::Complete) status = co_await core::with_deadline(clock, deadline, tool->exited());
  // Reaches every outcome of the read, so a tool that hangs or prints too much is killed and
  // reaped here.
  co_await tool->finish();
  if (!status || status->signal || status->code != 0) co_return unavailable();
  co_return kept;
}

namespace {

// Notes in which order the two queries of an enumeration finished, so that
// the failure observed first is the one reported.
asio::awaitable<VoiceResult<std::string>> finished_as(asio::awaitable<VoiceResult<std::string>> query, int& finished,
                                                      int& place) {
  auto result = co_await std::move(query);
  place = ++finished;
  co_return result;
}

}  // namespace

// Runs both queries at once, then decodes the default name and the list and registers the result.
// The counters live in this frame, which waits for both queries, so the references given to
// `finished_as` stay valid.
asio::awaitable<VoiceResult<std::vector<NativeVoiceInput>>> NativeVoiceCaptureBackend::Impl::enumerate() {
  int finished = 0;
  int listed_place = 0;
  int default_place = 0;
  std::vector<std::string> list_sources = {"--format=json", "list", "sources"};
  std::vector<std::string> get_default = {"get-default-source"};
  auto listing = finished_as(metadata(std::move(list_sources)), finished, listed_place);
  auto naming = finished_as(metadata(std::move(get_default)), finished, default_place);
  auto [listed, named] = co_await core::together(std::move(listing), std::move(naming));
  // Picks the listing's error when it alone failed or failed first. With places 1 for the listing
  // and 2 for the name, a double failure reports the listing; with the places swapped it falls
  // through to the next line.
  if (!listed && (named || listed_place < default_place)) co_return std::unexpected(listed.error());
  if (!named) co_return std::unexpected(named.error());
  auto default_name = decode_default_source(*named);
  if (!default_name) co_return std::unexpected(default_name.error());
  auto sources = decode_sources(*listed);
  if (!sources) co_return std::unexpected(sources.error());
  // Taken after the last wait, so the mutex is never held while the coroutine is suspended.
  std::lock_guard hold(endpoints_lock);
  co_return endpoints.register_endpoints(*sources, *default_name);
}

VoiceResult<PulseSource> NativeVoiceCaptureBackend::Impl::endpoint(std::uint64_t id) {
  std::lock_guard hold(endpoints_lock);
  return endpoints.endpoint(id);
}

// The fixed format is the one `CaptureMeter::take` decodes and `capture` insists on: signed 16-bit
// little-endian, one channel, 16,000 samples a second. "--device" must stay last, since the source
// name added next is its value.
VoiceResult<RunningTool> NativeVoiceCaptureBackend::Impl::recorder(const std::string& source_name) {
  auto prepared = VZ_TRY(prepare_tool(locations, "parec"));
  auto& argv = prepared.command.arguments;
  for (const char* argument :
       {"--raw", "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20", "--device"})
    argv.emplace_back(argument);
  argv.push_back(source_name);
  return RunningTool::start(reaper, std::move(prepared));
}

NativeVoiceCaptureBackend::NativeVoiceCaptureBackend(pty::ReaperHandle reaper) : impl_(std::make_shared<Impl>()) {
  impl_->reaper = std::move(reaper);
  impl_->locations = VoiceCaptureLocations::fixed();
}

#ifdef VZ_VOICE_CAPTURE_LOCATIONS
// The delegated constructor fills in the fixed locations first; they are then replaced.
NativeVoiceCaptureBackend::NativeVoiceCaptureBackend(pty::ReaperHandle reaper, VoiceCaptureLocations locations)
    : NativeVoiceCaptureBackend(std::move(reaper)) {
  impl_->locations = std::move(locations);
}
#endif

// Drops only the backend's own share of `Impl`; a running probe or capture holds another.
NativeVoiceCaptureBackend::~NativeVoiceCaptureBackend() = default;

bool NativeVoiceCaptureBackend::granted() const { return impl_->granted.load(); }

std::string_view NativeVoiceCaptureBackend::unavailable_guidance() const {
  return "Native microphone capture needs PulseAudio or PipeWire-Pulse running, the pactl and parec tools "
         "(pulseaudio-utils, or libpulse on Arch), and a connected microphone.";
}

// Opens no microphone: it checks that a device is listed and then reports the remembered grant.
asio::awaitable<VoiceResult<MicrophonePermission>> NativeVoiceCaptureBackend::permission() {
  auto devices = co_await impl_->enumerate();
  if (!devices) co_return std::unexpected(devices.error());
  if (devices->empty()) co_return unavailable();
  co_return impl_->granted.load() ? MicrophonePermission::Granted : MicrophonePermission::NotDetermined;
}

asio::awaitable<VoiceResult<std::vector<NativeVoiceInput>>> NativeVoiceCaptureBackend::devices() {
  co_return co_await impl_->enumerate();
}

asio::awaitable<VoiceResult<MicrophonePermission>> NativeVoiceCaptureBackend::request_permission(
    std::shared_ptr<VoicePermissionControl> control) {
  if (control->is_cancelled()) co_return unavailable();
  // Keeps `Impl` alive while the probe runs. It is declared before the hold, and locals are
  // destroyed in reverse order, so the flag still exists when the hold releases it.
  const std::shared_ptr<Impl> impl = impl_;
  BusyHold busy(impl->busy);
  if (!busy) co_return failed();
  co_return co_await impl->probe(*control);
}

namespace {

// The probe's device: the default unless it is Bluetooth, else the first
// that is not Bluetooth. A Bluetooth microphone is never opened to probe.
const NativeVoiceInput* probe_device(const std::vector<NativeVoiceInput>& devices) {
  auto usable = [](const NativeVoiceInput& device) { return device.transport != VoiceInputTransport::Bluetooth; };
  // Two passes, since the default may stand behind other devices in the list. The pointer returned
  // points into `devices` and is valid only as long as that vector.
  auto chosen = std::ranges::find_if(devices, [&](const auto& device) { return usable(device) && device.is_default; });
  if (chosen == devices.end()) chosen = std::ranges::find_if(devices, usable);
  return chosen == devices.end() ? nullptr : &*chosen;
}

}  // namespace

// Access is confirmed by recording: parec is started on the chosen device and has to deliver one
// sample within the timeout. Its loudness does not matter, so a silent room passes.
asio::awaitable<VoiceResult<MicrophonePermission>> NativeVoiceCaptureBackend::Impl::probe(
    VoicePermissionControl& control) {
  auto listed = co_await core::either(control.cancelled(), enumerate());
  // The control is asked as well as the index, because a cancel may land just as the enumeration
  // finishes.
  if (control.is_cancelled() || listed.index() == 0) co_return unavailable();
  auto& devices = std::get<1>(listed);
  if (!devices) co_return std::unexpected(devices.error());
  const NativeVoiceInput* device = probe_device(*devices);
  if (device == nullptr || control.is_cancelled()) co_return unavailable();
  auto source = endpoint(device->id);
  if (!source) co_return std::unexpected(source.error());
  auto tool = recorder(source->name);
  if (!tool) co_return std::unexpected(tool.error());

  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor output(executor, tool->take_output().release());
  const core::Clock& clock = reaper.clock();
  auto read = co_await core::either(
      control.cancelled(), core::with_timeout(clock, kProbeTimeout, read_exactly(output, sizeof(std::int16_t))));
  // False on a cancel, on a timeout and when the stream ended before two bytes arrived.
  const bool heard = read.index() == 1 && std::get<1>(read).value_or(false);
  co_await tool->finish();
  // Checked before the grant is written, so a cancelled probe leaves an earlier grant as it was.
  if (control.is_cancelled()) co_return unavailable();
  granted.store(heard);
  if (!heard) co_return unavailable();
  co_return MicrophonePermission::Granted;
}

asio::awaitable<VoiceResult<std::vector<std::int16_t>>> NativeVoiceCaptureBackend::capture(
    std::uint64_t endpoint_id, VoiceCaptureRequest request, std::shared_ptr<VoiceCaptureControl> control,
    VoiceCaptureEventSender events) {
  // Comes before the control and the grant are looked at, so a bad request is InvalidRequest in
  // every state. It also bounds the sample count worked out in `record`.
  if (request.sample_rate_hz != kVoiceSampleRateHz || request.max_duration_ms < 1 ||
      request.max_duration_ms > kVoiceMaxDurationMs || request.trailing_silence_ms < 1 ||
      request.trailing_silence_ms > request.max_duration_ms)
    co_return std::unexpected(PlatformError::InvalidRequest);
  // The mark must be taken before the state is read. A cancel between the two then counts as newer
  // than the mark and ends the refresh, instead of going unnoticed.
  const std::uint64_t seen = control->notifications();
  if (control->state() == VoiceCaptureState::Cancelled || !impl_->granted.load()) co_return unavailable();
  const std::shared_ptr<Impl> impl = impl_;
  BusyHold busy(impl->busy);
  if (!busy) co_return failed();

  // Only the refresh of the endpoint map is cut short by the control.
  auto refreshed = co_await core::either(control->notified_after(seen), impl->enumerate());
  // Any notification ends up here, even a plain `notify` that changed no state.
  if (refreshed.index() == 0) co_return unavailable();
  if (auto& devices = std::get<1>(refreshed); !devices) co_return std::unexpected(devices.error());
  auto source = impl->endpoint(endpoint_id);
  if (!source) co_return std::unexpected(source.error());
  // Catches a stop or cancel that arrived as the refresh completed, before a recorder is started
  // for it.
  if (control->state() != VoiceCaptureState::Running) co_return unavailable();
  auto tool = impl->recorder(source->name);
  if (!tool) co_return std::unexpected(tool.error());

  auto samples = co_await impl->record(*tool, request, *control, events);
  // The recorder is gone before the busy flag is released, so the next probe or capture does not
  // overlap with it.
  co_await tool->finish();
  // The state is read again because a cancel may arrive while the recorder is being finished; the
  // audio is then dropped. With the grant cleared, later captures are refused until a probe
  // succeeds.
  if (!samples || control->state() == VoiceCaptureState::Cancelled) {
    impl->granted.store(false);
    co_return unavailable();
  }
  co_return samples;
}

// The recording loop: each round first looks whether the capture is over,
// then waits for audio or the next tick, whichever comes first. The ticker
// keeps its 25 ms schedule and skips ticks it missed, so a stop or cancel
// is noticed within a tick even when no audio arrives.
asio::awaitable<VoiceResult<std::vector<std::int16_t>>> NativeVoiceCaptureBackend::Impl::record(
    RunningTool& recorder, VoiceCaptureRequest request, VoiceCaptureControl& control, VoiceCaptureEventSender& events) {
  const core::Clock& clock = reaper.clock();
  const auto executor = co_await asio::this_coro::executor;
  // The descriptor takes over the pipe end and closes it.
  asio::posix::stream_descriptor output(executor, recorder.take_output().release());
  boost::system::error_code ignored;
  // Lets the direct `read` below return EAGAIN rather than block the executor's thread when the
  // pipe turns out to be empty.
  output.non_blocking(true, ignored);
  // 16 samples per millisecond: the longest request, 90,000 ms, gives 1,440,000, which is
  // `kVoiceMaxSamples`.
  const std::size_t max_samples = request.max_duration_ms * 16;
  CaptureMeter meter(max_samples);
  const auto start = clock.now_monotonic();
  auto next_tick = start + kCaptureTick;
  bool started = false;
  std::optional<std::uint64_t> last_speech_ms;
  std::array<std::uint8_t, kCaptureReadBytes> buffer{};
  for (;;) {
    const VoiceCaptureState state = control.state();
    if (state == VoiceCaptureState::Cancelled) co_return unavailable();
    const std::uint64_t elapsed_ms = whole_ms(clock.now_monotonic() - start);
    // Silence counts only after speech was heard; without any, the capture runs until a stop or a
    // limit. With 1,500 ms of trailing silence and the last speech at 2,000 ms, it ends in the
    // first round at or after 3,500 ms. The `min` keeps the subtraction from going below zero.
    const bool silent_long_enough =
        last_speech_ms && elapsed_ms - std::min(elapsed_ms, *last_speech_ms) >= request.trailing_silence_ms;
    if (state == VoiceCaptureState::StopRequested || meter.samples().size() >= max_samples ||
        elapsed_ms >= request.max_duration_ms || silent_long_enough)
      co_return meter.release();

    // Only readiness takes part in the race, so when the tick wins, the audio stays in the pipe
    // for a later round.
    auto woke = co_await core::either(readable(output), clock.wait_until(next_tick));
    if (woke.index() == 1) {
      // Steps along the schedule rather than from now: at 80 ms after the start, a tick due at 25
      // ms moves on to 100 ms.
      const auto now = clock.now_monotonic();
      while (next_tick <= now) next_tick += kCaptureTick;
      continue;
    }
    if (std::get<0>(woke)) co_return unavailable();
    const ssize_t count = ::read(output.native_handle(), buffer.data(), buffer.size());
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // A count of 0 means the recorder closed its output unasked; like a read error, this fails the
    // capture and gives up the samples so far.
    if (count <= 0) co_return unavailable();
    // `exchange` returns the old value, so Started is sent once, at the first audio and ahead of
    // the first Level.
    if (!std::exchange(started, true)) events.send({.kind = VoiceCaptureEvent::Kind::Started});
    const auto reading = meter.take(std::span(buffer.data(), static_cast<std::size_t>(count)));
    // Uses the time from the top of the round, the same clock reading that the Level event
    // carries.
    if (reading.speech) last_speech_ms = elapsed_ms;
    events.send({.kind = VoiceCaptureEvent::Kind::Level, .level = reading.level, .elapsed_ms = elapsed_ms});
  }
}

}  // namespace vz::platform
